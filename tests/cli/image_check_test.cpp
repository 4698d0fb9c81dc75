// The model-free checks of an image, called as the server and the pool call
// them: each unusable file gets its kind of failure and its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "image_job.h"

namespace fs = std::filesystem;

namespace bgrm_tool {
namespace {

struct check_case {
    const char *name;
    std::string bytes;  // written to the input, unless the case makes its own
    job_failure failure;
    const char *reason;  // the reason, or how it begins when the decoder words it
};
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

class ImageCheckTest : public ::testing::TestWithParam<check_case> {
protected:
    fixtures::temp_dir dir_;
};

TEST_P(ImageCheckTest, gives_the_kind_and_the_reason) {
    const check_case &c = GetParam();
    const std::string input = dir_.path("input");
    if (c.failure == job_failure::input_is_directory)
        fs::create_directory(input);
    else if (c.failure != job_failure::input_missing)
        std::ofstream(input, std::ios::binary) << c.bytes;

    const job_result result = check_image_file(input, image_job_settings{});

    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.reason.substr(0, std::string(c.reason).size()), c.reason) << result.reason;
    EXPECT_EQ(result.ok(), result.reason.empty()) << result.reason;
}

const char k_tiny_ppm[] = "P6\n1 1\n255\n\x10\x20\x30";

INSTANTIATE_TEST_SUITE_P(
    Tool, ImageCheckTest,
    ::testing::Values(check_case{"usable", std::string(k_tiny_ppm, sizeof k_tiny_ppm - 1), job_failure::none, ""},
                      check_case{"missing", "", job_failure::input_missing, "no such file"},
                      check_case{"directory", "", job_failure::input_is_directory, "is a directory"},
                      check_case{"text", "a line of text\n", job_failure::not_an_image, "not an image (text)"},
                      check_case{"qoi", std::string("qoif\0\0\0\x01\0\0\0\x01\x03\0", 14), job_failure::unsupported_format,
                                 "unsupported format: QOI"},
                      check_case{"broken_tiff", std::string("II*\0\xff\xff\xff\x7f", 8), job_failure::decode, "cannot read TIFF: "}),
    [](const ::testing::TestParamInfo<check_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bgrm_tool
