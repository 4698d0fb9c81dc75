// SPDX-License-Identifier: MIT
// The resident memory of a process that calls bgrm_process again and again
// on the same image stays flat once the runtime has warmed up. This links the
// production library, without seams.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fixtures.h"

namespace {

// VmRSS from /proc/self/status, in kB.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The runtime's arena and thread pool, the C library's heap and the first
// touch of the code grow the process over the first calls; 20 calls are well
// past that. After them, 300 more calls may add at most 2 MB: a call leaking
// as little as 7 kB (input_data alone is 1.2 MB) would exceed it, while the
// allocator's own jitter stays far below.
constexpr int k_warm_up_calls = 20;
constexpr int k_measured_calls = 300;
constexpr long k_tolerance_kb = 2048;

TEST(ResidentMemory, StaysFlatOverManyCallsOnTheSameImage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine; LeakSanitizer judges this build";
#endif
    fixtures::temp_dir dir;
    const std::string in = dir.path("in.png");
    const std::string out = dir.path("out.png");
    fixtures::write_png(in, 480, 360, 3, fixtures::gradient(480, 360, 3));
    {
        fixtures::stderr_capture quiet;
        ASSERT_EQ(bgrm_init(fixtures::model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
    }
    auto calls = [&](int count) {
        fixtures::stderr_capture quiet;
        for (int i = 0; i < count; ++i)
            if (bgrm_process(in.c_str(), out.c_str()) != 0) return false;
        return true;
    };
    ASSERT_TRUE(calls(k_warm_up_calls)) << bgrm_get_error();
    const long before = resident_kb();
    ASSERT_TRUE(calls(k_measured_calls)) << bgrm_get_error();
    const long after = resident_kb();
    bgrm_shutdown();
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, k_tolerance_kb) << "VmRSS " << before << " kB -> " << after << " kB";
    RecordProperty("rss_growth_kb", std::to_string(after - before));
}

}  // namespace
