// SPDX-License-Identifier: MIT
// Many init/process/shutdown cycles, failing and succeeding in every way the
// seams and the probe models allow: after each call nothing of the call is
// live, and after each shutdown no runtime object. The sanitizer build's
// LeakSanitizer and the opt-in memcheck run judge the rest, the runtime's own
// allocations included.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "seam_support.h"

using fixtures::stderr_capture;
using fixtures::temp_dir;
using hardening::seam;

namespace {

// BGRM_LEAK_CYCLES overrides the count, for the slow memcheck run.
int cycle_count() {
    const char *text = std::getenv("BGRM_LEAK_CYCLES");
    return text ? std::atoi(text) : 24;
}

const std::vector<std::string> k_models = {"red_plane.onnx", "multi_output.onnx", "shape_240x160.onnx",
                                           "out_int64.onnx", "bad_input_shape.onnx"};
const std::vector<std::string> k_init_entries = {"CreateEnv", "CreateSessionOptions", "CreateSession",
                                                 "CreateCpuMemoryInfo", "GetAllocatorWithDefaultOptions"};
const std::vector<std::string> k_process_entries = {"CreateTensorWithDataAsOrtValue", "SessionGetInputName",
                                                    "SessionGetOutputName", "Run", "GetTensorTypeAndShape",
                                                    "GetDimensions"};

void expect_nothing_live(const std::string &when) {
    EXPECT_TRUE(seam().live_blocks.empty()) << when << ": " << seam().live_blocks.size() << " blocks";
    EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{}) << when;
    EXPECT_EQ(seam().unknown_releases, 0) << when;
}

TEST(Leaks, ManyCyclesOfFailingAndSucceedingCallsLeaveNothingBehind) {
    temp_dir dir;
    const std::string png = dir.path("in.png");
    const std::string jpg = dir.path("in.jpg");
    fixtures::write_png(png, 64, 48, 3, fixtures::gradient(64, 48, 3));
    fixtures::write_jpg(jpg, 50, 70, 3, fixtures::gradient(50, 70, 3));
    fixtures::write_file(dir.path("broken.png"), "\x89PNG\r\n\x1a\n broken");
    const std::string out = dir.path("out.png");
    const std::string nowhere = dir.path("missing/out.png");

    const int cycles = cycle_count();
    int succeeded = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        seam().reset();
        // Every third cycle the init fails first, at a different step each
        // time, or on a model that does not exist; the cycle then shuts down
        // and starts again.
        if (cycle % 3 == 0) {
            const size_t k = size_t(cycle / 3) % (k_init_entries.size() + 1);
            std::string model = fixtures::model("red_plane.onnx");
            if (k < k_init_entries.size())
                seam().fail_entry = k_init_entries[k];
            else
                model = dir.path("no-such-model.onnx");
            stderr_capture quiet;
            EXPECT_EQ(bgrm_init(model.c_str()), -1);
            EXPECT_EQ(bgrm_process(png.c_str(), out.c_str()), -1);
            bgrm_shutdown();
            expect_nothing_live("after a failed init");
            EXPECT_TRUE(seam().live_objects.empty());
        }

        const std::string &model = k_models[size_t(cycle) % k_models.size()];
        hardening::session s(model);
        ASSERT_TRUE(s.ok()) << model << ": " << bgrm_get_error();
        const std::vector<std::pair<std::string, std::string>> calls = {
            {png, out}, {jpg, out}, {dir.path("missing.png"), out}, {dir.path("broken.png"), out}, {png, nowhere}};
        for (const auto &[in, to] : calls) {
            succeeded += hardening::process(in, to).code == 0;
            expect_nothing_live(model + " " + in + " -> " + to);
        }
        // An injected runtime failure and a refused allocation, at a different
        // place each cycle. The allocations are the decoder's four and the
        // 320x320 copy; allocation_failure_test refuses every other one.
        const std::string &entry = k_process_entries[size_t(cycle) % k_process_entries.size()];
        seam().fail_entry = entry;
        EXPECT_EQ(hardening::process(png, out).code, -1);
        expect_nothing_live("runtime failure at " + entry);
        seam().reset();
        seam().fail_allocation = 1 + cycle % 5;
        EXPECT_EQ(hardening::process(png, out).code, -1);
        expect_nothing_live("allocation " + std::to_string(1 + cycle % 5) + " refused");
        seam().reset();
    }
    // Three of the five models run, on two good inputs each.
    EXPECT_GT(succeeded, cycles);
    EXPECT_TRUE(seam().live_objects.empty());
}

}  // namespace
