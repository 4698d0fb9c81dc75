"""The binding writes the bgrm tool's cut-outs, raises the library's messages and
keeps to the library's one session per process."""

import os
import subprocess
import sys
import tempfile
import threading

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


def test_generated_images_come_out_as_bgrm_writes_them_from_files_and_bytes(bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    gradient = tmp_path / "gradient.ppm"
    gradient.write_bytes(gradient_ppm(640, 480))
    rotated = tmp_path / "rotated.jpg"  # left as it is stored, as bgrm --no-orient leaves it
    rotated.write_bytes(with_exif_orientation((CORPUS / "jpeg-baseline.jpg").read_bytes(), 6))
    images = [CORPUS / name for name in CORPUS_IMAGES] + [gradient, rotated]
    with tavrimel_bgrm.Remover(model) as remover:
        for image in images:
            expected = reference(bgrm_tool, model, image, tmp_path)
            output = tmp_path / (image.name + ".py.png")
            remover.remove(str(image), str(output))
            assert output.read_bytes() == expected, image.name
            assert remover.remove_bytes(image.read_bytes()) == expected, image.name


@pytest.mark.parametrize("case", ["missing input", "broken input", "output directory missing"])
def test_a_failed_image_raises_the_library_message(case, bgrm_tool, probe_models, tmp_path):
    model = probe_models / "red_plane.onnx"
    image, output = CORPUS / "bmp-24.bmp", tmp_path / "out.png"
    if case == "missing input":
        image = tmp_path / "missing.png"
        expected = f"Failed to load image: {image}"
    elif case == "broken input":
        image = tmp_path / "broken.jpg"
        image.write_bytes(b"\xff\xd8\xff not really a JPEG")
        expected = f"Failed to load image: {image}"
    else:
        output = tmp_path / "no-such-dir" / "out.png"
        expected = f"Failed to write output: {output}"
    with tavrimel_bgrm.Remover(model) as remover:
        with pytest.raises(tavrimel_bgrm.Error) as raised:
            remover.remove(image, output)
    assert str(raised.value) == expected
    # bgrm names a missing file in its own words and makes -o's directory, so
    # only a file that reaches the library shows the same message there.
    if case == "broken input":
        assert expected in bgrm_output(bgrm_tool, model, image, output).stderr


@pytest.mark.parametrize("content", [b"not a model", None], ids=["garbage file", "missing file"])
def test_a_model_that_does_not_load_raises_and_leaves_the_session_free(content, bgrm_tool, probe_models, tmp_path):
    bad_model = tmp_path / "bad.onnx"
    if content is not None:
        bad_model.write_bytes(content)
    with pytest.raises(tavrimel_bgrm.Error) as raised:
        tavrimel_bgrm.Remover(bad_model)
    message = str(raised.value)
    assert message.startswith("ONNX Runtime error: ") and str(bad_model) in message
    tool_run = bgrm_output(bgrm_tool, bad_model, CORPUS / "bmp-24.bmp", tmp_path / "out.png")
    assert message in tool_run.stderr
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "out.png")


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
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        assert remover.remove_bytes((CORPUS / "bmp-24.bmp").read_bytes()).startswith(b"\x89PNG\r\n\x1a\n")
        with pytest.raises(tavrimel_bgrm.Error, match=f"^Failed to load image: {scratch}/"):
            remover.remove_bytes(b"not an image")
    assert list(scratch.iterdir()) == []


def test_importing_the_package_leaves_ray_alone():
    code = "import sys, tavrimel_bgrm, tavrimel_bgrm.ray; print('ray' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                            env={**os.environ, "PYTHONPATH": ""})
    assert result.stdout.strip() == "False"
