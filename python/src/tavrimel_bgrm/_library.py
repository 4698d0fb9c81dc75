"""The shared library's four C functions, loaded with ctypes from the wheel."""

from __future__ import annotations

import ctypes
import functools
from pathlib import Path

LIBRARY_PATH = Path(__file__).resolve().parent / "lib" / "libtavrimel-bgrm.so"


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """Loads libtavrimel-bgrm.so (once) and declares its functions.

    The library finds the ONNX Runtime library beside itself through its
    RUNPATH. ctypes releases the GIL during each call, so other Python
    threads run while an image is processed.
    """
    lib = ctypes.CDLL(str(LIBRARY_PATH))
    lib.bgrm_init.argtypes = [ctypes.c_char_p]
    lib.bgrm_init.restype = ctypes.c_int
    lib.bgrm_process.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.bgrm_process.restype = ctypes.c_int
    lib.bgrm_shutdown.argtypes = []
    lib.bgrm_shutdown.restype = None
    lib.bgrm_get_error.argtypes = []
    lib.bgrm_get_error.restype = ctypes.c_char_p
    return lib
