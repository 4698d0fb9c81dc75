# SPDX-License-Identifier: MIT
"""What the driver decides before any actor starts: the inputs, their output
names and the size of the actor pool."""

import pytest

import tavrimel_bgrm
from tavrimel_bgrm.ray import (list_images, name_outputs, plan_batches, plan_outputs, plan_workers, remove_backgrounds,
                               resolve_location)


@pytest.mark.parametrize("images, taken, expected", [
    (["a.jpg", "b.png"], set(), ["a.png", "b.png"]),
    (["a.jpg", "a.png", "a.tga"], set(), ["a.png", "a-1.png", "a-2.png"]),
    (["a.jpg", "sub/a.jpg"], set(), ["a.png", "sub/a.png"]),  # per directory
    (["a.jpg", "a-1.png"], set(), ["a.png", "a-1.png"]),
    (["a-1.png", "a.jpg", "a.png"], set(), ["a-1.png", "a.png", "a-2.png"]),
    (["x/a.jpg"], {"x/a.png"}, ["x/a-1.png"]),  # an input of the output tree is never replaced
    (["a.b.jpg", "noext.png"], set(), ["a.b.png", "noext.png"]),
])
def test_output_names(images, taken, expected):
    assert name_outputs(images, taken) == expected


def test_listing_takes_images_only_and_leaves_out_results_and_the_output_tree(tmp_path):
    for name in ["a.JPG", "b.png", "notes.txt", ".png", "c.out.png", "sub/d.tga", "sub/deeper/e.ppm",
                 "cutouts/a.png", "cutouts/more/b.png"]:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    fs, root = resolve_location(tmp_path)
    assert list_images(fs, root, skip=str(tmp_path / "cutouts")) == [
        "a.JPG", "b.png", "sub/d.tga", "sub/deeper/e.ppm"]


@pytest.mark.parametrize("input_dir, output_dir, images, outputs", [
    # the output tree inside the input: its files are no inputs
    ("in", "in/cutouts", ["a.png", "in/a.png", "sub/b.png"], ["a.png", "in/a.png", "sub/b.png"]),
    # the input inside the output: every image is found, and no cut-out takes an input's name
    ("out/in", "out", ["a.png", "cutouts/c.png", "in/a.png", "sub/b.png"],
     ["a.png", "cutouts/c.png", "in/a-1.png", "sub/b.png"]),
    # side by side
    ("in", "out", ["a.png", "cutouts/c.png", "in/a.png", "sub/b.png"],
     ["a.png", "cutouts/c.png", "in/a.png", "sub/b.png"]),
])
def test_planned_outputs_around_nested_trees(tmp_path, input_dir, output_dir, images, outputs):
    for name in ["a.png", "sub/b.png", "cutouts/c.png", "in/a.png"]:
        path = tmp_path / input_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    source = resolve_location(tmp_path / input_dir)
    target = resolve_location(tmp_path / output_dir)
    assert plan_outputs(source, target) == (images, outputs)


@pytest.mark.parametrize("nodes, num_workers, cpus_per_worker, expected", [
    ([4, 4], None, None, (2, 4)),  # one actor per node
    ([8, 4, 4], None, None, (4, 4)),  # the smallest node sets the size
    ([15], 4, 3.75, (4, 3.75)),
    ([15], None, 5, (3, 5)),
    ([4, 4], 1, None, (1, 4)),
])
def test_worker_plan(nodes, num_workers, cpus_per_worker, expected):
    assert plan_workers(nodes, num_workers, cpus_per_worker) == expected


@pytest.mark.parametrize("images, workers, batch_size, expected", [
    (4, 2, 4, (2, 2)),  # a list shorter than a batch is still shared
    (4, 4, 4, (4, 1)),
    (3, 4, 4, (3, 1)),  # more actors than images: one image each
    (100, 2, 4, (25, 4)),  # a long list in batches of the size asked for
    (9, 2, 4, (3, 4)),
    (1, 1, 4, (1, 1)),
])
def test_batch_plan(images, workers, batch_size, expected):
    assert plan_batches(images, workers, batch_size) == expected


def test_the_ray_options_are_checked_before_any_actor_starts(tmp_path):
    with pytest.raises(ValueError, match="mask and background"):
        remove_backgrounds(tmp_path / "in", tmp_path / "out", mask=True, background="#000000")
    with pytest.raises(ValueError, match="format takes"):
        remove_backgrounds(tmp_path / "in", tmp_path / "out", format="gif")


@pytest.mark.parametrize("nodes, num_workers, cpus_per_worker, error, match", [
    ([4, 4], 3, None, tavrimel_bgrm.Error, "3 workers of 4 CPUs do not fit"),
    ([], None, None, tavrimel_bgrm.Error, "no node with CPUs"),
    ([4], 0, None, ValueError, "at least 1"),
    ([4], None, 0, ValueError, "positive"),
])
def test_worker_plan_refusals(nodes, num_workers, cpus_per_worker, error, match):
    with pytest.raises(error, match=match):
        plan_workers(nodes, num_workers, cpus_per_worker)


def test_the_input_directory_itself_is_refused_as_output(tmp_path):
    with pytest.raises(ValueError, match="must not be the input directory"):
        remove_backgrounds(tmp_path, str(tmp_path) + "/")
