// SPDX-License-Identifier: MIT
// Keeping one output of a graph, and putting its nodes in an order the ONNX
// checker accepts.
#ifndef BGRM_TOOLS_GRAPH_PRUNING_H
#define BGRM_TOOLS_GRAPH_PRUNING_H

#include <onnx/onnx_pb.h>

namespace bgrm_tool {

// Keeps only the graph output at index (it becomes the only one) and what it
// needs: the nodes on its way, the initializers and value infos they use.
// Names a kept node's subgraphs read from the outer graph count as used.
void keep_only_output(onnx::GraphProto &graph, int index);

// Orders the nodes so that each comes after the producers of its inputs,
// keeping the stored order wherever it already allows (a converted graph
// need not be ordered: its input cast may come last). False, with the graph
// unchanged, when the nodes form a cycle.
bool sort_topologically(onnx::GraphProto &graph);

}  // namespace bgrm_tool

#endif
