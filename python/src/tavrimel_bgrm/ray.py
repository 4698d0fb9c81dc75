# SPDX-License-Identifier: MIT
"""Background removal of a whole tree of images on a Ray cluster.

    import ray
    from tavrimel_bgrm.ray import remove_backgrounds

    ray.init()  # or RAY_ADDRESS; remove_backgrounds calls ray.init() if needed
    summary = remove_backgrounds("s3://shop/catalogue", "s3://shop/cutouts",
                                 background="#ffffff", format="jpeg")
    print(summary)  # images, failures, and how many images each node did

Needs the optional dependency: ``pip install ./python[ray]``. Ray is imported
only when :func:`remove_backgrounds` runs.

How the work is spread: the driver lists the input tree once and names every
output; a Ray Data pipeline hands those names, a few at a time, to a fixed
pool of actors, in blocks small enough that every actor gets a share even of
a short list. Each actor is one process holding one :class:`Remover` (one
library session), reads its images itself, writes each output and reports
per image, so an image that cannot be read, decoded or written is a failure
in the summary and never a failure of the job.

CPUs per actor: the library's inference session runs as many threads as the
machine has cores (the runtime's default, which the library fixes), so two
sessions on one machine share the same cores. By default each actor
therefore asks Ray for as many CPUs as the smallest node has, which puts one
actor on each node; ``cpus_per_worker`` overrides that.
"""

from __future__ import annotations

import contextlib
import os
import posixpath
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Union

from ._error import Error
from . import _library as c
from ._models import FolderArg, ModelArg, reference_kind, reference_of
from ._options import DEFAULT_JPEG_QUALITY, DEFAULT_MAX_PIXELS, Colour, encoding_for, job_options
from ._remover import Remover

if TYPE_CHECKING:
    import pyarrow.fs

Location = Union[str, "os.PathLike[str]"]

#: The extensions picked up in the input tree (any case), as the bgrm tool's.
IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".gif", ".psd", ".pic",
                    ".pgm", ".ppm", ".pnm", ".hdr", ".tga", ".webp", ".tif", ".tiff",
                    ".heic", ".heif", ".hif", ".avif")
# Results the bgrm tool writes beside their inputs; never taken as inputs.
_EARLIER_RESULT_SUFFIX = ".out.png"
_OUTPUT_SUFFIX = ".png"
_JPEG_SUFFIX = ".jpg"


@dataclass(frozen=True)
class Failure:
    """An image that produced no cut-out, and why."""

    path: str  #: relative to the input
    reason: str  #: the library's message, or the file system's


@dataclass(frozen=True)
class Summary:
    """What :func:`remove_backgrounds` did."""

    images: int  #: images found in the input
    succeeded: int
    failed: int
    failures: List[Failure]  #: in input order
    seconds: float  #: wall time of the pipeline, actor start-up included
    images_by_node: Dict[str, int]  #: Ray node id to images handled there
    busy_seconds: float  #: time the actors spent on images (reading, the library, writing), summed

    @property
    def images_per_second(self) -> float:
        """Images handled (succeeded or failed) per second of wall time."""
        return self.images / self.seconds if self.seconds > 0 else 0.0

    def __str__(self) -> str:
        lines = [f"{self.images} images: {self.succeeded} done, {self.failed} failed, in {self.seconds:.1f} s "
                 f"({self.images_per_second:.2f} images/s)"]
        lines += [f"  node {node}: {count} images" for node, count in sorted(self.images_by_node.items())]
        lines += [f"  failed: {failure.path}: {failure.reason}" for failure in self.failures]
        return "\n".join(lines)


# ---- the input tree and the output names ------------------------------------------

def absolute_location(location: Location) -> str:
    """A URI as it is; a local path made absolute, since actors run in other directories."""
    text = os.fspath(location)
    return text if "://" in text else os.path.abspath(text)


def resolve_location(location: Location, filesystem: Optional["pyarrow.fs.FileSystem"] = None
                     ) -> Tuple["pyarrow.fs.FileSystem", str]:
    """The file system and path of a local path or a URI pyarrow understands (s3://, gs://, ...),
    or of a path on the given ``filesystem``.

    Each process resolves a URI itself, so credentials come from its own
    environment and never travel with the job.
    """
    import pyarrow.fs

    if filesystem is not None:
        return filesystem, os.fspath(location)
    text = absolute_location(location)
    if "://" in text:
        return pyarrow.fs.FileSystem.from_uri(text)
    return pyarrow.fs.LocalFileSystem(), text


def _actor_place(location: Location, filesystem: Optional["pyarrow.fs.FileSystem"]
                 ) -> Tuple[str, Optional["pyarrow.fs.FileSystem"]]:
    """The location and file system as handed to the actors, for :func:`resolve_location` there:
    a path on the given file system as it is, otherwise a URI or an absolute path."""
    return (os.fspath(location) if filesystem is not None else absolute_location(location)), filesystem


def is_image_name(file_name: str) -> bool:
    """Whether a file of the input tree is taken as an image."""
    name = file_name.lower()
    if name.endswith(_EARLIER_RESULT_SUFFIX):
        return False
    return any(name.endswith(ext) and len(name) > len(ext) for ext in IMAGE_EXTENSIONS)


def _under(path: str, root: str) -> Optional[str]:
    """``path`` relative to ``root``, or None when it is not inside it."""
    root = root.rstrip("/")
    if not root:
        return path
    if path == root:
        return ""
    return path[len(root) + 1:] if path.startswith(root + "/") else None


def list_images(fs: "pyarrow.fs.FileSystem", root: str, skip: Optional[str] = None) -> List[str]:
    """The images under ``root``, relative to it and sorted; nothing under ``skip``."""
    import pyarrow.fs

    images = []
    for info in fs.get_file_info(pyarrow.fs.FileSelector(root, recursive=True)):
        if info.type != pyarrow.fs.FileType.File or not is_image_name(info.base_name):
            continue
        if skip is not None and _under(info.path, skip) is not None:
            continue
        relative = _under(info.path, root)
        if relative:
            images.append(relative)
    return sorted(images)


def name_outputs(images: Sequence[str], taken: Set[str], suffix: str = _OUTPUT_SUFFIX) -> List[str]:
    """The output of each image, relative to the output root: ``DIR/NAME.png``
    (or ``NAME`` + ``suffix``).

    ``DIR`` is the image's own relative directory and ``NAME`` its file name
    without the extension. A name in ``taken`` (inputs that lie in the output
    tree) or given to an earlier image gets ``-1``, ``-2``, ... appended to
    ``NAME``, the first that is free: the bgrm tool's rule for ``-d``.
    """
    taken = set(taken)
    outputs = []
    for image in images:
        directory = posixpath.dirname(image)
        stem = posixpath.splitext(posixpath.basename(image))[0]
        n = 0
        while True:
            name = posixpath.join(directory, stem + (f"-{n}" if n else "") + suffix)
            if name not in taken:
                break
            n += 1
        taken.add(name)
        outputs.append(name)
    return outputs


# ---- the actors ---------------------------------------------------------------------

class _CutoutWorker:
    """One Ray actor: one library session, fed batches of (path, output) rows.

    Local files go to the library as they are; objects of other file systems
    pass through a private scratch directory, since the library works on paths.
    """

    def __init__(self, model: ModelArg, models: FolderArg, input_place: Tuple[str, Optional["pyarrow.fs.FileSystem"]],
                 output_place: Tuple[str, Optional["pyarrow.fs.FileSystem"]], quiet: bool,
                 options: Dict[str, Any]) -> None:
        import pyarrow.fs
        import ray

        self._remover = Remover(model, models=models, log=None if quiet else _print_line)
        self._options = options
        self._input_fs, self._input_root = resolve_location(*input_place)
        self._output_fs, self._output_root = resolve_location(*output_place)
        self._input_local = isinstance(self._input_fs, pyarrow.fs.LocalFileSystem)
        self._output_local = isinstance(self._output_fs, pyarrow.fs.LocalFileSystem)
        self._node_id = ray.get_runtime_context().get_node_id()

    def __call__(self, batch: Dict[str, Sequence[str]]) -> Dict[str, List[str]]:
        paths = [str(p) for p in batch["path"]]
        outputs = [str(o) for o in batch["output"]]
        errors, seconds = [], []
        for path, output in zip(paths, outputs):
            started = time.perf_counter()
            errors.append(self._cut_out(path, output))
            seconds.append(time.perf_counter() - started)
        return {"path": paths, "error": errors, "seconds": seconds, "node_id": [self._node_id] * len(paths)}

    def _cut_out(self, image: str, output: str) -> str:
        """Processes one image; returns "" or the reason it failed."""
        source = posixpath.join(self._input_root, image)
        target = posixpath.join(self._output_root, output)
        try:
            self._output_fs.create_dir(posixpath.dirname(target), recursive=True)
            with tempfile.TemporaryDirectory(prefix="tavrimel-bgrm-") as scratch:
                local_source = source if self._input_local else self._download(source, scratch)
                local_target = target if self._output_local else os.path.join(scratch, posixpath.basename(target))
                try:
                    self._remover.remove(local_source, local_target, **self._options)
                except Error as error:
                    # The reason names the image the user has, not its scratch copy.
                    raise Error(str(error).replace(local_source, source)) from None
                if not self._output_local:
                    self._upload(local_target, target)
        except (Error, OSError) as error:
            return str(error) or type(error).__name__
        return ""

    def _download(self, source: str, scratch: str) -> str:
        path = os.path.join(scratch, "input", posixpath.basename(source))
        os.mkdir(os.path.dirname(path))
        with self._input_fs.open_input_stream(source) as stream, open(path, "wb") as file:
            file.write(stream.read())
        return path

    def _upload(self, path: str, target: str) -> None:
        with open(path, "rb") as file, self._output_fs.open_output_stream(target) as stream:
            stream.write(file.read())


def _print_line(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


# ---- the job --------------------------------------------------------------------------

def _node_cpus() -> List[float]:
    import ray

    return [node["Resources"].get("CPU", 0.0) for node in ray.nodes()
            if node.get("Alive") and node["Resources"].get("CPU", 0.0) > 0]


def plan_workers(node_cpus: Sequence[float], num_workers: Optional[int],
                 cpus_per_worker: Optional[float]) -> Tuple[int, float]:
    """The pool size and the CPUs each actor asks for, on nodes with these CPU counts.

    By default an actor takes as many CPUs as the smallest node has, and the
    pool has as many actors as fit. A pool that cannot be placed is refused,
    rather than left waiting for CPUs that never come free.
    """
    if not node_cpus:
        raise Error("the Ray cluster has no node with CPUs")
    cpus = cpus_per_worker if cpus_per_worker is not None else min(node_cpus)
    if cpus <= 0:
        raise ValueError("cpus_per_worker must be positive")
    fit = sum(int(c / cpus + 1e-9) for c in node_cpus)
    workers = num_workers if num_workers is not None else fit
    if workers < 1:
        raise ValueError("num_workers must be at least 1")
    if workers > fit:
        raise Error(f"{workers} workers of {cpus:g} CPUs do not fit the cluster's nodes "
                    f"({', '.join(f'{c:g}' for c in node_cpus)} CPUs); lower cpus_per_worker, "
                    "knowing that sessions sharing a machine compete for its cores")
    return workers, cpus


@contextlib.contextmanager
def _actors_ready_first(timeout: int) -> Iterator[None]:
    """Ray Data holds the pipeline until the whole actor pool has started.

    By default it hands blocks to the first actor that is ready, which on a
    short job can be the only one that ever gets work. The setting is the
    driver's, so it is put back afterwards.
    """
    import ray.data

    context = ray.data.DataContext.get_current()
    saved = context.wait_for_min_actors_s
    context.wait_for_min_actors_s = timeout
    try:
        yield
    finally:
        context.wait_for_min_actors_s = saved


def plan_batches(images: int, workers: int, batch_size: int) -> Tuple[int, int]:
    """The number of blocks and the rows per batch for ``images`` over ``workers`` actors.

    A batch is at most ``batch_size`` rows and at most an even share of the
    list, so that a list shorter than ``workers * batch_size`` still reaches
    every actor (Ray Data bundles blocks up to the batch size, so the blocks
    alone would not do).
    """
    share = -(-images // workers)
    rows = max(1, min(batch_size, share))
    return -(-images // rows), rows


def plan_outputs(source: Tuple["pyarrow.fs.FileSystem", str],
                 target: Tuple["pyarrow.fs.FileSystem", str], suffix: str = _OUTPUT_SUFFIX
                 ) -> Tuple[List[str], List[str]]:
    """The images under ``source`` and their outputs under ``target``, both relative.

    An output tree inside the input tree is left out of the images, so a run
    does not take an earlier run's cut-outs as inputs; inputs that lie inside
    the output tree keep their names, so no cut-out replaces an input.
    """
    same_file_system = source[0].equals(target[0])
    if same_file_system and source[1].rstrip("/") == target[1].rstrip("/"):
        # Cut-outs beside their inputs would be taken as inputs by the next run.
        raise ValueError("the output must not be the input directory itself; give a directory of its own")
    inside_input = same_file_system and _under(target[1], source[1]) is not None
    images = list_images(source[0], source[1], target[1] if inside_input else None)
    taken: Set[str] = set()
    if same_file_system:
        for image in images:
            relative = _under(posixpath.join(source[1], image), target[1])
            if relative:
                taken.add(relative)
    return images, name_outputs(images, taken, suffix)


def remove_backgrounds(input: Location, output: Location, *, model: ModelArg = None, models: FolderArg = None,
                       num_workers: Optional[int] = None, cpus_per_worker: Optional[float] = None,
                       input_filesystem: Optional["pyarrow.fs.FileSystem"] = None,
                       output_filesystem: Optional["pyarrow.fs.FileSystem"] = None,
                       batch_size: int = 4, start_timeout: int = 600, quiet: bool = True,
                       mask: bool = False, background: Optional[Colour] = None, orient: bool = True,
                       jpeg_quality: int = DEFAULT_JPEG_QUALITY, max_pixels: int = DEFAULT_MAX_PIXELS,
                       allow_truncated: bool = False, format: str = "png", refine: bool = False,
                       decontaminate: bool = False, clear_transparent: bool = False) -> Summary:
    """Removes the background of every image under ``input`` into ``output`` on a Ray cluster.

    ``input`` and ``output`` are local directories or URIs that pyarrow
    understands (``s3://bucket/prefix``, ``gs://...``); every node must reach
    them: on a real cluster, object storage or a shared file system.
    ``input_filesystem`` / ``output_filesystem`` take a pyarrow file system
    instead (an ``S3FileSystem`` with an endpoint of your own, say), on which
    ``input`` / ``output`` are paths; such an object is sent to every actor,
    with any credentials it holds, so prefer credentials from the nodes'
    environment. Images
    are the files with the bgrm tool's extensions, in every subdirectory; the
    output of ``DIR/NAME.EXT`` is ``output/DIR/NAME.png`` (``NAME.jpg`` with
    ``format="jpeg"``; see :func:`name_outputs`). An output tree inside the input tree is left out
    of the input; the input directory itself is refused as the output.

    ``model`` (a reference as :class:`Remover` takes it) is handed to each
    actor's :class:`Remover` and resolved on its node: a name finds the model
    in the models folder ``models`` or prepared there, or fetches it from the
    model hub into that node's cache on first use (actors on one node take
    turns, one fetches); ``"hf:..."`` likewise; ``None`` the node's
    ``$BGRM_MODEL`` or else ``isnet``; a path, and the models folder, must
    exist on every node. A reference out of form is refused here, before
    any actor starts.
    ``num_workers`` and ``cpus_per_worker`` size the actor pool (see
    :func:`plan_workers`); ``batch_size`` images go to an actor at a time.
    No image is handed out before every actor has loaded its model, so the
    whole pool shares the work; ``start_timeout`` seconds is how long that
    may take before the job fails (a pool the cluster cannot place, a node
    that never comes).
    ``quiet`` hides the library's ``[bgrm]`` lines in the actors.

    ``mask``, ``background``, ``orient``, ``jpeg_quality``, ``max_pixels``,
    ``allow_truncated``, ``refine``, ``decontaminate`` and ``clear_transparent`` are :meth:`Remover.remove`'s,
    and each output's bytes
    are the ones it writes (and the bgrm tool writes); ``format`` is ``"png"``
    or ``"jpeg"``.

    Connects to Ray with ``ray.init()`` unless it is connected already.
    A failing image is reported in the returned :class:`Summary`; only a
    failure of the job as a whole (no input directory, a model that does not
    load) raises.
    """
    import ray
    import ray.data

    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if start_timeout < 1:
        raise ValueError("start_timeout must be at least 1 second")
    options = {"mask": mask, "background": background, "orient": orient, "jpeg_quality": jpeg_quality,
               "max_pixels": max_pixels, "allow_truncated": allow_truncated, "format": format,
               "refine": refine, "decontaminate": decontaminate, "clear_transparent": clear_transparent}
    job_options(**options)  # refuses an option out of range here, not in every actor
    suffix = _JPEG_SUFFIX if encoding_for(format) == encoding_for("jpeg") else _OUTPUT_SUFFIX
    input_place = _actor_place(input, input_filesystem)
    output_place = _actor_place(output, output_filesystem)
    source = resolve_location(*input_place)
    target = resolve_location(*output_place)
    images, outputs = plan_outputs(source, target, suffix)
    if not images:
        return Summary(images=0, succeeded=0, failed=0, failures=[], seconds=0.0, images_by_node={},
                       busy_seconds=0.0)

    if model is not None:
        reference = os.fsdecode(reference_of(model))
        # Paths made absolute, for actors that run elsewhere.
        model = os.path.abspath(reference) if reference_kind(reference) == c.REFERENCE_PATH else reference
    if models is not None:
        models = os.path.abspath(models)
    if not ray.is_initialized():
        ray.init()
    workers, cpus = plan_workers(_node_cpus(), num_workers, cpus_per_worker)
    rows = [{"path": p, "output": o} for p, o in zip(images, outputs)]
    blocks, batch_size = plan_batches(len(rows), workers, batch_size)
    started = time.perf_counter()
    with _actors_ready_first(start_timeout):
        dataset = ray.data.from_items(rows, override_num_blocks=blocks)
        results = dataset.map_batches(
            _CutoutWorker,
            fn_constructor_kwargs={"model": model, "models": models, "input_place": input_place,
                                   "output_place": output_place, "quiet": quiet, "options": options},
            # One batch at a time per actor: otherwise Ray Data queues the
            # blocks on the actor beside them (all on the driver's node), and
            # a short list never reaches the others. A block is only names, so
            # there is nothing to prefetch.
            compute=ray.data.ActorPoolStrategy(size=workers, max_tasks_in_flight_per_actor=1),
            num_cpus=cpus,
            batch_size=batch_size,
            batch_format="numpy",
        )
        errors: Dict[str, str] = {}
        by_node: Dict[str, int] = {}
        busy = 0.0
        for batch in results.iter_batches(batch_format="numpy", batch_size=None):
            for path, error, node in zip(batch["path"], batch["error"], batch["node_id"]):
                if error:
                    errors[str(path)] = str(error)
                by_node[str(node)] = by_node.get(str(node), 0) + 1
            busy += float(sum(batch["seconds"]))
    seconds = time.perf_counter() - started
    failures = [Failure(path, errors[path]) for path in images if path in errors]
    return Summary(images=len(images), succeeded=len(images) - len(failures), failed=len(failures),
                   failures=failures, seconds=seconds, images_by_node=by_node, busy_seconds=busy)
