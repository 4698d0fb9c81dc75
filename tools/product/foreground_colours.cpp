#include "foreground_colours.h"

#include <algorithm>
#include <cmath>
#include <mutex>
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
// Tiles at once: each holds about 50 MB of sums while it is worked on. At
// 12 MP, --decontaminate took 5.1 s on one thread, 3.6 s on two, 3.3 s on
// four, 3.1 s on eight and 3.05 s on fifteen (the plain call: 2.0 s).
constexpr std::size_t k_most_tiles_at_once = 8;

struct region_rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// Summed-area tables of several channels over one region, so any window's
// sum costs four look-ups.
class window_sums {
public:
    window_sums(int width, int height, int channels)
        : width_(width), height_(height), channels_(channels),
          table_(std::size_t(width + 1) * (height + 1) * channels, 0.0) {}

    // values: channels_ a pixel, rows of width_.
    void fill(const std::vector<double> &values) {
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                for (int c = 0; c < channels_; ++c) {
                    const double v = values[(std::size_t(y) * width_ + x) * channels_ + c];
                    cell(x + 1, y + 1)[c] = v + cell(x, y + 1)[c] + cell(x + 1, y)[c] - cell(x, y)[c];
                }
            }
        }
    }

    // Sums over the window of half width `half` around (x, y), clipped.
    void sum(int x, int y, int half, double *out) const {
        const int x0 = std::max(0, x - half), y0 = std::max(0, y - half);
        const int x1 = std::min(width_, x + half + 1), y1 = std::min(height_, y + half + 1);
        const double *a = cell(x1, y1), *b = cell(x0, y1), *c = cell(x1, y0), *d = cell(x0, y0);
        for (int k = 0; k < channels_; ++k) out[k] = a[k] - b[k] - c[k] + d[k];
    }

private:
    double *cell(int x, int y) { return &table_[(std::size_t(y) * (width_ + 1) + x) * channels_]; }
    const double *cell(int x, int y) const { return &table_[(std::size_t(y) * (width_ + 1) + x) * channels_]; }

    int width_, height_, channels_;
    std::vector<double> table_;
};

// One round of blur fusion at one pixel: from the window sums of
// (F alpha, alpha, B (1 - alpha), 1 - alpha), the pixel's colour and alpha,
// its foreground (clipped to [0, 1]) and the window's background.
void fuse(const double *sums, const double *colour, double alpha, double *foreground, double *background) {
    const double alpha_sum = sums[3], rest_sum = sums[7];
    for (int c = 0; c < 3; ++c) {
        const double f = sums[c] / (alpha_sum + k_weight_floor);
        const double b = sums[4 + c] / (rest_sum + k_weight_floor);
        foreground[c] = std::clamp(f + alpha * (colour[c] - alpha * f - (1 - alpha) * b), 0.0, 1.0);
        background[c] = b;
    }
}

struct tile_pixels {
    region_rect area;
    std::vector<double> colour, alpha;  // 3 and 1 a pixel, in [0, 1]
};

tile_pixels read_area(const rgba_span &rgba, const region_rect &area) {
    tile_pixels t;
    t.area = area;
    const std::size_t count = std::size_t(area.width()) * area.height();
    t.colour.resize(count * 3);
    t.alpha.resize(count);
    for (int y = area.y0; y < area.y1; ++y) {
        for (int x = area.x0; x < area.x1; ++x) {
            const std::size_t i = std::size_t(y) * rgba.width + x;
            const std::size_t j = std::size_t(y - area.y0) * area.width() + (x - area.x0);
            for (int c = 0; c < 3; ++c) t.colour[j * 3 + c] = rgba.data[i * 4 + c] / 255.0;
            t.alpha[j] = rgba.data[i * 4 + 3] / 255.0;
        }
    }
    return t;
}

// The channels one round blurs: F alpha, alpha, B (1 - alpha), 1 - alpha.
std::vector<double> weighted_channels(const tile_pixels &t, const std::vector<double> &foreground,
                                      const std::vector<double> &background) {
    std::vector<double> values(t.alpha.size() * 8);
    for (std::size_t j = 0; j < t.alpha.size(); ++j) {
        const double a = t.alpha[j];
        for (int c = 0; c < 3; ++c) {
            values[j * 8 + c] = foreground[j * 3 + c] * a;
            values[j * 8 + 4 + c] = background[j * 3 + c] * (1 - a);
        }
        values[j * 8 + 3] = a;
        values[j * 8 + 7] = 1 - a;
    }
    return values;
}

bool has_partial_alpha(const rgba_span &rgba, const region_rect &core) {
    for (int y = core.y0; y < core.y1; ++y) {
        for (int x = core.x0; x < core.x1; ++x) {
            const std::uint8_t a = rgba.data[(std::size_t(y) * rgba.width + x) * 4 + 3];
            if (a > 0 && a < 255) return true;
        }
    }
    return false;
}

// Both rounds for one tile's core; the area read around it is wide enough
// that the windows near the core's edge see what they would see untiled.
struct estimated_colour {
    std::size_t pixel;
    std::uint8_t rgb[3];
};

void estimate_tile(const rgba_span &rgba, const region_rect &core, int wide_half,
                   std::vector<estimated_colour> &out) {
    const int margin = wide_half + k_narrow_half;
    const region_rect area{std::max(0, core.x0 - margin), std::max(0, core.y0 - margin),
                           std::min(rgba.width, core.x1 + margin), std::min(rgba.height, core.y1 + margin)};
    const tile_pixels t = read_area(rgba, area);
    const int w = area.width(), h = area.height();

    // First round, with the pixel's own colour as both foreground and
    // background, over the core and the narrow window's reach around it.
    window_sums wide(w, h, 8);
    wide.fill(weighted_channels(t, t.colour, t.colour));
    std::vector<double> foreground(t.colour), background(t.colour);
    const region_rect reach{std::max(area.x0, core.x0 - k_narrow_half), std::max(area.y0, core.y0 - k_narrow_half),
                            std::min(area.x1, core.x1 + k_narrow_half), std::min(area.y1, core.y1 + k_narrow_half)};
    double sums[8];
    for (int y = reach.y0; y < reach.y1; ++y) {
        for (int x = reach.x0; x < reach.x1; ++x) {
            const std::size_t j = std::size_t(y - area.y0) * w + (x - area.x0);
            wide.sum(x - area.x0, y - area.y0, wide_half, sums);
            fuse(sums, &t.colour[j * 3], t.alpha[j], &foreground[j * 3], &background[j * 3]);
        }
    }
    // Second round, narrow, from the first round's estimates.
    window_sums narrow(w, h, 8);
    narrow.fill(weighted_channels(t, foreground, background));
    double fore[3], back[3];
    for (int y = core.y0; y < core.y1; ++y) {
        for (int x = core.x0; x < core.x1; ++x) {
            const std::size_t j = std::size_t(y - area.y0) * w + (x - area.x0);
            const std::size_t i = std::size_t(y) * rgba.width + x;
            const std::uint8_t a = rgba.data[i * 4 + 3];
            if (a == 0 || a == 255) continue;
            narrow.sum(x - area.x0, y - area.y0, k_narrow_half, sums);
            fuse(sums, &t.colour[j * 3], t.alpha[j], fore, back);
            estimated_colour e{i, {}};
            for (int c = 0; c < 3; ++c) e.rgb[c] = std::uint8_t(std::lround(fore[c] * 255.0));
            out.push_back(e);
        }
    }
}

}  // namespace

void estimate_foreground_colours(const rgba_span &rgba) {
    const int wide_half =
        std::clamp(std::max(rgba.width, rgba.height) / k_wide_divisor, k_min_wide_half, k_max_wide_half);
    std::vector<region_rect> cores;
    for (int y = 0; y < rgba.height; y += k_tile_core) {
        for (int x = 0; x < rgba.width; x += k_tile_core) {
            const region_rect core{x, y, std::min(rgba.width, x + k_tile_core), std::min(rgba.height, y + k_tile_core)};
            if (has_partial_alpha(rgba, core)) cores.push_back(core);
        }
    }
    // The tiles on several threads. Estimates wait in lists until all are done, so
    // that every tile reads the input's colours, not its neighbours' results;
    // each pixel belongs to one core, so the order they are written in does
    // not matter.
    std::vector<estimated_colour> estimated;
    std::mutex estimated_lock;
    in_parts(cores.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<estimated_colour> part;
        for (std::size_t k = begin; k < end; ++k) estimate_tile(rgba, cores[k], wide_half, part);
        const std::lock_guard<std::mutex> hold(estimated_lock);
        estimated.insert(estimated.end(), part.begin(), part.end());
    }, k_most_tiles_at_once);
    for (const estimated_colour &e : estimated)
        for (int c = 0; c < 3; ++c) rgba.data[e.pixel * 4 + c] = e.rgb[c];
}

}  // namespace bgrm_tool
