# SPDX-License-Identifier: MIT
"""The options of an image job, as Python spells them, made into the C struct."""

from __future__ import annotations

import ctypes
import os
from typing import Optional, Sequence, Union

from . import _library as c

#: Images with more pixels than this are refused from their header, as by the bgrm tool.
DEFAULT_MAX_PIXELS = 1 << 28
#: The quality of JPEG outputs unless told otherwise, as the bgrm tool's.
DEFAULT_JPEG_QUALITY = 90

Colour = Union[str, Sequence[int]]

_FORMATS = {"png": c.PNG, "jpeg": c.JPEG, "jpg": c.JPEG}


def parse_colour(colour: Colour) -> "tuple[int, int, int]":
    """A colour as bgrm and bgrm serve spell it, or ``(r, g, b)`` with each 0 to 255.

    The text is read by the image-job library's own parser, so every front end
    takes the same spellings: a CSS basic colour name (``"white"``, ``"black"``,
    ``"red"``, ...), ``"#RRGGBB"``, ``"RRGGBB"`` or ``"#RGB"``.
    """
    if isinstance(colour, str):
        rgb = (ctypes.c_uint8 * 3)()
        if "\0" in colour or c.library().bgrm_job_parse_colour(colour.encode("utf-8", "replace"), rgb) != c.OK:
            raise ValueError("background takes a colour name (white, black, red, ...), #rrggbb, rrggbb or #rgb, "
                             f"or (r, g, b), not {colour!r}")
        return rgb[0], rgb[1], rgb[2]
    values = tuple(colour)
    if len(values) != 3 or any(not isinstance(v, int) or isinstance(v, bool) or not 0 <= v <= 255 for v in values):
        raise ValueError(f"background takes a colour as a name, #rrggbb or (r, g, b) of 0 to 255, not {colour!r}")
    return values  # type: ignore[return-value]


def encoding_for(format: Optional[str]) -> int:
    """The encoding of a ``format`` argument: ``None`` for the output's extension."""
    if format is None:
        return c.BY_NAME
    encoding = _FORMATS.get(format.lower()) if isinstance(format, str) else None
    if encoding is None:
        raise ValueError(f"format takes 'png' or 'jpeg', not {format!r}")
    return encoding


def job_options(*, mask: bool, background: Optional[Colour], orient: bool, jpeg_quality: int,
                max_pixels: int, allow_truncated: bool, format: Optional[str], refine: bool = False,
                decontaminate: bool = False, clear_transparent: bool = False) -> c.Options:
    """The C options for these arguments; ValueError for one out of range."""
    if mask and background is not None:
        raise ValueError("mask and background cannot be used together")
    if isinstance(jpeg_quality, bool) or not isinstance(jpeg_quality, int) or not 1 <= jpeg_quality <= 100:
        raise ValueError(f"jpeg_quality must be an integer from 1 to 100, not {jpeg_quality!r}")
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, int) or not 1 <= max_pixels < 1 << 63:
        raise ValueError(f"max_pixels must be a positive integer, not {max_pixels!r}")
    options = c.Options()
    c.library().bgrm_job_default_options(options)
    options.encoding = encoding_for(format)
    if mask:
        options.output_kind = c.MASK
    elif background is not None:
        options.output_kind = c.BACKGROUND
        options.background[:] = parse_colour(background)
    options.orient = 1 if orient else 0
    options.jpeg_quality = jpeg_quality
    options.max_pixels = max_pixels
    options.allow_truncated = 1 if allow_truncated else 0
    options.refine = 1 if refine else 0
    options.decontaminate = 1 if decontaminate else 0
    options.clear_transparent = 1 if clear_transparent else 0
    return options


def encoded_path(path: "Union[str, os.PathLike[str]]") -> bytes:
    """The path as the C interface takes it. A NUL would end it there, so that
    another file than the one named were read or written: ValueError."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"a path cannot hold a NUL character: {os.fsdecode(encoded)!r}")
    return encoded
