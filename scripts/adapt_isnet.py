#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Adapts the ISNet segmentation model to the input that tavrimel-bgrm feeds.

usage: /usr/bin/python3 scripts/adapt_isnet.py [--keep-float16] ISNET.onnx OUT.onnx

ISNet takes a 1x3x1024x1024 image normalised as s/255 - 0.5 per channel. The
library feeds 1x3x320x320 with ImageNet normalisation ((s/255 - mean) / std).
The adapted model puts a new front in place:

    input (1x3x320x320, ImageNet)  -> * std + mean  -> s/255
                                   -> - 0.5         -> ISNet's normalisation
                                   -> Resize linear -> 1x3x1024x1024 -> ISNet

The per-channel affine steps run before the resize; bilinear weights add up
to one, so the order gives the same values at a tenth of the work. Only the
first output (the mask) is kept, and nodes that served only the side outputs
are dropped.

A graph stored with 16-bit float weights (its input and output stay 32-bit,
with casts inside) is turned into a 32-bit one: the weights are widened
(exactly) and the casts between the two float types become identities.
ONNX Runtime's CPU provider has few 16-bit kernels and wraps the others in
casts at load time, which makes such a graph run about twice as slowly.
--keep-float16 leaves the weights as they are (to measure that difference).

The nodes are written in topological order, which the ONNX checker demands
and which a converted graph need not keep (its input cast may come last).
"""

import heapq
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 320
IMAGENET_MEAN = [0.485, 0.456, 0.406]
IMAGENET_STD = [0.229, 0.224, 0.225]
ISNET_OFFSET = 0.5

ISNET_INPUT = "input"
ISNET_INPUT_SHAPE = [1, 3, 1024, 1024]
ISNET_MASK = "output"
ISNET_MASK_SHAPE = [1, 1, 1024, 1024]

# The original input is renamed so the new one can take its name.
INNER_INPUT = "bgrm_isnet_input"
PREFIX = "bgrm_adapt/"

FLOAT_TYPES = (TensorProto.FLOAT, TensorProto.FLOAT16)


def fail(message):
    sys.exit(f"adapt_isnet: {message}")


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param
            for d in value_info.type.tensor_type.shape.dim]


def default_opset(model):
    for entry in model.opset_import:
        if entry.domain in ("", "ai.onnx"):
            return entry.version
    fail("the model imports no default ONNX opset")


def check_original(model):
    graph = model.graph
    inputs = [i for i in graph.input if i.name not in {t.name for t in graph.initializer}]
    if len(inputs) != 1 or inputs[0].name != ISNET_INPUT or dims(inputs[0]) != ISNET_INPUT_SHAPE:
        fail(f"expected one input {ISNET_INPUT!r} {ISNET_INPUT_SHAPE}, "
             f"found {[(i.name, dims(i)) for i in inputs]}")
    if inputs[0].type.tensor_type.elem_type != TensorProto.FLOAT:
        fail(f"input {ISNET_INPUT!r} is not a 32-bit float tensor")
    first = graph.output[0]
    if first.name != ISNET_MASK or dims(first) != ISNET_MASK_SHAPE:
        fail(f"expected first output {ISNET_MASK!r} {ISNET_MASK_SHAPE}, "
             f"found {first.name!r} {dims(first)}")
    if first.type.tensor_type.elem_type != TensorProto.FLOAT:
        fail(f"output {ISNET_MASK!r} is not a 32-bit float tensor")
    opset = default_opset(model)
    # Resize with empty roi/scales and a sizes input, as built below, means
    # the same from opset 13 on.
    if opset < 13:
        fail(f"opset {opset} is older than the Resize used here (13)")
    return opset


def widened(tensor):
    return numpy_helper.from_array(numpy_helper.to_array(tensor).astype(np.float32), tensor.name)


def to_float32(model):
    """Widens 16-bit float weights and constants; returns how many tensors changed."""
    graph = model.graph
    # Element types of every tensor, to tell float-to-float casts from others.
    inferred = onnx.shape_inference.infer_shapes(model).graph
    elem_type = {v.name: v.type.tensor_type.elem_type
                 for v in list(inferred.value_info) + list(inferred.input) + list(inferred.output)}
    changed = 0
    for k, tensor in enumerate(graph.initializer):
        elem_type[tensor.name] = tensor.data_type
        if tensor.data_type == TensorProto.FLOAT16:
            graph.initializer[k].CopyFrom(widened(tensor))
            changed += 1
    for node in graph.node:
        if node.op_type == "Constant":
            for attribute in node.attribute:
                if attribute.name == "value" and attribute.t.data_type == TensorProto.FLOAT16:
                    attribute.t.CopyFrom(widened(attribute.t))
                    changed += 1
        elif node.op_type == "Cast":
            to = next(a.i for a in node.attribute if a.name == "to")
            if to not in FLOAT_TYPES:
                continue
            if elem_type.get(node.input[0]) in FLOAT_TYPES:
                node.op_type = "Identity"
                del node.attribute[:]
            else:
                node.attribute[0].CopyFrom(helper.make_attribute("to", TensorProto.FLOAT))
        elif any(a.type == onnx.AttributeProto.INT and a.name in ("to", "dtype") and
                 a.i == TensorProto.FLOAT16 for a in node.attribute):
            fail(f"node {node.name!r} ({node.op_type}) makes 16-bit floats in a way not handled here")
    for value in list(graph.value_info) + list(graph.output):
        if value.type.tensor_type.elem_type == TensorProto.FLOAT16:
            value.type.tensor_type.elem_type = TensorProto.FLOAT
    return changed


def keep_first_output(graph):
    """Drops every graph output but the first and the nodes only they needed."""
    del graph.output[1:]
    producer = {out: node for node in graph.node for out in node.output}
    needed, stack = set(), [graph.output[0].name]
    while stack:
        name = stack.pop()
        if name in needed:
            continue
        needed.add(name)
        node = producer.get(name)
        if node is not None:
            stack.extend(i for i in node.input if i)
    kept = [n for n in graph.node if any(o in needed for o in n.output)]
    del graph.node[:]
    graph.node.extend(kept)
    used = {i for n in kept for i in n.input}
    initializers = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(initializers)
    value_info = [v for v in graph.value_info if v.name in needed]
    del graph.value_info[:]
    graph.value_info.extend(value_info)


def new_front(graph):
    """Puts the normalisation change and the resize ahead of ISNet's first node."""
    for node in graph.node:
        for k, name in enumerate(node.input):
            if name == ISNET_INPUT:
                node.input[k] = INNER_INPUT

    def const(name, values, dtype=np.float32):
        tensor = numpy_helper.from_array(np.asarray(values, dtype=dtype), PREFIX + name)
        graph.initializer.append(tensor)
        return tensor.name

    per_channel = [1, 3, 1, 1]
    std = const("imagenet_std", np.reshape(IMAGENET_STD, per_channel))
    mean = const("imagenet_mean", np.reshape(IMAGENET_MEAN, per_channel))
    offset = const("isnet_offset", np.full(per_channel, ISNET_OFFSET))
    sizes = const("isnet_sizes", ISNET_INPUT_SHAPE, np.int64)

    front = [
        helper.make_node("Mul", [ISNET_INPUT, std], [PREFIX + "scaled"], name=PREFIX + "undo_std"),
        helper.make_node("Add", [PREFIX + "scaled", mean], [PREFIX + "unit"], name=PREFIX + "undo_mean"),
        helper.make_node("Sub", [PREFIX + "unit", offset], [PREFIX + "centred"], name=PREFIX + "isnet_norm"),
        helper.make_node("Resize", [PREFIX + "centred", "", "", sizes], [INNER_INPUT],
                         name=PREFIX + "to_1024", mode="linear",
                         coordinate_transformation_mode="half_pixel"),
    ]
    old_nodes = list(graph.node)
    del graph.node[:]
    graph.node.extend(front + old_nodes)

    del graph.input[:]
    graph.input.append(helper.make_tensor_value_info(ISNET_INPUT, TensorProto.FLOAT, [1, 3, SIDE, SIDE]))


def sort_topologically(graph):
    """Orders the nodes so that each comes after the producers of its inputs,
    keeping the stored order wherever it already allows."""
    nodes = list(graph.node)
    producer = {out: k for k, node in enumerate(nodes) for out in node.output}
    waiting_on = [0] * len(nodes)
    consumers = [[] for _ in nodes]
    for k, node in enumerate(nodes):
        for name in {i for i in node.input if i in producer}:
            waiting_on[k] += 1
            consumers[producer[name]].append(k)
    ready = [k for k, count in enumerate(waiting_on) if count == 0]
    heapq.heapify(ready)
    order = []
    while ready:
        k = heapq.heappop(ready)
        order.append(nodes[k])
        for c in consumers[k]:
            waiting_on[c] -= 1
            if waiting_on[c] == 0:
                heapq.heappush(ready, c)
    if len(order) != len(nodes):
        fail("the graph has a cycle")
    del graph.node[:]
    graph.node.extend(order)


def main(argv):
    args = argv[1:]
    if args in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    keep_float16 = "--keep-float16" in args
    args = [a for a in args if a != "--keep-float16"]
    if len(args) != 2:
        print("usage: adapt_isnet.py [--keep-float16] ISNET.onnx OUT.onnx (--help for more)", file=sys.stderr)
        return 2
    source, target = args

    model = onnx.load(source)
    opset = check_original(model)
    nodes_before = len(model.graph.node)
    widened_count = 0 if keep_float16 else to_float32(model)
    keep_first_output(model.graph)
    new_front(model.graph)
    sort_topologically(model.graph)
    model.doc_string = ("ISNet adapted by tavrimel-bgrm: input 1x3x320x320 with ImageNet "
                        "normalisation, resized to 1024x1024 inside; first output only")

    onnx.checker.check_model(model)
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    out = inferred.graph.output[0]
    if len(inferred.graph.output) != 1 or out.name != ISNET_MASK or dims(out) != ISNET_MASK_SHAPE:
        fail(f"adapted model's outputs are {[(o.name, dims(o)) for o in inferred.graph.output]}")
    resized = [v for v in inferred.graph.value_info if v.name == INNER_INPUT]
    if not resized or dims(resized[0]) != ISNET_INPUT_SHAPE:
        fail(f"the resize does not give {ISNET_INPUT_SHAPE}")

    onnx.save(model, target)
    weights = f"{widened_count} 16-bit tensors widened" if widened_count else "weights as stored"
    print(f"adapt_isnet: opset {opset}, {nodes_before} nodes -> {len(model.graph.node)}, {weights}; "
          f"input {ISNET_INPUT!r} [1, 3, {SIDE}, {SIDE}], output {ISNET_MASK!r} {ISNET_MASK_SHAPE}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
