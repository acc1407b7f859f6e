#!/usr/bin/python3
"""`huevane preview` in a real browser (headless Chromium through Selenium).

Runs the built program on a generated 8-bit PNG, drives the page as a user
does, and compares the page's full-resolution pixels with the bytes that
`huevane render` writes for the same settings.

    /usr/bin/python3 browser_test.py --huevane build/release/bin/huevane [--screenshot docs/preview.png]
"""

import argparse
import base64
import json
import os
import re
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None

# The fixture: wider than the reduced copy's 960 pixels, so that dragging a
# slider renders a reduced copy before the exact one. Vertical bands of
# colours, lightness falling from top to bottom.
WIDTH, HEIGHT = 1000, 40
BANDS = [(255, 128, 0), (240, 150, 40), (0, 90, 255), (40, 200, 60), (200, 40, 160), (128, 128, 128)]


def fixture_pixel(x, y):
    r, g, b = BANDS[x * len(BANDS) // WIDTH]
    shade = 1.0 - 0.6 * y / HEIGHT
    return int(r * shade), int(g * shade), int(b * shade)


def write_png(path, width, height, pixel):
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def rgb_of_file(path, scratch):
    """The RGB bytes of an image file, through OpenImageIO's tool (binary PPM)."""
    ppm = os.path.join(scratch, "compare.ppm")
    subprocess.run(["oiiotool", path, "-d", "uint8", "-o", ppm], check=True)
    with open(ppm, "rb") as f:
        data = f.read()
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    assert match, "not a binary PPM"
    return int(match.group(1)), int(match.group(2)), data[match.end():]


def start_preview(path, cwd, open_with=None, extra=()):
    """Starts `huevane preview` on a file; returns the process, its base address, port and token.

    With `open_with` (a folder holding an `xdg-open`), the program opens the
    page through that launcher instead of being told --no-open."""
    env = dict(os.environ)
    if open_with:
        env.update(PATH=open_with + os.pathsep + env.get("PATH", ""), DISPLAY=env.get("DISPLAY", ":0"))
    server = subprocess.Popen([ARGS.huevane, "preview", path, *extra] + ([] if open_with else ["--no-open"]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, env=env)
    line = server.stdout.readline()
    match = re.search(r"(http://127\.0\.0\.1:(\d+)/)\?t=([0-9a-f]+)", line)
    if not match:
        server.kill()
        raise RuntimeError("no address printed: " + line + server.stderr.read())
    return server, match.group(1), int(match.group(2)), match.group(3)


def stop_preview(server):
    """Ctrl-C stops the server cleanly: exit status 0."""
    server.send_signal(signal.SIGINT)
    try:
        return server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        raise
    finally:
        server.stdout.close()
        server.stderr.close()


def run_huevane(*args):
    return subprocess.run([ARGS.huevane, *args], check=True, capture_output=True, text=True).stdout


class PreviewPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="huevane-preview-")
        cls.input = os.path.join(cls.scratch, "bands.png")
        write_png(cls.input, WIDTH, HEIGHT, fixture_pixel)
        cls.server, cls.base, cls.port, cls.token = start_preview(cls.input, cls.scratch)
        cls.url = cls.base + "?t=" + cls.token
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=2400,640",
                     "--disable-dev-shm-usage", "--force-color-profile=srgb"):
            options.add_argument(flag)
        try:
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        except Exception:
            cls.server.kill()
            raise
        cls.driver.set_script_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        assert stop_preview(cls.server) == 0

    def setUp(self):
        self.driver.get(self.url)
        self.wait_ready()

    # ---- helpers ------------------------------------------------------------

    def wait_ready(self):
        # The page may still be on its way (a page that sends the browser on
        # has no body, or no page script, for a moment): not ready yet.
        WebDriverWait(self.driver, 20).until(
            lambda d: d.execute_script("return !!document.body && document.body.dataset.ready === 'true' && "
                                       "!!window.huevane && window.huevane.idle()"))

    def canvas_rgb(self):
        """The result canvas's pixels as RGB bytes, once the exact render is on it."""
        self.wait_ready()
        data = self.driver.execute_script("""
            const c = document.getElementById('result-canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
            return btoa(s);""")
        return base64.b64decode(data)

    def render_rgb(self, *options):
        out = os.path.join(self.scratch, "render.png")
        run_huevane("render", self.input, out, "-q", *options)
        width, height, rgb = rgb_of_file(out, self.scratch)
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        return rgb

    def type_into(self, element_id, text, leave=True):
        """Replaces a field's text as a user does (select all, type), then leaves it."""
        field = self.driver.find_element(By.ID, element_id)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text, *([Keys.TAB] if leave else []))

    def set_number(self, word, value):
        self.type_into("control-%s-number" % word, str(value))

    def click_pixel(self, x, y, shift=False):
        point = self.driver.execute_script("""
            const s = window.huevane, r = document.getElementById('stage').getBoundingClientRect();
            return [r.left + s.tx + (arguments[0] + 0.5) * s.scale, r.top + s.ty + (arguments[1] + 0.5) * s.scale];""",
                                           x, y)
        chain = ActionChains(self.driver)
        if shift:
            chain.key_down(Keys.SHIFT)
        chain.w3c_actions.pointer_action.move_to_location(int(point[0]), int(point[1]))
        chain.w3c_actions.key_action.pause()
        chain.click()
        if shift:
            chain.key_up(Keys.SHIFT)
        chain.perform()

    def drag_pixels(self, start, end):
        """Drags on the picture from one pixel's centre to another's."""
        points = self.driver.execute_script("""
            const s = window.huevane, r = document.getElementById('stage').getBoundingClientRect();
            return arguments[0].map(([x, y]) => [r.left + s.tx + (x + 0.5) * s.scale, r.top + s.ty + (y + 0.5) * s.scale]);""",
                                            [start, end])
        chain = ActionChains(self.driver)
        chain.w3c_actions.pointer_action.move_to_location(int(points[0][0]), int(points[0][1]))
        chain.w3c_actions.pointer_action.pointer_down()
        for i in range(1, 6):
            chain.w3c_actions.pointer_action.move_to_location(
                int(points[0][0] + (points[1][0] - points[0][0]) * i / 5),
                int(points[0][1] + (points[1][1] - points[0][1]) * i / 5))
        chain.w3c_actions.pointer_action.pointer_up()
        chain.perform()

    def choose_tool(self, tool):
        self.driver.find_element(By.CSS_SELECTOR, '[name="drag-tool"][value="%s"]' % tool).click()

    # ---- the page -----------------------------------------------------------

    def test_controls_match_params_and_about(self):
        params = {}
        for line in run_huevane("params").splitlines()[1:]:
            match = re.match(r'\d+\s+\d+\s+(\w+)\s+"[^"]*"\s+--(\S+)\s+(\S+)(?: \(\w+\))?\s*(.*)', line)
            if match:
                params[match.group(2)] = match.groups()
        page = self.driver.execute_script("return window.huevane.session.controls")
        self.assertEqual([c["word"] for c in page], list(params))
        for control in page:
            kind, word, default, rest = params[control["word"]]
            with self.subTest(word=word):
                if kind == "checkbox":
                    # The matte checkbox is the Matte view's button, the one control for it.
                    button = self.driver.find_element(By.CSS_SELECTOR, '[data-view="matte"]')
                    self.assertEqual(button.get_attribute("data-word"), word)
                    self.assertIn("on" in button.get_attribute("class").split(), [default == "on"])
                    self.assertIn(button.get_attribute("title").split(" (--")[0], rest)
                    self.assertEqual(self.driver.find_elements(By.ID, "control-" + word), [])
                    continue
                wrap = self.driver.find_element(By.CSS_SELECTOR, '.control[data-word="%s"]' % word)
                self.assertEqual(wrap.get_attribute("data-type"), kind)
                field = self.driver.find_element(By.ID, "control-" + word)
                if kind == "colour":
                    self.assertEqual(field.get_attribute("type"), "color")
                    self.assertEqual(self.driver.find_element(By.ID, "control-%s-hex" % word).get_attribute("value"),
                                     default)
                elif kind == "popup":
                    choices = re.findall(r'(\S+) \("([^"]*)"\)', rest)
                    select = Select(field)
                    self.assertEqual([(o.get_attribute("value"), o.text) for o in select.options], choices)
                    self.assertEqual(select.first_selected_option.get_attribute("value"), default)
                elif kind == "slider":
                    number = self.driver.find_element(By.ID, "control-%s-number" % word)
                    self.assertEqual(number.get_attribute("value"), default)  # 0.1 as the slider shows it
                    ranges = re.match(r"(\S+) to (\S+)(?: \(usually (\S+) to (\S+)\))?", rest).groups()
                    self.assertEqual((number.get_attribute("min"), number.get_attribute("max")), ranges[:2])
                    self.assertEqual((field.get_attribute("min"), field.get_attribute("max")),
                                     ranges[2:] if ranges[2] else ranges[:2])
                elif kind == "checkbox":
                    self.assertEqual(field.get_attribute("type"), "checkbox")
                    self.assertEqual(field.is_selected(), default == "on")
                    self.assertIn(wrap.text, rest)
        about = run_huevane("about").splitlines()[0]
        self.assertEqual(self.driver.find_element(By.ID, "title").text, about)

    def test_eyedropper_takes_the_original_pixel(self):
        # Recolour first, so that the result differs from the original where clicked.
        self.set_number("hue-tolerance", 0.5)
        self.type_into("control-to-hex", "#0000ff")
        self.wait_ready()
        for x, y, shift, word in [(10, 3, False, "from"), (700, 30, True, "to"), (999, 39, False, "from")]:
            with self.subTest(x=x, y=y, word=word):
                self.click_pixel(x, y, shift)
                expected = "#%02x%02x%02x" % fixture_pixel(x, y)
                self.assertEqual(self.driver.find_element(By.ID, "control-%s-hex" % word).get_attribute("value"),
                                 expected)
                picked = self.driver.find_element(By.ID, "picked")
                self.assertEqual((picked.get_attribute("data-x"), picked.get_attribute("data-y")), (str(x), str(y)))
                self.assertIn(expected, picked.text)
                self.wait_ready()

        # 1:1, panned by dragging: a click still picks the pixel under it.
        self.driver.find_element(By.CSS_SELECTOR, '[data-zoom="1"]').click()
        before = self.driver.execute_script("return [window.huevane.scale, window.huevane.tx]")
        self.assertEqual(before[0], 1)
        stage = self.driver.find_element(By.ID, "stage")
        ActionChains(self.driver).move_to_element(stage).click_and_hold().move_by_offset(-150, 0).release().perform()
        after = self.driver.execute_script("return window.huevane.tx")
        self.assertAlmostEqual(after, before[1] - 150, delta=1)
        self.click_pixel(900, 20)
        self.assertEqual(self.driver.find_element(By.ID, "control-from-hex").get_attribute("value"),
                         "#%02x%02x%02x" % fixture_pixel(900, 20))

    def test_changed_controls_render_exactly_as_the_command_line(self):
        Select(self.driver.find_element(By.ID, "control-change")).select_by_value("hue-lightness")
        self.type_into("control-from-hex", "#ff8000")
        self.type_into("control-to-hex", "#2040c0")
        # Drag the hue tolerance: the slider's input events while it moves,
        # which ask for reduced copies, then its change at the release, which
        # asks for the exact one. (Keys would send a change with every step,
        # whose exact render overtakes the reduced one on a slow machine.)
        slider = self.driver.find_element(By.ID, "control-hue-tolerance")
        for step in range(30):
            self.driver.execute_script("arguments[0].stepUp(); arguments[0].dispatchEvent(new Event('input'))",
                                       slider)
            if step == 4:
                # Each step overtakes the render of the one before; a pause in
                # the drag lets one be shown, however slow the machine.
                WebDriverWait(self.driver, 20).until(
                    lambda d: d.execute_script("return window.huevane.timings.some(t => t.reduced)"))
        self.driver.execute_script("arguments[0].dispatchEvent(new Event('change'))", slider)
        self.set_number("softness", 0.25)
        value = self.driver.execute_script("return window.huevane.values['hue-tolerance']")
        self.assertNotEqual(value, 0.1)
        expected = self.render_rgb("--from", "#ff8000", "--to", "#2040c0", "--change", "hue-lightness",
                                   "--hue-tolerance", str(value), "--softness", "0.25")
        self.assertEqual(self.canvas_rgb(), expected)
        self.assertNotEqual(expected, self.render_rgb())  # the settings change the picture
        timings = self.driver.execute_script("return window.huevane.timings")
        self.assertTrue(any(t["reduced"] for t in timings), "no reduced copy while dragging")
        self.assertFalse(timings[-1]["reduced"])

        # The matte view is the effect's own matte render.
        self.driver.find_element(By.CSS_SELECTOR, '[data-view="matte"]').click()
        self.assertEqual(self.canvas_rgb(), self.render_rgb("--from", "#ff8000", "--to", "#2040c0", "--change",
                                                            "hue-lightness", "--hue-tolerance", str(value),
                                                            "--softness", "0.25", "--matte"))
        self.driver.find_element(By.CSS_SELECTOR, '[data-view="result"]').click()

        # The command line the page shows writes the same bytes.
        out = os.path.join(self.scratch, "from-command.png")
        self.type_into("out-path", out, leave=False)
        words = shlex.split(self.driver.find_element(By.ID, "command").get_attribute("value"))
        self.assertEqual(words[:4], ["huevane", "render", self.input, out])
        subprocess.run([ARGS.huevane] + words[1:] + ["-q"], check=True)
        self.assertEqual(rgb_of_file(out, self.scratch)[2], self.canvas_rgb())

        # The full render from the page, and the settings file.
        full = os.path.join(self.scratch, "full.png")
        self.type_into("out-path", full, leave=False)
        self.driver.find_element(By.ID, "export").click()
        WebDriverWait(self.driver, 20).until(
            lambda d: d.find_element(By.ID, "export-status").get_attribute("data-state") in ("done", "failed"))
        self.assertEqual(self.driver.find_element(By.ID, "export-status").get_attribute("data-state"), "done",
                         self.driver.find_element(By.ID, "export-status").text)
        with open(full, "rb") as a, open(out, "rb") as b:
            self.assertEqual(a.read(), b.read())
        settings = os.path.join(self.scratch, "tuned.json")
        self.type_into("settings-path", settings, leave=False)
        self.driver.find_element(By.ID, "save-settings").click()
        WebDriverWait(self.driver, 10).until(lambda d: os.path.exists(settings))
        with open(settings) as f:
            saved = json.load(f)
        self.assertEqual(saved["version"], 1)
        self.assertEqual(saved["passes"][0]["change"], "hue-lightness")
        self.assertEqual(saved["passes"][0]["softness"], 0.25)
        self.assertEqual(saved["passes"][0]["matte"], False)

    def test_requests_without_the_token_or_from_another_host_are_refused(self):
        def status(path, headers=None):
            request = urllib.request.Request(self.base.rstrip("/") + path, headers=headers or {})
            try:
                with urllib.request.urlopen(request) as response:
                    return response.status
            except urllib.error.HTTPError as error:
                return error.code

        token = {"X-Huevane-Token": self.token}
        cases = [
            ("/", {}, 403),
            ("/?t=" + self.token, {}, 200),
            ("/api/session", {}, 403),
            ("/api/session", {"X-Huevane-Token": "0" * 32}, 403),
            ("/api/session", token, 200),
            ("/api/session", dict(token, Host="attacker.example:%d" % self.port), 403),
            ("/api/session", dict(token, Host="localhost:%d" % self.port), 200),
            ("/api/original", dict(token, Host="127.0.0.1.attacker.example"), 403),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(status(path, headers), expected)
        # A browser that has not been given the token cannot read it either.
        self.driver.delete_all_cookies()
        self.driver.get(self.base)
        self.assertIn("token", self.driver.find_element(By.TAG_NAME, "body").text)

    def test_opened_through_a_file_with_the_token_in_no_argument_nor_address(self):
        """The launcher gets a file, which sends the browser on to the page; the token becomes a cookie."""
        launcher_folder = tempfile.mkdtemp(dir=self.scratch)
        seen = os.path.join(launcher_folder, "seen")
        with open(os.path.join(launcher_folder, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.tmp' && mv '%s.tmp' '%s'\n" % (seen, seen, seen))
        os.chmod(os.path.join(launcher_folder, "xdg-open"), 0o700)
        server, base, _, token = start_preview(self.input, self.scratch, open_with=launcher_folder)
        try:
            for _ in range(500):
                if os.path.exists(seen):
                    break
                time.sleep(0.01)
            with open(seen) as f:
                arguments = f.read().split("\n")[:-1]
            self.assertEqual(len(arguments), 1, arguments)
            self.assertNotIn(token, arguments[0])
            self.assertEqual(os.stat(arguments[0]).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(arguments[0])).st_mode & 0o777, 0o700)
            self.driver.delete_all_cookies()
            self.driver.get("file://" + arguments[0])
            WebDriverWait(self.driver, 20).until(lambda d: d.current_url == base)
            self.wait_ready()
            self.assertEqual(self.driver.execute_script("return document.cookie"), "", "the cookie is HttpOnly")
            self.assertNotIn(token, self.driver.page_source)
        finally:
            self.assertEqual(stop_preview(server), 0)
        self.assertFalse(os.path.exists(arguments[0]), "the file outlived the server")


    # ---- files the page opens, and what it asks --------------------------------

    def open_page(self, path, *extra):
        """Serves another file in the page; returns the server, stopped by the caller."""
        server, base, _, token = start_preview(path, self.scratch, extra=extra)
        self.driver.get(base + "?t=" + token)
        self.wait_ready()
        return server

    def test_a_settings_file_of_two_passes_reopens_as_render_reads_it(self):
        settings = os.path.join(self.scratch, "two-passes.json")
        with open(settings, "w") as f:
            json.dump({"version": 1, "passes-from": "original", "passes": [
                {"from": "#ff8000", "to": "#2040c0", "hue-tolerance": 0.2},
                {"from": "blue", "to": "#e0e020", "change": "all", "softness": 0.25}]}, f)
        server = self.open_page(self.input, "--settings", settings)
        try:
            self.assertEqual(self.driver.execute_script("return window.huevane.passes.length"), 2)
            self.assertEqual(self.driver.find_element(By.ID, "passes-from").get_attribute("value"), "original")
            # Each pass shows its From and To colours (the page refuses inline style attributes).
            swatches = self.driver.execute_script(
                "return [...document.querySelectorAll('#pass-list .swatch')]"
                ".map(e => getComputedStyle(e).backgroundColor)")
            self.assertEqual(swatches, ["rgb(255, 128, 0)", "rgb(32, 64, 192)", "rgb(0, 0, 255)", "rgb(224, 224, 32)"])
            self.assertEqual(self.canvas_rgb(), self.render_rgb("--settings", settings))
            # Saved as `render --save-settings` writes the same passes.
            written = os.path.join(self.scratch, "written.json")
            run_huevane("render", self.input, os.path.join(self.scratch, "unused.png"), "-q", "--settings", settings,
                        "--save-settings", written)
            saved = os.path.join(self.scratch, "saved-from-page.json")
            self.type_into("settings-path", saved, leave=False)
            self.driver.find_element(By.ID, "save-settings").click()
            WebDriverWait(self.driver, 10).until(lambda d: os.path.exists(saved))
            with open(saved, "rb") as a, open(written, "rb") as b:
                self.assertEqual(a.read(), b.read())
            # A pass switched off is left out of the picture.
            self.driver.find_element(By.CSS_SELECTOR, '#pass-list li[data-index="1"] input').click()
            self.assertEqual(self.canvas_rgb(), self.render_rgb("--from", "#ff8000", "--to", "#2040c0",
                                                                "--hue-tolerance", "0.2"))
        finally:
            self.assertEqual(stop_preview(server), 0)

    def test_colour_fields_take_every_form_the_command_line_takes(self):
        for typed, value in [("blue", "#0000ff"), ("#00F", "#0000ff"), ("rgb(255, 128, 0)", "#ff8000"),
                             ("tomato", "#ff6347")]:
            with self.subTest(typed=typed):
                # Each form is typed over a different colour, so the wait cannot end on the previous form's value.
                self.type_into("control-to-hex", "#123456")
                WebDriverWait(self.driver, 10).until(
                    lambda d: d.execute_script("return window.huevane.values.to") == "#123456")
                self.type_into("control-to-hex", typed)
                WebDriverWait(self.driver, 10).until(
                    lambda d: d.execute_script("return window.huevane.values.to") == value
                    and d.find_element(By.ID, "control-to-hex").get_attribute("value") == value)
        # A value the command line refuses stays, marked with its message.
        for field, typed, message in [("control-from-hex", "sunset", "--from sunset: not a colour"),
                                      ("control-saturation-tolerance-number", "5",
                                       "--saturation-tolerance 5: out of range")]:
            with self.subTest(typed=typed):
                self.type_into(field, typed)
                word = field[len("control-"):].rsplit("-", 1)[0]
                line = self.driver.find_element(By.ID, "control-%s-message" % word)
                WebDriverWait(self.driver, 10).until(lambda d: line.text)
                self.assertTrue(line.text.startswith(message), line.text)
                self.assertEqual(self.driver.find_element(By.ID, field).get_attribute("value"), typed)
                self.assertIn("invalid", self.driver.find_element(By.ID, field).get_attribute("class"))

    def test_replacing_the_input_or_a_file_asks_first(self):
        with open(self.input, "rb") as f:
            before = f.read()
        for path, question in [(self.input, "is the input itself"), (os.path.join(self.scratch, "tuned.json"), None)]:
            if question is None:
                with open(path, "w") as f:
                    f.write("kept")
            self.type_into("out-path" if question else "settings-path", path, leave=False)
            self.driver.find_element(By.ID, "export" if question else "save-settings").click()
            dialog = self.driver.find_element(By.ID, "ask")
            WebDriverWait(self.driver, 10).until(lambda d: dialog.get_attribute("open") is not None)
            self.assertIn(question or "exists", self.driver.find_element(By.ID, "ask-text").text)
            self.driver.find_element(By.ID, "ask-cancel").click()
            WebDriverWait(self.driver, 10).until(lambda d: dialog.get_attribute("open") is None)
        with open(self.input, "rb") as f:
            self.assertEqual(f.read(), before)
        with open(os.path.join(self.scratch, "tuned.json")) as f:
            self.assertEqual(f.read(), "kept")
        # Replace answers yes.
        self.driver.find_element(By.ID, "save-settings").click()
        WebDriverWait(self.driver, 10).until(lambda d: dialog.get_attribute("open") is not None)
        self.driver.find_element(By.ID, "ask-replace").click()
        WebDriverWait(self.driver, 10).until(
            lambda d: d.find_element(By.ID, "save-status").get_attribute("data-ok") == "true")
        with open(os.path.join(self.scratch, "tuned.json")) as f:
            self.assertEqual(json.load(f)["version"], 1)

    def test_a_stopped_server_is_said_so(self):
        picture = os.path.join(self.scratch, "small.png")
        write_png(picture, 16, 16, fixture_pixel)
        server = self.open_page(picture)
        self.assertEqual(stop_preview(server), 0)
        self.driver.find_element(By.ID, "save-settings").click()
        status = self.driver.find_element(By.ID, "save-status")
        WebDriverWait(self.driver, 10).until(lambda d: status.text)
        self.assertIn("does not answer", status.text)

    def test_zoom_steps_and_the_wheel_keep_the_pixel_under_the_cursor(self):
        for zoom in ("2", "4", "8", "16"):
            self.driver.find_element(By.CSS_SELECTOR, '[data-zoom="%s"]' % zoom).click()
            self.assertEqual(self.driver.execute_script("return window.huevane.scale"), int(zoom))
        self.driver.find_element(By.CSS_SELECTOR, '[data-zoom="1"]').click()
        stage = self.driver.find_element(By.ID, "stage")
        # The wheel at a point: the picture's pixel there stays there.
        under = self.driver.execute_script("""
            const s = window.huevane, stage = document.getElementById('stage'), r = stage.getBoundingClientRect();
            const x = Math.round(r.left) + 200, y = Math.round(r.top) + 20, sx = x - r.left, sy = y - r.top;
            const before = [(sx - s.tx) / s.scale, (sy - s.ty) / s.scale];
            stage.dispatchEvent(new WheelEvent('wheel', {clientX: x, clientY: y, deltaY: -100, bubbles: true, cancelable: true}));
            return [before, s.scale, [(sx - s.tx) / s.scale, (sy - s.ty) / s.scale]];""")
        self.assertEqual(under[1], 2)
        self.assertAlmostEqual(under[0][0], under[2][0], places=6)
        self.assertAlmostEqual(under[0][1], under[2][1], places=6)
        stage.click()  # the keys go to the page, not a field
        ActionChains(self.driver).send_keys("f").perform()
        self.assertEqual(self.driver.execute_script("return window.huevane.zoom"), "fit")

    def test_a_clip_plays_to_its_last_frame(self):
        clip = os.path.join(self.scratch, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=1",
                        "-pix_fmt", "yuv420p", clip], check=True)
        server = self.open_page(clip)
        try:
            frames = self.driver.execute_script("return window.huevane.session.frames")
            self.assertEqual(frames, 25)
            self.assertEqual(self.driver.find_element(By.ID, "frame-timecode").text, "00:00:00:00")
            self.driver.find_element(By.ID, "frame-next").click()
            WebDriverWait(self.driver, 10).until(lambda d: d.execute_script("return window.huevane.idle()"))
            self.assertEqual(self.driver.execute_script("return window.huevane.frame"), 1)
            # The page stays responsive while playing: how late a timer fires.
            self.driver.execute_script("""
                const s = window.huevane; s.lags = [];
                let last = performance.now();
                s.lagTimer = setInterval(() => { const now = performance.now(); s.lags.push(now - last - 10); last = now; }, 10);""")
            self.driver.find_element(By.ID, "play").click()
            WebDriverWait(self.driver, 30).until(
                lambda d: d.execute_script("return !window.huevane.playing && window.huevane.idle()"))
            self.assertEqual(self.driver.execute_script("return window.huevane.frame"), frames - 1)
            self.assertEqual(self.driver.find_element(By.ID, "frame-timecode").text, "00:00:00:24")
            played = self.driver.execute_script(
                "clearInterval(window.huevane.lagTimer); return [window.huevane.playFrames, window.huevane.lags]")
            ms = sorted(f["ms"] for f in played[0])
            lags = sorted(played[1])
            print("\nwhile playing: %d frames shown of %d, frame render and draw median %.1f ms, worst %.1f ms; "
                  "timer lag median %.1f ms, worst %.1f ms" % (len(ms), frames - 1, ms[len(ms) // 2], ms[-1],
                                                              lags[len(lags) // 2], lags[-1]), file=sys.stderr)
            # Far behind the clip's clock (its time running 50 times as fast), frames are skipped, but playing
            # still ends on the last one.
            self.driver.execute_script("""
                const now = performance.now.bind(performance), start = now();
                performance.now = () => start + (now() - start) * 50;""")
            self.driver.find_element(By.ID, "play").click()
            WebDriverWait(self.driver, 30).until(
                lambda d: d.execute_script("return !window.huevane.playing && window.huevane.idle()"))
            self.assertEqual(self.driver.execute_script("return window.huevane.frame"), frames - 1)
        finally:
            self.assertEqual(stop_preview(server), 0)

    def test_keys_set_at_frames_render_each_frame_as_render_does(self):
        clip = os.path.join(self.scratch, "keys.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=0.6",
                        "-pix_fmt", "yuv420p", clip], check=True)
        server = self.open_page(clip, "--from", "#ff0000", "--to", "blue")
        try:
            frame = self.driver.find_element(By.ID, "frame")

            def go(number):
                self.driver.execute_script(
                    "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))", frame, number)
                self.wait_ready()

            self.set_number("hue-tolerance", 0.05)
            self.driver.find_element(By.ID, "key-hue-tolerance").click()
            go(10)
            self.set_number("hue-tolerance", 0.4)  # a change to a keyed control sets a key here
            self.wait_ready()
            # The typed value is read by the server first: the key follows.
            WebDriverWait(self.driver, 10).until(
                lambda d: d.execute_script("return window.huevane.values['hue-tolerance']") == "0=0.05;10=0.4")
            keys = self.driver.find_elements(By.CSS_SELECTOR, "#keys-hue-tolerance .key-item")
            self.assertEqual([k.get_attribute("data-frame") for k in keys], ["0", "10"])
            go(5)
            WebDriverWait(self.driver, 10).until(
                lambda d: d.find_element(By.ID, "control-hue-tolerance-number").get_attribute("value") == "0.225")
            out = os.path.join(self.scratch, "keyed.%04d.png")
            run_huevane("render", clip, out, "-q", "--frames", "5", "--from", "#ff0000", "--to", "blue",
                        "--hue-tolerance", "0=0.05;10=0.4")
            self.assertEqual(self.canvas_rgb(), rgb_of_file(out.replace("%04d", "0005"), self.scratch)[2])
            # The key at the frame shown removed with the key button; the last
            # one leaves the plain value.
            go(10)
            self.driver.find_element(By.ID, "key-hue-tolerance").click()
            self.driver.find_element(By.CSS_SELECTOR, '#keys-hue-tolerance [data-frame="0"] button:last-child').click()
            self.wait_ready()
            self.assertEqual(self.driver.execute_script("return window.huevane.values['hue-tolerance']"), 0.05)
        finally:
            self.assertEqual(stop_preview(server), 0)

    def test_a_drawn_region_renders_as_render_region(self):
        self.type_into("control-from-hex", "#ff8000")
        self.type_into("control-to-hex", "#2040c0")
        self.set_number("hue-tolerance", 0.3)
        self.choose_tool("rect")
        self.drag_pixels((120, 5), (419, 30))
        self.wait_ready()
        self.assertEqual(self.driver.find_element(By.ID, "region-text").get_attribute("value"), "rect:120,5,300,26")
        self.type_into("region-feather", "4")
        controls = ("--from", "#ff8000", "--to", "#2040c0", "--hue-tolerance", "0.3")
        expected = self.render_rgb(*controls, "--region", "rect:120,5,300,26", "--region-feather", "4")
        self.assertEqual(self.canvas_rgb(), expected)
        self.assertNotEqual(expected, self.render_rgb(*controls))
        words = shlex.split(self.driver.find_element(By.ID, "command").get_attribute("value"))
        self.assertIn("--region", words)
        # An ellipse and a feather; the full render from the page writes the same.
        self.choose_tool("ellipse")
        self.drag_pixels((100, 0), (299, 39))
        self.type_into("feather", "2")
        self.wait_ready()
        self.assertEqual(self.driver.find_element(By.ID, "region-text").get_attribute("value"),
                         "ellipse:200,20,100,20")
        expected = self.render_rgb(*controls, "--region", "ellipse:200,20,100,20", "--region-feather", "4",
                                   "--feather", "2")
        self.assertEqual(self.canvas_rgb(), expected)
        full = os.path.join(self.scratch, "region-full.png")
        self.type_into("out-path", full, leave=False)
        self.driver.find_element(By.ID, "export").click()
        WebDriverWait(self.driver, 20).until(
            lambda d: d.find_element(By.ID, "export-status").get_attribute("data-state") in ("done", "failed"))
        self.assertEqual(rgb_of_file(full, self.scratch)[2], expected)

    def test_a_mask_given_is_shown_and_rendered_as_render_mask(self):
        mask = os.path.join(self.scratch, "mask.png")
        write_png(mask, WIDTH, HEIGHT, lambda x, y: (255, 255, 255) if (x // 100) % 2 else (0, 0, 0))
        server = self.open_page(self.input, "--mask", mask, "--from", "#ff8000", "--to", "#2040c0",
                                "--hue-tolerance", "0.3")
        try:
            controls = ("--from", "#ff8000", "--to", "#2040c0", "--hue-tolerance", "0.3")
            self.assertTrue(self.driver.find_element(By.ID, "mask-use").is_selected())
            self.assertEqual(self.canvas_rgb(), self.render_rgb(*controls, "--mask", mask))
            self.driver.find_element(By.ID, "mask-invert").click()
            self.assertEqual(self.canvas_rgb(), self.render_rgb(*controls, "--mask", mask, "--invert-mask"))
            self.driver.find_element(By.ID, "mask-show").click()
            WebDriverWait(self.driver, 10).until(lambda d: d.execute_script(
                "const c = document.getElementById('mask-canvas'); return !c.hidden && c.dataset.frame === '0'"))
            self.driver.find_element(By.ID, "mask-use").click()
            self.assertEqual(self.canvas_rgb(), self.render_rgb(*controls))
        finally:
            self.assertEqual(stop_preview(server), 0)
        # A mask of another size is refused before the page opens, as render refuses it.
        small = os.path.join(self.scratch, "small-mask.png")
        write_png(small, 10, 10, lambda x, y: (255, 255, 255))
        refused = subprocess.run([ARGS.huevane, "preview", self.input, "--no-open", "--mask", small],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("the mask must be the same size", refused.stderr)

    def test_a_dragged_box_picks_from_and_fits_the_tolerances(self):
        self.type_into("control-to-hex", "#2040c0")
        self.choose_tool("box")
        self.drag_pixels((340, 4), (369, 30))
        WebDriverWait(self.driver, 20).until(
            lambda d: d.find_element(By.ID, "selection-status").get_attribute("data-box") == "340,4,30,27")
        self.wait_ready()
        saved = os.path.join(self.scratch, "box.json")
        subprocess.run([ARGS.huevane, "render", self.input, os.path.join(self.scratch, "unused.png"), "-q",
                        "--to", "#2040c0", "--from-region", "340,4,30,27", "--fit-tolerance", "--save-settings",
                        saved], check=True, capture_output=True)
        with open(saved) as f:
            fitted = json.load(f)["passes"][0]
        values = self.driver.execute_script("return window.huevane.values")
        for word in ("from", "hue-tolerance", "lightness-tolerance", "saturation-tolerance"):
            self.assertEqual(values[word], fitted[word], word)
        self.assertEqual(self.canvas_rgb(), self.render_rgb("--settings", saved))

    def test_stated_clip_colours_and_replace_pairs_render_as_render_takes_them(self):
        clip = os.path.join(self.scratch, "stated.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=0.2",
                        "-pix_fmt", "yuv420p", clip], check=True)
        options = ["--input-matrix", "bt2020nc", "--input-range", "pc", "--replace", "red:blue",
                   "--replace", "#00ff00:#ff00ff", "--hue-tolerance", "0.2"]
        server = self.open_page(clip, *options)
        try:
            self.assertEqual(self.driver.execute_script("return window.huevane.passes.length"), 2)
            self.assertEqual(self.driver.execute_script("return window.huevane.session.inputArguments"),
                             ["--input-matrix", "bt2020nc", "--input-range", "pc"])
            out = os.path.join(self.scratch, "stated.%04d.png")
            run_huevane("render", clip, out, "-q", "--frames", "0", *options)
            self.assertEqual(self.canvas_rgb(), rgb_of_file(out.replace("%04d", "0000"), self.scratch)[2])
        finally:
            self.assertEqual(stop_preview(server), 0)
        # Given as render refuses them.
        refused = subprocess.run([ARGS.huevane, "preview", clip, "--no-open", "--replace", "red:blue", "--from", "red"],
                                 capture_output=True, text=True)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--from with --replace", refused.stderr)

    def test_the_readout_of_an_exr_is_its_floats(self):
        exr = os.path.join(self.scratch, "float.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,2.0", "8x8", "3", "-d", "float", "-o", exr],
                       check=True)
        server = self.open_page(exr)
        try:
            stage = self.driver.find_element(By.ID, "stage")
            ActionChains(self.driver).move_to_element(stage).move_by_offset(1, 1).perform()
            readout = self.driver.find_element(By.ID, "readout")
            WebDriverWait(self.driver, 10).until(lambda d: "original" in readout.text)
            self.assertIn("original R 0.2500 G 0.5000 B 2.0000", readout.text)
            self.assertEqual(readout.get_attribute("data-type"), "float")
        finally:
            self.assertEqual(stop_preview(server), 0)

    def test_a_picked_grey_is_noted(self):
        self.click_pixel(950, 10)  # the grey band
        self.assertEqual(self.driver.find_element(By.ID, "picked").get_attribute("data-grey"), "true")
        self.assertTrue(self.driver.find_element(By.ID, "grey-note").is_displayed())
        self.click_pixel(10, 10)
        self.assertFalse(self.driver.find_element(By.ID, "grey-note").is_displayed())

    def test_outputs_are_reachable_at_1024x700(self):
        try:
            self.driver.set_window_size(1024, 700)
            self.driver.get(self.url)
            self.wait_ready()
            height = self.driver.execute_script("return window.innerHeight")
            for element in ("command", "export", "save-settings", "out-path"):
                bottom = self.driver.execute_script(
                    "return document.getElementById(arguments[0]).getBoundingClientRect().bottom", element)
                self.assertLessEqual(bottom, height, element)
        finally:
            self.driver.set_window_size(2400, 640)

    def test_screenshot(self):
        """The README's picture of the page: the split view of a small drawing, orange turned blue."""
        if not ARGS.screenshot:
            self.skipTest("no --screenshot given")
        def drawing(x, y):
            for cx, cy, r, colour in [(120, 130, 80, (250, 140, 20)), (300, 110, 60, (230, 90, 30)),
                                      (250, 230, 50, (60, 160, 70)), (380, 240, 40, (255, 170, 60))]:
                if (x - cx) ** 2 + (y - cy) ** 2 < r * r:
                    return colour
            return (235, 228, 210)

        picture = os.path.join(self.scratch, "drawing.png")
        write_png(picture, 480, 300, drawing)
        server, base, _, token = start_preview(picture, self.scratch)
        try:
            self.driver.set_window_size(1100, 680)
            self.driver.get(base + "?t=" + token)
            self.wait_ready()
            self.click_pixel(120, 130)
            self.type_into("control-to-hex", "#2050e0")
            self.set_number("softness", 0.1)
            self.driver.find_element(By.CSS_SELECTOR, '[data-view="split"]').click()
            self.wait_ready()
            self.driver.save_screenshot(ARGS.screenshot)
        finally:
            self.driver.set_window_size(2400, 640)
            self.assertEqual(stop_preview(server), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--huevane", required=True)
    parser.add_argument("--screenshot", help="save a screenshot of the split view here")
    ARGS, rest = parser.parse_known_args()
    ARGS.huevane = os.path.abspath(ARGS.huevane)
    unittest.main(argv=[sys.argv[0]] + rest)
