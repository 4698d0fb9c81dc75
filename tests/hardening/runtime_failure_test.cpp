// SPDX-License-Identifier: MIT
// Every runtime call of bgrm_init and bgrm_process made to fail through the
// runtime seam (a copy of the runtime's API table with one entry failing):
// the runtime's message, -1, the progress lines up to the failure and no
// further, and every runtime object, name and buffer released exactly once,
// in the driver's order.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "seam_support.h"

using fixtures::read_file;
using fixtures::stderr_capture;
using fixtures::temp_dir;
using hardening::run_result;
using hardening::seam;

namespace {

constexpr size_t k_input_bytes = 320 * 320 * 3 * sizeof(float);
const std::string k_previous = "the previous output, which no failure may touch";
const std::string k_not_initialized = "Session not initialized. Call bgrm_init() first.";

bool is_runtime_entry(const std::string &what) {
    return what != "malloc" && what != "calloc" && what != "realloc" && what != "free";
}

// The runtime entries called from the first call of `from` on.
std::vector<std::string> runtime_calls_from(const std::string &from) {
    std::vector<std::string> calls;
    bool on = false;
    for (const auto &e : seam().events) {
        on = on || e.what == from;
        if (on && is_runtime_entry(e.what)) calls.push_back(e.what);
    }
    return calls;
}

const void *object_of(const std::string &entry) {
    for (const auto &e : seam().events)
        if (e.what == entry) return e.object;
    return nullptr;
}

// What the recorded call released, in order, named by role: the two values,
// the two names, input_data and the decoded image. The image is the one other
// block of ours held when the input tensor is made.
std::vector<std::string> releases() {
    const auto &events = seam().events;
    const auto tensor = std::find_if(events.begin(), events.end(),
                                     [](const auto &e) { return e.what == "CreateTensorWithDataAsOrtValue"; });
    const void *input_data = nullptr;
    std::set<const void *> live;
    for (auto e = events.begin(); e != tensor; ++e) {
        if (e->what == "free")
            live.erase(e->object);
        else if (!is_runtime_entry(e->what) && e->object)
            live.insert(e->object);
        if (e->what == "malloc" && e->size == k_input_bytes) input_data = e->object;
    }
    EXPECT_EQ(live.size(), 2u) << "blocks held when the tensor is made: the image and input_data only";
    const void *image = nullptr;
    for (const void *block : live)
        if (block != input_data) image = block;

    const std::map<const void *, std::string> values = {{object_of("Run"), "ReleaseValue(output)"},
                                                        {object_of("CreateTensorWithDataAsOrtValue"), "ReleaseValue(input)"}};
    const std::map<const void *, std::string> names = {{object_of("SessionGetInputName"), "Free(input name)"},
                                                       {object_of("SessionGetOutputName"), "Free(output name)"}};
    // Both blocks are held from here to the end, so a free of their address
    // from here on is theirs (earlier ones were of blocks the allocator reused).
    std::vector<std::string> order;
    for (auto e = tensor; e != events.end(); ++e) {
        if (e->object == nullptr) continue;
        if (e->what == "ReleaseValue")
            order.push_back(values.count(e->object) ? values.at(e->object) : "ReleaseValue(?)");
        else if (e->what == "allocator Free")
            order.push_back(names.count(e->object) ? names.at(e->object) : "Free(?)");
        else if (e->what == "free" && e->object == input_data)
            order.push_back("free(input_data)");
        else if (e->what == "free" && e->object == image)
            order.push_back("stbi_image_free(image)");
    }
    return order;
}

// Entries that made the runtime objects still live, sorted.
std::vector<std::string> live_makers() {
    std::vector<std::string> makers;
    for (const auto &[object, entry] : seam().live_objects) makers.push_back(entry);
    std::sort(makers.begin(), makers.end());
    return makers;
}

// ---- bgrm_init ---------------------------------------------------------------------

struct init_case {
    std::string entry;
    std::string error;
    std::vector<std::string> created;  // the handles left set, by the entry that made them (sorted)
    std::vector<std::string> releases;  // what bgrm_shutdown must release, in order
};

TEST(InitFailure, EachStepLeavesItsPrefixOfHandlesForShutdownAndNoSession) {
    const std::string injected = "ONNX Runtime error: injected ";
    const std::vector<init_case> cases = {
        {"GetApi", "Failed to get ONNX Runtime API v17", {}, {}},
        {"CreateEnv", injected + "CreateEnv", {}, {}},
        {"CreateSessionOptions", injected + "CreateSessionOptions", {"CreateEnv"}, {"ReleaseEnv"}},
        {"SetIntraOpNumThreads", injected + "SetIntraOpNumThreads",
         {"CreateEnv", "CreateSessionOptions"}, {"ReleaseSessionOptions", "ReleaseEnv"}},
        {"SetSessionGraphOptimizationLevel", injected + "SetSessionGraphOptimizationLevel",
         {"CreateEnv", "CreateSessionOptions"}, {"ReleaseSessionOptions", "ReleaseEnv"}},
        {"CreateSession", injected + "CreateSession",
         {"CreateEnv", "CreateSessionOptions"}, {"ReleaseSessionOptions", "ReleaseEnv"}},
        {"CreateCpuMemoryInfo", injected + "CreateCpuMemoryInfo",
         {"CreateEnv", "CreateSession", "CreateSessionOptions"},
         {"ReleaseSession", "ReleaseSessionOptions", "ReleaseEnv"}},
        {"GetAllocatorWithDefaultOptions", injected + "GetAllocatorWithDefaultOptions",
         {"CreateCpuMemoryInfo", "CreateEnv", "CreateSession", "CreateSessionOptions"},
         {"ReleaseMemoryInfo", "ReleaseSession", "ReleaseSessionOptions", "ReleaseEnv"}},
    };
    temp_dir dir;
    const std::string in = dir.path("in.png");
    const std::string out = dir.path("out.png");
    fixtures::write_png(in, 16, 16, 3, fixtures::gradient(16, 16, 3));
    const std::string model = fixtures::model("red_plane.onnx");

    for (const init_case &c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_TRUE(seam().live_objects.empty());
        seam().reset();
        seam().record = true;
        seam().fail_entry = c.entry;
        stderr_capture err;
        EXPECT_EQ(bgrm_init(model.c_str()), -1);
        EXPECT_EQ(err.text().find("[bgrm] "), std::string::npos) << "no model line";
        EXPECT_EQ(bgrm_get_error(), c.error);
        EXPECT_TRUE(seam().fail_entry.empty()) << "the entry was never called";
        EXPECT_EQ(live_makers(), c.created);

        // The partly loaded state holds no usable session, even where the
        // session itself exists.
        fixtures::write_file(out, k_previous);
        const run_result r = hardening::process(in, out);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.error, k_not_initialized);
        EXPECT_EQ(r.lines, std::vector<std::string>{});
        EXPECT_EQ(read_file(out), k_previous);

        seam().events.clear();
        bgrm_shutdown();
        EXPECT_TRUE(seam().live_objects.empty()) << "bgrm_shutdown released everything";
        EXPECT_EQ(seam().unknown_releases, 0) << "nothing released twice or that was never made";
        std::vector<std::string> released;
        for (const auto &e : seam().events) released.push_back(e.what);
        EXPECT_EQ(released, c.releases);

        seam().reset();
        hardening::session again("red_plane.onnx");
        EXPECT_TRUE(again.ok()) << bgrm_get_error();
        EXPECT_EQ(hardening::process(in, out).code, 0);
    }
}

// ---- bgrm_process ------------------------------------------------------------------

struct process_case {
    std::string entry;  // the entry that fails
    std::vector<std::string> lines;
    std::vector<std::string> releases;
};

class ProcessFailure : public ::testing::Test {
protected:
    void SetUp() override {
        in_ = dir_.path("in.png");
        out_ = dir_.path("out.png");
        fixtures::write_png(in_, 40, 30, 3, fixtures::gradient(40, 30, 3));
    }

    // One recorded call that must fail with `error`; checks what every failure
    // must hold and returns the call.
    run_result failing_call(const std::string &error) {
        fixtures::write_file(out_, k_previous);
        seam().record = true;
        const run_result r = hardening::process(in_, out_);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(read_file(out_), k_previous);
        EXPECT_TRUE(seam().live_blocks.empty()) << seam().live_blocks.size() << " blocks not freed";
        EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{});
        EXPECT_EQ(seam().unknown_releases, 0);
        return r;
    }

    temp_dir dir_;
    std::string in_;
    std::string out_;
};

const std::vector<std::string> k_input_line = {"Input:"};
const std::vector<std::string> k_names_line = {"Input:", "Input name:"};
const std::vector<std::string> k_after_run = {"ReleaseValue(output)", "Free(input name)", "Free(output name)",
                                              "ReleaseValue(input)", "free(input_data)", "stbi_image_free(image)"};

TEST_F(ProcessFailure, EachRuntimeCallFailsWithItsMessageAndReleasesInTheDriversOrder) {
    const std::vector<process_case> cases = {
        {"CreateTensorWithDataAsOrtValue", k_input_line, {"free(input_data)", "stbi_image_free(image)"}},
        {"SessionGetInputName", k_input_line,
         {"ReleaseValue(input)", "free(input_data)", "stbi_image_free(image)"}},
        {"SessionGetOutputName", k_input_line,
         {"Free(input name)", "ReleaseValue(input)", "free(input_data)", "stbi_image_free(image)"}},
        {"Run", k_names_line,
         {"Free(input name)", "Free(output name)", "ReleaseValue(input)", "free(input_data)",
          "stbi_image_free(image)"}},
        {"GetTensorMutableData", k_names_line, k_after_run},
        {"GetTensorTypeAndShape", k_names_line, k_after_run},
        {"GetDimensionsCount", k_names_line, k_after_run},
        {"GetDimensions", k_names_line, k_after_run},
        {"GetTensorElementType", k_names_line, k_after_run},
    };
    hardening::session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    for (const process_case &c : cases) {
        SCOPED_TRACE(c.entry);
        seam().reset();
        seam().fail_entry = c.entry;
        const run_result r = failing_call("ONNX Runtime error: injected " + c.entry);
        EXPECT_TRUE(seam().fail_entry.empty()) << "the entry was never called";
        EXPECT_EQ(hardening::line_kinds(r), c.lines);
        EXPECT_EQ(releases(), c.releases);

        // After the failing entry only the status and the releases follow.
        for (const std::string &call : runtime_calls_from(c.entry)) {
            if (call == c.entry) continue;
            EXPECT_TRUE(call.rfind("Release", 0) == 0 || call == "allocator Free") << call << " ran after the failure";
        }

        seam().reset();
        EXPECT_EQ(hardening::process(in_, out_).code, 0) << "the following call";
    }
}

TEST_F(ProcessFailure, SuccessReleasesEverythingInTheDriversOrder) {
    hardening::session s("red_plane.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    seam().reset();
    seam().record = true;
    const run_result r = hardening::process(in_, out_);
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(releases(), k_after_run);
    EXPECT_TRUE(seam().live_blocks.empty());
    EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{});
    EXPECT_EQ(seam().unknown_releases, 0);
}

// A real failure of the runtime, not an injected one: the probe model that
// cannot run on a 320x320 input. Its status is released like ours.
TEST_F(ProcessFailure, RealRunFailureReleasesTheNamesAndTheInput) {
    hardening::session s("bad_input_shape.onnx");
    ASSERT_TRUE(s.ok()) << bgrm_get_error();
    seam().reset();
    fixtures::write_file(out_, k_previous);
    seam().record = true;
    const run_result r = hardening::process(in_, out_);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.error.rfind("ONNX Runtime error: ", 0), 0u) << r.error;
    EXPECT_EQ(hardening::line_kinds(r), k_names_line);
    EXPECT_EQ(releases(), (std::vector<std::string>{"Free(input name)", "Free(output name)", "ReleaseValue(input)",
                                                    "free(input_data)", "stbi_image_free(image)"}));
    EXPECT_EQ(read_file(out_), k_previous);
    EXPECT_TRUE(seam().live_blocks.empty());
    EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{});
    EXPECT_EQ(seam().unknown_releases, 0);
}

}  // namespace
