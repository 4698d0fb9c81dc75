// SPDX-License-Identifier: MIT
// Every allocation that bgrm_process makes, refused in turn through the
// allocation seam: each gives its stage's message (or, for the temporary file
// name, a write in place that still succeeds), frees everything, runs no
// later step and leaves an existing output file as it was.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "seam_support.h"

using fixtures::read_file;
using fixtures::temp_dir;
using hardening::run_result;
using hardening::seam;

namespace {

constexpr size_t k_resized_bytes = 320 * 320 * 3;
constexpr size_t k_input_bytes = 320 * 320 * 3 * sizeof(float);
constexpr size_t k_mask_bytes = 320 * 320;  // red_plane.onnx: a 1x1x320x320 mask
constexpr size_t k_dims_bytes = (4 + 1) * sizeof(int64_t);

constexpr int k_width = 40;
constexpr int k_height = 30;

const std::string k_previous = "the previous output, which no failure may touch";

struct allocation {
    std::string what;
    size_t size;
};

// The allocations of one successful call, in order.
std::vector<allocation> allocations_of_a_normal_call(const std::string &in, const std::string &out) {
    seam().reset();
    seam().record = true;
    const run_result r = hardening::process(in, out);
    EXPECT_EQ(r.code, 0) << r.error;
    std::vector<allocation> list;
    for (const auto &e : seam().events)
        if (e.what == "malloc" || e.what == "calloc" || e.what == "realloc") list.push_back({e.what, e.size});
    seam().reset();
    return list;
}

// Position (1-based) of the first allocation of this size after position `after`; 0 if none.
long find_size(const std::vector<allocation> &list, size_t size, long after) {
    for (size_t i = size_t(after); i < list.size(); ++i)
        if (list[i].size == size) return long(i) + 1;
    return 0;
}

// The valid files among the fuzzing seeds: one per format and encoding (the
// broken ones carry -cut, -flip, -huge or -lying in their names, and the
// inputs that found faults begin with regression-).
std::vector<std::string> valid_seeds() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(BGRM_FUZZ_CORPUS)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-cut") == std::string::npos && name.find("-flip") == std::string::npos &&
            name.find("-huge") == std::string::npos && name.find("-lying") == std::string::npos &&
            name.rfind("regression-", 0) != 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sizes of the library's blocks that are live now and were not in `before`.
std::vector<size_t> blocks_left(const std::map<const void *, size_t> &before) {
    std::vector<size_t> sizes;
    for (const auto &[block, size] : seam().live_blocks)
        if (before.count(block) == 0) sizes.push_back(size);
    return sizes;
}

bool called(const std::string &entry) {
    const auto &events = seam().events;
    return std::any_of(events.begin(), events.end(), [&](const auto &e) { return e.what == entry; });
}

// What refusing one allocation must do.
struct expectation {
    std::string step;
    std::string error;                 // "" for a call that still succeeds
    std::vector<std::string> lines;    // the progress lines printed, by kind, on failure
    std::string runtime_entry_not_called;  // a later step that must not run; "" for none
};

const std::vector<std::string> k_all_lines = {"Input:", "Input name:", "Output shape:", "Output:"};

// stb_image_resize2 takes its working memory as one block, except under a
// sanitizer, where it splits it into separate blocks so that each is checked
// (STBIR__SEPARATE_ALLOCATIONS). Its clean-up after the failure of any of
// those but the first reads fields not yet set, so in that build only the
// first is refused: it stands for the one block of the production build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_resizer_splits_its_memory = true;
#else
constexpr bool k_resizer_splits_its_memory = false;
#endif

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_.ok()) << bgrm_get_error();
        in_ = dir_.path("in.png");
        out_ = dir_.path("out.png");
        fixtures::write_png(in_, k_width, k_height, 3, fixtures::gradient(k_width, k_height, 3));
    }

    // Refuses allocation n of the call and checks the outcome against e.
    void refuse(long n, const expectation &e) {
        SCOPED_TRACE("allocation " + std::to_string(n) + ": " + e.step);
        fixtures::write_file(out_, k_previous);
        const auto before = seam().live_blocks;
        seam().reset();
        seam().record = true;
        seam().fail_allocation = n;
        const run_result r = hardening::process(in_, out_);
        EXPECT_EQ(seam().fail_allocation, 0) << "the call made fewer allocations";

        const bool succeeded = r.code == 0;
        EXPECT_EQ(succeeded, e.error.empty()) << r.error;
        if (succeeded) {
            EXPECT_EQ(hardening::line_kinds(r), k_all_lines);
            EXPECT_EQ(fixtures::read_image(out_).pixels, reference_.pixels) << "the output is the normal one";
        } else {
            EXPECT_EQ(r.code, -1);
            EXPECT_EQ(r.error, e.error);
            EXPECT_EQ(hardening::line_kinds(r), e.lines);
            EXPECT_EQ(read_file(out_), k_previous);
        }
        if (!e.runtime_entry_not_called.empty()) {
            EXPECT_FALSE(called(e.runtime_entry_not_called));
        }
        EXPECT_EQ(hardening::other_entries(dir_.str(), {"in.png", "out.png"}), std::vector<std::string>{});

        EXPECT_EQ(blocks_left(before), std::vector<size_t>{}) << "sizes of the blocks not freed";
        EXPECT_EQ(hardening::runtime_leftovers(), std::vector<std::string>{});
        EXPECT_EQ(seam().unknown_releases, 0);

        seam().reset();
        const run_result next = hardening::process(in_, out_);
        EXPECT_EQ(next.code, 0) << "the following call: " << next.error;
    }

    hardening::session s_{"red_plane.onnx"};
    fixtures::image reference_;  // the output of a normal call
    temp_dir dir_;
    std::string in_;
    std::string out_;
};

TEST_F(AllocationFailure, EveryAllocationOfACallFailsCleanlyWithItsStagesMessage) {
    const std::vector<allocation> list = allocations_of_a_normal_call(in_, out_);
    reference_ = fixtures::read_image(out_);
    ASSERT_EQ(reference_.channels, 4);
    const long count = long(list.size());

    // Landmarks by size, each searched after the one before.
    const long resized = find_size(list, k_resized_bytes, 0);
    const long input_data = find_size(list, k_input_bytes, resized);
    const long dims = find_size(list, k_dims_bytes, input_data);
    const long quantised = find_size(list, k_mask_bytes, dims);
    const long alpha = find_size(list, size_t(k_width) * k_height, quantised);
    const long temp_name = find_size(list, out_.size() + sizeof "/..XXXXXX", alpha);
    ASSERT_TRUE(resized > 1 && input_data && dims && quantised && alpha && temp_name)
        << "an allocation of the call was not found";
    // stb_image_resize2 works in memory of its own, in both resizes.
    ASSERT_GT(input_data - resized, 1);
    ASSERT_GT(temp_name - alpha, 1);
    // The RGBA image is never made whole: the writer composes its rows.
    ASSERT_EQ(find_size(list, size_t(k_width) * k_height * 4, alpha), 0);
    // Its buffers for the rows, the deflate stream's state and the file's bytes.
    ASSERT_GE(count - temp_name, 4) << "the PNG writer allocates";

    const std::vector<std::string> none;
    const std::vector<std::string> input = {"Input:"};
    const std::vector<std::string> names = {"Input:", "Input name:"};
    const std::vector<std::string> shape = {"Input:", "Input name:", "Output shape:"};
    const std::string load = "Failed to load image: " + in_;
    const std::string preprocess = "Failed to preprocess image";
    const std::string read_output = "Failed to read model output";
    const std::string postprocess = "Failed to postprocess mask";
    const std::string write = "Failed to write output: " + out_;
    const std::string tensor = "CreateTensorWithDataAsOrtValue";

    // Step of the countdown -> what must happen; every allocation of the call
    // falls in exactly one row.
    struct row {
        long first, last;
        expectation expected;
        bool resizer = false;
    };
    const std::vector<row> table = {
        {1, resized - 1, {"decoder", load, none, tensor}},
        {resized, resized, {"320x320 copy", preprocess, input, tensor}},
        {resized + 1, input_data - 1, {"resizer working memory", preprocess, input, tensor}, true},
        {input_data, input_data, {"input_data", preprocess, input, tensor}},
        {dims, dims, {"dimension array", read_output, names, "GetDimensions"}},
        {quantised, quantised, {"quantised mask", postprocess, shape, ""}},
        {alpha, alpha, {"alpha plane", postprocess, shape, ""}},
        {alpha + 1, temp_name - 1, {"resizer working memory", postprocess, shape, ""}, true},
        {temp_name, temp_name, {"temporary file name (written in place)", "", {}, ""}},
        {temp_name + 1, count, {"PNG writer", write, shape, ""}},
    };
    long covered = 0;
    for (const row &r : table) covered += r.last - r.first + 1;
    ASSERT_EQ(covered, count) << "allocations between the landmarks that no row expects";

    for (const row &r : table)
        for (long n = r.first; n <= r.last; ++n) {
            if (r.resizer && k_resizer_splits_its_memory && n > r.first) continue;
            refuse(n, r.expected);
        }
}

// Formats that stb_image tries after JPEG: the JPEG probe allocates its
// decoder state first, and refusing that only ends the probe.
bool probed_after_jpeg(const std::string &name) {
    for (const char *ext : {".pgm", ".ppm", ".hdr", ".tga"})
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) return true;
    return false;
}

// The decoder of every accepted format, out of memory at each of its
// allocations: the load fails with the path and nothing of it stays.
TEST_F(AllocationFailure, DecoderOutOfMemoryFailsTheLoadForEveryFormat) {
    const std::vector<std::string> seeds = valid_seeds();
    ASSERT_GE(seeds.size(), 20u);
    for (const std::string &name : seeds) {
        SCOPED_TRACE(name);
        const std::string in = std::string(BGRM_FUZZ_CORPUS) + "/" + name;
        const std::vector<allocation> list = allocations_of_a_normal_call(in, out_);
        const std::string reference = read_file(out_);
        const long decoder = find_size(list, k_resized_bytes, 0) - 1;
        ASSERT_GT(decoder, 0) << "the decoder allocated nothing";
        for (long n = 1; n <= decoder; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(decoder));
            const bool only_the_probe = n == 1 && probed_after_jpeg(name);
            fixtures::write_file(out_, k_previous);
            const auto before = seam().live_blocks;
            seam().reset();
            seam().fail_allocation = n;
            const run_result r = hardening::process(in, out_);
            if (only_the_probe) {
                EXPECT_EQ(r.code, 0) << r.error;
                EXPECT_EQ(read_file(out_), reference);
            } else {
                EXPECT_EQ(r.code, -1);
                EXPECT_EQ(r.error, "Failed to load image: " + in);
                EXPECT_EQ(r.lines, std::vector<std::string>{});
                EXPECT_EQ(read_file(out_), k_previous);
            }
            EXPECT_EQ(blocks_left(before), std::vector<size_t>{}) << "sizes of the blocks not freed";
        }
    }
}

}  // namespace
