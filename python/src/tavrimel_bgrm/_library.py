# SPDX-License-Identifier: MIT
"""The image-job library's C interface (bgrm_job.h), loaded with ctypes from the wheel."""

from __future__ import annotations

import ctypes
import functools
from pathlib import Path

LIBRARY_PATH = Path(__file__).resolve().parent / "lib" / "libtavrimel-bgrm-job.so"

# bgrm_job_status
OK = 0
NOT_FOUND = 1
IS_DIRECTORY = 2
PERMISSION = 3
NOT_AN_IMAGE = 4
UNSUPPORTED_FORMAT = 5
TOO_LARGE = 6
TRUNCATED = 7
DECODE = 8
WRITE = 9
MODEL = 10
LIBRARY = 11
RESOURCES = 12
INTERRUPTED = 13
INVALID = 14
OUTPUT_IS_INPUT = 16

# bgrm_job_output_kind
CUTOUT, MASK, BACKGROUND = 0, 1, 2
# bgrm_job_encoding
BY_NAME, PNG, JPEG = 0, 1, 2

LOG_FUNCTION = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

# bgrm_job_model_reference_kind
REFERENCE_NAME, REFERENCE_HUB, REFERENCE_PATH = 0, 1, 2


class FetchProgress(ctypes.Structure):
    """struct bgrm_job_fetch_progress."""

    _fields_ = [
        ("name", ctypes.c_char_p),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
        ("seconds", ctypes.c_double),
        ("finished", ctypes.c_int),
        ("bar", ctypes.c_char_p),
        ("done_line", ctypes.c_char_p),
    ]


PROGRESS_FUNCTION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(FetchProgress))


class ModelOptions(ctypes.Structure):
    """struct bgrm_job_model_options."""

    _fields_ = [
        ("models_dir", ctypes.c_char_p),
        ("data_dir", ctypes.c_char_p),
        ("notes", LOG_FUNCTION),
        ("notes_user", ctypes.c_void_p),
        ("log", LOG_FUNCTION),
        ("log_user", ctypes.c_void_p),
        ("progress", PROGRESS_FUNCTION),
        ("progress_user", ctypes.c_void_p),
        ("columns", ctypes.c_int),
    ]


class Options(ctypes.Structure):
    """struct bgrm_job_options."""

    _fields_ = [
        ("output_kind", ctypes.c_int),
        ("encoding", ctypes.c_int),
        ("background", ctypes.c_uint8 * 3),
        ("orient", ctypes.c_int),
        ("jpeg_quality", ctypes.c_int),
        ("max_pixels", ctypes.c_uint64),
        ("allow_truncated", ctypes.c_int),
        ("refine", ctypes.c_int),
        ("decontaminate", ctypes.c_int),
        ("log", LOG_FUNCTION),
        ("log_user", ctypes.c_void_p),
        ("clear_transparent", ctypes.c_int),
    ]


class Image(ctypes.Structure):
    """struct bgrm_job_image."""

    _fields_ = [
        ("pixels", ctypes.c_void_p),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("channels", ctypes.c_uint32),
    ]


class Result(ctypes.Structure):
    """struct bgrm_job_result; its pointers stay raw, for bgrm_job_result_release."""

    _fields_ = [
        ("status", ctypes.c_int),
        ("reason", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_size_t),
    ]


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """Loads libtavrimel-bgrm-job.so (once) and declares its functions.

    It finds the core library, and that the ONNX Runtime library, beside
    itself through its RUNPATH. ctypes releases the GIL during each call, so
    other Python threads run while an image is processed.
    """
    lib = ctypes.CDLL(str(LIBRARY_PATH))
    result = ctypes.POINTER(Result)
    options = ctypes.POINTER(Options)
    lib.bgrm_job_default_options.argtypes = [options]
    lib.bgrm_job_default_options.restype = None
    lib.bgrm_job_open.argtypes = [ctypes.c_char_p, LOG_FUNCTION, ctypes.c_void_p, result]
    lib.bgrm_job_open.restype = ctypes.c_int
    model_options = ctypes.POINTER(ModelOptions)
    lib.bgrm_job_default_model_options.argtypes = [model_options]
    lib.bgrm_job_default_model_options.restype = None
    for name in ("bgrm_job_open_model", "bgrm_job_find_model"):
        getattr(lib, name).argtypes = [ctypes.c_char_p, model_options, result]
        getattr(lib, name).restype = ctypes.c_int
    lib.bgrm_job_list_models.argtypes = [model_options, result]
    lib.bgrm_job_list_models.restype = ctypes.c_int
    lib.bgrm_job_default_model.argtypes = []
    lib.bgrm_job_default_model.restype = ctypes.c_char_p
    lib.bgrm_job_model_reference_kind.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), result]
    lib.bgrm_job_model_reference_kind.restype = ctypes.c_int
    lib.bgrm_job_close.argtypes = []
    lib.bgrm_job_close.restype = None
    lib.bgrm_job_run.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, options, result]
    lib.bgrm_job_run.restype = ctypes.c_int
    image = ctypes.POINTER(Image)
    lib.bgrm_job_run_image.argtypes = [image, options, image, result]
    lib.bgrm_job_run_image.restype = ctypes.c_int
    lib.bgrm_job_check.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, options, result]
    lib.bgrm_job_check.restype = ctypes.c_int
    lib.bgrm_job_result_release.argtypes = [result]
    lib.bgrm_job_result_release.restype = None
    lib.bgrm_job_model_names.argtypes = []
    lib.bgrm_job_model_names.restype = ctypes.c_char_p
    lib.bgrm_job_parse_colour.argtypes = [ctypes.c_char_p, ctypes.c_uint8 * 3]
    lib.bgrm_job_parse_colour.restype = ctypes.c_int
    return lib


def take_result(result: Result, with_data: bool = True) -> "tuple[int, str, bytes]":
    """The status, reason and output bytes (unless not wanted) of a result, which is released."""
    try:
        reason = ctypes.string_at(result.reason).decode("utf-8", "replace") if result.reason else ""
        data = ctypes.string_at(result.data, result.size) if result.data and with_data else b""
        return result.status, reason, data
    finally:
        library().bgrm_job_result_release(ctypes.byref(result))
