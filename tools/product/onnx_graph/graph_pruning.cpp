// SPDX-License-Identifier: MIT
#include "graph_pruning.h"

#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bgrm_tool {

namespace {

// Every name the nodes of a subgraph read, at any depth.
void add_subgraph_inputs(const onnx::GraphProto &graph, std::vector<std::string> &names) {
    // Names the subgraph makes itself are collected along with the outer ones. That can keep an
    // outer node or initializer that happens to share a name, but cannot lose one that is read.
    for (const onnx::NodeProto &node : graph.node()) {
        for (const std::string &name : node.input())
            if (!name.empty()) names.push_back(name);
        for (const onnx::AttributeProto &attribute : node.attribute()) {
            if (attribute.has_g()) add_subgraph_inputs(attribute.g(), names);
            for (const onnx::GraphProto &g : attribute.graphs()) add_subgraph_inputs(g, names);
        }
    }
}

// The names a node reads: its inputs, and the outer names its subgraphs use.
std::vector<std::string> names_read(const onnx::NodeProto &node) {
    std::vector<std::string> names;
    for (const std::string &name : node.input())
        if (!name.empty()) names.push_back(name);
    for (const onnx::AttributeProto &attribute : node.attribute()) {
        if (attribute.has_g()) add_subgraph_inputs(attribute.g(), names);
        for (const onnx::GraphProto &g : attribute.graphs()) add_subgraph_inputs(g, names);
    }
    return names;
}

// Moves the kept messages by swapping, so weights are not copied, and keeps their order. The
// predicate sees each item before the swap empties it.
template <typename T, typename Keep>
void keep_if(google::protobuf::RepeatedPtrField<T> &list, Keep keep) {
    google::protobuf::RepeatedPtrField<T> kept;
    for (T &item : list)
        if (keep(item)) kept.Add()->Swap(&item);
    list.Swap(&kept);
}

}  // namespace

// index has to be a valid output position. With outputs [a, b] and index 1 the swap gives [b, a],
// and cutting from position 1 leaves [b].
void keep_only_output(onnx::GraphProto &graph, int index) {
    if (index != 0) graph.mutable_output()->SwapElements(0, index);
    graph.mutable_output()->DeleteSubrange(1, graph.output_size() - 1);

    // These pointers lead into the node list, so the walk has to end before keep_if rearranges it.
    std::unordered_map<std::string, const onnx::NodeProto *> producer;
    for (const onnx::NodeProto &node : graph.node())
        for (const std::string &out : node.output()) producer[out] = &node;
    std::unordered_set<std::string> needed;
    std::vector<std::string> stack{graph.output(0).name()};
    while (!stack.empty()) {
        const std::string name = stack.back();
        stack.pop_back();
        // A name met before is not followed again, which also ends the walk on a cycle.
        if (!needed.insert(name).second) continue;
        const auto found = producer.find(name);
        if (found == producer.end()) continue;
        for (std::string &read : names_read(*found->second)) stack.push_back(std::move(read));
    }

    // One needed output keeps the whole node: a Split that gives a and b stays when only a is
    // needed, but b's value info goes below.
    keep_if(*graph.mutable_node(), [&](const onnx::NodeProto &node) {
        for (const std::string &out : node.output())
            if (needed.count(out)) return true;
        return false;
    });
    std::unordered_set<std::string> used;
    for (const onnx::NodeProto &node : graph.node())
        for (std::string &name : names_read(node)) used.insert(std::move(name));
    // The output may itself be an initializer that no node reads.
    for (const onnx::ValueInfoProto &output : graph.output()) used.insert(output.name());
    keep_if(*graph.mutable_initializer(), [&](const onnx::TensorProto &t) { return used.count(t.name()) > 0; });
    keep_if(*graph.mutable_value_info(), [&](const onnx::ValueInfoProto &v) { return needed.count(v.name()) > 0; });
}

bool sort_topologically(onnx::GraphProto &graph) {
    const int count = graph.node_size();
    std::unordered_map<std::string, int> producer;
    for (int k = 0; k < count; ++k)
        for (const std::string &out : graph.node(k).output()) producer[out] = k;
    std::vector<int> waiting_on(count, 0);
    std::vector<std::vector<int>> consumers(count);
    for (int k = 0; k < count; ++k) {
        std::unordered_set<std::string> inputs;
        for (const std::string &name : graph.node(k).input())
            if (producer.count(name)) inputs.insert(name);
        // waiting_on counts distinct names, not producers, and consumers gets one entry for each,
        // so a node that reads two outputs of one producer is counted down twice.
        for (const std::string &name : inputs) {
            ++waiting_on[k];
            consumers[producer[name]].push_back(k);
        }
    }
    // The lowest stored index first among the nodes that are ready.
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (int k = 0; k < count; ++k)
        if (waiting_on[k] == 0) ready.push(k);
    std::vector<int> order;
    order.reserve(count);
    // If node 0 reads what node 1 makes, waiting_on starts as [1, 0]: node 1 goes out first,
    // brings node 0 to zero, and the order is [1, 0].
    while (!ready.empty()) {
        const int k = ready.top();
        ready.pop();
        order.push_back(k);
        for (int c : consumers[k])
            if (--waiting_on[c] == 0) ready.push(c);
    }
    // Nodes on a cycle, or behind one, never reach zero and are missing from order. Testing before
    // the first swap leaves the graph as it was.
    if (int(order.size()) != count) return false;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> sorted;
    for (int k : order) sorted.Add()->Swap(graph.mutable_node(k));
    graph.mutable_node()->Swap(&sorted);
    return true;
}

}  // namespace bgrm_tool
