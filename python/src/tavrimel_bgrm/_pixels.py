# SPDX-License-Identifier: MIT
"""Images in memory: a PIL image or a numpy array as the C struct of pixels, and back.

Neither Pillow nor numpy is imported here: an object can only be one of their
images if its module is loaded already, so the package needs neither.
"""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Callable, Tuple

from . import _library as c

#: PIL modes handed over as they are, by their channel count.
_PIL_MODES = {"L": 1, "RGB": 3, "RGBA": 4}
#: And the mode of an output of so many channels.
_PIL_MODE_OF = {1: "L", 3: "RGB", 4: "RGBA"}


def _pil_image_class() -> Any:
    module = sys.modules.get("PIL.Image")
    return getattr(module, "Image", None) if module else None


def _numpy() -> Any:
    return sys.modules.get("numpy")


def _pil_pixels(image: Any) -> Tuple[bytes, int, int, int]:
    """The samples of a PIL image in one of the modes the job takes."""
    if image.mode not in _PIL_MODES:
        # A palette or grey with transparency keeps its alpha (which the job
        # ignores, as it ignores a file's); every other mode becomes RGB as
        # Pillow converts it.
        has_alpha = "A" in image.getbands() or "transparency" in image.info
        image = image.convert("RGBA" if has_alpha else "RGB")
    return image.tobytes(), image.width, image.height, _PIL_MODES[image.mode]


def _array_pixels(array: Any) -> Tuple[Any, int, int, int]:
    """A C-contiguous uint8 array of H x W, H x W x 1, 3 or 4, and its sizes."""
    numpy = _numpy()
    if array.dtype != numpy.uint8:
        raise ValueError(f"an image array has uint8 samples, not {array.dtype}")
    if array.ndim == 2:
        height, width, channels = array.shape[0], array.shape[1], 1
    elif array.ndim == 3 and array.shape[2] in (1, 3, 4):
        height, width, channels = array.shape
    else:
        raise ValueError(f"an image array is H x W or H x W x 1, 3 or 4, not {' x '.join(map(str, array.shape))}")
    return numpy.ascontiguousarray(array), width, height, channels


def as_input(image: Any) -> Tuple[c.Image, Any, Callable[[c.Image], Any]]:
    """The C image for a PIL image or numpy array, what must live while it is
    used, and how to make the same kind of object of an output."""
    pil_image = _pil_image_class()
    numpy = _numpy()
    if pil_image is not None and isinstance(image, pil_image):
        data, width, height, channels = _pil_pixels(image)
        address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        return c.Image(address, width, height, channels), data, _pil_output
    if numpy is not None and isinstance(image, numpy.ndarray):
        array, width, height, channels = _array_pixels(image)
        return c.Image(array.ctypes.data, width, height, channels), array, _array_output
    raise TypeError(f"remove_image takes a PIL.Image.Image or a numpy array, not {type(image).__name__}")


def _pil_output(output: c.Image) -> Any:
    from PIL import Image  # loaded already: the input was one of its images

    size = output.width * output.height * output.channels
    return Image.frombytes(_PIL_MODE_OF[output.channels], (output.width, output.height),
                           ctypes.string_at(output.pixels, size))


def _array_output(output: c.Image) -> Any:
    numpy = _numpy()
    shape = (output.height, output.width) if output.channels == 1 else (output.height, output.width,
                                                                         output.channels)
    array = numpy.empty(shape, dtype=numpy.uint8)
    ctypes.memmove(array.ctypes.data, output.pixels, array.nbytes)
    return array
