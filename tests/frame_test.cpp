// SPDX-License-Identifier: MIT
// The library frame as a host sees it: the error text, init and shutdown.
// Each test runs in a process of its own, so "before any call" is real.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"

using fixtures::model;
using fixtures::stderr_capture;

namespace {

const std::string k_not_initialized = "Session not initialized. Call bgrm_init() first.";
const std::string k_ort_prefix = "ONNX Runtime error: ";

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ErrorText, IsEmptyBeforeAnyCallAndAlwaysAtTheSameAddress) {
    const char *first = bgrm_get_error();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
    EXPECT_EQ(bgrm_get_error(), first);
    EXPECT_EQ(std::string(first), k_not_initialized);
}

TEST(Shutdown, WithoutInitAndTwiceInARowDoesNothing) {
    bgrm_shutdown();
    bgrm_shutdown();
    EXPECT_STREQ(bgrm_get_error(), "");
    EXPECT_EQ(bgrm_process("a.png", "b.png"), -1);
    EXPECT_EQ(bgrm_get_error(), k_not_initialized);
}

TEST(Init, SuccessPrintsTheModelLineAndEmptiesAnOlderMessage) {
    ASSERT_EQ(bgrm_process("a.png", "b.png"), -1);  // leaves a message behind
    const std::string path = model("red_plane.onnx");
    stderr_capture err;
    ASSERT_EQ(bgrm_init(path.c_str()), 0) << bgrm_get_error();
    EXPECT_EQ(err.text(), "[bgrm] Model loaded: " + path + "\n");
    EXPECT_STREQ(bgrm_get_error(), "");
    bgrm_shutdown();
}

TEST(Init, UnloadableModelFailsWithTheRuntimeMessageAndKeepsItAfterShutdown) {
    fixtures::temp_dir dir;
    const std::string not_a_model = dir.path("model.onnx");
    fixtures::write_file(not_a_model, "this is not an ONNX file");
    for (const std::string &path : {dir.path("missing.onnx"), not_a_model}) {
        stderr_capture err;
        ASSERT_EQ(bgrm_init(path.c_str()), -1);
        EXPECT_EQ(err.text().find("[bgrm] Model loaded"), std::string::npos);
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

TEST(Init, SecondInitWithoutShutdownReplacesTheModel) {
    ASSERT_EQ(bgrm_init(model("constant.onnx").c_str()), 0) << bgrm_get_error();
    ASSERT_EQ(bgrm_init(model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
    fixtures::temp_dir dir;
    const std::string in = dir.path("in.png"), out = dir.path("out.png");
    fixtures::write_png(in, 8, 8, 3, fixtures::gradient(8, 8, 3));
    EXPECT_EQ(bgrm_process(in.c_str(), out.c_str()), 0) << bgrm_get_error();
    bgrm_shutdown();
}

TEST(Init, NullModelPathIsRefused) {
    EXPECT_EQ(bgrm_init(nullptr), -1);
    EXPECT_STREQ(bgrm_get_error(), "Invalid argument: model path is NULL");
    bgrm_shutdown();
}

// The runtime quotes the model path in its message, so a long path makes a
// message that must be cut to the buffer: 1023 bytes and a terminator.
TEST(ErrorText, LongRuntimeMessageIsCutTo1023Bytes) {
    const std::string path = "/nonexistent/" + std::string(2000, 'm') + ".onnx";
    ASSERT_EQ(bgrm_init(path.c_str()), -1);
    const std::string message = bgrm_get_error();
    EXPECT_EQ(message.size(), 1023u);
    EXPECT_TRUE(starts_with(message, k_ort_prefix));
    EXPECT_NE(message.find("mmmmmmmmmm"), std::string::npos);
    bgrm_shutdown();
}

}  // namespace
