"""A model given by name is found where the bgrm tool looks; anything else is a path."""

import shutil
import sys
from pathlib import Path

import pytest

import tavrimel_bgrm
from conftest import CORPUS


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A model cache with isnet and u2net, and an environment share directory
    with isnet and isnet-quantised; returns both directories."""
    cache = tmp_path / "cache" / "tavrimel-bgrm" / "models"
    share = tmp_path / "prefix" / "share" / "tavrimel-bgrm" / "models"
    for directory, names in ((cache, ["isnet", "u2net"]), (share, ["isnet", "isnet-quantised"])):
        directory.mkdir(parents=True)
        for name in names:
            (directory / f"{name}.onnx").write_bytes(b"")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setattr(sys, "prefix", str(tmp_path / "prefix"))
    return cache, share


@pytest.mark.parametrize("model, bgrm_model, expected", [
    (None, None, "cache/isnet.onnx"),
    (None, "", "cache/isnet.onnx"),  # an empty variable counts as unset
    (None, "mine.onnx", "mine.onnx"),  # an existing file, taken as a path
    (None, "u2net", "cache/isnet.onnx"),  # the variable holds a path, never a name
    (None, "missing.onnx", "cache/isnet.onnx"),  # a file that is not there is passed over
    ("isnet", "mine.onnx", "cache/isnet.onnx"),  # a given model wins over the variable
    ("u2net", None, "cache/u2net.onnx"),
    ("isnet-quantised", None, "share/isnet-quantised.onnx"),
    ("mine.onnx", None, "mine.onnx"),
    (Path("isnet"), None, "isnet"),  # a path-like is always a path
    ("isnet.onnx", None, "isnet.onnx"),
])
def test_find_model(places, tmp_path, monkeypatch, model, bgrm_model, expected):
    cache, share = places
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mine.onnx").write_bytes(b"")
    if bgrm_model is not None:
        monkeypatch.setenv("BGRM_MODEL", bgrm_model)
    expected = expected.replace("cache/", f"{cache}/").replace("share/", f"{share}/")
    assert tavrimel_bgrm.find_model(model) == expected


def test_a_name_not_prepared_anywhere_names_the_places_tried(places):
    cache, share = places
    with pytest.raises(tavrimel_bgrm.Error) as raised:
        tavrimel_bgrm.find_model("u2netp")
    assert str(raised.value) == (f"model 'u2netp' not found (looked for {cache}/u2netp.onnx, "
                                 f"{share}/u2netp.onnx); prepare it with: scripts/prepare_model.sh u2netp "
                                 "(or pass a model path)")


def test_without_xdg_cache_home_the_cache_is_under_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert tavrimel_bgrm.model_places("u2net")[0] == tmp_path / ".cache/tavrimel-bgrm/models/u2net.onnx"


def test_remover_without_a_model_loads_the_prepared_default(places, probe_models, tmp_path):
    cache, _ = places
    shutil.copyfile(probe_models / "red_plane.onnx", cache / "isnet.onnx")
    with tavrimel_bgrm.Remover() as remover:
        assert remover.model_path == str(cache / "isnet.onnx")
        remover.remove(CORPUS / "bmp-24.bmp", tmp_path / "out.png")
