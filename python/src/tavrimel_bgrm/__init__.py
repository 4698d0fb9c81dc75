"""Removes the background of images: a thin binding of libtavrimel-bgrm.

    import tavrimel_bgrm

    with tavrimel_bgrm.Remover() as remover:
        remover.remove("in.jpg", "out.png")

Batch runs on a Ray cluster live in :mod:`tavrimel_bgrm.ray`, which needs the
optional dependency (``pip install 'tavrimel-bgrm[ray]'``).
"""

import importlib.metadata as _metadata

from ._error import Error
from ._model_lookup import DEFAULT_MODEL, MODEL_NAMES, find_model, model_places
from ._remover import Remover

__version__ = _metadata.version("tavrimel-bgrm")
del _metadata

__all__ = ["DEFAULT_MODEL", "Error", "MODEL_NAMES", "Remover", "find_model", "model_places"]
