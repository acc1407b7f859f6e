"""Huevane's colour replacement for NumPy arrays and image files."""

import os
from typing import Any, Literal, Mapping, Optional, Sequence, TypedDict, TypeVar, Union

import numpy as np
import numpy.typing as npt

_Pixels = TypeVar("_Pixels", np.ndarray[Any, np.dtype[np.uint8]], np.ndarray[Any, np.dtype[np.uint16]],
                  np.ndarray[Any, np.dtype[np.float32]])
# A colour as the command line takes it ("orange", "#ff8000",
# "rgb(255, 128, 0)", "hsl(30, 100%, 50%)", "255,128,0"), or (r, g, b) 0 to 255.
Colour = Union[str, Sequence[float]]
# A settings file's path, or a dict of the same shape.
Settings = Union[str, os.PathLike[str], Mapping[str, Any]]
# A slider: a number, or keys over a clip's frames ("0=0.1;48=0.3").
Slider = Union[float, str]
Change = Literal["hue", "hue-lightness", "hue-saturation", "all"]
# A mask file's path, or an array of shape (height, width) or (height,
# width, 1 to 4): its alpha where it has one (2 or 4 channels), else its
# grey level.
Mask = Union[str, bytes, os.PathLike[str], np.ndarray[Any, np.dtype[np.uint8]],
             np.ndarray[Any, np.dtype[np.uint16]], np.ndarray[Any, np.dtype[np.float32]]]

def render(
    pixels: _Pixels,
    *,
    from_: Colour = ...,
    to: Colour = ...,
    change: Union[Change, str] = ...,
    by: Literal["setting", "transforming"] = ...,
    hue_tolerance: Slider = ...,
    lightness_tolerance: Slider = ...,
    saturation_tolerance: Slider = ...,
    softness: Slider = ...,
    matte: Union[bool, str] = ...,
    settings: Settings = ...,
    mask: Mask = ...,
    invert_mask: bool = ...,
    region: str = ...,
    region_feather: float = ...,
    feather: float = ...,
    matte_alpha: bool = ...,
    passes_from: Literal["previous", "original"] = ...,
) -> _Pixels:
    """Renders pixels, an array of shape (height, width, 3 or 4) and dtype
    uint8, uint16 (0 to 65535) or float32, into a new array of the same shape
    and dtype: exactly what `huevane render` writes for the same samples in a
    PNG file (uint8, uint16) or an OpenEXR file (float32: linear light, alpha
    premultiplied). mask, invert_mask, region, region_feather, feather,
    matte_alpha and passes_from are `huevane render`'s options of those
    names; with matte_alpha=True the result has 4 channels, its alpha the
    matte. A control written as keys takes one key, as on a still. The GIL
    is released while it renders; on the main thread a signal stops it, as
    it stops render_file."""

def render_file(
    in_path: Union[str, bytes, os.PathLike[str]],
    out_path: Union[str, bytes, os.PathLike[str]],
    *,
    force: bool = False,
    depth: Optional[Literal[8, 16]] = None,
    from_: Colour = ...,
    to: Colour = ...,
    change: Union[Change, str] = ...,
    by: Literal["setting", "transforming"] = ...,
    hue_tolerance: Slider = ...,
    lightness_tolerance: Slider = ...,
    saturation_tolerance: Slider = ...,
    softness: Slider = ...,
    matte: Union[bool, str] = ...,
    settings: Settings = ...,
    mask: Mask = ...,
    invert_mask: bool = ...,
    region: str = ...,
    region_feather: float = ...,
    feather: float = ...,
    matte_alpha: bool = ...,
    passes_from: Literal["previous", "original"] = ...,
) -> None:
    """Does what `huevane render IN_PATH OUT_PATH` does with these controls:
    a still, a clip or an image sequence; OUT_PATH replaced whole or left as
    it was (force=True: also when read-only). depth renders at 8 or 16 bits,
    as --depth does (None: the input's own). The GIL is released while it
    renders; on the main thread a signal stops it, OUT_PATH left as it was,
    and its handler's exception is raised (KeyboardInterrupt for Ctrl-C)."""

class Control(TypedDict, total=False):
    keyword: str
    word: str
    kind: Literal["colour", "slider", "choice", "checkbox"]
    caption: str
    group: str
    default: Union[str, float, bool]
    accepts: str
    choices: list[str]
    min: float
    max: float
    usual_min: float
    usual_max: float

def controls() -> list[Control]:
    """The effect's controls as it describes them, in its order."""
