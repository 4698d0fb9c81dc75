# SPDX-License-Identifier: MIT
"""The byte-identity table: for each photo and output kind (the edge steps
included), bgrm, bgrm serve, Remover.remove (from a file) and
Remover.remove_bytes give the same bytes.
(The Ray column is in test_ray_job.py, which has the cluster.)"""

import pytest

import tavrimel_bgrm
from conftest import EDGE_KINDS, FORMAT_PHOTOS, OUTPUT_KINDS, SAMPLE_PHOTOS, bgrm_service, cli_bytes


@pytest.fixture(scope="module")
def service(bgrm_tool, probe_models, tmp_path_factory):
    with bgrm_service(bgrm_tool, probe_models / "red_plane.onnx", tmp_path_factory.mktemp("service")) as post:
        yield post


@pytest.fixture(scope="module")
def remover(probe_models):
    # The probe model's alpha is the image's red plane, so a picture the
    # wrong way up, or a colour off by one, shows in every byte after it.
    with tavrimel_bgrm.Remover(probe_models / "red_plane.onnx") as remover:
        yield remover


def assert_every_front_end_writes_the_same_bytes(image, kind, bgrm_tool, probe_models, service, remover, scratch):
    expected = cli_bytes(bgrm_tool, probe_models / "red_plane.onnx", image, kind, scratch)
    assert expected[:2] == (b"\xff\xd8" if kind.format == "jpeg" else b"\x89P")

    output = scratch / f"python{kind.extension}"
    remover.remove(image, output, **kind.options)
    assert output.read_bytes() == expected, "Remover.remove"
    data = image.read_bytes()
    assert remover.remove_bytes(data, format=kind.format, **kind.options) == expected, "Remover.remove_bytes"
    assert service(data, kind.query) == expected, "bgrm serve"


@pytest.mark.parametrize("kind", OUTPUT_KINDS, ids=lambda kind: kind.name)
@pytest.mark.parametrize("photo", FORMAT_PHOTOS)
def test_every_front_end_writes_the_same_bytes(photo, kind, bgrm_tool, probe_models, format_photos, service,
                                               remover, tmp_path):
    assert_every_front_end_writes_the_same_bytes(format_photos / photo, kind, bgrm_tool, probe_models, service,
                                                 remover, tmp_path)


@pytest.mark.parametrize("kind", EDGE_KINDS, ids=lambda kind: kind.name)
@pytest.mark.parametrize("photo", SAMPLE_PHOTOS)
def test_every_front_end_writes_the_same_bytes_with_the_edge_steps(photo, kind, bgrm_tool, probe_models, photos,
                                                                   service, remover, tmp_path):
    # The probe's alpha is partial almost everywhere, so the edge steps touch
    # nearly every pixel.
    assert_every_front_end_writes_the_same_bytes(photos / photo, kind, bgrm_tool, probe_models, service, remover,
                                                 tmp_path)


def test_the_turned_photos_come_out_upright(remover, format_photos, tmp_path):
    # The stored JPEG is sideways (4032 wide); upright it is 3024 x 4032.
    for photo in ["phone-portrait.jpg", "phone-portrait.heic"]:
        cutout = remover.remove_bytes((format_photos / photo).read_bytes())
        assert (int.from_bytes(cutout[16:20], "big"), int.from_bytes(cutout[20:24], "big")) == (3024, 4032), photo
        stored = remover.remove_bytes((format_photos / photo).read_bytes(), orient=False)
        assert int.from_bytes(stored[16:20], "big") == 4032, photo
