"""Failures as Python's exceptions, with the command line's messages."""

import os

import numpy as np
import pytest

from conftest import run_program, test_image, write_image
import huevane

PIXELS = test_image(height=8, width=8)


@pytest.mark.parametrize("keywords,option", [
    ({"softness": 2}, ["--softness", "2"]),
    ({"hue_tolerance": -0.5}, ["--hue-tolerance", "-0.5"]),
    ({"from_": "oragne"}, ["--from", "oragne"]),
    ({"to": "#12345"}, ["--to", "#12345"]),
    ({"change": "everything"}, ["--change", "everything"]),
    ({"matte": "maybe"}, ["--matte=maybe"]),
    ({"softness": float("nan")}, ["--softness", "nan"]),
])
def test_a_bad_value_is_a_value_error_with_the_programs_message(tmp_path, keywords, option):
    with pytest.raises(ValueError) as raised:
        huevane.render(PIXELS, **keywords)
    source = tmp_path / "in.png"
    write_image(source, PIXELS)
    code, err = run_program("render", source, tmp_path / "out.png", *option)
    assert code == 2
    message = str(raised.value)
    if option[0] != "--matte=maybe":  # the program's flag is CLI11's, the keyword a value
        assert err.strip() == "huevane: " + message
    else:
        assert "maybe" in message


@pytest.mark.parametrize("keyword,suggested", [
    ("softnes", "softness"), ("hue_tolerence", "hue_tolerance"), ("fromm", "from_"), ("settngs", "settings"),
    ("from", "from_"), ("zzzz", None)])
def test_an_unknown_keyword_is_a_type_error_naming_the_nearest(keyword, suggested):
    with pytest.raises(TypeError) as raised:
        huevane.render(PIXELS, **{keyword: "red"})
    assert f"'{keyword}'" in str(raised.value)
    if suggested:
        assert str(raised.value).endswith(f"did you mean '{suggested}'?")


@pytest.mark.parametrize("pixels,error", [
    (np.zeros((4, 4), np.uint8), ValueError),
    (np.zeros((4, 4, 2), np.uint8), ValueError),
    (np.zeros((4, 4, 5), np.uint8), ValueError),
    (np.zeros((2, 4, 4, 3), np.uint8), ValueError),
    (np.zeros((4, 4, 3), np.int16), TypeError),
    (np.zeros((4, 4, 3), np.float64), TypeError),
    (np.zeros((4, 4, 3), ">u2"), TypeError),
    ([[[0, 0, 0]]], TypeError),
    (np.zeros((40000, 1, 3), np.uint8), ValueError),
])
def test_arrays_not_taken(pixels, error):
    with pytest.raises(error):
        huevane.render(pixels)


def test_a_wrong_value_type_is_a_type_error():
    with pytest.raises(TypeError, match="softness"):
        huevane.render(PIXELS, softness=object())
    with pytest.raises(TypeError, match="settings"):
        huevane.render(PIXELS, settings=3)


def test_depth_errors(tmp_path):
    source = tmp_path / "in.png"
    write_image(source, PIXELS)
    with pytest.raises(ValueError) as raised:
        huevane.render_file(source, tmp_path / "out.png", depth=12)
    code, err = run_program("render", source, tmp_path / "out.png", "--depth", "12")
    assert code == 2 and err.strip() == "huevane: " + str(raised.value)
    for wrong in ["16", 16.0, True]:
        with pytest.raises(TypeError, match="depth"):
            huevane.render_file(source, tmp_path / "out.png", depth=wrong)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]


def test_settings_errors(tmp_path):
    with pytest.raises(OSError, match="missing.json"):
        huevane.render(PIXELS, settings=tmp_path / "missing.json")
    bad = tmp_path / "bad.json"
    bad.write_text('{"version": 1, "passes": [{"from": "red", "softnes": 0.2}]}')
    with pytest.raises(ValueError, match='did you mean "softness"'):
        huevane.render(PIXELS, settings=bad)
    with pytest.raises(ValueError, match="passes"):
        huevane.render(PIXELS, settings={"version": 1, "passes": []})
    two = {"version": 1, "passes": [{"from": "red"}, {"from": "blue"}]}
    with pytest.raises(ValueError, match="softness with the 2 passes"):
        huevane.render(PIXELS, settings=two, softness=0.2)
    with pytest.raises(ValueError, match="from-region"):
        huevane.render(PIXELS, settings={"version": 1, "passes": [{"from-region": "0,0,2,2"}]})
    with pytest.raises(ValueError, match="keys of several frames"):
        huevane.render(PIXELS, softness="0=0.1;10=0.5")


def test_file_errors_are_os_errors(tmp_path):
    with pytest.raises(OSError, match="nothing.png"):
        huevane.render_file(tmp_path / "nothing.png", tmp_path / "out.png")
    damaged = tmp_path / "damaged.png"
    damaged.write_bytes(b"\x89PNG\r\n\x1a\n" + os.urandom(40))
    with pytest.raises(OSError):
        huevane.render_file(damaged, tmp_path / "out.png")
    source = tmp_path / "in.png"
    write_image(source, PIXELS)
    with pytest.raises(OSError):
        huevane.render_file(source, tmp_path / "out.unknownformat")
    with pytest.raises(OSError):
        huevane.render_file(source, tmp_path / "no-folder" / "out.png")
    # A read-only OUT is refused, and replaced with force=True.
    target = tmp_path / "locked.png"
    target.write_bytes(b"old")
    target.chmod(0o444)
    with pytest.raises(OSError):
        huevane.render_file(source, target, from_="red")
    assert target.read_bytes() == b"old"
    huevane.render_file(source, target, from_="red", force=True)
    assert target.read_bytes() != b"old"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
