# SPDX-License-Identifier: MIT
"""Model references from Python resolve as bgrm resolves them (the library's
own code): names where the tool finds them, the models folder first, the
model hub's models fetched on first use, BGRM_MODEL's mistakes said; the
service takes the same references."""

import os
import pty
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tavrimel_bgrm
from conftest import CORPUS, bgrm_service, reference

HUB_CACHE_OF_THE_REAL_HUB_TEST = os.environ.get("BGRM_TEST_REAL_HUB_CACHE", "")


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A model cache with isnet and u2net, an environment share directory with
    isnet and isnet-quantised, and a system data directory (as a Debian
    package installs) with isnet-quantised and u2net; returns the cache and
    the environment's directory."""
    cache = tmp_path / "cache" / "tavrimel-bgrm" / "models"
    share = tmp_path / "prefix" / "share" / "tavrimel-bgrm" / "models"
    system = tmp_path / "usr" / "share" / "tavrimel-bgrm" / "models"
    for directory, names in ((cache, ["isnet", "u2net"]), (share, ["isnet", "isnet-quantised"]),
                             (system, ["isnet-quantised", "u2net"])):
        directory.mkdir(parents=True)
        for name in names:
            (directory / f"{name}.onnx").write_bytes(b"")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("XDG_DATA_DIRS", f"{tmp_path / 'empty'}:{tmp_path / 'usr' / 'share'}")
    monkeypatch.setattr(sys, "prefix", str(tmp_path / "prefix"))
    return cache, share


@pytest.mark.parametrize("model, bgrm_model, expected", [
    (None, None, "cache/isnet.onnx"),
    (None, "", "cache/isnet.onnx"),  # an empty variable counts as unset
    (None, "mine.onnx", "mine.onnx"),  # an existing file, taken as a path
    (None, "u2net", "cache/u2net.onnx"),  # a reference, as -m takes it
    ("isnet", "mine.onnx", "cache/isnet.onnx"),  # a given model wins over the variable
    ("u2net", None, "cache/u2net.onnx"),
    ("isnet-quantised", None, "share/isnet-quantised.onnx"),
    ("mine.onnx", None, "mine.onnx"),
    (Path("mine.onnx"), None, "mine.onnx"),
    ("isnet.onnx", None, "isnet.onnx"),
])
def test_find_model(places, tmp_path, monkeypatch, model, bgrm_model, expected):
    cache, share = places
    monkeypatch.chdir(tmp_path)
    for name in ("mine.onnx", "isnet.onnx"):
        (tmp_path / name).write_bytes(b"")
    if bgrm_model is not None:
        monkeypatch.setenv("BGRM_MODEL", bgrm_model)
    expected = expected.replace("cache/", f"{cache}/").replace("share/", f"{share}/")
    assert tavrimel_bgrm.find_model(model) == expected


def test_a_path_like_object_is_always_a_path(places, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "isnet").write_bytes(b"")
    assert tavrimel_bgrm.find_model(Path("isnet")) == "./isnet"
    assert tavrimel_bgrm.find_model("isnet") == str(places[0] / "isnet.onnx")


def test_a_model_only_in_a_system_data_directory_is_found_there(places, tmp_path):
    (tmp_path / "cache" / "tavrimel-bgrm" / "models" / "u2net.onnx").unlink()
    assert tavrimel_bgrm.find_model("u2net") == str(tmp_path / "usr/share/tavrimel-bgrm/models/u2net.onnx")


@pytest.mark.parametrize("model, bgrm_model, message", [
    ("u2netp", None, "the model u2netp is not installed: prepare it with "),
    (None, "missing.onnx", "BGRM_MODEL=missing.onnx names no file (unset it for the default model)"),
    (None, "FOLDER", "BGRM_MODEL=FOLDER names a folder, not a model file: name an .onnx file in it, or set "
                     "BGRM_MODELS=FOLDER to find models by name there"),
    ("isnett", None, "no model named 'isnett'; the models known by name are isnet, "),
    ("hf:org", None, "the repository 'org' is not ORG/NAME"),
])
def test_a_model_that_cannot_be_had_says_why(places, tmp_path, model, bgrm_model, message, monkeypatch):
    if bgrm_model is not None:
        monkeypatch.setenv("BGRM_MODEL", bgrm_model.replace("FOLDER", str(tmp_path)))
    with pytest.raises(tavrimel_bgrm.ModelError) as raised:
        tavrimel_bgrm.find_model(model)
    assert str(raised.value).startswith(message.replace("FOLDER", str(tmp_path))), str(raised.value)


def test_the_package_namespace_holds_only_public_names():
    public = {name for name in dir(tavrimel_bgrm) if not name.startswith("_")}
    assert public - {"ray"} == set(tavrimel_bgrm.__all__)
    assert tavrimel_bgrm.DEFAULT_MODEL == "isnet"
    assert "birefnet-lite" in tavrimel_bgrm.MODEL_NAMES


def test_remover_without_a_model_loads_the_prepared_default(places, probe_models, tmp_path):
    cache, _ = places
    shutil.copyfile(probe_models / "red_plane.onnx", cache / "isnet.onnx")
    with tavrimel_bgrm.Remover() as remover:
        assert remover.model_path == str(cache / "isnet.onnx")
        remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "out.png")


# ---- the model hub, on loopback ---------------------------------------------------------

def test_a_hub_model_cuts_out_as_bgrm_does_and_reports_its_fetch(loopback_hub, bgrm_tool, tmp_path):
    image = CORPUS / "png-interlaced.png"
    reports, notes = [], []
    with tavrimel_bgrm.Remover("birefnet-lite", progress=reports.append, log=notes.append) as remover:
        ours = remover.remove_bytes(image.read_bytes())
        assert "/prepared/birefnet-lite-" in remover.model_path
    finished = [r for r in reports if r.finished]
    assert [r.name for r in finished] == ["onnx-community/BiRefNet_lite-ONNX/onnx/model.onnx"]
    assert finished[0].done == finished[0].total and finished[0].done_line.startswith(finished[0].name + ": ")
    assert any(note.startswith("fetching onnx-community/BiRefNet_lite-ONNX/onnx/model.onnx") for note in notes)
    assert any(note.startswith("self-check passed: ") for note in notes)
    # bgrm finds what Python fetched and prepared, and cuts out the same bytes.
    assert reference(bgrm_tool, "birefnet-lite", image, tmp_path) == ours
    assert loopback_hub.downloads() == 1


def test_an_hf_reference_is_the_same_model_as_its_file(loopback_hub, real_model, tmp_path):
    image = CORPUS / "jpeg-baseline.jpg"
    with tavrimel_bgrm.Remover("hf:test/u2netp/u2netp.onnx", progress=False) as remover:
        fetched = remover.remove_bytes(image.read_bytes())
    with tavrimel_bgrm.Remover(real_model.parent / "u2netp.onnx") as remover:
        assert remover.remove_bytes(image.read_bytes()) == fetched


def test_the_models_folder_comes_first(loopback_hub, probe_models, tmp_path, monkeypatch):
    folder = tmp_path / "models"
    folder.mkdir()
    shutil.copyfile(probe_models / "red_plane.onnx", folder / "birefnet-lite.onnx")
    assert tavrimel_bgrm.find_model("birefnet-lite", models=folder) == str(folder / "birefnet-lite.onnx")
    monkeypatch.setenv("BGRM_MODELS", str(folder))
    assert tavrimel_bgrm.find_model("birefnet-lite") == str(folder / "birefnet-lite.onnx")
    assert loopback_hub.downloads() == 0
    listed = {m.name: m for m in tavrimel_bgrm.list_models()}
    assert listed["birefnet-lite"].state == "ready" and listed["birefnet-lite"].path == str(folder / "birefnet-lite.onnx")
    assert listed["birefnet"].state == "missing" and listed["birefnet"].source.startswith("hf:onnx-community/")
    assert listed["birefnet"].licence == "MIT" and not listed["birefnet"].verified
    assert listed["hf:briaai/RMBG-1.4"].notice.startswith("briaai/RMBG-1.4 is licensed for non-commercial use")


def test_a_terminal_shows_the_fetch_as_a_bar(loopback_hub, tmp_path):
    code = "import tavrimel_bgrm; tavrimel_bgrm.find_model('hf:test/u2netp/u2netp.onnx')"
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=follower, env=dict(os.environ))
    os.close(follower)
    said = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        said += chunk
    os.close(leader)
    assert child.wait(timeout=300) == 0, said
    assert b"\r" in said and b"100% [####################]" in said and b" done\x1b[K" in said, said


def test_the_service_takes_the_same_references(loopback_hub, bgrm_tool, tmp_path):
    image = CORPUS / "png-interlaced.png"
    with bgrm_service(bgrm_tool, "hf:onnx-community/BiRefNet-ONNX", tmp_path / "service") as post:
        served = post(image.read_bytes(), "")
    with tavrimel_bgrm.Remover("birefnet", progress=False) as remover:
        assert remover.remove_bytes(image.read_bytes()) == served
    assert loopback_hub.downloads() == 1


# ---- the real model hub, once ------------------------------------------------------

def test_a_text_model_from_the_real_hub_is_refused_with_why(tmp_path, monkeypatch):
    # The C++ test fetched it already into this cache when the test command ran it.
    monkeypatch.setenv("HF_HUB_CACHE", HUB_CACHE_OF_THE_REAL_HUB_TEST or str(tmp_path / "hub"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)
    with pytest.raises(tavrimel_bgrm.ModelError) as raised:
        tavrimel_bgrm.Remover("hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx", progress=False)
    assert str(raised.value) == ("cannot adapt hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx: its first "
                                 "input 'input_ids' is int64 [batch_size, sequence_length], not a float image "
                                 "N x 3 x H x W: it is not an image model")
