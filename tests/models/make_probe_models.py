#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the small ONNX probe models that the tests run through the library.

Each model stands in for a segmentation network with one exact, known output,
so a test can predict every pixel of the result or the exact failure. See
README.md beside this file for what each model shows.

usage: /usr/bin/python3 tests/models/make_probe_models.py OUTDIR

Running it again rewrites nothing whose bytes are unchanged, so build tools
that look at modification times see the models as up to date.
"""

import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
SIDE = 320
INPUT_SHAPE = [1, 3, SIDE, SIDE]

FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


class Graph:
    """Collects nodes and constants for one model; names are made unique here."""

    def __init__(self, input_name="input", input_shape=None):
        self.input_name = input_name
        self.input_shape = input_shape or INPUT_SHAPE
        self.nodes = []
        self.initializers = []
        self.outputs = []
        self._count = 0

    def _name(self, stem):
        self._count += 1
        return f"{stem}_{self._count}"

    def const(self, array, stem="const"):
        name = self._name(stem)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def ints(self, values, stem="ints"):
        return self.const(np.array(values, dtype=np.int64), stem)

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self._name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def slice(self, x, starts, ends, axes, out=None):
        return self.op("Slice", [x, self.ints(starts), self.ints(ends), self.ints(axes)], out)

    def red_plane(self, out=None):
        """input[:, 0:1, :, :], the normalised red plane."""
        return self.slice(self.input_name, [0], [1], [1], out)

    def tied(self, array, out):
        """A constant that still takes the input: array + 0 * sum(input).

        Keeping the input in the graph keeps the runtime from folding the model
        down to a bare constant; the zero term leaves every value as it is,
        NaN and infinities included, since the input itself is finite.
        """
        total = self.op("ReduceSum", [self.input_name], keepdims=0)
        zero = self.op("Mul", [total, self.const(np.float32(0.0), "zero")])
        return self.op("Add", [self.const(np.asarray(array, dtype=np.float32), "mask"), zero], out)

    def output(self, name, elem_type, shape):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, shape))

    def model(self, doc):
        graph = helper.make_graph(
            self.nodes,
            "probe",
            [helper.make_tensor_value_info(self.input_name, FLOAT, self.input_shape)],
            self.outputs,
            initializer=self.initializers,
        )
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", OPSET)],
            producer_name="tavrimel-bgrm probe models",
            doc_string=doc,
        )
        model.ir_version = IR_VERSION
        return model


def constant_mask(values, shape, doc):
    g = Graph()
    g.tied(np.array(values, dtype=np.float32).reshape(shape), "mask")
    g.output("mask", FLOAT, shape)
    return g.model(doc)


def empty_output(shape, doc):
    """A float output of `shape` holding no elements, computed at run time.

    The batch axis of the input is sliced down to zero and reshaped; with
    Reshape's rule that a 0 in the target shape copies the input's dimension,
    the leading 0 carries over and the element count stays zero, so nothing is
    allocated however large the other dimensions are.
    """
    g = Graph()
    empty = g.slice("input", [0], [0], [0])
    g.op("Reshape", [empty, g.ints(shape)], "mask")
    g.output("mask", FLOAT, shape)
    return g.model(doc)


def red_plane():
    g = Graph()
    g.red_plane("mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("mask = normalised red plane of the input")


def shape_240x160():
    g = Graph()
    corner = g.slice("input", [0, 0, 0, 0], [1, 1, 240, 160], [0, 1, 2, 3])
    g.op("Reshape", [corner, g.ints([240, 160])], "mask")
    g.output("mask", FLOAT, [240, 160])
    return g.model("2-D mask: red plane rows 0..239, columns 0..159")


def shape_2x1x64x48():
    g = Graph()
    corner = g.slice("input", [0, 0, 0, 0], [1, 1, 64, 48], [0, 1, 2, 3])
    value = numpy_helper.from_array(np.array([1000.0], dtype=np.float32))
    filler = g.op("ConstantOfShape", [g.ints([1, 1, 64, 48])], value=value)
    g.op("Concat", [corner, filler], "mask", axis=0)
    g.output("mask", FLOAT, [2, 1, 64, 48])
    return g.model("batch 0 = red plane corner 64x48, batch 1 = 1000 everywhere")


def constant():
    g = Graph()
    zero = g.op("Mul", [g.red_plane(), g.const(np.float32(0.0), "zero")])
    g.op("Add", [zero, g.const(np.float32(0.25), "quarter")], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("mask = 0.25 everywhere")


def tiny_range():
    values = np.zeros(64, dtype=np.float32)
    values[27] = 5e-7
    return constant_mask(values, [1, 1, 8, 8], "8x8 zeros with one 5e-7 at index 27")


def nan_first():
    values = np.linspace(0.0, 1.0, 16, dtype=np.float32)
    values[0] = np.nan
    return constant_mask(values, [1, 1, 4, 4], "4x4 ramp 0..1 with NaN at index 0")


def nan_inner():
    values = np.linspace(0.0, 1.0, 16, dtype=np.float32)
    values[5] = np.nan
    return constant_mask(values, [1, 1, 4, 4], "4x4 ramp 0..1 with NaN at index 5")


def inf_pos():
    values = np.linspace(0.0, 1.0, 16, dtype=np.float32)
    values[6] = np.inf
    return constant_mask(values, [1, 1, 4, 4], "4x4 ramp 0..1 with +inf at index 6")


def inf_neg():
    values = np.linspace(0.0, 1.0, 16, dtype=np.float32)
    values[9] = -np.inf
    return constant_mask(values, [1, 1, 4, 4], "4x4 ramp 0..1 with -inf at index 9")


def halfway():
    return constant_mask([0.0, 0.5, 1.0], [1, 1, 1, 3], "mask [0, 0.5, 1]")


def one_by_one():
    g = Graph()
    g.slice("input", [0, 0, 0, 0], [1, 1, 1, 1], [0, 1, 2, 3], "mask")
    g.output("mask", FLOAT, [1, 1, 1, 1])
    return g.model("1x1 mask = normalised red of the top-left pixel")


def bad_input_shape():
    g = Graph(input_shape=[1, 3, 224, 224])
    # Broadcasting this column against a 320-row input is impossible, so the
    # model cannot run on anything but the declared size.
    column = g.const(np.zeros([1, 1, 224, 1], dtype=np.float32), "column")
    shifted = g.op("Add", ["input", column])
    g.slice(shifted, [0], [1], [1], "mask")
    g.output("mask", FLOAT, [1, 1, 224, 224])
    return g.model("declares a 1x3x224x224 input and cannot run on any other size")


def quoted_names():
    g = Graph(input_name="image 'in'")
    g.red_plane("mask:0 \"out\"")
    g.output("mask:0 \"out\"", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("red plane, with quotes, a space and a colon in the tensor names")


def out_1d():
    g = Graph()
    row = g.slice("input", [0, 0, 0, 0], [1, 1, 1, SIDE], [0, 1, 2, 3])
    g.op("Reshape", [row, g.ints([SIDE])], "mask")
    g.output("mask", FLOAT, [SIDE])
    return g.model("1-D output of 320 values")


def out_scalar():
    g = Graph()
    g.op("ReduceMean", [g.red_plane()], "mask", keepdims=0)
    g.output("mask", FLOAT, [])
    return g.model("rank-0 output")


def out_int64():
    g = Graph()
    corner = g.slice("input", [0, 0, 0, 0], [1, 1, 4, 4], [0, 1, 2, 3])
    g.op("Cast", [corner], "mask", to=INT64)
    g.output("mask", INT64, [1, 1, 4, 4])
    return g.model("int64 output 1x1x4x4")


def out_zero_batch():
    return empty_output([0, 4, 4], "float output of shape [0, 4, 4]")


def out_tall():
    return empty_output([0, 2**31, 1], "float output of shape [0, 2147483648, 1]")


def out_wide_product():
    return empty_output([0, 65536, 65536], "float output of shape [0, 65536, 65536]")


def out_zero_width():
    g = Graph()
    g.slice("input", [0, 0, 0, 0], [1, 1, 4, 0], [0, 1, 2, 3], "mask")
    g.output("mask", FLOAT, [1, 1, 4, 0])
    return g.model("float output of shape [1, 1, 4, 0]")


def multi_output():
    g = Graph()
    red = g.red_plane("mask")
    g.op("Neg", [red], "aux")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    g.output("aux", FLOAT, [1, 1, SIDE, SIDE])
    return g.model("first output mask = red plane, second output aux = its negation")


def rounds_by_red(scale):
    """Identity rounds over the red plane, as many as scale times its largest
    normalised value (none when that is negative)."""
    g = Graph()
    red = g.red_plane()
    plane = g.op("Reshape", [red, g.ints([SIDE, SIDE])])
    brightest = g.op("Relu", [g.op("ReduceMax", [red], keepdims=0)])
    rounds = g.op("Cast", [g.op("Mul", [brightest, g.const(np.float32(scale), "scale")])], to=INT64)
    body = helper.make_graph(
        [
            helper.make_node("Identity", ["cond_in"], ["cond_out"]),
            helper.make_node("EyeLike", ["x_in"], ["eye"]),
            helper.make_node("MatMul", ["x_in", "eye"], ["x_out"]),
        ],
        "round",
        [
            helper.make_tensor_value_info("i", INT64, []),
            helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
            helper.make_tensor_value_info("x_in", FLOAT, [SIDE, SIDE]),
        ],
        [
            helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
            helper.make_tensor_value_info("x_out", FLOAT, [SIDE, SIDE]),
        ],
    )
    keep_going = g.const(np.array(True), "keep_going")
    looped = g.op("Loop", [rounds, keep_going, plane], body=body)
    g.op("Reshape", [looped, g.ints([1, 1, SIDE, SIDE])], "mask")
    g.output("mask", FLOAT, [1, 1, SIDE, SIDE])
    return g


def paced_by_red():
    """The red plane after 3000 identity rounds per unit of the largest
    normalised red value: about 6700 rounds for red 255, which takes a good
    second on a fast machine; red 0 comes back at once."""
    return rounds_by_red(3000).model("mask = red plane; bright red images take a second or more (a paced model)")


def stall_on_bright():
    """The red plane after as many identity rounds as 10^9 times the largest
    normalised red value, or none when that is negative.

    An image whose red stays below the normalisation's mean (0.485 x 255,
    so red 0) comes back at once with the red plane's mask; one with bright
    red (255 gives 2.25 x 10^9 rounds) keeps the runtime busy for good, so a
    test can hold a worker in the middle of a job for as long as it needs.
    """
    return rounds_by_red(1e9).model("mask = red plane; bright red images make the run go on for good (a stalling model)")

MODELS = {
    "red_plane.onnx": red_plane,
    "shape_240x160.onnx": shape_240x160,
    "shape_2x1x64x48.onnx": shape_2x1x64x48,
    "constant.onnx": constant,
    "tiny_range.onnx": tiny_range,
    "nan_first.onnx": nan_first,
    "nan_inner.onnx": nan_inner,
    "inf_pos.onnx": inf_pos,
    "inf_neg.onnx": inf_neg,
    "halfway.onnx": halfway,
    "one_by_one.onnx": one_by_one,
    "bad_input_shape.onnx": bad_input_shape,
    "quoted_names.onnx": quoted_names,
    "out_1d.onnx": out_1d,
    "out_scalar.onnx": out_scalar,
    "out_int64.onnx": out_int64,
    "out_zero_batch.onnx": out_zero_batch,
    "out_tall.onnx": out_tall,
    "out_wide_product.onnx": out_wide_product,
    "out_zero_width.onnx": out_zero_width,
    "multi_output.onnx": multi_output,
    "stall_on_bright.onnx": stall_on_bright,
    "paced_by_red.onnx": paced_by_red,
}


def declared_shape(value_info):
    return [d.dim_value for d in value_info.type.tensor_type.shape.dim]


def validate(file_name, model):
    """Checks the model and that shape inference agrees with the declared outputs."""
    onnx.checker.check_model(model, full_check=True)
    inferred = onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    for declared, got in zip(model.graph.output, inferred.graph.output):
        got_type = got.type.tensor_type
        if got_type.elem_type != declared.type.tensor_type.elem_type or (
            got_type.HasField("shape") and declared_shape(got) != declared_shape(declared)
        ):
            raise ValueError(f"{file_name}: output {declared.name!r} infers as {got_type}")


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".probe-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    return True


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        print("\nmodels:", *MODELS, sep="\n  ")
        return 0
    if len(argv) != 2 or argv[1].startswith("-"):
        print("usage: make_probe_models.py OUTDIR (--help for more)", file=sys.stderr)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    written = 0
    for file_name, build in MODELS.items():
        model = build()
        validate(file_name, model)
        written += write_if_changed(os.path.join(outdir, file_name), model.SerializeToString())
    print(f"make_probe_models: {len(MODELS)} models in {outdir} ({written} rewritten)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
