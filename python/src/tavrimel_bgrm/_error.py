# SPDX-License-Identifier: MIT
"""The package's exceptions: one base class, and one subclass for each reason
an image or a model fails that a caller may act on."""

from __future__ import annotations

from typing import Dict, Type

from . import _library as c


class Error(Exception):
    """A failure of an image job, of the model, or of the binding around them.

    ``str(error)`` is the reason, in the words the bgrm tool prints (for
    example ``"no such file"`` or ``"image is 12000 × 12000, larger than the
    limit of 268435456 pixels"``); ``status`` is the C interface's status
    number (``bgrm_job_status``), or 0 when the binding itself refused.
    """

    status = 0

    def __init__(self, message: str, status: int = 0) -> None:
        super().__init__(message)
        if status:
            self.status = status


class NotFoundError(Error):
    """The input file does not exist, or is a directory."""


class PermissionDeniedError(Error):
    """The input file cannot be opened."""


class NotAnImageError(Error):
    """The input is empty, text, or not a regular file."""


class UnsupportedFormatError(Error):
    """The input is an image in a format nothing here reads."""


class TooLargeError(Error):
    """The image has more pixels than ``max_pixels`` (judged from its header)."""


class TruncatedError(Error):
    """The input ends before its image does (see ``allow_truncated``)."""


class DecodeError(Error):
    """A decoder refused the input."""


class WriteError(Error):
    """The output could not be written."""


class ModelError(Error):
    """The model is unknown, not prepared, or does not load."""


class SameFileError(Error, ValueError):
    """The output is the input file, by its name or through a symbolic or
    hard link: an input is never overwritten, as the bgrm tool refuses it."""


_BY_STATUS: Dict[int, Type[Error]] = {
    c.NOT_FOUND: NotFoundError,
    c.IS_DIRECTORY: NotFoundError,
    c.PERMISSION: PermissionDeniedError,
    c.NOT_AN_IMAGE: NotAnImageError,
    c.UNSUPPORTED_FORMAT: UnsupportedFormatError,
    c.TOO_LARGE: TooLargeError,
    c.TRUNCATED: TruncatedError,
    c.DECODE: DecodeError,
    c.WRITE: WriteError,
    c.MODEL: ModelError,
    c.OUTPUT_IS_INPUT: SameFileError,
}


def error_for(status: int, reason: str) -> Error:
    """The exception for a failed call's status and reason."""
    return _BY_STATUS.get(status, Error)(reason, status)
