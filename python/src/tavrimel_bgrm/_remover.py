"""Remover: one model session of the library, with its calls serialised."""

from __future__ import annotations

import os
import tempfile
import threading
from types import TracebackType
from typing import Optional, Type, Union

from ._error import Error
from ._library import library
from ._model_lookup import ModelArg, find_model

PathArg = Union[str, "os.PathLike[str]"]

# The library keeps one process-wide session and wants its calls serialised:
# this lock guards every call into it and the flag saying a session is open.
_library_calls = threading.Lock()
_session_open = False


def _library_error() -> str:
    return os.fsdecode(library().bgrm_get_error())


class Remover:
    """Removes the background of images with one loaded model.

    ``Remover(model)`` loads the model: a name of :data:`MODEL_NAMES`, a path,
    or ``None`` for ``$BGRM_MODEL`` or else ``isnet`` (see :func:`find_model`).
    Use it as a context manager, or call :meth:`close`::

        with tavrimel_bgrm.Remover() as remover:
            remover.remove("in.jpg", "out.png")

    The library holds one model session per process, so only one Remover can
    be open at a time in a process; opening a second raises :class:`Error`.
    Its methods may be called from several threads: the calls run one at a
    time.
    """

    _open = False

    def __init__(self, model: ModelArg = None) -> None:
        global _session_open
        path = find_model(model)
        lib = library()
        with _library_calls:
            if _session_open:
                raise Error(
                    "a Remover is already open in this process; close it before "
                    "opening another (the library holds one model session per process)"
                )
            if lib.bgrm_init(os.fsencode(path)) != 0:
                message = _library_error()
                lib.bgrm_shutdown()
                raise Error(message)
            _session_open = True
            self._open = True
        #: The path of the model file the session was loaded from.
        self.model_path: str = path

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has released the session."""
        return not self._open

    def close(self) -> None:
        """Releases the model session. Calling it again does nothing."""
        global _session_open
        with _library_calls:
            if not self._open:
                return
            library().bgrm_shutdown()
            self._open = False
            _session_open = False

    def remove(self, input_path: PathArg, output_path: PathArg) -> None:
        """Writes the image at ``input_path`` as an RGBA PNG to ``output_path``.

        The alpha channel is the model's foreground mask. A file at
        ``output_path`` is replaced. The file is byte for byte the one the
        bgrm tool writes with the same model, except that the binding leaves a
        JPEG's EXIF orientation alone (as ``bgrm --no-orient`` does). Raises
        :class:`Error` with the library's message on failure.
        """
        with _library_calls:
            if not self._open:
                raise Error("the Remover is closed")
            lib = library()
            if lib.bgrm_process(os.fsencode(input_path), os.fsencode(output_path)) != 0:
                raise Error(_library_error())

    def remove_bytes(self, data: bytes) -> bytes:
        """The cut-out of an encoded image (any format the library reads), as PNG bytes.

        The library works on files, so the image passes through a private
        temporary directory, which is removed again whatever happens.
        """
        with tempfile.TemporaryDirectory(prefix="tavrimel-bgrm-") as scratch:
            input_path = os.path.join(scratch, "input")
            output_path = os.path.join(scratch, "output.png")
            with open(input_path, "wb") as file:
                file.write(data)
            self.remove(input_path, output_path)
            with open(output_path, "rb") as file:
                return file.read()

    def __enter__(self) -> "Remover":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        # A Remover dropped without close() must not keep the process's one
        # session taken.
        if self._open:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tavrimel_bgrm.Remover {state} model={getattr(self, 'model_path', None)!r}>"
