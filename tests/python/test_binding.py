# SPDX-License-Identifier: MIT
"""The binding writes the bgrm tool's outputs, raises an exception for each
reason an image fails, with bgrm's words, and keeps to the library's one
session per process."""

import os
import struct
import subprocess
import sys
import threading
import zlib

import pytest

import tavrimel_bgrm
from conftest import (CORPUS, CORPUS_IMAGES, SAMPLE_PHOTOS, bgrm_output, gradient_ppm, reference,
                      with_exif_orientation)


def test_sample_photos_come_out_as_bgrm_writes_them(bgrm_tool, real_model, photos, tmp_path):
    with tavrimel_bgrm.Remover(real_model) as remover:
        for name in SAMPLE_PHOTOS:
            output = tmp_path / (name + ".py.png")
            remover.remove(photos / name, output)
            assert output.read_bytes() == reference(bgrm_tool, real_model, photos / name, tmp_path), name


def test_refine_and_decontaminate_give_what_bgrm_gives_with_them(bgrm_tool, real_model, photos, tmp_path):
    with tavrimel_bgrm.Remover(real_model) as remover:
        for name in SAMPLE_PHOTOS:
            plain = remover.remove_bytes((photos / name).read_bytes())
            for option, keyword in [("--refine", "refine"), ("--decontaminate", "decontaminate")]:
                expected = tmp_path / f"{name}{option}.bgrm.png"
                result = bgrm_output(bgrm_tool, real_model, photos / name, expected, option)
                assert result.returncode == 0, result.stderr
                output = tmp_path / f"{name}{option}.py.png"
                remover.remove(photos / name, output, **{keyword: True})
                assert output.read_bytes() == expected.read_bytes(), (name, option)
                # The step ran: the model's edge is never already what it makes.
                assert output.read_bytes() != plain, (name, option)


def test_generated_images_come_out_as_bgrm_writes_them_from_files_and_bytes(bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    gradient = tmp_path / "gradient.ppm"
    gradient.write_bytes(gradient_ppm(640, 480))
    rotated = tmp_path / "rotated.jpg"  # turned upright, as bgrm turns it
    rotated.write_bytes(with_exif_orientation((CORPUS / "jpeg-baseline.jpg").read_bytes(), 6))
    images = [CORPUS / name for name in CORPUS_IMAGES] + [gradient, rotated]
    with tavrimel_bgrm.Remover(model) as remover:
        for image in images:
            expected = reference(bgrm_tool, model, image, tmp_path)
            output = tmp_path / (image.name + ".py.png")
            remover.remove(str(image), str(output))
            assert output.read_bytes() == expected, image.name
            assert remover.remove_bytes(image.read_bytes()) == expected, image.name


def png_header(width: int, height: int) -> bytes:
    """A PNG of zeros that claims the size; its pixels are never needed."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


# case: (the input made in tmp_path, the error class, the reason; {} is the input's path)
FAILURES = {
    "missing input": (None, tavrimel_bgrm.NotFoundError, "no such file"),
    "a directory": ("dir", tavrimel_bgrm.NotFoundError, "is a directory"),
    "a text file": (b"hello, world\n", tavrimel_bgrm.NotAnImageError, "not an image (text)"),
    "an empty file": (b"", tavrimel_bgrm.NotAnImageError, "empty file"),
    "a PDF": (b"%PDF-1.4\n", tavrimel_bgrm.UnsupportedFormatError, "unsupported format: PDF"),
    "a broken JPEG": (b"\xff\xd8\xff not really a JPEG", tavrimel_bgrm.DecodeError, "Failed to load image: {}"),
    "a broken WebP": (b"RIFF\x10\0\0\0WEBPVP8 \x04\0\0\0\0\0\0\0", tavrimel_bgrm.DecodeError,
                      "cannot read WebP: "),
    "20000 x 20000 pixels": (png_header(20000, 20000), tavrimel_bgrm.TooLargeError,
                             "image is 20000 \u00d7 20000, larger than the limit of 268435456 pixels"),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_a_failed_image_raises_its_reason_as_bgrm_gives_it(case, bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    content, error, reason = FAILURES[case]
    image = tmp_path / "input.png"
    if content == "dir":
        image.mkdir()
    elif content is not None:
        image.write_bytes(content)
    reason = reason.format(image)
    with tavrimel_bgrm.Remover(model) as remover:
        with pytest.raises(error) as raised:
            remover.remove(image, tmp_path / "out.png")
        assert str(raised.value).startswith(reason)
        if content != "dir":  # bgrm takes a directory for a tree of inputs
            assert reason in bgrm_output(bgrm_tool, model, image, tmp_path / "out.png").stderr
        if isinstance(content, bytes):  # the same from bytes, which the reason calls <bytes>
            with pytest.raises(error) as raised:
                remover.remove_bytes(content)
            assert str(raised.value).startswith(reason.replace(str(image), "<bytes>"))
    assert not (tmp_path / "out.png").exists()


def test_a_truncated_file_raises_unless_allowed_as_bgrm_does(bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    whole = (CORPUS / "jpeg-baseline.jpg").read_bytes()
    cut = tmp_path / "cut.jpg"
    cut.write_bytes(whole[:-100])  # headers whole, the scan cut short
    with tavrimel_bgrm.Remover(model) as remover:
        with pytest.raises(tavrimel_bgrm.TruncatedError) as raised:
            remover.remove(cut, tmp_path / "out.png")
        assert str(raised.value).startswith("truncated file")
        with pytest.raises(tavrimel_bgrm.TruncatedError):
            remover.remove_bytes(cut.read_bytes())
        assert not (tmp_path / "out.png").exists()
        remover.remove(cut, tmp_path / "out.png", allow_truncated=True)
        allowed = subprocess.run([bgrm_tool, "-q", "--allow-truncated", "-m", str(model), "-o",
                                  str(tmp_path / "cli.png"), str(cut)], capture_output=True)
        assert allowed.returncode == 0, allowed.stderr
        assert (tmp_path / "out.png").read_bytes() == (tmp_path / "cli.png").read_bytes()


def test_an_output_that_cannot_be_written_raises_write_error(probe_models, tmp_path):
    output = tmp_path / "no-such-dir" / "out.png"
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        with pytest.raises(tavrimel_bgrm.WriteError, match=f"^Failed to write output: {output}: No such file or directory$"):
            remover.remove(CORPUS / "bmp-24.bmp", output)
        with pytest.raises(tavrimel_bgrm.WriteError):
            remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "no-such-dir" / "out.jpg", mask=True)


def test_the_options_go_to_the_job(bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    image = CORPUS / "jpeg-baseline.jpg"
    with tavrimel_bgrm.Remover(model) as remover:
        for options, python in [(("--jpeg-quality", "40"), {"jpeg_quality": 40}),
                                (("--background", "white"), {"background": (255, 255, 255)}),
                                (("--no-orient",), {"orient": False})]:
            for extension in [".png", ".jpg"]:
                expected = tmp_path / f"bgrm{extension}"
                assert bgrm_output(bgrm_tool, model, image, expected, *options).returncode == 0
                output = tmp_path / f"python{extension}"
                remover.remove(image, output, **python)
                assert output.read_bytes() == expected.read_bytes(), (options, extension)
        # format= says the encoding whatever the name
        remover.remove(image, tmp_path / "named.png", format="jpeg")
        assert (tmp_path / "named.png").read_bytes() == remover.remove_bytes(image.read_bytes(), format="jpeg")
        with pytest.raises(tavrimel_bgrm.TooLargeError):
            remover.remove(image, tmp_path / "small.png", max_pixels=100)


@pytest.mark.parametrize("options, message", [
    ({"mask": True, "background": "#fff"}, "mask and background"),
    ({"background": "#12345"}, "background takes a colour name"),
    ({"background": (0, 0, 256)}, "background takes a colour"),
    ({"jpeg_quality": 0}, "jpeg_quality"),
    ({"jpeg_quality": 101}, "jpeg_quality"),
    ({"max_pixels": 0}, "max_pixels"),
    ({"format": "gif"}, "format takes"),
])
def test_an_option_out_of_range_raises_value_error(options, message, probe_models, tmp_path):
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        with pytest.raises(ValueError, match=message):
            remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "out.png", **options)
    assert not (tmp_path / "out.png").exists()


# dst made from src: the same name, another spelling of it, a symbolic link, a hard link
SAME_FILE = {
    "the same path": lambda src: src,
    "another spelling": lambda src: src.parent / "." / ".." / src.parent.name / src.name,
    "a symbolic link": lambda src: (src.parent / "link.png").symlink_to(src) or src.parent / "link.png",
    "a hard link": lambda src: (src.parent / "hard.png").hardlink_to(src) or src.parent / "hard.png",
}


@pytest.mark.parametrize("case", list(SAME_FILE))
def test_an_output_that_is_the_input_is_refused_as_bgrm_refuses_it(case, bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    src = tmp_path / "photo.png"
    src.write_bytes((CORPUS / "png-rgb8.png").read_bytes())
    dst = SAME_FILE[case](src)
    with tavrimel_bgrm.Remover(model) as remover:
        with pytest.raises(tavrimel_bgrm.SameFileError, match="an input is never overwritten$") as raised:
            remover.remove(src, dst)
    assert isinstance(raised.value, ValueError)
    assert src.read_bytes() == (CORPUS / "png-rgb8.png").read_bytes()
    assert os.path.samefile(src, dst)
    refused = bgrm_output(bgrm_tool, model, src, dst)
    assert refused.returncode == 2 and "an input is never overwritten" in refused.stderr


@pytest.mark.parametrize("where", ["src", "dst", "model"])
def test_a_path_holding_a_nul_raises_value_error_and_touches_nothing(where, probe_models, tmp_path):
    src, dst, model = CORPUS / "bmp-24.bmp", tmp_path / "keep.png", probe_models / "red_plane.onnx"
    cut = {"src": f"{src}\0.png", "dst": f"{tmp_path}/keep\0.png", "model": f"{model}\0.onnx"}[where]
    with pytest.raises(ValueError, match="NUL"):
        if where == "model":
            tavrimel_bgrm.Remover(cut)
        else:
            with tavrimel_bgrm.Remover(model) as remover:
                remover.remove(cut if where == "src" else src, cut if where == "dst" else dst)
    assert list(tmp_path.iterdir()) == []


def test_the_library_lines_are_dropped_unless_a_log_function_takes_them(probe_models, tmp_path, capfd):
    model = probe_models / "red_plane.onnx"
    with tavrimel_bgrm.Remover(model) as remover:
        remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "quiet.png")
    assert "[bgrm]" not in capfd.readouterr().err
    lines = []
    with tavrimel_bgrm.Remover(model, log=lines.append) as remover:
        remover.remove_bytes((CORPUS / "bmp-24.bmp").read_bytes())
    assert "[bgrm]" not in capfd.readouterr().err
    assert lines[0] == f"[bgrm] Model loaded: {model}"
    assert any(line.startswith("[bgrm] Input: <bytes> ") for line in lines), lines


@pytest.mark.parametrize("content", [b"not a model", None, "directory"], ids=["garbage file", "missing file", "directory"])
def test_a_model_that_does_not_load_raises_and_leaves_the_session_free(content, bgrm_tool, probe_models, tmp_path):
    bad_model = tmp_path / "bad.onnx"
    if content == "directory":
        bad_model = tmp_path / "models"
        bad_model.mkdir()
    elif content is not None:
        bad_model.write_bytes(content)
    with pytest.raises(tavrimel_bgrm.ModelError) as raised:
        tavrimel_bgrm.Remover(bad_model)
    message = str(raised.value)
    if content is None:
        assert message == f"no such model file: {bad_model}"
    elif content == "directory":
        assert message == (f"{bad_model} is a folder, not a model file: name an .onnx file in it, or search it for "
                           f"models by name with BGRM_MODELS={bad_model}")
    else:
        assert message.startswith("ONNX Runtime error: ") and str(bad_model) in message
    tool_run = bgrm_output(bgrm_tool, bad_model, CORPUS / "bmp-24.bmp", tmp_path / "out.png")
    # The same words as the tool's, which spells the folder as its option.
    assert message.replace("BGRM_MODELS=", "--models ") in tool_run.stderr
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "out.png")


def test_a_misspelt_model_name_lists_the_known_names():
    with pytest.raises(tavrimel_bgrm.ModelError) as raised:
        tavrimel_bgrm.Remover("u2net-p")
    assert "no model named 'u2net-p'" in str(raised.value)
    assert ", ".join(tavrimel_bgrm.MODEL_NAMES) in str(raised.value)


def test_only_one_remover_is_open_at_a_time(probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    with tavrimel_bgrm.Remover(model) as first:
        with pytest.raises(tavrimel_bgrm.Error, match="already open in this process"):
            tavrimel_bgrm.Remover(model)
        first.remove(CORPUS / "bmp-24.bmp", tmp_path / "first.png")  # the refusal left it working
        first.close()
        first.close()
        assert first.closed
    with pytest.raises(tavrimel_bgrm.Error, match="closed"):
        first.remove(CORPUS / "bmp-24.bmp", tmp_path / "again.png")

    tavrimel_bgrm.Remover(model)  # dropped at once, which releases the session
    with tavrimel_bgrm.Remover(model) as second:
        second.remove(CORPUS / "bmp-24.bmp", tmp_path / "second.png")
    assert (tmp_path / "second.png").read_bytes() == (tmp_path / "first.png").read_bytes()


def test_calls_from_several_threads_run_one_at_a_time(bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    images = [CORPUS / name for name in CORPUS_IMAGES]
    failures = []

    def cut_out_all(thread: int) -> None:
        for image in images:
            try:
                remover.remove(image, tmp_path / f"{image.name}.{thread}.png")
            except tavrimel_bgrm.Error as error:
                failures.append(str(error))

    with tavrimel_bgrm.Remover(model) as remover:
        threads = [threading.Thread(target=cut_out_all, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []
    for image in images:
        expected = reference(bgrm_tool, model, image, tmp_path)
        for n in range(4):
            assert (tmp_path / f"{image.name}.{n}.png").read_bytes() == expected, (image.name, n)


def test_remove_bytes_leaves_no_temporary_file_behind(probe_models, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))  # where the job library makes its files
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        assert remover.remove_bytes((CORPUS / "bmp-24.bmp").read_bytes()).startswith(b"\x89PNG\r\n\x1a\n")
        assert remover.remove_bytes((CORPUS / "bmp-24.bmp").read_bytes(), format="jpeg")[:2] == b"\xff\xd8"
        with pytest.raises(tavrimel_bgrm.DecodeError, match="^Failed to load image: <bytes>$"):
            remover.remove_bytes(b"\xff\xd8\xff not an image")
    assert list(scratch.iterdir()) == []


def test_importing_the_package_leaves_ray_alone():
    code = "import sys, tavrimel_bgrm, tavrimel_bgrm.ray; print('ray' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHONPATH": ""})
    assert result.stdout.strip() == "False"


def test_the_package_states_its_licence_and_carries_it():
    import importlib.metadata

    assert importlib.metadata.metadata("tavrimel-bgrm")["License"] == "MIT"
    licences = [f for f in importlib.metadata.files("tavrimel-bgrm") if f.name == "LICENSE"]
    assert licences and "MIT License" in licences[0].read_text()
