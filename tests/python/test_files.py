"""render_file() writes the bytes `huevane render` writes: stills of every
sample type, settings of several passes, clips and image sequences."""

import json
import subprocess

import numpy as np
import pytest

from conftest import run_program, test_image, write_image
import huevane


def decoded(clip):
    """A clip's frames as FFmpeg decodes them, every sample."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", str(clip), "-f", "rawvideo", "-pix_fmt", "rgb48le", "-"],
                          capture_output=True, check=True, timeout=120).stdout


def program_bytes(tmp_path, source, suffix, *options):
    target = tmp_path / ("by-program" + suffix)
    code, err = run_program("render", source, target, *options)
    assert code == 0, err
    return target.read_bytes()


@pytest.mark.parametrize("dtype,suffix", [(np.uint8, ".png"), (np.uint16, ".tif"), (np.float32, ".exr"),
                                          (np.uint8, ".jpg")])
def test_a_still_has_the_programs_bytes(tmp_path, dtype, suffix):
    source = tmp_path / ("in" + suffix)
    write_image(source, test_image(channels=3, dtype=dtype))
    target = tmp_path / ("out" + suffix)
    huevane.render_file(str(source), target, from_="red", to="blue", softness=0.25)
    assert target.read_bytes() == program_bytes(tmp_path, source, suffix, "--from", "red", "--to", "blue",
                                                "--softness", "0.25")


def test_settings_of_several_passes(tmp_path):
    source = tmp_path / "in.png"
    write_image(source, test_image(channels=4))
    settings = tmp_path / "look.json"
    settings.write_text(json.dumps({"version": 1, "passes-from": "original",
                                    "passes": [{"from": "red", "to": "lime"}, {"from": "blue", "to": "yellow"}]}))
    huevane.render_file(source, tmp_path / "out.png", settings=settings)
    assert (tmp_path / "out.png").read_bytes() == program_bytes(tmp_path, source, ".png", "--settings", settings)


def test_a_sequence_and_a_clip(tmp_path):
    for i in range(3):
        write_image(tmp_path / f"in.{i:04d}.png", test_image(height=32, width=48, seed=i))
    huevane.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png", from_="red", to="blue")
    code, err = run_program("render", tmp_path / "in.%04d.png", tmp_path / "ref.%04d.png", "--from", "red",
                            "--to", "blue")
    assert code == 0, err
    for i in range(3):
        assert (tmp_path / f"out.{i:04d}.png").read_bytes() == (tmp_path / f"ref.{i:04d}.png").read_bytes()
    # A clip, with a value that changes over its frames.
    code, err = run_program("render", tmp_path / "in.%04d.png", tmp_path / "clip.mkv", "--codec", "ffv1")
    assert code == 0, err
    huevane.render_file(tmp_path / "clip.mkv", tmp_path / "out.mkv", from_="red", hue_tolerance="0=0;2=0.3")
    code, err = run_program("render", tmp_path / "clip.mkv", tmp_path / "ref.mkv", "--from", "red",
                            "--hue-tolerance", "0=0;2=0.3")
    assert code == 0, err
    # Matroska files carry a random segment ID: the frames are compared.
    assert decoded(tmp_path / "out.mkv") == decoded(tmp_path / "ref.mkv")
    assert decoded(tmp_path / "out.mkv") != decoded(tmp_path / "clip.mkv")


def written(path):
    """The bytes of a still, or of each frame of a sequence's pattern."""
    return [file.read_bytes() for file in sorted(path.parent.glob(path.name.replace("%04d", "*")))]


@pytest.mark.parametrize("dtype,depth", [(np.uint8, 16), (np.uint16, 8)])
@pytest.mark.parametrize("suffix", [".png", ".%04d.png"], ids=["still", "sequence"])
def test_depth_renders_as_the_programs_depth(tmp_path, dtype, depth, suffix):
    for i in range(2 if "%" in suffix else 1):
        write_image(tmp_path / ("in" + suffix).replace("%04d", f"{i:04d}"), test_image(dtype=dtype, seed=i))
    source, target, natural, program = (tmp_path / (stem + suffix) for stem in ("in", "out", "natural", "program"))
    keywords = {"from_": "red", "to": "#2060ff", "softness": 0.6}
    huevane.render_file(source, target, depth=depth, **keywords)
    huevane.render_file(source, natural, depth=None, **keywords)
    code, err = run_program("render", source, program, "--depth", depth, "--from", "red", "--to", "#2060ff",
                            "--softness", "0.6")
    assert code == 0, err
    assert written(target) == written(program)
    # At the input's own depth the samples differ: depth was not ignored.
    assert all(a != b for a, b in zip(written(target), written(natural)))


def test_the_array_and_the_file_agree(tmp_path):
    pixels = test_image(channels=4, dtype=np.uint16)
    source, target = tmp_path / "in.png", tmp_path / "out.png"
    write_image(source, pixels)
    huevane.render_file(source, target, from_="orange", to="#8020ff")
    from conftest import read_image
    assert np.array_equal(read_image(target), huevane.render(pixels, from_="orange", to="#8020ff"))
