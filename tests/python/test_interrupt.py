"""Ctrl-C during render_file(): the render stops before its end, raises the
signal's own exception, and leaves nothing behind; other Python threads run
while a file renders."""

import os
import signal
import subprocess
import threading

import pytest

from conftest import counting_thread
import huevane


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", *map(str, args)], check=True, timeout=120)


# Inputs that take `huevane render` seconds, made small on disk: a 1080p
# clip of 400 frames, a sequence of 60 frames of 720p and a still of
# 8192 x 8192 pixels.
def long_clip(folder):
    ffmpeg("-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", 400, "-c:v", "libx264", "-preset", "ultrafast",
           "-crf", 40, "-pix_fmt", "yuv420p", folder / "in.mp4")
    return folder / "in.mp4", folder / "out.mkv"


def long_sequence(folder):
    ffmpeg("-i", "testsrc2=size=1280x720:rate=25", "-frames:v", 60, folder / "in.%04d.png")
    return folder / "in.%04d.png", folder / "out.%04d.png"


def large_still(folder):
    ffmpeg("-i", "testsrc2=size=8192x8192:rate=1", "-frames:v", 1, folder / "in.png")
    return folder / "in.png", folder / "out.png"


@pytest.mark.parametrize("make", [long_clip, long_sequence, large_still], ids=["clip", "sequence", "still"])
def test_a_signal_stops_the_render_and_leaves_nothing(tmp_path, make):
    source, target = make(tmp_path)
    inputs = sorted(tmp_path.iterdir())
    sent = []

    def interrupt():
        sent.append(True)
        os.kill(os.getpid(), signal.SIGINT)

    # After the first frames (or bands), well before the render's end.
    timer = threading.Timer(0.6, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            huevane.render_file(source, target, from_="red", to="blue")
    finally:
        timer.cancel()
        timer.join()
    # Python's own handler raised it: no message of the render's.
    assert raised.value.args == ()
    assert sent
    # Neither OUT nor a temporary file or staging folder of it: the render
    # stopped before its end (a signal handled only after it returned would
    # leave OUT written).
    assert sorted(tmp_path.iterdir()) == inputs


def test_a_handler_that_does_not_raise_lets_the_render_finish(tmp_path):
    source, target = long_sequence(tmp_path)
    handled = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: handled.append(number))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        huevane.render_file(source, target, from_="red", to="blue")
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert handled == [signal.SIGINT]
    assert len(list(tmp_path.glob("out.*.png"))) == 60


def test_another_thread_runs_while_a_file_renders(tmp_path):
    ffmpeg("-i", "testsrc2=size=640x360:rate=25", "-frames:v", 200, "-c:v", "ffv1", tmp_path / "in.mkv")
    with counting_thread() as counted:
        huevane.render_file(tmp_path / "in.mkv", tmp_path / "out.mkv", from_="red", to="blue")
    assert counted[0] > 100
