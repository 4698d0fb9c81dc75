# SPDX-License-Identifier: MIT
"""Remover.remove_image: a PIL image or a numpy array in, the same kind out,
with the pixels of the PNG the file path writes for the same image."""

import io
import subprocess
import sys

import numpy
import pytest
from PIL import Image

import tavrimel_bgrm
from conftest import SAMPLE_PHOTOS

#: (name, keywords, the output's PIL mode)
KINDS = [("cutout", {}, "RGBA"), ("mask", {"mask": True}, "L"),
         ("over-colour", {"background": "#3366cc"}, "RGB"), ("decontaminate", {"decontaminate": True}, "RGBA"),
         ("clear-transparent", {"clear_transparent": True}, "RGBA")]


@pytest.fixture(scope="module")
def remover(probe_models):
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        yield remover


def png_of(image):
    data = io.BytesIO()
    image.save(data, format="PNG")
    return data.getvalue()


def file_result(remover, png, options):
    """What the file path makes of an encoded image, decoded."""
    return Image.open(io.BytesIO(remover.remove_bytes(png, **options)))


def pixels_of(image):
    return image.mode, image.size, image.tobytes()


@pytest.mark.parametrize("name,options,mode", KINDS, ids=[kind[0] for kind in KINDS])
@pytest.mark.parametrize("photo", SAMPLE_PHOTOS)
def test_a_pil_image_comes_back_as_the_file_path_makes_it(photo, name, options, mode, remover, photos):
    image = Image.open(photos / photo)
    expected = file_result(remover, (photos / photo).read_bytes(), options)
    result = remover.remove_image(image, **options)
    assert isinstance(result, Image.Image) and result.mode == mode
    assert pixels_of(result) == pixels_of(expected)


def gradient(height, width, channels):
    y, x = numpy.mgrid[0:height, 0:width]
    planes = [x * 255 // (width - 1), y * 255 // (height - 1), (x + y) % 256, (x * y) % 256][:channels]
    return numpy.stack(planes, axis=-1).astype(numpy.uint8)


# Odd sizes, so that a row mixed up with its neighbour shows; an alpha the
# job must ignore, as the library ignores a file's.
@pytest.mark.parametrize("shape", [(37, 53, 3), (37, 53, 4), (37, 53, 1), (37, 53)], ids=str)
def test_an_array_comes_back_as_the_file_path_makes_it(shape, remover):
    array = gradient(37, 53, shape[2] if len(shape) == 3 else 1)
    if len(shape) == 2:
        array = array[:, :, 0]
    file_image = Image.fromarray(array[:, :, 0] if array.ndim == 3 and array.shape[2] == 1 else array)
    for _, options, mode in KINDS:
        expected = file_result(remover, png_of(file_image), options)
        result = remover.remove_image(array, **options)
        assert result.dtype == numpy.uint8 and result.flags.writeable
        assert result.shape == (37, 53) if mode == "L" else result.shape == (37, 53, len(mode)), options
        assert result.tobytes() == expected.tobytes(), options
    # A view that is not contiguous is the same image.
    wide = numpy.concatenate([array, array], axis=1)[:, :53]
    assert remover.remove_image(wide).tobytes() == remover.remove_image(array).tobytes()


def test_other_pil_modes_go_as_pillow_converts_them(remover, photos):
    photo = Image.open(photos / "chelsea.png").convert("RGB")
    palette = photo.quantize(64)
    assert pixels_of(remover.remove_image(palette)) == pixels_of(remover.remove_image(palette.convert("RGB")))
    with_alpha = photo.convert("LA")
    assert pixels_of(remover.remove_image(with_alpha)) == pixels_of(remover.remove_image(with_alpha.convert("RGBA")))


@pytest.mark.parametrize("image,error,message", [
    (numpy.zeros((4, 4, 3), dtype=numpy.float32), ValueError, "uint8"),
    (numpy.zeros((4, 4, 2), dtype=numpy.uint8), ValueError, "H x W"),
    (numpy.zeros((4,), dtype=numpy.uint8), ValueError, "H x W"),
    (numpy.zeros((0, 4, 3), dtype=numpy.uint8), tavrimel_bgrm.Error, "width and a height"),
    (b"\x89PNG", TypeError, "PIL.Image.Image or a numpy array"),
], ids=["float", "two-channels", "one-dimension", "empty", "bytes"])
def test_what_is_not_an_image_in_memory_is_refused(image, error, message, remover):
    with pytest.raises(error, match=message):
        remover.remove_image(image)


def test_the_pixel_limit_holds_in_memory_too(remover):
    with pytest.raises(tavrimel_bgrm.TooLargeError, match="larger than the limit of 100 pixels"):
        remover.remove_image(numpy.zeros((20, 20, 3), dtype=numpy.uint8), max_pixels=100)


def test_the_package_needs_neither_pillow_nor_numpy(probe_models, photos):
    # Both made unimportable: the file and bytes paths work, and an image in
    # memory of neither kind is refused by name.
    script = f"""
import sys
sys.modules["PIL"] = sys.modules["numpy"] = None
import tavrimel_bgrm
with tavrimel_bgrm.Remover({str(probe_models / "red_plane.onnx")!r}) as remover:
    assert remover.remove_bytes(open({str(photos / "coffee.png")!r}, "rb").read())[:4] == b"\\x89PNG"
    try:
        remover.remove_image([[0]])
    except TypeError as e:
        print(e)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "PIL.Image.Image or a numpy array" in result.stdout
