# SPDX-License-Identifier: MIT
"""The byte-identity table: for each photo and output kind (the edge steps
included), bgrm, bgrm serve, Remover.remove (from a file) and
Remover.remove_bytes give the same bytes.
(The Ray column is in test_ray_job.py, which has the cluster.)"""

import subprocess
import urllib.parse

import pytest

import tavrimel_bgrm
from conftest import CORPUS, EDGE_KINDS, FORMAT_PHOTOS, OUTPUT_KINDS, SAMPLE_PHOTOS, OutputKind, bgrm_service, cli_bytes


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


#: Colour spellings every front end takes, with the colour each names.
COLOUR_SPELLINGS = [("white", "ffffff"), ("Black", "000000"), ("grey", "808080"), ("navy", "000080"),
                    ("#3366cc", "3366cc"), ("3366CC", "3366cc"), ("#fc0", "ffcc00"), ("fc0", "ffcc00")]
#: And spellings every front end refuses.
REFUSED_COLOURS = ["mauve", "#12345", "#ggg", "##fff", "white ", "0x3366cc", "#ffff"]


@pytest.mark.parametrize("spelling,rgb", COLOUR_SPELLINGS)
def test_every_front_end_reads_a_colour_the_same_way(spelling, rgb, bgrm_tool, probe_models, service, remover,
                                                     tmp_path):
    image = CORPUS / "png-rgb8.png"
    model = probe_models / "red_plane.onnx"
    expected = cli_bytes(bgrm_tool, model, image, OutputKind("hex", "png", ("--background", "#" + rgb), ""), tmp_path)
    spelt = OutputKind("spelt", "png", ("--background", spelling), "")
    assert cli_bytes(bgrm_tool, model, image, spelt, tmp_path) == expected, "bgrm"
    assert service(image.read_bytes(), "?background=" + urllib.parse.quote(spelling)) == expected, "bgrm serve"
    assert remover.remove_bytes(image.read_bytes(), background=spelling) == expected, "Remover"


@pytest.mark.parametrize("spelling", REFUSED_COLOURS)
def test_every_front_end_refuses_the_same_colours(spelling, bgrm_tool, probe_models, service, remover, tmp_path):
    image = CORPUS / "png-rgb8.png"
    result = subprocess.run([str(bgrm_tool), "-q", "-m", str(probe_models / "red_plane.onnx"), "--background",
                             spelling, "-o", str(tmp_path / "out.png"), str(image)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 2 and "--background takes a colour name" in result.stderr, result.stderr
    answer = service(image.read_bytes(), "?background=" + urllib.parse.quote(spelling), expect=400)
    assert b"background takes a colour name" in answer
    with pytest.raises(ValueError, match="background takes a colour name"):
        remover.remove_bytes(image.read_bytes(), background=spelling)
