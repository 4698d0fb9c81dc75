# SPDX-License-Identifier: MIT
"""What the Python tests share: the built bgrm tool, the models, the images.

scripts/test_python.sh sets the environment variables below; each names a
file or directory the release build or the set-up made.
"""

import contextlib
import http.client
import json
import os
import re
import struct
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Iterator, Tuple

import pytest

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"
# Small valid images of several formats, made by fuzz/make_seeds.py; none
# carries an EXIF orientation.
CORPUS_IMAGES = ["jpeg-baseline.jpg", "jpeg-progressive.jpg", "png-interlaced.png",
                 "gif-two-frames.gif", "bmp-24.bmp", "tga-rle.tga", "psd-rle.psd"]
SAMPLE_PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png"]


def _setting(name: str) -> Path:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through scripts/test_python.sh")
    path = Path(value)
    if not path.exists():
        pytest.fail(f"{name}={value} does not exist")
    return path


@pytest.fixture(scope="session")
def bgrm_tool() -> Path:
    return _setting("BGRM_TEST_TOOL")


@pytest.fixture(scope="session")
def probe_models() -> Path:
    return _setting("BGRM_TEST_MODELS")


@pytest.fixture(scope="session")
def real_model() -> Path:
    return _setting("BGRM_TEST_REAL_MODEL")


@pytest.fixture(scope="session")
def photos() -> Path:
    return _setting("BGRM_TEST_PHOTOS")


@pytest.fixture(autouse=True)
def _no_model_from_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    # A BGRM_MODEL or BGRM_MODELS of the caller's would change which model a reference stands for.
    monkeypatch.delenv("BGRM_MODEL", raising=False)
    monkeypatch.delenv("BGRM_MODELS", raising=False)


def gradient_ppm(width: int, height: int) -> bytes:
    """A binary PPM whose red rises left to right and green top to bottom."""
    header = f"P6\n{width} {height}\n255\n".encode()
    reds = bytes(x * 255 // (width - 1) for x in range(width))
    rows = []
    for y in range(height):
        green = y * 255 // (height - 1)
        row = bytearray(width * 3)
        row[0::3] = reds
        row[1::3] = bytes([green]) * width
        row[2::3] = bytes([128]) * width
        rows.append(bytes(row))
    return header + b"".join(rows)


def with_exif_orientation(jpeg: bytes, orientation: int) -> bytes:
    """The JPEG with an EXIF segment whose one tag is the given orientation."""
    assert jpeg[:2] == b"\xff\xd8"
    ifd = struct.pack(">H HHI H2x I", 1, 0x0112, 3, 1, orientation, 0)
    exif = b"Exif\0\0" + b"MM\0*" + struct.pack(">I", 8) + ifd
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:]


def bgrm_output(tool: Path, model: Path, image: Path, output: Path, *options: str) -> subprocess.CompletedProcess:
    """Runs the bgrm tool on one image, as the reference the binding must match."""
    return subprocess.run([str(tool), "-q", "-m", str(model), *options, "-o", str(output), str(image)],
                          capture_output=True, text=True, timeout=300)


def reference(bgrm_tool: Path, model: Path, image: Path, scratch: Path) -> bytes:
    """The bytes the bgrm tool writes for one image, made in scratch."""
    output = scratch / (image.name + ".bgrm.png")
    result = bgrm_output(bgrm_tool, model, image, output)
    assert result.returncode == 0, result.stderr
    return output.read_bytes()


# ---- the byte-identity table: every front end, the same options, the same bytes ----

#: Phone-like photos in the formats the job adds to the library's, made by
#: scripts/format_photos.sh: a JPEG stored sideways with EXIF Orientation 6,
#: the same as HEIC with its transform, a WebP and a TIFF.
FORMAT_PHOTOS = ["phone-portrait.jpg", "phone-portrait.heic", "photo.webp", "photo.tif"]


@dataclass(frozen=True)
class OutputKind:
    """One output kind as each front end asks for it."""

    name: str
    format: str  #: "png" or "jpeg": the extension of a file output, remove_bytes' and Ray's format
    cli: Tuple[str, ...]  #: bgrm's options
    query: str  #: bgrm serve's query
    options: Dict[str, object] = field(default_factory=dict)  #: Remover.remove's and Ray's keywords

    @property
    def extension(self) -> str:
        return ".jpg" if self.format == "jpeg" else ".png"


OUTPUT_KINDS = [
    OutputKind("cutout", "png", (), ""),
    OutputKind("mask", "png", ("--mask",), "?mask=1", {"mask": True}),
    OutputKind("over-colour", "png", ("--background", "#3366cc"), "?background=3366cc", {"background": "#3366cc"}),
    OutputKind("jpeg", "jpeg", (), "?format=jpeg"),
    OutputKind("clear-transparent", "png", ("--clear-transparent",), "?clear_transparent=1",
               {"clear_transparent": True}),
]

#: The edge steps, whose cost follows the image's size: their rows of the
#: table run on the small sample photos.
EDGE_KINDS = [
    OutputKind("refine", "png", ("--refine",), "?refine=1", {"refine": True}),
    OutputKind("decontaminate-over-colour-jpeg", "jpeg", ("--decontaminate", "--background", "#3366cc"),
               "?decontaminate=1&background=3366cc&format=jpeg", {"decontaminate": True, "background": "#3366cc"}),
]


@pytest.fixture(scope="session")
def format_photos() -> Path:
    return _setting("BGRM_TEST_FORMAT_PHOTOS")


def cli_bytes(tool: Path, model: Path, image: Path, kind: OutputKind, scratch: Path) -> bytes:
    """What bgrm writes for one image and output kind, made in scratch."""
    output = scratch / f"{image.name}.{kind.name}.bgrm{kind.extension}"
    result = subprocess.run([str(tool), "-q", "-m", str(model), *kind.cli, "-o", str(output), str(image)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return output.read_bytes()


@contextlib.contextmanager
def bgrm_service(tool: Path, model: "Path | str", scratch: Path) -> Iterator[Callable[[bytes, str], bytes]]:
    """bgrm serve on a free loopback port with a model (a path or any
    reference), as a function that posts an image with a query and returns
    the body of the answer, whose status must be expect (200 unless told);
    stopped on leaving."""
    scratch.mkdir(parents=True, exist_ok=True)
    process = subprocess.Popen([str(tool), "serve", "--listen", "127.0.0.1:0", "-q", "-m", str(model)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env={**os.environ, "TMPDIR": str(scratch)})
    try:
        # Ready once it says where it listens; before that, what resolving the model said.
        said = ""
        match = None
        for raw in iter(process.stderr.readline, b""):
            said += raw.decode()
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", said)
            if match:
                break
        assert match, f"bgrm serve did not start: {said}"
        port = int(match.group(1))
        drain = threading.Thread(target=process.stderr.read, daemon=True)
        drain.start()

        def post(image: bytes, query: str, expect: int = 200) -> bytes:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            try:
                connection.request("POST", "/v1/remove" + query, body=image,
                                   headers={"Content-Type": "application/octet-stream"})
                answer = connection.getresponse()
                body = answer.read()
                assert answer.status == expect, (answer.status, body[:200])
                return body
            finally:
                connection.close()

        yield post
    finally:
        process.terminate()
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---- a model hub on loopback ---------------------------------------------------------

HUB_SERVER = Path(__file__).resolve().parents[1] / "hub" / "hub_server.py"
HUB_COMMIT = "0123456789abcdef0123456789abcdef01234567"


@dataclass
class LoopbackHub:
    """tests/hub/hub_server.py serving files; environment() points bgrm at it."""

    endpoint: str
    log: Path

    def downloads(self) -> int:
        """How many GETs of a file's bytes it answered."""
        return sum(1 for line in self.log.read_text().splitlines() if line.split("\t")[1:2] == ["GET"])


@pytest.fixture
def loopback_hub(tmp_path: Path, probe_models: Path, real_model: Path, monkeypatch: pytest.MonkeyPatch
                 ) -> Iterator[LoopbackHub]:
    """A loopback model hub serving u2netp's real bytes as test/u2netp/u2netp.onnx
    and, under the catalogue's own repositories, models in the shape of
    birefnet-lite and BiRefNet; this process's environment points at it, with
    empty caches of the test's own."""
    u2netp = real_model.parent / "u2netp.onnx"
    assert u2netp.is_file(), f"{u2netp} is not prepared (scripts/test.sh prepares it)"
    catalogue = probe_models / "recipes" / "catalogue"
    files = {"test/u2netp": {"u2netp.onnx": u2netp},
             "onnx-community/BiRefNet_lite-ONNX": {"onnx/model.onnx": catalogue / "birefnet-lite.onnx"},
             "onnx-community/BiRefNet-ONNX": {"onnx/model.onnx": catalogue / "birefnet.onnx"}}
    config = {"repos": {repo: {"commit": HUB_COMMIT, "files": {name: {"source": str(source), "answer": "redirect"}
                                                                for name, source in served.items()}}
                        for repo, served in files.items()}}
    hub_dir = tmp_path / "loopback-hub"
    hub_dir.mkdir()
    (hub_dir / "config.json").write_text(json.dumps(config))
    log = hub_dir / "requests.log"
    log.write_text("")
    server = subprocess.Popen(["/usr/bin/python3", str(HUB_SERVER), str(hub_dir / "config.json"), str(log)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ports = server.stdout.readline().split()
        assert ports, "the loopback hub did not start"
        endpoint = f"http://127.0.0.1:{int(ports[0])}"
        for name, value in (("HF_ENDPOINT", endpoint), ("HF_HUB_CACHE", str(tmp_path / "hub")),
                            ("XDG_CACHE_HOME", str(tmp_path / "xdg"))):
            monkeypatch.setenv(name, value)
        for name in ("HF_HOME", "HF_HUB_OFFLINE", "HF_TOKEN", "BGRM_MODELS"):
            monkeypatch.delenv(name, raising=False)
        yield LoopbackHub(endpoint, log)
    finally:
        server.stdin.close()  # the end of its input ends it
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
