#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks that an ONNX file meets the model contract of tavrimel-bgrm.

usage: /usr/bin/python3 scripts/check_model.py MODEL.onnx

The library feeds the model's first input a 32-bit float tensor of shape
1x3x320x320 and reads the model's first output as a 32-bit float tensor whose
last two dimensions are the mask. This script refuses a file that the ONNX
checker rejects or whose declared first input or first output says otherwise,
and prints the names and shapes it found. Exit status: 0 when the file meets
the contract, 1 when it does not, 2 on bad usage.
"""

import sys

import onnx
from onnx import TensorProto

INPUT_SHAPE = [1, 3, 320, 320]


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else (d.dim_param or "?")
            for d in value_info.type.tensor_type.shape.dim]


def first_input_and_output(graph):
    """The first input that is not an initializer and the first output; None for either missing."""
    initializers = {t.name for t in graph.initializer}
    first_in = next((i for i in graph.input if i.name not in initializers), None)
    return first_in, graph.output[0] if graph.output else None


def problems(first_in, first_out):
    if first_in is None:
        return ["the model has no input"]
    if first_out is None:
        return ["the model has no output"]
    found = []
    if first_in.type.tensor_type.elem_type != TensorProto.FLOAT:
        found.append(f"first input {first_in.name!r} is not a 32-bit float tensor")
    if dims(first_in) != INPUT_SHAPE:
        found.append(f"first input {first_in.name!r} has shape {dims(first_in)}, not {INPUT_SHAPE}")
    if first_out.type.tensor_type.elem_type != TensorProto.FLOAT:
        found.append(f"first output {first_out.name!r} is not a 32-bit float tensor")
    out_dims = dims(first_out)
    if len(out_dims) < 2 or any(isinstance(d, int) and d < 1 for d in out_dims[-2:]):
        found.append(f"first output {first_out.name!r} has shape {out_dims}, which holds no mask")
    return found


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 2:
        print("usage: check_model.py MODEL.onnx (--help for more)", file=sys.stderr)
        return 2
    path = argv[1]
    try:
        model = onnx.load(path)
        onnx.checker.check_model(model)
    except Exception as e:  # the checker and the parser raise several kinds
        print(f"check_model: {path}: not a valid ONNX model: {e}", file=sys.stderr)
        return 1
    first_in, first_out = first_input_and_output(model.graph)
    found = problems(first_in, first_out)
    for problem in found:
        print(f"check_model: {path}: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check_model: {path}: input {first_in.name!r} {dims(first_in)}, "
          f"output {first_out.name!r} {dims(first_out)}: meets the contract", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
