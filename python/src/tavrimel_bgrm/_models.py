# SPDX-License-Identifier: MIT
"""Model references, resolved by the image-job library itself
(``bgrm_job_find_model``): the one implementation the bgrm tool uses too.

A reference is a name of the catalogue (:data:`MODEL_NAMES`, looked for first
as ``NAME.onnx`` in the models folder), ``"hf:ORG/NAME[/FILE][@REVISION]"``
for a file on the model hub, or the path of an ONNX file; a path-like object
is always a path.
"""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import sys
from dataclasses import dataclass
from typing import Callable, List, Optional, Union

from . import _library as c
from ._error import error_for
from ._options import encoded_path

ModelArg = Union[str, "os.PathLike[str]", None]
FolderArg = Union[str, "os.PathLike[str]", None]


@dataclass(frozen=True)
class FetchProgress:
    """How far the download of a model's file is."""

    name: str  #: what is fetched, "ORG/NAME/PATH"
    done: int  #: bytes in hand
    total: int  #: the file's size
    seconds: float  #: since this transfer began
    finished: bool  #: the last report of a file: complete and checked
    bar: str  #: the bar bgrm draws on a terminal for it
    done_line: Optional[str]  #: when finished, the line bgrm prints where there is no terminal


#: ``True`` draws a download's progress on standard error as bgrm does (a
#: bar on a terminal, a line per file otherwise), ``False`` shows nothing,
#: a function receives each :class:`FetchProgress` (returning ``False``
#: stops the download).
ProgressArg = Union[bool, Callable[[FetchProgress], Optional[bool]]]


@dataclass(frozen=True)
class ModelInfo:
    """A model known now, as ``bgrm models list`` shows it."""

    name: str  #: what a reference takes: a name, or an hf: reference for a model known only by it
    what: str  #: the network
    source: str  #: where its file comes from: "hf:ORG/NAME/FILE", a package, the models folder
    licence: str
    verified: bool  #: its recipe checked on the model itself
    default: bool  #: the model loaded when none is given
    notice: Optional[str]  #: shown before it is fetched (a licence's terms)
    state: str  #: "ready", "not_prepared", "missing" or "refused"
    path: Optional[str]  #: the file a session loads, when ready
    origin: Optional[str]  #: where that file came from
    size: Optional[int]  #: of that file
    reason: Optional[str]  #: why it is not ready


def _data_dir() -> str:
    # The environment's share directory, where a virtual environment keeps
    # data files and an install prefix its models.
    return os.path.join(sys.prefix, "share")


def reference_of(model: ModelArg) -> bytes:
    """The reference as the library reads it; a path-like object always as a path."""
    if model is None:
        return b""
    if isinstance(model, str):
        return encoded_path(model)
    path = os.fspath(model)
    text = path if isinstance(path, str) else os.fsdecode(path)
    if reference_kind(text) != c.REFERENCE_PATH:
        text = os.path.join(".", text)
    return encoded_path(text)


def reference_kind(model: str) -> int:
    """:data:`_library.REFERENCE_NAME`, ``REFERENCE_HUB`` or ``REFERENCE_PATH``;
    raises :class:`ValueError` for a reference out of form."""
    kind = ctypes.c_int()
    result = c.Result()
    c.library().bgrm_job_model_reference_kind(encoded_path(model), ctypes.byref(kind), ctypes.byref(result))
    status, reason, _ = c.take_result(result)
    if status != c.OK:
        raise ValueError(reason)
    return kind.value


class ModelOptions:
    """struct bgrm_job_model_options for one call, with the callbacks kept alive."""

    def __init__(self, models: FolderArg, progress: ProgressArg, log: Optional[Callable[[str], None]]) -> None:
        self.struct = c.ModelOptions()
        c.library().bgrm_job_default_model_options(ctypes.byref(self.struct))
        self._folder = encoded_path(models) if models is not None else None
        self._data = os.fsencode(_data_dir())
        self.struct.models_dir = self._folder
        self.struct.data_dir = self._data
        # What resolving does goes to log, or else to standard error: a fetch,
        # a licence to read, an adaptation and its self-check.
        write_note = log if log is not None else _print_note
        self._notes = c.LOG_FUNCTION(lambda _user, line: write_note(line.decode("utf-8", "replace")))
        self.struct.notes = self._notes
        self._progress = c.PROGRESS_FUNCTION(_progress_function(progress))
        if progress is not False:
            self.struct.progress = self._progress
        self.struct.columns = shutil.get_terminal_size().columns if _stderr_is_terminal() else 80


def _print_note(line: str) -> None:
    print(f"tavrimel_bgrm: {line}", file=sys.stderr, flush=True)


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _progress_function(progress: ProgressArg) -> Callable[[int, "ctypes._Pointer[c.FetchProgress]"], int]:
    terminal = _stderr_is_terminal()

    def report(_user: int, pointer: "ctypes._Pointer[c.FetchProgress]") -> int:
        raw = pointer.contents
        p = FetchProgress(raw.name.decode("utf-8", "replace"), raw.done, raw.total, raw.seconds, bool(raw.finished),
                          raw.bar.decode("utf-8", "replace"),
                          raw.done_line.decode("utf-8", "replace") if raw.done_line else None)
        if callable(progress):
            return 0 if progress(p) is False else 1
        if terminal:
            sys.stderr.write("\r" + p.bar + "\x1b[K" + ("\n" if p.finished else ""))
            sys.stderr.flush()
        elif p.done_line:
            print(p.done_line, file=sys.stderr, flush=True)
        return 1

    return report


def find_model(model: ModelArg = None, *, models: FolderArg = None, progress: ProgressArg = True,
               log: Optional[Callable[[str], None]] = None) -> str:
    """The path of the file a :class:`Remover` loads for ``model``, resolved as the bgrm tool resolves ``-m``.

    ``model`` is a name of :data:`MODEL_NAMES`, ``"hf:ORG/NAME[/FILE][@REVISION]"``,
    a path (a path-like object is always a path), or ``None`` for
    ``$BGRM_MODEL`` (a reference too), else :data:`DEFAULT_MODEL`. ``models``
    is a folder searched first for models by name (``NAME.onnx``, with its
    recipe in ``NAME.onnx.recipe.json``, or a copy of the model hub's cache);
    ``None`` takes ``$BGRM_MODELS``. A model from the hub is fetched on first
    use into the hub's cache (``$HF_HUB_CACHE`` and the other ``HF_*``
    variables, as the hub's own client reads them), adapted by its recipe,
    self-checked and kept prepared; ``progress`` shows the download (see
    :data:`ProgressArg`), and ``log`` receives what resolving does (else it
    goes to standard error).

    Raises :class:`ModelError` when the model cannot be had, with the reason.
    """
    options = ModelOptions(models, progress, log)
    result = c.Result()
    c.library().bgrm_job_find_model(reference_of(model), ctypes.byref(options.struct), ctypes.byref(result))
    status, reason, data = c.take_result(result)
    if status != c.OK:
        raise error_for(status, reason)
    return os.fsdecode(data)


def list_models(*, models: FolderArg = None) -> List[ModelInfo]:
    """The models known now, as ``bgrm models list`` shows them; nothing is fetched."""
    options = ModelOptions(models, False, lambda _line: None)
    result = c.Result()
    c.library().bgrm_job_list_models(ctypes.byref(options.struct), ctypes.byref(result))
    status, reason, data = c.take_result(result)
    if status != c.OK:
        raise error_for(status, reason)
    return [ModelInfo(**entry) for entry in json.loads(data.decode("utf-8"))]


def _model_names() -> "tuple[str, ...]":
    return tuple(c.library().bgrm_job_model_names().decode().split(", "))


#: The names a model can be asked for by (the catalogue's).
MODEL_NAMES = _model_names()
#: The model used when neither a model nor $BGRM_MODEL is given.
DEFAULT_MODEL: str = c.library().bgrm_job_default_model().decode()
