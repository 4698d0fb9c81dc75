# SPDX-License-Identifier: MIT
"""Where a model named by the user is found: the same places as the bgrm tool's."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import List, Optional, Union

from ._error import ModelError

#: The names a prepared model can be asked for by.
MODEL_NAMES = ("isnet", "isnet-quantised", "u2net", "u2netp")
#: The model used when neither a model nor $BGRM_MODEL is given.
DEFAULT_MODEL = "isnet"

ModelArg = Union[str, "os.PathLike[str]", None]


def _cache_home() -> Optional[Path]:
    # ${XDG_CACHE_HOME:-$HOME/.cache} as the shell expands it: an empty
    # variable counts as unset.
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    if xdg:
        return Path(xdg)
    home = os.environ.get("HOME", "")
    return Path(home) / ".cache" if home else None


def _share_dirs() -> List[Path]:
    # The environment's own share directory, then the system's data
    # directories (${XDG_DATA_DIRS:-/usr/local/share:/usr/share}), where a
    # Debian package or an install of the bgrm tool puts its models.
    dirs = [Path(sys.prefix) / "share"]
    system = os.environ.get("XDG_DATA_DIRS", "") or "/usr/local/share:/usr/share"
    for entry in system.split(":"):
        if entry and os.path.isabs(entry) and Path(entry) not in dirs:
            dirs.append(Path(entry))
    return [d / "tavrimel-bgrm" for d in dirs]


def model_places(name: str) -> List[Path]:
    """The files a model name stands for, in the order they are tried.

    First the user's model cache, where the preparation scripts put models,
    ``${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/models/NAME.onnx``; then
    the environment's own share directory,
    ``sys.prefix/share/tavrimel-bgrm/models/NAME.onnx`` (the counterpart of an
    install prefix's ``share/`` for the bgrm tool, and where a virtual
    environment keeps data files); then the system's, from
    ``${XDG_DATA_DIRS:-/usr/local/share:/usr/share}``, where the Debian
    package's models and an installed bgrm's are.
    """
    file_name = name + ".onnx"
    places = []
    cache = _cache_home()
    if cache is not None:
        places.append(cache / "tavrimel-bgrm" / "models" / file_name)
    places.extend(share / "models" / file_name for share in _share_dirs())
    return places


#: The preparation script shipped inside the package, beside the library.
_PACKAGED_PREPARE_SCRIPT = Path(__file__).resolve().parent / "share" / "tavrimel-bgrm" / "prepare_model.sh"


def prepare_command() -> str:
    """The command that prepares models, as the user can run it: the script of
    an installed bgrm in a share directory, else the copy in this package."""
    for share in _share_dirs():
        script = share / "prepare_model.sh"
        if script.is_file():
            return str(script)
    if _PACKAGED_PREPARE_SCRIPT.is_file():
        return f"bash {_PACKAGED_PREPARE_SCRIPT}"
    return "scripts/prepare_model.sh"


def find_model(model: ModelArg = None) -> str:
    """The path of the model file that ``model`` stands for, chosen as the bgrm tool chooses.

    A string equal to one of :data:`MODEL_NAMES` is that name, found in the
    places :func:`model_places` gives; any other string or path-like is a path
    and is returned unchanged (:class:`Remover` reports a file it cannot
    load, and a misspelt name with the known ones).
    ``None`` is ``$BGRM_MODEL`` when that names an existing file, and the
    name ``isnet`` otherwise.

    Raises :class:`ModelError` when a name is not prepared in any of its places.
    """
    if model is None:
        from_env = os.environ.get("BGRM_MODEL", "")
        if from_env and os.path.isfile(from_env):
            return from_env
        model = DEFAULT_MODEL
    if isinstance(model, str) and model in MODEL_NAMES:
        places = model_places(model)
        for place in places:
            if place.is_file():
                return str(place)
        tried = ", ".join(str(p) for p in places)
        raise ModelError(f"model '{model}' not found (looked for {tried}); prepare it with: "
                         f"{prepare_command()} {model} (or pass a model path)")
    return os.fspath(model)
