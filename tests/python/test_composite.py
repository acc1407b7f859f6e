"""Masks, regions, feathers, the matte as alpha and passes_from through
render() and render_file(), against `huevane render` with the same options
on the same pixels in files."""

import json

import numpy as np
import pytest

from conftest import read_image, render_with_program, run_program, test_image, write_image
import huevane

HEIGHT, WIDTH = 40, 48
SUFFIX = {np.dtype(np.uint8): ".png", np.dtype(np.uint16): ".png", np.dtype(np.float32): ".exr"}
RED_TO_BLUE = {"from_": "red", "to": "#2060ff", "hue_tolerance": 0.2}
RED_TO_BLUE_OPTIONS = ["--from", "red", "--to", "#2060ff", "--hue-tolerance", "0.2"]


def halves(dtype=np.uint8):
    """0 on the left half, full on the right: a mask of weights 0 and 1."""
    top = 1.0 if dtype == np.float32 else np.iinfo(dtype).max
    mask = np.zeros((HEIGHT, WIDTH), dtype)
    mask[:, WIDTH // 2:] = top
    return mask


def ramp(dtype=np.uint8, seed=5):
    """Weights between 0 and 1, rising along the rows, with noise."""
    top = 1.0 if dtype == np.float32 else np.iinfo(dtype).max
    values = np.linspace(0, 1, WIDTH)[None, :] + np.random.default_rng(seed).uniform(-0.1, 0.1, (HEIGHT, WIDTH))
    return (np.clip(values, 0, 1) * top).astype(dtype)


def alpha_mask():
    """RGBA, 16-bit: the alpha is the mask, the grey level another one."""
    mask = np.zeros((HEIGHT, WIDTH, 4), np.uint16)
    mask[..., :3] = 65535 - ramp(np.uint16)[..., None]
    mask[..., 3] = ramp(np.uint16, seed=9)
    return mask


# (dtype of the pixels, channels, mask array or None, keywords beside the
# colours, the program's options beside the mask file).
CASES = {
    "mask of 0 and 1": (np.uint8, 3, halves(), {}, []),
    "grey mask, float pixels": (np.float32, 4, ramp(), {}, []),
    "16-bit pixels, mask of one channel, inverted": (np.uint16, 3, ramp(np.uint16)[..., None],
                                                     {"invert_mask": True}, ["--invert-mask"]),
    "alpha of an RGBA mask": (np.uint8, 4, alpha_mask(), {}, []),
    "alpha of a grey-alpha mask": (np.uint8, 3, np.stack([halves(), ramp()], axis=2), {}, []),
    "float mask and a feather": (np.uint16, 4, ramp(np.float32), {"feather": 1.5}, ["--feather", "1.5"]),
    "rect": (np.uint8, 3, None, {"region": "rect:5,4,20,17"}, ["--region", "rect:5,4,20,17"]),
    "ellipse with a soft edge": (np.float32, 3, None, {"region": "ellipse:24,20,12.5,9", "region_feather": 6},
                                 ["--region", "ellipse:24,20,12.5,9", "--region-feather", "6"]),
    "mask and region multiply": (np.uint8, 4, ramp(), {"region": "rect:0,0,30,40"}, ["--region", "rect:0,0,30,40"]),
    "feather alone": (np.uint8, 3, None, {"feather": 2}, ["--feather", "2"]),
    "matte as alpha of 3 channels": (np.uint8, 3, None, {"matte_alpha": True}, ["--matte-alpha"]),
    "matte as alpha, 16-bit, with a region": (np.uint16, 3, None, {"matte_alpha": True, "region": "rect:8,8,20,20"},
                                              ["--matte-alpha", "--region", "rect:8,8,20,20"]),
    "matte as alpha of float RGBA": (np.float32, 4, None, {"matte_alpha": True}, ["--matte-alpha"]),
    "one key on a still": (np.uint8, 3, halves(), {"softness": "7=0.4"}, ["--softness", "7=0.4"]),
}


@pytest.mark.parametrize("case", CASES)
def test_same_samples_as_the_program(tmp_path, case):
    dtype, channels, mask, keywords, options = CASES[case]
    pixels = test_image(height=HEIGHT, width=WIDTH, channels=channels, dtype=dtype, seed=len(case))
    mask_options = []
    if mask is not None:
        mask_file = tmp_path / ("mask" + SUFFIX[mask.dtype])
        write_image(mask_file, mask if mask.ndim == 3 else mask[..., None])
        mask_options = ["--mask", mask_file]
    expected = render_with_program(tmp_path, pixels, SUFFIX[pixels.dtype], *RED_TO_BLUE_OPTIONS, *mask_options,
                                   *options)
    plain = huevane.render(pixels, **RED_TO_BLUE)
    renders = [huevane.render(pixels, **RED_TO_BLUE, **keywords, **({"mask": mask} if mask is not None else {}))]
    if mask is not None:
        renders.append(huevane.render(pixels, **RED_TO_BLUE, **keywords, mask=mask_file))
    for rendered in renders:
        assert rendered.dtype == pixels.dtype and rendered.shape == expected.shape
        assert rendered.tobytes() == expected.tobytes()
    if "matte_alpha" in keywords:
        assert rendered.shape[2] == 4
    else:
        # The case lays something over the input: not the plain render.
        assert rendered.tobytes() != plain.tobytes()


SWAP = [{"from": "red", "to": "blue", "hue-tolerance": 0.1}, {"from": "blue", "to": "red", "hue-tolerance": 0.1}]


def test_passes_from_original_swaps_two_colours(tmp_path):
    pixels = test_image(height=HEIGHT, width=WIDTH)
    settings = {"version": 1, "passes": SWAP}
    path = tmp_path / "swap.json"
    path.write_text(json.dumps(settings))
    swapped = huevane.render(pixels, settings=settings, passes_from="original")
    assert swapped.tobytes() == render_with_program(tmp_path, pixels, ".png", "--settings", path,
                                                    "--passes-from", "original").tobytes()
    # Chained, the second pass turns the first one's blue back to red; the
    # keyword overrides the settings' "passes-from" either way.
    chained = huevane.render(pixels, settings=settings)
    assert chained.tobytes() != swapped.tobytes()
    original = dict(settings, **{"passes-from": "original"})
    assert huevane.render(pixels, settings=original, passes_from="previous").tobytes() == chained.tobytes()
    assert huevane.render(pixels, settings=original).tobytes() == swapped.tobytes()


def test_the_settings_keys_and_keywords_over_them(tmp_path):
    mask = ramp()
    mask_file = tmp_path / "mask.png"
    write_image(mask_file, mask[..., None])
    settings = {"version": 1, "passes": [{"from": "red", "to": "blue"}], "mask": str(mask_file),
                "invert-mask": True, "region": "ellipse:20,20,15,12", "region-feather": 4, "feather": 1,
                "matte-alpha": True}
    path = tmp_path / "look.json"
    path.write_text(json.dumps(settings))
    pixels = test_image(height=HEIGHT, width=WIDTH, seed=2)
    expected = render_with_program(tmp_path, pixels, ".png", "--settings", path)
    assert expected.shape[2] == 4
    for given in (settings, path):
        assert huevane.render(pixels, settings=given).tobytes() == expected.tobytes()
    # Keywords override the keys, as the command line's options do.
    over = render_with_program(tmp_path, pixels, ".png", "--settings", path, "--region", "rect:0,0,10,40",
                               "--feather", "0")
    assert huevane.render(pixels, settings=settings, region="rect:0,0,10,40", feather=0).tobytes() == over.tobytes()
    assert over.tobytes() != expected.tobytes()
    # A keyword of False overrides a key of true.
    plain_mask = dict(settings)
    del plain_mask["invert-mask"]
    assert (huevane.render(pixels, settings=settings, invert_mask=False).tobytes()
            == huevane.render(pixels, settings=plain_mask).tobytes() != expected.tobytes())
    # A mask array over the settings' mask file.
    assert (huevane.render(pixels, settings=settings, mask=mask).tobytes() == expected.tobytes()
            != huevane.render(pixels, settings=settings, mask=halves()).tobytes())


def test_render_file_of_a_still_and_a_sequence(tmp_path):
    source = tmp_path / "in.png"
    write_image(source, test_image(height=HEIGHT, width=WIDTH, channels=4, dtype=np.uint16))
    mask_file = tmp_path / "mask.png"
    write_image(mask_file, ramp()[..., None])
    huevane.render_file(source, tmp_path / "out.tif", **RED_TO_BLUE, mask=ramp(), feather=1)
    code, err = run_program("render", source, tmp_path / "ref.tif", *RED_TO_BLUE_OPTIONS, "--mask", mask_file,
                            "--feather", "1")
    assert code == 0, err
    assert (tmp_path / "out.tif").read_bytes() == (tmp_path / "ref.tif").read_bytes()

    for i in range(3):
        write_image(tmp_path / f"in.{i:04d}.png", test_image(height=HEIGHT, width=WIDTH, seed=i))
    huevane.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png", from_="red", to="blue",
                        softness="0=0;2=0.5", region="ellipse:24,20,16,12", matte_alpha=True)
    code, err = run_program("render", tmp_path / "in.%04d.png", tmp_path / "ref.%04d.png", "--from", "red", "--to",
                            "blue", "--softness", "0=0;2=0.5", "--region", "ellipse:24,20,16,12", "--matte-alpha")
    assert code == 0, err
    for i in range(3):
        assert (tmp_path / f"out.{i:04d}.png").read_bytes() == (tmp_path / f"ref.{i:04d}.png").read_bytes()
    assert read_image(tmp_path / "out.0000.png").shape[2] == 4


PIXELS = test_image(height=8, width=8)


@pytest.mark.parametrize("keywords,options", [
    ({"feather": -1}, ["--feather", "-1"]),
    ({"feather": 300}, ["--feather", "300"]),
    ({"region_feather": 2.5, "region": "rect:0,0,4,4", "feather": float("inf")},
     ["--region-feather", "2.5", "--region", "rect:0,0,4,4", "--feather", "inf"]),
    ({"region": "circle:4,4,2"}, ["--region", "circle:4,4,2"]),
    ({"region": "rect:0,0,4"}, ["--region", "rect:0,0,4"]),
    ({"region": "ellipse:4,4,0,2"}, ["--region", "ellipse:4,4,0,2"]),
    ({"region_feather": 3}, ["--region-feather", "3"]),
    ({"invert_mask": True}, ["--invert-mask"]),
    ({"mask": ""}, ["--mask", ""]),
    ({"passes_from": "first"}, ["--passes-from", "first"]),
])
def test_a_bad_value_is_a_value_error_with_the_programs_message(tmp_path, keywords, options):
    with pytest.raises(ValueError) as raised:
        huevane.render(PIXELS, **keywords)
    source = tmp_path / "in.png"
    write_image(source, PIXELS)
    code, err = run_program("render", source, tmp_path / "out.png", *options)
    assert code == 2
    assert err.strip() == "huevane: " + str(raised.value)


def test_mask_and_settings_errors(tmp_path):
    source = tmp_path / "in.png"
    write_image(source, PIXELS)
    small = tmp_path / "small.png"
    write_image(small, np.zeros((4, 6, 1), np.uint8))
    # A mask of another size: the program's message for a file.
    with pytest.raises(ValueError) as raised:
        huevane.render_file(source, tmp_path / "out.png", mask=small)
    code, err = run_program("render", source, tmp_path / "out.png", "--mask", small)
    assert code == 2 and err.strip() == "huevane: " + str(raised.value)
    with pytest.raises(ValueError, match="small.png is 6x4, and the array is 8x8"):
        huevane.render(PIXELS, mask=small)
    with pytest.raises(ValueError, match="mask array is 6x4, and the array rendered is 8x8"):
        huevane.render(PIXELS, mask=np.zeros((4, 6), np.uint8))
    with pytest.raises(OSError, match="missing.png"):
        huevane.render(PIXELS, mask=tmp_path / "missing.png")
    # A mask key of the wrong type, named as the program names it.
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"version": 1, "passes": [{"from": "red"}], "feather": "2"}))
    with pytest.raises(ValueError) as raised:
        huevane.render(PIXELS, settings=bad)
    code, err = run_program("render", source, tmp_path / "out.png", "--settings", bad)
    assert code == 2 and err.strip() == "huevane: " + str(raised.value)
    with pytest.raises(ValueError, match='settings: "region" square: expected rect'):
        huevane.render(PIXELS, settings={"version": 1, "passes": [{}], "region": "square"})
    # An OUT without alpha is refused before the render, as by the program.
    with pytest.raises(OSError) as raised:
        huevane.render_file(source, tmp_path / "out.jpg", matte_alpha=True)
    code, err = run_program("render", source, tmp_path / "out.jpg", "--matte-alpha")
    assert code == 4 and err.strip() == "huevane: " + str(raised.value)
    assert not (tmp_path / "out.jpg").exists()


@pytest.mark.parametrize("keywords,error,match", [
    ({"mask": 3}, TypeError, "mask: expected a path or a NumPy array, not int"),
    ({"mask": np.zeros((8, 8), np.float64)}, TypeError, "mask: expected dtype uint8, uint16 or float32"),
    ({"mask": np.zeros((8, 8, 5), np.uint8)}, ValueError, r"mask: expected an array of shape .* not \(8, 8, 5\)"),
    ({"mask": np.zeros(8, np.uint8)}, ValueError, r"not \(8,\)"),
    ({"feather": "2"}, TypeError, "feather: expected a number of pixels, not str"),
    ({"feather": True}, TypeError, "feather: expected a number of pixels, not bool"),
    ({"invert_mask": 1}, TypeError, "invert_mask: expected a bool, not int"),
    ({"region": (0, 0, 4, 4)}, TypeError, "region: expected a str, not tuple"),
    ({"fether": 2}, TypeError, "did you mean 'feather'"),
    ({"matte_alhpa": True}, TypeError, "did you mean 'matte_alpha'"),
    ({"passes_form": "original"}, TypeError, "did you mean 'passes_from'"),
])
def test_values_of_the_wrong_type_and_unknown_keywords(keywords, error, match):
    with pytest.raises(error, match=match):
        huevane.render(PIXELS, **keywords)


def test_a_mask_array_in_any_layout_is_its_contiguous_copy():
    pixels = test_image(height=HEIGHT, width=WIDTH)
    wide = ramp(np.uint8)
    strided = np.repeat(wide, 2, axis=1)[:, ::2]
    assert not strided.flags.c_contiguous
    assert (huevane.render(pixels, **RED_TO_BLUE, mask=strided).tobytes()
            == huevane.render(pixels, **RED_TO_BLUE, mask=wide).tobytes())
