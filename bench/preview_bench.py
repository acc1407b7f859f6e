#!/usr/bin/python3
"""From a slider change to the new image on the preview page, measured in the browser.

Starts `huevane preview` on a 3840x2160 photograph (a Debian sample photograph
scaled up with oiiotool), opens the page in headless Chromium and moves the
hue tolerance slider: each change at full resolution (the slider let go) and
as the reduced copy rendered while it is dragged. The page times every render
it shows with the Performance API, from the change to the pixels on the
canvas, and splits it into the program's render and encode (from the
response's headers), the transfer, and the decode and draw in the browser.
Prints the median of each part.

    /usr/bin/python3 bench/preview_bench.py --huevane build/release/bin/huevane [--runs 30] [--photo FILE]
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

SAMPLE = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg"
PARTS = ("total", "render", "encode", "transfer", "decode")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--huevane", required=True)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--photo", help="the photograph (default: %s scaled to 3840x2160)" % SAMPLE)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="huevane-preview-bench-")
    photo = args.photo
    if not photo:
        photo = os.path.join(scratch, "photo-3840x2160.png")
        subprocess.run(["oiiotool", SAMPLE, "--resize", "3840x2160", "-d", "uint8", "-o", photo], check=True)

    server = subprocess.Popen([os.path.abspath(args.huevane), "preview", photo, "--no-open", "--from", "#e0a040",
                               "--to", "#3060e0"], stdout=subprocess.PIPE, text=True)
    try:
        match = re.search(r"http://\S+", server.stdout.readline())
        if not match:
            sys.exit("huevane preview printed no address")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                     "--disable-dev-shm-usage"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_script_timeout(60)
            driver.get(match.group(0))
            WebDriverWait(driver, 60).until(
                lambda d: d.execute_script("return document.body.dataset.ready === 'true' && window.huevane.idle()"))
            results = {}
            for label, event in (("full resolution", "change"), ("reduced copy (dragging)", "input")):
                timings = []
                for run in range(args.runs + 2):  # the first two warm up
                    value = round(0.05 + 0.01 * (run % 40), 3)
                    timing = driver.execute_async_script("""
                        const [value, event, done] = arguments;
                        const state = window.huevane, seen = state.timings.length;
                        const slider = document.getElementById('control-hue-tolerance');
                        slider.value = value;
                        slider.dispatchEvent(new Event(event));
                        (function wait() {
                          if (state.timings.length > seen && state.pending === 0) done(state.timings[state.timings.length - 1]);
                          else setTimeout(wait, 1);
                        })();""", value, event)
                    if run >= 2:
                        timings.append(timing)
                results[label] = timings
            size = "%dx%d" % (results["full resolution"][0]["width"], results["full resolution"][0]["height"])
            print("huevane preview, %s photograph, %d cores, median of %d changes (ms):" % (size, os.cpu_count(),
                                                                                            args.runs))
            print("%-26s %s" % ("", " ".join("%9s" % part for part in PARTS)))
            for label, timings in results.items():
                print("%-26s %s" % (label, " ".join("%9.1f" % statistics.median(t[part] for t in timings)
                                                     for part in PARTS)))
            reduced = results["reduced copy (dragging)"][0]
            print("reduced copy: %dx%d; image sent as raw 8-bit RGBA, no compression" % (reduced["width"],
                                                                                         reduced["height"]))
        finally:
            driver.quit()
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(10)


if __name__ == "__main__":
    main()
