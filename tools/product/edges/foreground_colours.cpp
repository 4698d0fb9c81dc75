// SPDX-License-Identifier: MIT
#include "foreground_colours.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel_parts.h"

namespace bgrm_tool {

namespace {

constexpr int k_tile_core = 192;
// The wide window follows the image (a twelfth of its longer side, within
// bounds); the narrow one is fixed.
constexpr int k_wide_divisor = 24;
constexpr int k_min_wide_half = 7;
constexpr int k_max_wide_half = 90;
constexpr int k_narrow_half = 3;
constexpr double k_weight_floor = 1e-5;
// Tiles at once: each holds about 6 MB while it is worked on (at 12 MP, with
// the widest window). With summed-area tables of doubles they held 50 MB and
// 12 MP --decontaminate took 5.1 s on one thread, 3.6 s on two, 3.3 s on
// four, 3.1 s on eight and 3.05 s on fifteen (the plain call: 2.0 s).
constexpr std::size_t k_most_tiles_at_once = 8;

struct region_rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

constexpr int k_channels = 8;

// Sums of k_channels channels over the square window of half width `half`
// around each pixel of `out`, clipped to `in` (which must hold what the
// image holds of those windows). values(x, y, v) gives a pixel's channels;
// use(x, y, sums) takes each out pixel's sums, row by row. Running sums,
// first along the rows, then down the columns, so the cost does not follow
// the window and the memory is one column strip of `in`, not a table of it.
template <class Values, class Use>
void window_sums(const region_rect &in, const region_rect &out, int half, Values values, Use use) {
    const int w = out.width();
    std::vector<float> across(std::size_t(in.height()) * w * k_channels);
    std::vector<float> row(std::size_t(in.width()) * k_channels);
    for (int y = in.y0; y < in.y1; ++y) {
        for (int x = in.x0; x < in.x1; ++x) values(x, y, &row[std::size_t(x - in.x0) * k_channels]);
        auto column = [&](int x) { return &row[std::size_t(x - in.x0) * k_channels]; };
        double running[k_channels] = {};
        for (int x = std::max(in.x0, out.x0 - half); x < std::min(in.x1, out.x0 + half + 1); ++x)
            for (int c = 0; c < k_channels; ++c) running[c] += column(x)[c];
        float *sums = &across[std::size_t(y - in.y0) * w * k_channels];
        for (int x = out.x0; x < out.x1; ++x) {
            if (x > out.x0) {
                if (x + half < in.x1)
                    for (int c = 0; c < k_channels; ++c) running[c] += column(x + half)[c];
                if (x - half - 1 >= in.x0)
                    for (int c = 0; c < k_channels; ++c) running[c] -= column(x - half - 1)[c];
            }
            for (int c = 0; c < k_channels; ++c) sums[std::size_t(x - out.x0) * k_channels + c] = float(running[c]);
        }
    }
    auto across_row = [&](int y) { return &across[std::size_t(y - in.y0) * w * k_channels]; };
    std::vector<double> running(std::size_t(w) * k_channels, 0.0);
    auto add_row = [&](int y, double sign) {
        const float *r = across_row(y);
        for (std::size_t i = 0; i < running.size(); ++i) running[i] += sign * r[i];
    };
    for (int y = std::max(in.y0, out.y0 - half); y < std::min(in.y1, out.y0 + half + 1); ++y) add_row(y, 1);
    for (int y = out.y0; y < out.y1; ++y) {
        if (y > out.y0) {
            if (y + half < in.y1) add_row(y + half, 1);
            if (y - half - 1 >= in.y0) add_row(y - half - 1, -1);
        }
        for (int x = out.x0; x < out.x1; ++x) use(x, y, &running[std::size_t(x - out.x0) * k_channels]);
    }
}

// One round of blur fusion at one pixel: from the window sums of
// (F alpha, alpha, B (1 - alpha), 1 - alpha), the pixel's colour and alpha,
// its foreground (clipped to [0, 1]) and the window's background.
void fuse(const double *sums, const float *colour, float alpha, float *foreground, float *background) {
    const double alpha_sum = sums[3], rest_sum = sums[7];
    for (int c = 0; c < 3; ++c) {
        const double f = sums[c] / (alpha_sum + k_weight_floor);
        const double b = sums[4 + c] / (rest_sum + k_weight_floor);
        foreground[c] = float(std::clamp(f + alpha * (colour[c] - alpha * f - (1 - alpha) * b), 0.0, 1.0));
        background[c] = float(b);
    }
}

// A region's colours and alpha in [0, 1], 3 and 1 a pixel.
struct region_pixels {
    region_rect area;
    std::vector<float> colour, alpha;

    std::size_t at(int x, int y) const { return std::size_t(y - area.y0) * area.width() + (x - area.x0); }
};

region_pixels read_area(const rgba_span &rgba, const region_rect &area) {
    region_pixels t;
    t.area = area;
    const std::size_t count = std::size_t(area.width()) * area.height();
    t.colour.resize(count * 3);
    t.alpha.resize(count);
    for (int y = area.y0; y < area.y1; ++y) {
        for (int x = area.x0; x < area.x1; ++x) {
            const std::uint8_t *p = rgba.data + (std::size_t(y) * rgba.width + x) * 4;
            const std::size_t j = t.at(x, y);
            for (int c = 0; c < 3; ++c) t.colour[j * 3 + c] = p[c] / 255.0f;
            t.alpha[j] = p[3] / 255.0f;
        }
    }
    return t;
}

// The channels one round blurs: F alpha, alpha, B (1 - alpha), 1 - alpha.
void weighted_channels(const float *foreground, const float *background, float alpha, float *v) {
    for (int c = 0; c < 3; ++c) {
        v[c] = foreground[c] * alpha;
        v[4 + c] = background[c] * (1 - alpha);
    }
    v[3] = alpha;
    v[7] = 1 - alpha;
}

bool is_partial(std::uint8_t alpha) { return alpha > 0 && alpha < 255; }

bool has_partial_alpha(const rgba_span &rgba, const region_rect &core) {
    for (int y = core.y0; y < core.y1; ++y) {
        for (int x = core.x0; x < core.x1; ++x) {
            if (is_partial(rgba.data[(std::size_t(y) * rgba.width + x) * 4 + 3])) return true;
        }
    }
    return false;
}

// A tile's estimates: its core's colours, 3 bytes a pixel (those of pixels
// that keep theirs are not used).
struct tile_result {
    region_rect core{0, 0, 0, 0};
    std::vector<std::uint8_t> rgb;
};

// Both rounds for one tile's core; the area read around it is wide enough
// that the windows near the core's edge see what they would see untiled.
tile_result estimate_tile(const rgba_span &rgba, const region_rect &core, int wide_half) {
    const int margin = wide_half + k_narrow_half;
    const region_pixels t = read_area(rgba, {std::max(0, core.x0 - margin), std::max(0, core.y0 - margin),
                                             std::min(rgba.width, core.x1 + margin),
                                             std::min(rgba.height, core.y1 + margin)});

    // First round, with the pixel's own colour as both foreground and
    // background, over the core and the narrow window's reach around it.
    region_pixels estimate;
    estimate.area = {std::max(0, core.x0 - k_narrow_half), std::max(0, core.y0 - k_narrow_half),
                     std::min(rgba.width, core.x1 + k_narrow_half), std::min(rgba.height, core.y1 + k_narrow_half)};
    const std::size_t reach_count = std::size_t(estimate.area.width()) * estimate.area.height();
    std::vector<float> background(reach_count * 3);
    estimate.colour.resize(reach_count * 3);  // the foreground
    window_sums(
        t.area, estimate.area, wide_half,
        [&](int x, int y, float *v) {
            const std::size_t j = t.at(x, y);
            weighted_channels(&t.colour[j * 3], &t.colour[j * 3], t.alpha[j], v);
        },
        [&](int x, int y, const double *sums) {
            const std::size_t j = t.at(x, y), k = estimate.at(x, y);
            fuse(sums, &t.colour[j * 3], t.alpha[j], &estimate.colour[k * 3], &background[k * 3]);
        });
    // Second round, narrow, from the first round's estimates.
    tile_result result;
    result.core = core;
    result.rgb.resize(std::size_t(core.width()) * core.height() * 3);
    window_sums(
        estimate.area, core, k_narrow_half,
        [&](int x, int y, float *v) {
            const std::size_t k = estimate.at(x, y);
            weighted_channels(&estimate.colour[k * 3], &background[k * 3], t.alpha[t.at(x, y)], v);
        },
        [&](int x, int y, const double *sums) {
            if (!is_partial(rgba.data[(std::size_t(y) * rgba.width + x) * 4 + 3])) return;
            const std::size_t j = t.at(x, y);
            float fore[3], back[3];
            fuse(sums, &t.colour[j * 3], t.alpha[j], fore, back);
            std::uint8_t *rgb = &result.rgb[(std::size_t(y - core.y0) * core.width() + (x - core.x0)) * 3];
            for (int c = 0; c < 3; ++c) rgb[c] = std::uint8_t(std::lround(fore[c] * 255.0f));
        });
    return result;
}

void write_back(const rgba_span &rgba, const tile_result &r) {
    for (int y = r.core.y0; y < r.core.y1; ++y) {
        for (int x = r.core.x0; x < r.core.x1; ++x) {
            std::uint8_t *p = rgba.data + (std::size_t(y) * rgba.width + x) * 4;
            if (!is_partial(p[3])) continue;
            const std::uint8_t *rgb = &r.rgb[(std::size_t(y - r.core.y0) * r.core.width() + (x - r.core.x0)) * 3];
            for (int c = 0; c < 3; ++c) p[c] = rgb[c];
        }
    }
}

}  // namespace

void estimate_foreground_colours(const rgba_span &rgba) {
    const int wide_half =
        std::clamp(std::max(rgba.width, rgba.height) / k_wide_divisor, k_min_wide_half, k_max_wide_half);
    // Every tile reads the input's colours, not its neighbours' results, so a
    // row of tiles is written back only once the row below it, the last that
    // reads into it, is done; the rows are taller than the area read around a
    // core, so no row reads two rows down or up. Rows are worked on in groups
    // of enough tiles for the threads, so memory follows a few rows, not the
    // image.
    static_assert(k_max_wide_half + k_narrow_half < k_tile_core, "a tile row reads only its neighbours");
    const int tiles_across = (rgba.width + k_tile_core - 1) / k_tile_core;
    const int rows_at_once = int((k_most_tiles_at_once + tiles_across - 1) / tiles_across);
    std::vector<tile_result> held;  // of the last row worked on
    for (int y = 0; y < rgba.height; y += rows_at_once * k_tile_core) {
        const int group_end = std::min(rgba.height, y + rows_at_once * k_tile_core);
        std::vector<region_rect> cores;
        for (int row = y; row < group_end; row += k_tile_core) {
            for (int x = 0; x < rgba.width; x += k_tile_core) {
                const region_rect core{x, row, std::min(rgba.width, x + k_tile_core),
                                       std::min(rgba.height, row + k_tile_core)};
                if (has_partial_alpha(rgba, core)) cores.push_back(core);
            }
        }
        std::vector<tile_result> group(cores.size());
        in_parts(cores.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) group[k] = estimate_tile(rgba, cores[k], wide_half);
        }, k_most_tiles_at_once);
        for (const tile_result &r : held) write_back(rgba, r);
        held.clear();
        const int last_row = group_end - 1 - (group_end - 1 - y) % k_tile_core;
        for (tile_result &r : group) {
            if (r.core.y0 == last_row) held.push_back(std::move(r));
            else write_back(rgba, r);
        }
    }
    for (const tile_result &r : held) write_back(rgba, r);
}

}  // namespace bgrm_tool
