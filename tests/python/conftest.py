"""What the Python tests share: the built bgrm tool, the models, the images.

scripts/test_python.sh sets the environment variables below; each names a
file or directory the release build or the set-up made.
"""

import os
import struct
import subprocess
from pathlib import Path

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
    # A BGRM_MODEL of the caller's would change which model None stands for.
    monkeypatch.delenv("BGRM_MODEL", raising=False)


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


def bgrm_output(tool: Path, model: Path, image: Path, output: Path) -> subprocess.CompletedProcess:
    """Runs the bgrm tool on one image, as the reference the binding must match."""
    # The binding adds nothing to the library's pipeline: the tool's turning of
    # images by their EXIF orientation is off.
    return subprocess.run([str(tool), "-q", "--no-orient", "-m", str(model), "-o", str(output), str(image)],
                          capture_output=True, text=True, timeout=300)


def reference(bgrm_tool: Path, model: Path, image: Path, scratch: Path) -> bytes:
    """The bytes the bgrm tool writes for one image, made in scratch."""
    output = scratch / (image.name + ".bgrm.png")
    result = bgrm_output(bgrm_tool, model, image, output)
    assert result.returncode == 0, result.stderr
    return output.read_bytes()
