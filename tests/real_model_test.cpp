// SPDX-License-Identifier: MIT
// Real models on real photographs: the subject must come out opaque and the
// background transparent, as a person would judge it, and the default model's
// masks must be clean on cluttered photos (little partial alpha, which shows
// as speckle and half-transparent patches).
#include <bgrm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

const box k_whole = {0, 0, 1, 1};

bool is_partial(uint8_t a) { return a > 10 && a < 245; }

struct photo_case {
    const char *file;
    std::optional<box> subject;     // mostly opaque
    std::optional<box> background;  // mostly transparent
    double max_partial_alpha;       // share of the whole image; 1 when not held to a figure
};

void PrintTo(const photo_case &c, std::ostream *os) { *os << c.file; }

std::string case_name(const std::string &file) { return file.substr(0, file.find('.')); }

// Runs the model on the photo and checks what the case asks.
void expect_clean_cut_out(const std::string &model, const photo_case &c) {
    {
        stderr_capture quiet;
        ASSERT_EQ(bgrm_init(model.c_str()), 0) << bgrm_get_error();
    }
    temp_dir dir;
    const std::string in = std::string(BGRM_PHOTOS_DIR) + "/" + c.file;
    int rc;
    {
        stderr_capture quiet;
        rc = bgrm_process(in.c_str(), dir.path("out.png").c_str());
    }
    ASSERT_EQ(rc, 0) << bgrm_get_error();
    bgrm_shutdown();

    const fixtures::image out = read_image(dir.path("out.png"));
    const fixtures::image original = read_image(in);
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.width, original.width);
    ASSERT_EQ(out.height, original.height);
    if (c.subject) {
        EXPECT_GT(share(out, *c.subject, [](uint8_t a) { return a > 200; }), 0.9) << "subject not opaque";
    }
    if (c.background) {
        EXPECT_GT(share(out, *c.background, [](uint8_t a) { return a < 30; }), 0.9) << "background not transparent";
    }
    EXPECT_LT(share(out, k_whole, is_partial), c.max_partial_alpha) << "too much partial alpha";
}

const photo_case k_subject_photos[] = {
    // The astronaut in her suit; the top-right corner is studio backdrop.
    {"astronaut.png", box{0.2, 0.45, 0.55, 0.75}, box{0.75, 0.0, 1.0, 0.3}, 1},
    // The cat's face; the wall above the right of its head. Fur is partial
    // alpha by nature, so no figure holds for it.
    {"chelsea.png", box{0.35, 0.3, 0.6, 0.7}, box{0.85, 0.0, 1.0, 0.2}, 1},
};

// Cluttered photos: a clean mask has partial alpha only along the edges.
const photo_case k_cluttered_photos[] = {
    // A footballer before a crowd and a pitch; the crowd at the top left.
    {"messi5.jpg", std::nullopt, box{0.0, 0.0, 0.15, 0.25}, 0.08},
    {"apple.jpg", std::nullopt, std::nullopt, 0.08},
    {"orange.jpg", std::nullopt, std::nullopt, 0.08},
};

class DefaultModel : public ::testing::TestWithParam<photo_case> {};

TEST_P(DefaultModel, CutOutIsClean) { expect_clean_cut_out(BGRM_REAL_MODEL, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Photos, DefaultModel, ::testing::ValuesIn(k_subject_photos),
                         [](const auto &info) { return case_name(info.param.file); });
INSTANTIATE_TEST_SUITE_P(Cluttered, DefaultModel, ::testing::ValuesIn(k_cluttered_photos),
                         [](const auto &info) { return case_name(info.param.file); });

#ifdef BGRM_NAMED_MODELS
// The other prepared models by name (NAME.onnx in the model directory),
// separated by commas.
std::vector<std::string> named_models() {
    std::vector<std::string> names;
    const std::string list = BGRM_NAMED_MODELS;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

class NamedModel : public ::testing::TestWithParam<std::tuple<std::string, photo_case>> {};

TEST_P(NamedModel, SubjectIsOpaqueAndBackgroundTransparent) {
    const auto &[name, photo] = GetParam();
    expect_clean_cut_out(std::string(BGRM_MODELS_DIR) + "/" + name + ".onnx", photo);
}

INSTANTIATE_TEST_SUITE_P(Photos, NamedModel,
                         ::testing::Combine(::testing::ValuesIn(named_models()),
                                            ::testing::ValuesIn(k_subject_photos)),
                         [](const auto &info) {
                             std::string name = std::get<0>(info.param) + "_" + case_name(std::get<1>(info.param).file);
                             for (char &ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });
#endif

}  // namespace
