# SPDX-License-Identifier: MIT
"""A batch job on a real two-node Ray cluster on 127.0.0.1 (see loopback_cluster)."""

import os
import shutil
from pathlib import Path

import pytest

from conftest import (CORPUS, CORPUS_IMAGES, EDGE_KINDS, FORMAT_PHOTOS, OUTPUT_KINDS, SAMPLE_PHOTOS, cli_bytes,
                      gradient_ppm, reference)
from loopback_cluster import in_private_network, loopback_cluster
from tavrimel_bgrm.ray import name_outputs, remove_backgrounds

CPUS_PER_NODE = 2


@pytest.fixture(scope="module")
def cluster():
    """The node ids of a running head and second node; the driver is connected."""
    if not in_private_network():
        pytest.fail("the Ray tests start and stop a cluster: run them through scripts/test_python.sh")
    with loopback_cluster([CPUS_PER_NODE, CPUS_PER_NODE], Path(os.environ["BGRM_TEST_RAY_DIR"])) as nodes:
        yield set(nodes)


def input_tree(root: Path, photos: Path) -> dict:
    """Sample photos, generated images in a subdirectory, a broken image and a
    text file; returns each good image's relative path and its cut-out's."""
    copies = {name: photos / name for name in SAMPLE_PHOTOS}
    copies.update({f"generated/{name}": CORPUS / name for name in CORPUS_IMAGES})
    copies["generated/bmp-24.png"] = CORPUS / "png-rgb8.png"  # the same name as bmp-24.bmp's cut-out
    for relative, source in copies.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, root / relative)
    (root / "generated" / "gradient.ppm").write_bytes(gradient_ppm(640, 480))
    (root / "generated" / "broken.jpg").write_bytes(b"\xff\xd8\xff not really a JPEG")
    (root / "notes.txt").write_text("not an image\n")
    outputs = {relative: str(Path(relative).with_suffix(".png")) for relative in [*copies, "generated/gradient.ppm"]}
    outputs["generated/bmp-24.png"] = "generated/bmp-24-1.png"
    return outputs


def test_a_directory_is_cut_out_on_both_nodes_as_bgrm_does(cluster, bgrm_tool, probe_models, photos, tmp_path):
    model = probe_models / "red_plane.onnx"
    source = tmp_path / "in"
    outputs = input_tree(source, photos)
    target = source / "cutouts"  # inside the input tree, which a later run must not take as input

    summary = remove_backgrounds(source, target, model=model, batch_size=1)

    assert (summary.images, summary.succeeded, summary.failed) == (len(outputs) + 1, len(outputs), 1)
    [failure] = summary.failures
    assert failure.path == "generated/broken.jpg"
    assert failure.reason == f"Failed to load image: {source / 'generated' / 'broken.jpg'}"
    for relative, output in outputs.items():
        assert (target / output).read_bytes() == reference(bgrm_tool, model, source / relative, tmp_path), relative
    written = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert written == sorted(outputs.values())
    assert set(summary.images_by_node) == cluster, "the work did not run on both nodes"
    assert sum(summary.images_by_node.values()) == summary.images
    assert 0 < summary.busy_seconds < summary.seconds * len(cluster)  # one actor per node

    again = remove_backgrounds(source, target, model=model)
    assert (again.images, [f.path for f in again.failures]) == (summary.images, [failure.path])


def test_other_file_systems_go_through_scratch_copies(cluster, bgrm_tool, probe_models, tmp_path):
    # A pyarrow file system that is not the local one, as object storage is.
    import pyarrow.fs

    model = probe_models / "red_plane.onnx"
    images = ["jpeg-baseline.jpg", "png-interlaced.png"]
    (tmp_path / "bucket" / "photos").mkdir(parents=True)
    for name in images:
        shutil.copyfile(CORPUS / name, tmp_path / "bucket" / "photos" / name)
    (tmp_path / "bucket" / "photos" / "broken.jpg").write_bytes(b"\xff\xd8\xff not really a JPEG")
    bucket = pyarrow.fs.SubTreeFileSystem(str(tmp_path / "bucket"), pyarrow.fs.LocalFileSystem())

    summary = remove_backgrounds("photos", "cutouts", model=model, input_filesystem=bucket,
                                 output_filesystem=bucket, batch_size=1)

    assert [(f.path, f.reason) for f in summary.failures] == [("broken.jpg", "Failed to load image: photos/broken.jpg")]
    for name in images:
        expected = reference(bgrm_tool, model, CORPUS / name, tmp_path)
        assert (tmp_path / "bucket" / "cutouts" / (Path(name).stem + ".png")).read_bytes() == expected


def test_a_model_that_does_not_load_fails_the_job(cluster, tmp_path):
    (tmp_path / "in").mkdir()
    shutil.copyfile(CORPUS / "bmp-24.bmp", tmp_path / "in" / "a.bmp")
    with pytest.raises(Exception, match="no such model file: .*missing.onnx"):
        remove_backgrounds(tmp_path / "in", tmp_path / "out", model=tmp_path / "missing.onnx")


def test_a_model_by_name_from_a_models_folder_reaches_every_actor(cluster, bgrm_tool, probe_models, tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    shutil.copyfile(probe_models / "red_plane.onnx", folder / "mine.onnx")
    (tmp_path / "in").mkdir()
    for name in CORPUS_IMAGES[:4]:
        shutil.copyfile(CORPUS / name, tmp_path / "in" / name)
    with pytest.raises(ValueError, match="the repository 'org' is not ORG/NAME"):
        remove_backgrounds(tmp_path / "in", tmp_path / "out", model="hf:org")  # refused before any actor starts
    summary = remove_backgrounds(tmp_path / "in", tmp_path / "out", model="mine", models=folder, batch_size=1)
    assert summary.failed == 0 and summary.succeeded == 4, summary
    for name in CORPUS_IMAGES[:4]:
        expected = reference(bgrm_tool, probe_models / "red_plane.onnx", CORPUS / name, tmp_path)
        assert (tmp_path / "out" / (Path(name).stem + ".png")).read_bytes() == expected, name


@pytest.mark.parametrize("kind", OUTPUT_KINDS, ids=lambda kind: kind.name)
def test_the_photos_come_out_as_bgrm_writes_them_and_four_reach_both_nodes(
        kind, cluster, bgrm_tool, probe_models, format_photos, tmp_path):
    # The Ray column of the byte-identity table (test_same_bytes.py has the others).
    model = probe_models / "red_plane.onnx"
    source = tmp_path / "in"
    source.mkdir()
    for photo in FORMAT_PHOTOS:
        shutil.copyfile(format_photos / photo, source / photo)

    summary = remove_backgrounds(source, tmp_path / "out", model=model, format=kind.format, **kind.options)

    assert (summary.succeeded, summary.failures) == (len(FORMAT_PHOTOS), [])
    # phone-portrait.heic and .jpg share a name: the outputs are named as bgrm -d names them.
    photos = sorted(FORMAT_PHOTOS)
    for photo, output in zip(photos, name_outputs(photos, set(), kind.extension)):
        expected = cli_bytes(bgrm_tool, model, source / photo, kind, tmp_path)
        assert (tmp_path / "out" / output).read_bytes() == expected, photo
    # Four images, fewer than a batch of the default size, still reach both actors.
    assert set(summary.images_by_node) == cluster
    assert all(f"node {node}: " in str(summary) for node in cluster)


@pytest.mark.parametrize("kind", EDGE_KINDS, ids=lambda kind: kind.name)
def test_the_edge_steps_come_out_as_bgrm_writes_them(kind, cluster, bgrm_tool, probe_models, photos, tmp_path):
    # The Ray column of the table's edge rows.
    model = probe_models / "red_plane.onnx"
    source = tmp_path / "in"
    source.mkdir()
    for photo in SAMPLE_PHOTOS:
        shutil.copyfile(photos / photo, source / photo)

    summary = remove_backgrounds(source, tmp_path / "out", model=model, format=kind.format, **kind.options)

    assert (summary.succeeded, summary.failures) == (len(SAMPLE_PHOTOS), [])
    for photo in SAMPLE_PHOTOS:
        expected = cli_bytes(bgrm_tool, model, source / photo, kind, tmp_path)
        assert (tmp_path / "out" / (Path(photo).stem + kind.extension)).read_bytes() == expected, photo
