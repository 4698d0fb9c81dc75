// SPDX-License-Identifier: MIT
// The library frame as a host sees it: the error text, init and shutdown.
// Each test runs in a process of its own, so "before any call" is real.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::model;
using fixtures::stderr_capture;

namespace {

const std::string k_not_initialized = "Session not initialized. Call bgrm_init() first.";
const std::string k_ort_prefix = "ONNX Runtime error: ";

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// The pointer from the first call stays good and shows the newer message after a later failure. A
// caller who wants to keep a message must therefore copy the text, not the pointer.
TEST(ErrorText, IsEmptyBeforeAnyCallAndAlwaysAtTheSameAddress) {
    const char *first = bgrm_get_error();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
    EXPECT_EQ(bgrm_get_error(), first);
    EXPECT_EQ(std::string(first), k_not_initialized);
}

// Shutdown without a session must leave the error text empty, and a later process call must still
// report the missing init.
TEST(Shutdown, WithoutInitAndTwiceInARowDoesNothing) {
    bgrm_shutdown();
    bgrm_shutdown();
    EXPECT_STREQ(bgrm_get_error(), "");
    EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
    EXPECT_EQ(bgrm_get_error(), k_not_initialized);
}

TEST(Init, SuccessPrintsTheModelLineAndEmptiesAnOlderMessage) {
    // Without an older message the empty text after init would prove nothing.
    ASSERT_EQ(bgrm_process("a.png", "b.png"), -1);  // leaves a message behind
    const std::string path = model("red_plane.onnx");
    stderr_capture err;
    ASSERT_EQ(bgrm_init(path.c_str()), 0) << bgrm_get_error();
    EXPECT_EQ(err.text(), "[bgrm] Model loaded: " + path + "\n");
    EXPECT_STREQ(bgrm_get_error(), "");
    bgrm_shutdown();
}

// A missing file and a file with the wrong content must both fail with the runtime's prefix and
// some text after it.
TEST(Init, UnloadableModelFailsWithTheRuntimeMessageAndKeepsItAfterShutdown) {
    fixtures::temp_dir dir;
    const std::string not_a_model = dir.path("model.onnx");
    fixtures::write_file(not_a_model, "this is not an ONNX file");
    for (const std::string &path : {dir.path("missing.onnx"), not_a_model}) {
        stderr_capture err;
        ASSERT_EQ(bgrm_init(path.c_str()), -1);
        EXPECT_EQ(err.text().find("[bgrm] Model loaded"), std::string::npos);
        // Copied into a string, so that the comparison after shutdown is with the earlier text and
        // not with the same buffer.
        const std::string message = bgrm_get_error();
        EXPECT_TRUE(starts_with(message, k_ort_prefix)) << message;
        EXPECT_GT(message.size(), k_ort_prefix.size());
        bgrm_shutdown();
        EXPECT_EQ(bgrm_get_error(), message);
    }
}

TEST(Init, FailedInitLeavesNoSessionForProcess) {
    ASSERT_EQ(bgrm_init("/nonexistent/model.onnx"), -1);
    EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
    EXPECT_EQ(bgrm_get_error(), k_not_initialized);
    bgrm_shutdown();
}

// Starts with a failed init to show that it does not block later ones. In each of the three rounds
// init must succeed with an empty error text, and shutdown must drop the session so that process
// is refused again.
TEST(Init, CyclesStartFromNothingEachTime) {
    const std::string good = model("red_plane.onnx");
    ASSERT_EQ(bgrm_init("/nonexistent/model.onnx"), -1);
    bgrm_shutdown();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(bgrm_init(good.c_str()), 0) << bgrm_get_error();
        EXPECT_STREQ(bgrm_get_error(), "");
        bgrm_shutdown();
        EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
        EXPECT_EQ(bgrm_get_error(), k_not_initialized);
    }
}

// Neither init is preceded by a shutdown, and a process call on a small 8x8 image must then
// succeed.
TEST(Init, SecondInitWithoutShutdownReplacesTheModel) {
    ASSERT_EQ(bgrm_init(model("constant.onnx").c_str()), 0) << bgrm_get_error();
    ASSERT_EQ(bgrm_init(model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
    fixtures::temp_dir dir;
    const std::string in = dir.path("in.png"), out = dir.path("out.png");
    fixtures::write_png(in, 8, 8, 3, fixtures::gradient(8, 8, 3));
    EXPECT_EQ(bgrm_process(in.c_str(), out.c_str()), 0) << bgrm_get_error();
    bgrm_shutdown();
}

// The refusal carries the library's own message, without the runtime prefix.
TEST(Init, NullModelPathIsRefused) {
    EXPECT_EQ(bgrm_init(nullptr), -1);
    EXPECT_STREQ(bgrm_get_error(), "Invalid argument: model path is NULL");
    bgrm_shutdown();
}

// The runtime quotes the model path in its message, so a long path makes a
// message that must be cut to the buffer: 1023 bytes and a terminator.
TEST(ErrorText, LongRuntimeMessageIsCutTo1023Bytes) {
    // The path is 13 + 2000 + 5 = 2018 bytes, so quoting it overruns the 1023 bytes whatever else
    // the runtime says.
    const std::string path = "/nonexistent/" + std::string(2000, 'm') + ".onnx";
    ASSERT_EQ(bgrm_init(path.c_str()), -1);
    const std::string message = bgrm_get_error();
    EXPECT_EQ(message.size(), 1023u);
    EXPECT_TRUE(starts_with(message, k_ort_prefix));
    // A run of the path's letters shows that the cut text still holds part of the quoted path, not
    // just the prefix.
    EXPECT_NE(message.find("mmmmmmmmmm"), std::string::npos);
    bgrm_shutdown();
}

// The threads of this process, by their ids.
std::vector<pid_t> own_threads() {
    std::vector<pid_t> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (const dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.') ids.push_back(pid_t(std::atoi(entry->d_name)));
    closedir(tasks);
    return ids;
}

// A host confined to some of the machine's CPUs (taskset, a service's CPU
// affinity) keeps the runtime's threads there too: the runtime's own default
// would pin a thread to every core of the machine.
TEST(Init, ConfinedHostKeepsTheRuntimesThreadsOnItsCpus) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one CPU: nothing to confine to";
    const fixtures::one_cpu_only one;
    ASSERT_TRUE(one.held());
    cpu_set_t confined;
    ASSERT_EQ(sched_getaffinity(0, sizeof confined, &confined), 0);
    const std::size_t threads_before = own_threads().size();
    fixtures::temp_dir dir;
    fixtures::write_png(dir.path("in.png"), 32, 24, 3, std::vector<uint8_t>(32 * 24 * 3, 200));
    {
        stderr_capture quiet;
        ASSERT_EQ(bgrm_init(model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
    }
    ASSERT_EQ(bgrm_process(dir.path("in.png").c_str(), dir.path("out.png").c_str()), 0) << bgrm_get_error();
    const std::vector<pid_t> threads = own_threads();
    for (const pid_t id : threads) {
        cpu_set_t where;
        ASSERT_EQ(sched_getaffinity(id, sizeof where, &where), 0) << id;
        EXPECT_TRUE(CPU_EQUAL(&where, &confined)) << "thread " << id << " may run on " << CPU_COUNT(&where) << " CPUs";
    }
    // One CPU, one thread: the runtime starts no pool of its own.
    EXPECT_EQ(threads.size(), threads_before);
    bgrm_shutdown();
}

}  // namespace
