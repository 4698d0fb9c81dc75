// SPDX-License-Identifier: MIT
// The hub client against the real model hub, as this environment reaches it
// (its HF_* variables, proxies and CA bundle pass through ctest), into an
// empty temporary cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "hub_client.h"
#include "loopback_hub.h"

namespace fs = std::filesystem;
using namespace bgrm_tool;

namespace {

// Downloads one listed file into an empty cache and checks its digest and the layout on disk: a
// ref holding the commit, a snapshot path that is a symbolic link, and a blob named by its
// SHA-256. The same request is then repeated offline, which can only succeed from what the first
// fetch stored, so the order of the two matters.
TEST(RealHub, fetches_a_listed_onnx_file_into_the_standard_layout) {
    const char sha256[] = "afdb6f1a0e45b715d0bb9b11772f032c399babd23bfc31fed1c170afc848bdb1";
    fixtures::temp_dir dir;
    hub_settings settings = hub_settings_from_environment();
    ASSERT_EQ(settings.problem, "");
    settings.cache_dir = dir.path("hub");
    settings.offline = false;
    const hub_file file{"Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx"};
    bool finished = false;
    hub_fetch_callbacks callbacks;
    callbacks.progress = [&](const download_progress &p) {
        // Each report overwrites the flag, so the last one must be the finished one, with the full
        // byte count.
        finished = p.finished && p.done == 22972370;
        return true;
    };
    const hub_fetch_result result = fetch_from_hub(file, settings, callbacks);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.downloaded);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result.sha256, sha256);
    const std::string repo = settings.cache_dir + "/models--Xenova--all-MiniLM-L6-v2";
    EXPECT_EQ(result.path, repo + "/snapshots/" + result.commit + "/onnx/model_quantized.onnx");
    EXPECT_EQ(fixtures::read_file(repo + "/refs/main"), result.commit);
    // The link is relative to its own directory: three steps up from snapshots/COMMIT/onnx reach
    // the repository's directory.
    EXPECT_EQ(fs::read_symlink(result.path).string(), std::string("../../../blobs/") + sha256);
    EXPECT_EQ(hub_test::sha256_hex(fixtures::read_file(repo + "/blobs/" + sha256)), sha256);

    settings.offline = true;
    const hub_fetch_result offline = fetch_from_hub(file, settings);
    ASSERT_TRUE(offline.ok()) << offline.error;
    EXPECT_EQ(offline.path, result.path);
}

}  // namespace
