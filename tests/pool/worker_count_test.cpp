// SPDX-License-Identifier: MIT
// What -j auto runs a batch with: in this process for small photos, a worker
// per large image otherwise, as far as the CPUs and the memory go; judged
// from the images' headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "worker_count.h"

namespace {

constexpr std::uint64_t gib = std::uint64_t(1) << 30;

TEST(BatchWorkers, small_batches_run_in_process_medium_ones_get_two_workers_and_large_ones_a_worker_each) {
    struct row {
        std::size_t images, large, medium, cpus;
        std::uint64_t memory;
        unsigned workers;
    };
    for (const row &r : {
             row{6, 0, 0, 15, 64 * gib, 1},     // small photos: the model's run already has every core
             row{1, 1, 1, 15, 64 * gib, 1},     // one large image: nothing to overlap
             row{12, 1, 1, 15, 64 * gib, 1},    // one large among small ones
             row{12, 5, 5, 15, 64 * gib, 1},    // less than half large
             row{12, 6, 6, 15, 64 * gib, 3},    // half large: as many as the CPUs allow
             row{2, 2, 2, 15, 64 * gib, 2},     // never more workers than large images
             row{12, 12, 12, 64, 64 * gib, 3},   // the most auto runs
             row{12, 12, 12, 15, 3 * gib, 2},    // each worker holds about 1.5 GiB
             row{12, 12, 12, 8, 64 * gib, 2},    // a worker per 4 CPUs
             row{12, 12, 12, 7, 64 * gib, 2},
             row{12, 12, 12, 1, 64 * gib, 1},
             row{12, 12, 12, 15, gib / 2, 1},
             row{12, 12, 12, 4, 64 * gib, 2},    // four cores: one decodes and writes while the other runs
             row{12, 12, 12, 3, 64 * gib, 1},    // fewer: the model's run takes them all
             row{12, 12, 12, 2, 64 * gib, 1},
             row{12, 0, 12, 15, 64 * gib, 2},    // medium photos (2-5 MP): a second worker
             row{12, 0, 6, 15, 64 * gib, 2},     // half medium
             row{12, 3, 8, 15, 64 * gib, 2},     // mostly medium, a few large
             row{12, 0, 5, 15, 64 * gib, 1},     // less than half medium
             row{12, 0, 12, 2, 64 * gib, 1},     // medium photos on two cores
             row{12, 0, 12, 15, 2 * gib, 1},     // memory for one worker only
         })
        EXPECT_EQ(bgrm_tool::choose_batch_workers({r.images, r.large, r.medium}, r.cpus, r.memory), r.workers)
            << r.images << " images, " << r.large << " large, " << r.cpus << " CPUs, " << r.memory / gib << " GiB";
}

// A PNG signature and IHDR are all the header a size is read from.
std::string png_header(unsigned width, unsigned height) {
    auto be32 = [](unsigned v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x06\x00\x00\x00", 5) + std::string(4, '\0');
}

TEST(BatchWorkers, weighs_each_image_by_its_header) {
    fixtures::temp_dir dir;
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {{"twelve.png", png_header(4000, 3000)},
                 {"eight.png", png_header(4000, 2000)},  // the smallest that counts as large
                 {"just_below.png", png_header(3999, 2000)},
                 {"medium.png", png_header(1500, 1000)},  // the smallest that counts as medium
                 {"below_medium.png", png_header(1499, 1000)},
                 {"small.png", png_header(640, 480)},
                 {"text.png", "not an image"}};
    std::vector<std::string> inputs;
    for (const auto &f : files) {
        fixtures::write_file(dir.path(f.name), f.bytes);
        inputs.push_back(dir.path(f.name));
    }
    inputs.push_back(dir.path("missing.png"));

    const bgrm_tool::batch_weight weight = bgrm_tool::weigh_batch(inputs);
    EXPECT_EQ(weight.images, 8u);
    EXPECT_EQ(weight.large, 2u);
    EXPECT_EQ(weight.medium, 4u);
    EXPECT_EQ(bgrm_tool::weigh_batch({}).large, 0u);
}

TEST(BatchWorkers, a_count_asked_for_is_kept_and_auto_judges_the_batch) {
    fixtures::temp_dir dir;
    fixtures::write_file(dir.path("small.png"), png_header(640, 480));
    const std::vector<std::string> small(8, dir.path("small.png"));
    EXPECT_EQ(bgrm_tool::resolve_batch_workers(5, small), 5u);
    EXPECT_EQ(bgrm_tool::resolve_batch_workers(0, small), 1u);
}

}  // namespace
