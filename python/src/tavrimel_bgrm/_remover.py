# SPDX-License-Identifier: MIT
"""Remover: one model session of the image-job library, with its calls serialised."""

from __future__ import annotations

import ctypes
import os
import threading
from types import TracebackType
from typing import Any, Callable, Optional, Type, Union

from . import _library as c
from ._error import Error, error_for
from ._models import FolderArg, ModelArg, ProgressArg, find_model
from ._options import DEFAULT_JPEG_QUALITY, DEFAULT_MAX_PIXELS, Colour, encoded_path, job_options
from ._pixels import as_input

PathArg = Union[str, "os.PathLike[str]"]
LogFunction = Callable[[str], None]

# The library keeps one process-wide session and wants its calls serialised:
# this lock guards every call into it and the flag saying a session is open.
_library_calls = threading.Lock()
_session_open = False


class Remover:
    """Removes the background of images with one loaded model.

    ``Remover(model)`` loads the model: a name of :data:`MODEL_NAMES`,
    ``"hf:ORG/NAME[/FILE][@REVISION]"`` for a file on the model hub, a path,
    or ``None`` for ``$BGRM_MODEL`` or else ``isnet``; ``models`` is a folder
    searched first for models by name (see :func:`find_model`, which resolves
    it, fetching a hub model on first use with ``progress`` shown). A
    misspelt name raises :class:`ModelError` listing the known names. Use it
    as a context manager, or call :meth:`close`::

        with tavrimel_bgrm.Remover() as remover:
            remover.remove("photo.heic", "cutout.png")
            remover.remove("photo.jpg", "mask.png", mask=True)
            remover.remove("photo.webp", "product.jpg", background="#ffffff")

    Each job does what the bgrm tool does with the same options: it decodes
    the formats of the library and WebP, TIFF and HEIF, turns the image upright
    by its orientation (``orient``), and writes the cut-out, its mask or the
    cut-out over a colour, as PNG or JPEG; the bytes are those bgrm writes.

    The library's ``[bgrm]`` lines are dropped, or passed one by one to
    ``log`` (a function taking a string), which then also receives what
    resolving the model does (otherwise printed on standard error). The library holds one model session
    per process, so only one Remover can be open at a time in a process;
    opening a second raises :class:`Error`. Its methods may be called from
    several threads: the calls run one at a time.
    """

    _open = False

    def __init__(self, model: ModelArg = None, *, models: FolderArg = None, log: Optional[LogFunction] = None,
                 progress: ProgressArg = True) -> None:
        global _session_open
        path = find_model(model, models=models, progress=progress, log=log)
        self._log = _log_function(log)
        lib = c.library()
        with _library_calls:
            if _session_open:
                raise Error(
                    "a Remover is already open in this process; close it before "
                    "opening another (the library holds one model session per process)"
                )
            result = c.Result()
            lib.bgrm_job_open(encoded_path(path), self._log, None, ctypes.byref(result))
            status, reason, _ = c.take_result(result)
            if status != c.OK:
                raise error_for(status, reason)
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
            c.library().bgrm_job_close()
            self._open = False
            _session_open = False

    def remove(self, src: PathArg, dst: PathArg, *, mask: bool = False, background: Optional[Colour] = None,
               orient: bool = True, jpeg_quality: int = DEFAULT_JPEG_QUALITY, max_pixels: int = DEFAULT_MAX_PIXELS,
               allow_truncated: bool = False, format: Optional[str] = None, refine: bool = False,
               decontaminate: bool = False, clear_transparent: bool = False) -> None:
        """Removes the background of the image at ``src`` into the file ``dst``.

        The output is the RGBA cut-out, whose alpha is the model's mask;
        ``mask=True`` writes the mask alone (grey); ``background`` (a colour
        name such as ``"white"``, ``"#RRGGBB"``, ``"RRGGBB"``, ``"#RGB"`` or
        ``(r, g, b)``, as bgrm spells it) lays the cut-out over that colour. ``dst`` ending in
        ``.jpg``/``.jpeg`` writes a JPEG of ``jpeg_quality`` (a cut-out as JPEG
        lies over white, or over ``background``), any other name a PNG;
        ``format="png"``/``"jpeg"`` says so whatever the name. ``orient=False``
        leaves the image as stored. An image of more than ``max_pixels``
        pixels is refused from its header. ``refine=True`` solves the alpha
        again along the outline and then decontaminates the edge, as
        ``bgrm --refine``; ``decontaminate=True`` keeps the model's mask but
        gives partly transparent pixels their foreground colour, as
        ``bgrm --decontaminate``. ``clear_transparent=True`` makes the fully
        transparent pixels of a PNG cut-out black, as ``bgrm --clear-transparent``:
        a file several times smaller, for the web; leave it off when the
        cut-out is to be matted again, which needs the photo's colours there.
        ``dst`` is replaced only once the new file is complete.

        Raises a subclass of :class:`Error` for the reason (:class:`NotFoundError`,
        :class:`NotAnImageError`, :class:`UnsupportedFormatError`,
        :class:`TooLargeError`, :class:`TruncatedError`, :class:`DecodeError`,
        :class:`WriteError`, ...), :class:`SameFileError` (also a ValueError)
        when ``dst`` is ``src`` itself, by its name or through a symbolic or
        hard link, and ValueError for an option out of range or a path holding
        a NUL character.
        """
        options = job_options(mask=mask, background=background, orient=orient, jpeg_quality=jpeg_quality,
                              max_pixels=max_pixels, allow_truncated=allow_truncated, format=format,
                              refine=refine, decontaminate=decontaminate, clear_transparent=clear_transparent)
        self._run(encoded_path(src), None, encoded_path(dst), options)

    def remove_bytes(self, data: bytes, *, mask: bool = False, background: Optional[Colour] = None,
                     orient: bool = True, jpeg_quality: int = DEFAULT_JPEG_QUALITY,
                     max_pixels: int = DEFAULT_MAX_PIXELS, allow_truncated: bool = False,
                     format: str = "png", refine: bool = False, decontaminate: bool = False,
                     clear_transparent: bool = False) -> bytes:
        """The output for an encoded image (any format :meth:`remove` reads), as bytes.

        The options are those of :meth:`remove`; ``format`` (``"png"`` or
        ``"jpeg"``) chooses the encoding. A reason names the input ``<bytes>``.
        """
        options = job_options(mask=mask, background=background, orient=orient, jpeg_quality=jpeg_quality,
                              max_pixels=max_pixels, allow_truncated=allow_truncated, format=format,
                              refine=refine, decontaminate=decontaminate, clear_transparent=clear_transparent)
        return self._run(None, bytes(data), None, options)

    def remove_image(self, image: Any, *, mask: bool = False, background: Optional[Colour] = None,
                     max_pixels: int = DEFAULT_MAX_PIXELS, refine: bool = False, decontaminate: bool = False,
                     clear_transparent: bool = False) -> Any:
        """The output for an image in memory, as the same kind of object.

        ``image`` is a ``PIL.Image.Image`` (any mode; ``L``, ``RGB`` and
        ``RGBA`` go as they are, others as Pillow converts them to RGB, or to
        RGBA when they have transparency) or a numpy ``uint8`` array of
        H x W x 3 or 4 (or H x W for grey). An alpha it has is not looked at,
        as the library ignores a file's. The answer is a PIL image (``RGBA``
        for the cut-out, ``L`` for the mask, ``RGB`` over a colour) or an
        array (H x W x 4, H x W, H x W x 3): the pixels of the PNG that
        :meth:`remove` writes for a file of the same pixels. The image is taken
        as it is: for a photo's EXIF orientation use ``PIL.ImageOps.exif_transpose``
        first, or pass the file to :meth:`remove_bytes`. The options are
        those of :meth:`remove`.
        """
        options = job_options(mask=mask, background=background, orient=True, jpeg_quality=DEFAULT_JPEG_QUALITY,
                              max_pixels=max_pixels, allow_truncated=False, format=None, refine=refine,
                              decontaminate=decontaminate, clear_transparent=clear_transparent)
        source, keep_alive, make_output = as_input(image)
        options.log = self._log
        output = c.Image()
        with _library_calls:
            if not self._open:
                raise Error("the Remover is closed")
            result = c.Result()
            c.library().bgrm_job_run_image(ctypes.byref(source), ctypes.byref(options), ctypes.byref(output),
                                           ctypes.byref(result))
            try:
                answer = make_output(output) if result.status == c.OK else None
            finally:
                status, reason, _ = c.take_result(result, with_data=False)
        del keep_alive
        if status != c.OK:
            raise error_for(status, reason)
        return answer

    def _run(self, src: Optional[bytes], data: Optional[bytes], dst: Optional[bytes], options: c.Options) -> bytes:
        options.log = self._log
        with _library_calls:
            if not self._open:
                raise Error("the Remover is closed")
            result = c.Result()
            c.library().bgrm_job_run(src, data, len(data) if data is not None else 0, dst, ctypes.byref(options),
                                     ctypes.byref(result))
            status, reason, output = c.take_result(result)
        if status != c.OK:
            raise error_for(status, reason)
        return output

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


def _log_function(log: Optional[LogFunction]) -> "c.LOG_FUNCTION":
    """The C log function for a Python one (kept by the Remover while it lives); NULL for None."""
    if log is None:
        return c.LOG_FUNCTION()

    def deliver(_user: Optional[int], line: bytes) -> None:
        try:
            log(line.decode("utf-8", "replace"))
        except Exception:  # an exception must not unwind through C
            pass

    return c.LOG_FUNCTION(deliver)
