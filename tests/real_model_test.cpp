// The default model on real photographs: the subject must come out opaque
// and the background transparent, as a person would judge it.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

using fixtures::read_image;
using fixtures::stderr_capture;
using fixtures::temp_dir;

namespace {

struct box {  // fractions of the image's width and height
    double x0, y0, x1, y1;
};

// The share of pixels inside the box whose alpha passes the test.
template <typename Pred>
double share(const fixtures::image &img, box b, Pred pred) {
    const int x0 = int(b.x0 * img.width), x1 = int(b.x1 * img.width);
    const int y0 = int(b.y0 * img.height), y1 = int(b.y1 * img.height);
    long hits = 0, total = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++total) hits += pred(img.at(x, y, 3));
    return double(hits) / double(total);
}

struct photo_case {
    const char *file;
    box subject;     // mostly opaque
    box background;  // mostly transparent
};

class RealModel : public ::testing::TestWithParam<photo_case> {};

TEST_P(RealModel, SubjectIsOpaqueAndBackgroundTransparent) {
    const photo_case &c = GetParam();
    stderr_capture quiet;
    ASSERT_EQ(bgrm_init(BGRM_REAL_MODEL), 0) << bgrm_get_error();
    temp_dir dir;
    const std::string in = std::string(BGRM_PHOTOS_DIR) + "/" + c.file;
    ASSERT_EQ(bgrm_process(in.c_str(), dir.path("out.png").c_str()), 0) << bgrm_get_error();
    bgrm_shutdown();

    const fixtures::image out = read_image(dir.path("out.png"));
    const fixtures::image original = read_image(in);
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.width, original.width);
    ASSERT_EQ(out.height, original.height);
    EXPECT_GT(share(out, c.subject, [](uint8_t a) { return a > 200; }), 0.9) << "subject not opaque";
    EXPECT_GT(share(out, c.background, [](uint8_t a) { return a < 30; }), 0.9) << "background not transparent";
}

void PrintTo(const photo_case &c, std::ostream *os) { *os << c.file; }

INSTANTIATE_TEST_SUITE_P(
    Photos, RealModel,
    ::testing::Values(
        // The astronaut in her suit; the top-right corner is studio backdrop.
        photo_case{"astronaut.png", {0.2, 0.45, 0.55, 0.75}, {0.75, 0.0, 1.0, 0.3}},
        // The cat's face; the wall above the right of its head.
        photo_case{"chelsea.png", {0.35, 0.3, 0.6, 0.7}, {0.85, 0.0, 1.0, 0.2}}),
    [](const auto &info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace
