"""What the module's tests share: the program to compare with, and images
written and read through OpenImageIO's bindings."""

import contextlib
import os
import subprocess
import threading
import time

import numpy as np
import OpenImageIO as oiio
import pytest

import huevane

PROGRAM = os.environ.get("HUEVANE_PROGRAM", "huevane")

OIIO_TYPES = {np.dtype(np.uint8): oiio.UINT8, np.dtype(np.uint16): oiio.UINT16, np.dtype(np.float32): oiio.FLOAT}


def write_image(path, pixels):
    """Writes pixels (height, width, channels) in its own sample type."""
    height, width, channels = pixels.shape
    spec = oiio.ImageSpec(width, height, channels, OIIO_TYPES[pixels.dtype])
    # Straight alpha stored as given, not divided out on the way.
    spec.attribute("oiio:UnassociatedAlpha", 1)
    # A fixed time: a TIFF written from a file without one is stamped with
    # the time of writing, so two renders a second apart would differ.
    spec.attribute("DateTime", "2020:02:02 12:00:00")
    out = oiio.ImageOutput.create(str(path))
    assert out and out.open(str(path), spec), oiio.geterror()
    assert out.write_image(pixels), out.geterror()
    out.close()


def read_image(path):
    """The samples of a file as stored, straight alpha as it is."""
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    image = oiio.ImageInput.open(str(path), config)
    assert image, oiio.geterror()
    spec = image.spec()
    pixels = image.read_image(spec.format)
    image.close()
    return pixels


def run_program(*args):
    """`huevane ARGS`: (exit code, standard error)."""
    run = subprocess.run([PROGRAM, *map(str, args)], capture_output=True, text=True, timeout=120)
    return run.returncode, run.stderr


def render_with_program(tmp_path, pixels, suffix, *args):
    """What `huevane render` writes for pixels in a file of this suffix."""
    source, target = tmp_path / ("in" + suffix), tmp_path / ("out" + suffix)
    write_image(source, pixels)
    code, err = run_program("render", source, target, *args)
    assert code == 0, err
    return read_image(target)


def test_image(height=48, width=64, channels=3, dtype=np.uint8, seed=7):
    """Random pixels with a band of saturated colours, so that every
    selection picks something; float ones range above 1 and below 0."""
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        pixels = rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
    elif dtype == np.uint16:
        pixels = rng.integers(0, 65536, (height, width, channels), dtype=np.uint16)
    else:
        pixels = rng.uniform(-0.1, 2.5, (height, width, channels)).astype(np.float32)
    top = 1.0 if dtype == np.float32 else np.iinfo(dtype).max
    hues = np.array([[top, 0, 0], [top, top / 2, 0], [0, 0, top], [top, top, 0]], dtype=dtype)
    pixels[: height // 4, :, :3] = np.repeat(hues, width // 4 + 1, axis=0)[:width]
    if channels == 4 and dtype == np.float32:
        # Premultiplied: colour no larger than alpha times its range.
        pixels[..., 3] = rng.uniform(0, 1, (height, width)).astype(np.float32)
        pixels[..., :3] *= pixels[..., 3:4]
    return pixels


test_image.__test__ = False


@pytest.fixture(scope="session")
def module():
    return huevane


@contextlib.contextmanager
def counting_thread():
    """A Python thread that counts while the block runs; yields a list that
    holds its count once the block is left. A call that held the GIL
    throughout would leave it only the switches around the call."""
    done = threading.Event()
    counted = []

    def count():
        n = 0
        while not done.is_set():
            n += 1
            time.sleep(0)
        counted.append(n)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        yield counted
    finally:
        done.set()
        counter.join()
