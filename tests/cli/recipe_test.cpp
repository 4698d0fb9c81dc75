// SPDX-License-Identifier: MIT
// The recipe --skip-existing compares: every setting that changes a
// result's bytes changes it, each in a way of its own, and the one that only
// refuses images does not.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "job_settings.h"

namespace bgrm_tool {
namespace {

struct setting_change {
    const char *name;
    std::function<void(image_job_settings &)> change;
};

// A row for every field: binding them all makes a new field a compile error
// here until it has its row.
const std::vector<setting_change> &every_field_changed() {
    static const std::vector<setting_change> changes = [] {
        [[maybe_unused]] const auto &[kind, background, orient, max_pixels, jpeg_quality, encoding, allow_truncated,
                                      refine, decontaminate, clear_transparent] = image_job_settings{};
        return std::vector<setting_change>{
            {"kind mask", [](image_job_settings &s) { s.kind = output_kind::mask; }},
            {"kind background", [](image_job_settings &s) { s.kind = output_kind::background; }},
            {"background", [](image_job_settings &s) { s.background = {0, 0, 0}; }},
            {"orient", [](image_job_settings &s) { s.orient = false; }},
            {"max_pixels", [](image_job_settings &s) { s.max_pixels = 100; }},
            {"jpeg_quality", [](image_job_settings &s) { s.jpeg_quality = 50; }},
            {"encoding png", [](image_job_settings &s) { s.encoding = output_encoding::png; }},
            {"encoding jpeg", [](image_job_settings &s) { s.encoding = output_encoding::jpeg; }},
            {"allow_truncated", [](image_job_settings &s) { s.allow_truncated = true; }},
            {"refine", [](image_job_settings &s) { s.refine = true; }},
            {"decontaminate", [](image_job_settings &s) { s.decontaminate = true; }},
            {"clear_transparent", [](image_job_settings &s) { s.clear_transparent = true; }},
        };
    }();
    return changes;
}

TEST(Recipe, every_setting_that_shapes_the_bytes_changes_the_recipe_its_own_way) {
    const std::string plain = settings_recipe(image_job_settings{});
    std::map<std::string, std::string> by_recipe{{plain, "the defaults"}};
    for (const setting_change &c : every_field_changed()) {
        image_job_settings settings;
        c.change(settings);
        const std::string recipe = settings_recipe(settings);
        if (std::string(c.name) == "max_pixels") {
            EXPECT_EQ(recipe, plain) << "a limit refuses images; it never changes a result";
            continue;
        }
        const auto [at, added] = by_recipe.emplace(recipe, c.name);
        EXPECT_TRUE(added) << c.name << " gives the recipe of " << at->second << ": " << recipe;
    }
}

// Records written before the edge options existed still match a plain run.
TEST(Recipe, defaults_give_the_recipe_of_the_first_manifests) {
    EXPECT_EQ(settings_recipe(image_job_settings{}), "kind=0 background=ffffff orient=1 quality=90 truncated=refused");
}

}  // namespace
}  // namespace bgrm_tool
