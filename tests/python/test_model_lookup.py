# SPDX-License-Identifier: MIT
"""A model given by name is found where the bgrm tool looks; anything else is a path."""

import shutil
import sys
from pathlib import Path

import pytest

import tavrimel_bgrm
from conftest import CORPUS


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


def test_a_model_only_in_a_system_data_directory_is_found_there(places, tmp_path):
    (tmp_path / "cache" / "tavrimel-bgrm" / "models" / "u2net.onnx").unlink()
    assert tavrimel_bgrm.find_model("u2net") == str(tmp_path / "usr/share/tavrimel-bgrm/models/u2net.onnx")


def test_a_name_not_prepared_anywhere_names_the_places_tried_and_the_command(places, tmp_path):
    cache, share = places
    system = tmp_path / "usr" / "share" / "tavrimel-bgrm"
    tried = (f"{cache}/u2netp.onnx, {share}/u2netp.onnx, {tmp_path}/empty/tavrimel-bgrm/models/u2netp.onnx, "
             f"{system}/models/u2netp.onnx")
    # The package's own copy of the script, until an installed one is there.
    packaged = Path(tavrimel_bgrm.__file__).parent / "share" / "tavrimel-bgrm" / "prepare_model.sh"
    with pytest.raises(tavrimel_bgrm.Error) as raised:
        tavrimel_bgrm.find_model("u2netp")
    assert str(raised.value) == (f"model 'u2netp' not found (looked for {tried}); prepare it with: "
                                 f"bash {packaged} u2netp (or pass a model path)")
    (system / "prepare_model.sh").write_text("")
    with pytest.raises(tavrimel_bgrm.Error) as raised:
        tavrimel_bgrm.find_model("u2netp")
    assert str(raised.value).endswith(f"prepare it with: {system}/prepare_model.sh u2netp (or pass a model path)")


def test_the_package_namespace_holds_only_public_names():
    public = {name for name in dir(tavrimel_bgrm) if not name.startswith("_")}
    assert public - {"ray"} == set(tavrimel_bgrm.__all__)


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
