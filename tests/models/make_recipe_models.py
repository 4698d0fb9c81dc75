#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes small ONNX models in the shape of each kind of recipe, with what
their adaptation must give, for the adapter's and self-check's tests.

usage: /usr/bin/python3 tests/models/make_recipe_models.py OUTDIR

Each model finds "the object" the way a segmentation network would, but by a
rule simple enough to compute here: a pixel is the object when its blue
sample, in the model's own normalisation taken back to [0, 1], lies in a band
around 0.106 (the self-check's orange ball on its grey ground has blue from
0.055 to 0.157, the ground 0.83). Fed by a wrong normalisation, the band
misses the ball and the mask goes flat, as a real network's would go wrong.

For each model NAME.onnx this writes:
  NAME.onnx.recipe.json   its right recipe (a sidecar);
  NAME.wrong.json         a recipe that is wrong for it in one way;
  NAME.reference.f32      the mask (320 x 320 little-endian floats) that the
                          adapted model must give for recipe_input.ppm,
                          computed here with numpy, not with the adapter;
and recipe_input.ppm itself, models in the shape of each of the catalogue's
hub models (catalogue/NAME.onnx), and models that cannot be adapted (see
README.md). Running it again rewrites nothing whose bytes are unchanged.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_probe_models import Graph, validate, write_if_changed  # noqa: E402

FLOAT = TensorProto.FLOAT
FLOAT16 = TensorProto.FLOAT16
INT64 = TensorProto.INT64
SIDE = 320

IMAGENET = ([0.485, 0.456, 0.406], [0.229, 0.224, 0.225])
NAMED = {
    "imagenet": IMAGENET,
    "mean-0.5-std-1": ([0.5] * 3, [1.0] * 3),
    "minus-1-to-1": ([0.5] * 3, [0.5] * 3),
    "0-to-1": ([0.0] * 3, [1.0] * 3),
}
EXPLICIT = ([0.5, 0.4, 0.3], [0.25, 0.2, 0.15])

# The band, in [0, 1] units of the blue sample.
BAND_CENTRE = 0.106
BAND_HALF_WIDTH = 0.09
BAND_SLOPE = 40.0


def band_logits(g, x, mean_b, std_b, dtype=np.float32, centre=BAND_CENTRE, half_width=BAND_HALF_WIDTH):
    """SLOPE * (HALF_WIDTH - |x_blue * std + mean - CENTRE|), x the model's input."""
    blue = g.slice(x, [2], [3], [1])
    unit = g.op("Add", [g.op("Mul", [blue, g.const(dtype(std_b), "std")]), g.const(dtype(mean_b), "mean")])
    off = g.op("Abs", [g.op("Sub", [unit, g.const(dtype(centre), "centre")])])
    inside = g.op("Sub", [g.const(dtype(half_width), "half"), off])
    return g.op("Mul", [inside, g.const(dtype(BAND_SLOPE), "slope")])


def resize_to(g, x, height, width, out=None):
    return g.op("Resize", [x, "", "", g.ints([1, 1, height, width])], out,
                mode="linear", coordinate_transformation_mode="half_pixel")


def model_1024():
    """1024 x 1024, mean 0.5 std 1 (as ISNet), probabilities; the mask brought back to 320."""
    g = Graph(input_shape=[1, 3, 1024, 1024])
    mean, std = NAMED["mean-0.5-std-1"]
    resize_to(g, g.op("Sigmoid", [band_logits(g, "input", mean[2], std[2])]), SIDE, SIDE, "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("1024 input, mean 0.5 std 1, probability")


def model_logits():
    g = Graph()
    mean, std = IMAGENET
    band_logits(g, "input", mean[2], std[2])
    g.nodes[-1].output[0] = "logits"
    g.output("logits", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("ImageNet, logits")


def model_outputs():
    """[-1, 1]; outputs: the background, the masks of both classes, and a
    debugging output that only its own node feeds."""
    g = Graph()
    mean, std = NAMED["minus-1-to-1"]
    fg = g.op("Sigmoid", [band_logits(g, "input", mean[2], std[2])])
    bg = g.op("Sub", [g.const(np.float32(1.0), "one"), fg], "background")
    g.op("Concat", [bg, fg], "masks", axis=1)
    g.op("Neg", [g.slice("input", [0], [1], [1])], "debug")
    g.output("background", FLOAT, [1, 1, SIDE, SIDE])
    g.output("masks", FLOAT, [1, 2, SIDE, SIDE])
    g.output("debug", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("[-1, 1]; background, masks (background, foreground), debug")


def model_explicit():
    g = Graph()
    mean, std = EXPLICIT
    g.op("Sigmoid", [band_logits(g, "input", mean[2], std[2])], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("per-channel mean and std of its own")


def model_dynamic():
    """Any batch, height and width, [0, 1]; the mask brought to 320."""
    g = Graph(input_shape=["batch", 3, "height", "width"])
    mean, std = NAMED["0-to-1"]
    resize_to(g, g.op("Sigmoid", [band_logits(g, "input", mean[2], std[2])]), SIDE, SIDE, "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("dynamic height and width, [0, 1]")


def model_float16():
    """ImageNet, its weights and arithmetic in 16-bit floats, its input and
    output 32-bit, with casts inside (as converted graphs are)."""
    g = Graph()
    mean, std = IMAGENET
    half = g.op("Cast", ["input"], to=FLOAT16)
    probability = g.op("Sigmoid", [band_logits(g, half, mean[2], std[2], np.float16)])
    g.op("Cast", [probability], "mask", to=FLOAT)
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("ImageNet, 16-bit float weights")


# name: (build, right recipe, wrong recipe, the model's own normalisation
# (blue), its input side, whether it gives logits, whether it resizes its
# mask to 320, whether its constants are 16-bit)
RECIPE_MODELS = {
    "recipe_1024": (model_1024, {"side": 1024, "normalisation": "mean-0.5-std-1"},
                    {"side": 1024, "normalisation": "imagenet"}, NAMED["mean-0.5-std-1"], 1024, False, True, False),
    "recipe_logits": (model_logits, {"normalisation": "imagenet", "values": "logits"},
                      {"normalisation": "imagenet", "values": "probability"}, IMAGENET, SIDE, True, False, False),
    "recipe_outputs": (model_outputs, {"normalisation": "minus-1-to-1", "output": "masks", "channel": 1},
                       {"normalisation": "minus-1-to-1", "output": 0}, NAMED["minus-1-to-1"], SIDE, False, False,
                       False),
    "recipe_explicit": (model_explicit, {"normalisation": {"mean": EXPLICIT[0], "std": EXPLICIT[1]}},
                        {"normalisation": "0-to-1"}, EXPLICIT, SIDE, False, False, False),
    "recipe_dynamic": (model_dynamic, {"side": 512, "normalisation": "0-to-1"},
                       {"side": 512, "normalisation": "minus-1-to-1"}, NAMED["0-to-1"], 512, False, True, False),
    "recipe_float16": (model_float16, {"normalisation": "imagenet"}, {"normalisation": "imagenet", "values": "logits"},
                       IMAGENET, SIDE, False, False, True),
}


# ---- models in the shape of the catalogue's hub models -----------------------------
#
# What each catalogue entry's recipe says its model takes (its model card's
# facts), as a small model: a test serves each from a loopback model hub
# under the entry's repository and file, and bgrm must fetch, adapt and pass
# it by the catalogue's recipe. A recipe changed without its model (or the
# other way round) fails the self-check there.

# The portrait picture's hair, skin and shirt have blue from 0.12 to 0.59, its
# ground 0.83: a band from 0.05 to 0.65 is the person.
PORTRAIT_CENTRE, PORTRAIT_HALF_WIDTH = 0.35, 0.3


def catalogue_model(name, side, norm, logits, portrait=False):
    """A model taking side x side images (None: any size) normalised by norm,
    giving logits or probabilities at its own resolution; its description
    names it, so that no two are the same bytes."""
    shape = [1, 3, side, side] if side else ["batch", 3, "height", "width"]
    g = Graph(input_shape=shape)
    mean, std = NAMED[norm]
    band = {"centre": PORTRAIT_CENTRE, "half_width": PORTRAIT_HALF_WIDTH} if portrait else {}
    values = band_logits(g, "input", mean[2], std[2], **band)
    if logits:
        g.nodes[-1].output[0] = "mask"
    else:
        g.op("Sigmoid", [values], "mask")
    g.output("mask", FLOAT, [1, 1, side, side] if side else ["batch", 1, "height", "width"])
    return g.model(f"in the shape of the catalogue's {name}: {side or 'any size'}, {norm}, "
                   f"{'logits' if logits else 'probability'}")


# The catalogue's name: (side, normalisation, logits, portrait).
CATALOGUE_MODELS = {
    "birefnet-lite": (1024, "imagenet", True, False),
    "birefnet": (1024, "imagenet", True, False),
    "ben2": (1024, "0-to-1", False, False),
    "modnet": (None, "minus-1-to-1", False, True),
    "ormbg": (1024, "mean-0.5-std-1", False, False),
    "rmbg-1.4": (1024, "mean-0.5-std-1", False, False),
}


# ---- models that cannot be adapted -------------------------------------------------

def text_model():
    """A text model's first input: token ids, int64 [batch, sequence]."""
    g = Graph(input_name="input_ids")
    table = g.const(np.zeros([100, 8], dtype=np.float32), "embedding")
    g.op("Gather", [table, "input_ids"], "hidden")
    g.output("hidden", FLOAT, ["batch", "sequence", 8])
    model = g.model("token ids in, embeddings out")
    model.graph.input[0].CopyFrom(helper.make_tensor_value_info("input_ids", INT64, ["batch", "sequence"]))
    return model


def grey_input():
    g = Graph(input_shape=[1, 1, SIDE, SIDE])
    g.op("Sigmoid", ["input"], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("a one-channel input")


def two_inputs():
    g = Graph()
    g.op("Mul", [g.red_plane(), "gain"], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    model = g.model("an image and a gain")
    model.graph.input.append(helper.make_tensor_value_info("gain", FLOAT, [1]))
    return model


def old_opset_1024():
    """A 1024 input at opset 11, before the Resize the adaptation adds."""
    g = Graph(input_shape=[1, 3, 1024, 1024])
    g.op("Sigmoid", [g.red_plane()], "mask")
    g.output("mask", FLOAT, [1, 1, 1024, 1024])
    model = g.model("opset 11, 1024 input")
    model.opset_import[0].version = 11
    model.ir_version = 6
    return model


def unknown_operator():
    g = Graph()
    g.op("Frobnicate", [g.red_plane()], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("an operator no ONNX opset has")


def external_data():
    """Weights in a file beside the model, as large models keep them."""
    g = Graph()
    g.op("Mul", [g.red_plane(), g.const(np.full([1, 1, SIDE, SIDE], 2.0, dtype=np.float32), "weights")], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    model = g.model("weights in external_data.bin")
    tensor = model.graph.initializer[-1]
    raw = tensor.raw_data
    tensor.ClearField("raw_data")
    tensor.data_location = TensorProto.EXTERNAL
    for key, value in (("location", "external_data.bin"), ("offset", "0"), ("length", str(len(raw)))):
        entry = tensor.external_data.add()
        entry.key, entry.value = key, value
    return model, raw


UNADAPTABLE = {
    "text_model.onnx": text_model,
    "grey_input.onnx": grey_input,
    "two_inputs.onnx": two_inputs,
    "old_opset_1024.onnx": old_opset_1024,
    "unknown_operator.onnx": unknown_operator,
}


# ---- the reference, computed without the adapter -------------------------------------

def resize(a, height, width):
    """ONNX Resize, linear, half_pixel, on the last two axes."""
    for axis, out in ((-2, height), (-1, width)):
        size = a.shape[axis]
        coords = np.clip((np.arange(out) + 0.5) * size / out - 0.5, 0, size - 1)
        low = np.floor(coords).astype(int)
        high = np.minimum(low + 1, size - 1)
        weight = coords - low
        shape = [1] * a.ndim
        shape[axis] = out
        weight = weight.reshape(shape)
        a = np.take(a, low, axis=axis) * (1 - weight) + np.take(a, high, axis=axis) * weight
    return a


def input_picture():
    """Blue rising from 0 to 0.4 left to right, red top to bottom, green half."""
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    rgb = np.zeros([SIDE, SIDE, 3], dtype=np.uint8)
    rgb[..., 0] = np.round(y * 255 / (SIDE - 1))
    rgb[..., 1] = 128
    rgb[..., 2] = np.round(x * 102 / (SIDE - 1))
    return rgb


def reference(rgb, recipe, own, side, logits, resizes, half):
    mean_in = np.array(IMAGENET[0], dtype=np.float32).reshape(3, 1, 1)
    std_in = np.array(IMAGENET[1], dtype=np.float32).reshape(3, 1, 1)
    # What the library feeds, in its single precision.
    x = (rgb.transpose(2, 0, 1).astype(np.float32) / np.float32(255) - mean_in) / std_in
    norm = recipe.get("normalisation", "imagenet")
    mean, std = (norm["mean"], norm["std"]) if isinstance(norm, dict) else NAMED[norm]
    x = x.astype(np.float64)
    if (mean, std) != IMAGENET:
        x = (x * std_in + mean_in - np.reshape(mean, (3, 1, 1))) / np.reshape(std, (3, 1, 1))
    if side != SIDE:
        x = resize(x, side, side)
    cast = (lambda v: float(np.float16(v))) if half else float
    unit = x[2] * cast(own[1][2]) + cast(own[0][2])
    mask = 1 / (1 + np.exp(-(cast(BAND_HALF_WIDTH) - np.abs(unit - cast(BAND_CENTRE))) * cast(BAND_SLOPE)))
    if resizes:
        mask = resize(mask, SIDE, SIDE)
    return mask.astype("<f4")


def ppm(rgb):
    return b"P6\n%d %d\n255\n" % (rgb.shape[1], rgb.shape[0]) + rgb.tobytes()


def recipe_text(recipe):
    return (json.dumps(recipe, indent=2) + "\n").encode()


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 2 or argv[1].startswith("-"):
        print("usage: make_recipe_models.py OUTDIR (--help for more)", file=sys.stderr)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    written = 0

    def put(name, data):
        nonlocal written
        written += write_if_changed(os.path.join(out, name), data)

    rgb = input_picture()
    put("recipe_input.ppm", ppm(rgb))
    for name, (build, right, wrong, own, side, logits, resizes, half) in RECIPE_MODELS.items():
        model = build()
        validate(name, model)
        put(name + ".onnx", model.SerializeToString())
        put(name + ".onnx.recipe.json", recipe_text(right))
        put(name + ".wrong.json", recipe_text(wrong))
        put(name + ".reference.f32", reference(rgb, right, own, side, logits, resizes, half).tobytes())
    for name, build in UNADAPTABLE.items():
        model = build()
        if name != "unknown_operator.onnx":
            validate(name, model)
        put(name, model.SerializeToString())
    os.makedirs(os.path.join(out, "catalogue"), exist_ok=True)
    for name, shape in CATALOGUE_MODELS.items():
        model = catalogue_model(name, *shape)
        validate(name, model)
        put(os.path.join("catalogue", name + ".onnx"), model.SerializeToString())
    model, raw = external_data()
    put("external_data.onnx", model.SerializeToString())
    put("external_data.bin", raw)
    print(f"make_recipe_models: {len(RECIPE_MODELS)} recipe models and their references in {out} ({written} files rewritten)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
