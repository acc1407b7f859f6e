"""render() against `huevane render` on files: every sample type and
channel count, settings of several passes, and arrays in any layout."""

import json

import numpy as np
import pytest

from conftest import render_with_program, test_image
import huevane

# dtype, the file that holds it as the array does.
TYPES = [(np.uint8, ".png"), (np.uint16, ".png"), (np.float32, ".exr")]
CONTROLS = [
    ({"from_": "red", "to": "#2060ff", "hue_tolerance": 0.2},
     ["--from", "red", "--to", "#2060ff", "--hue-tolerance", "0.2"]),
    ({"from_": (255, 128, 0), "to": "hsl(120, 100%, 50%)", "change": "hue-lightness", "softness": 0.3,
      "lightness_tolerance": 1},
     ["--from", "rgb(255, 128, 0)", "--to", "hsl(120, 100%, 50%)", "--change", "hue-lightness", "--softness", "0.3",
      "--lightness-tolerance", "1"]),
    ({"from_": "blue", "matte": True}, ["--from", "blue", "--matte"]),
]


@pytest.mark.parametrize("dtype,suffix", TYPES, ids=["uint8", "uint16", "float32"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("case", range(len(CONTROLS)))
def test_same_samples_as_the_program(tmp_path, dtype, suffix, channels, case):
    keywords, options = CONTROLS[case]
    pixels = test_image(channels=channels, dtype=dtype)
    before = pixels.copy()
    rendered = huevane.render(pixels, **keywords)
    expected = render_with_program(tmp_path, pixels, suffix, *options)
    assert rendered.dtype == pixels.dtype and rendered.shape == pixels.shape
    assert np.array_equal(pixels, before), "the input changed"
    # Bit for bit, NaN and negative zero included.
    assert rendered.tobytes() == expected.tobytes()
    assert not np.array_equal(rendered, pixels), "the case renders nothing"


SETTINGS = {
    "version": 1,
    "passes": [{"from": "#ff0000", "to": "#00ff00", "hue-tolerance": 0.1},
               {"from": "#00ff00", "to": "#8020ff", "change": "hue-saturation"}],
}


@pytest.mark.parametrize("passes_from", [None, "original"])
@pytest.mark.parametrize("dtype,suffix", TYPES, ids=["uint8", "uint16", "float32"])
def test_settings_of_several_passes(tmp_path, dtype, suffix, passes_from):
    settings = dict(SETTINGS, **({"passes-from": passes_from} if passes_from else {}))
    path = tmp_path / "look.json"
    path.write_text(json.dumps(settings))
    pixels = test_image(channels=4, dtype=dtype, seed=3)
    from_dict = huevane.render(pixels, settings=settings)
    from_path = huevane.render(pixels, settings=path)
    expected = render_with_program(tmp_path, pixels, suffix, "--settings", path)
    assert from_dict.tobytes() == expected.tobytes() == from_path.tobytes()
    # The passes chained differ from the first pass alone.
    assert from_dict.tobytes() != huevane.render(pixels, settings=dict(SETTINGS, passes=SETTINGS["passes"][:1])).tobytes()


def test_keywords_override_a_settings_file_of_one_pass(tmp_path):
    path = tmp_path / "one.json"
    path.write_text(json.dumps({"version": 1, "passes": [{"from": "red", "to": "blue"}]}))
    pixels = test_image()
    rendered = huevane.render(pixels, settings=str(path), to="yellow")
    expected = render_with_program(tmp_path, pixels, ".png", "--settings", path, "--to", "yellow")
    assert rendered.tobytes() == expected.tobytes()


@pytest.mark.parametrize("layout", ["strided", "fortran", "reversed", "view"])
def test_any_layout_renders_as_its_contiguous_copy(layout):
    base = test_image(height=40, width=96, channels=4)
    pixels = {
        "strided": base[::2, ::3],
        "fortran": np.asfortranarray(base),
        "reversed": base[::-1, ::-1],
        "view": base[5:30, 7:60],
    }[layout]
    assert not pixels.flags.c_contiguous or layout == "view"
    rendered = huevane.render(pixels, from_="red", to="blue")
    assert rendered.flags.c_contiguous
    assert rendered.tobytes() == huevane.render(np.ascontiguousarray(pixels), from_="red", to="blue").tobytes()


def test_odd_sizes_and_empty_arrays():
    # One pixel, one row, one column; and nothing at all.
    for shape in [(1, 1, 3), (1, 17, 4), (23, 1, 3)]:
        pixels = np.full(shape, 255, dtype=np.uint8)
        pixels[..., 1:3] = 0
        rendered = huevane.render(pixels, from_="red", to="blue")
        assert rendered.shape == shape and (rendered[..., 2] == 255).all()
    empty = np.zeros((0, 5, 3), dtype=np.float32)
    assert huevane.render(empty).shape == (0, 5, 3)


def test_a_band_of_rows_boundary_is_invisible():
    # Taller than one band of the still pipeline (2^20 pixels): bands render
    # as the whole does, row for row.
    pixels = test_image(height=1100, width=1000, channels=3, seed=11)
    whole = huevane.render(pixels, from_="red", to="blue")
    top = huevane.render(pixels[:500], from_="red", to="blue")
    assert np.array_equal(whole[:500], top)


def test_controls_describe_the_keywords():
    controls = huevane.controls()
    keywords = [c["keyword"] for c in controls]
    assert keywords == ["from_", "to", "change", "by", "hue_tolerance", "lightness_tolerance",
                        "saturation_tolerance", "softness", "matte"]
    by_keyword = {c["keyword"]: c for c in controls}
    assert by_keyword["from_"]["word"] == "from" and by_keyword["from_"]["kind"] == "colour"
    assert by_keyword["softness"]["kind"] == "slider" and by_keyword["softness"]["min"] == 0
    assert by_keyword["matte"]["default"] is False
    assert "hue-lightness" in by_keyword["change"]["choices"]
    # Each default renders as leaving the keyword out does.
    pixels = test_image()
    defaults = {c["keyword"]: c["default"] for c in controls}
    assert huevane.render(pixels, **defaults).tobytes() == huevane.render(pixels).tobytes()


def test_docstrings_explain_the_keywords():
    assert "hue_tolerance" in huevane.render.__doc__ and "settings" in huevane.render.__doc__
    assert "huevane render" in huevane.render_file.__doc__
