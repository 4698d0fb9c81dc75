# SPDX-License-Identifier: MIT
"""Removes the background of images: a thin binding of the image-job library.

    import tavrimel_bgrm

    with tavrimel_bgrm.Remover() as remover:
        remover.remove("in.jpg", "out.png")                      # the cut-out
        remover.remove("in.heic", "mask.png", mask=True)         # the mask
        remover.remove("in.webp", "out.jpg", background="#fff")  # over white, as JPEG

Each job does what the bgrm tool does with the same options, byte for byte.
Models are given as bgrm takes them: a name, ``"hf:ORG/NAME/FILE"`` for a
file on the model hub (fetched on first use), or a path.
Batch runs on a Ray cluster live in :mod:`tavrimel_bgrm.ray`, which needs the
optional dependency (``pip install 'tavrimel-bgrm[ray]'``).
"""

import importlib.metadata as _metadata

from ._error import (DecodeError, Error, ModelError, NotAnImageError, NotFoundError, PermissionDeniedError,
                     SameFileError, TooLargeError, TruncatedError, UnsupportedFormatError, WriteError)
from ._models import DEFAULT_MODEL, MODEL_NAMES, FetchProgress, ModelInfo, find_model, list_models
from ._options import DEFAULT_JPEG_QUALITY, DEFAULT_MAX_PIXELS
from ._remover import Remover

__version__ = _metadata.version("tavrimel-bgrm")
del _metadata

__all__ = ["DEFAULT_JPEG_QUALITY", "DEFAULT_MAX_PIXELS", "DEFAULT_MODEL", "DecodeError", "Error", "FetchProgress",
           "MODEL_NAMES", "ModelError", "ModelInfo", "NotAnImageError", "NotFoundError", "PermissionDeniedError",
           "Remover", "SameFileError", "TooLargeError", "TruncatedError", "UnsupportedFormatError", "WriteError",
           "find_model", "list_models"]
