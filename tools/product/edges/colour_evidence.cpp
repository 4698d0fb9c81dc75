// SPDX-License-Identifier: MIT
#include "colour_evidence.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>

#include "trimap.h"

namespace bgrm_tool {

namespace {

// A sample of the sure foreground or background: the trimap's sure pixels,
// and the band's pixels the model is nearly sure of.
constexpr float k_foreground_sample_from = 0.95f;
constexpr float k_background_sample_up_to = 0.05f;
// The sample windows: half a side of one model cell (at least 2 pixels),
// doubled up to k_widest_window times until both sides have this many.
constexpr int k_min_window_half = 2;
constexpr int k_widest_window = 8;
constexpr double k_min_samples = 8;
// Separation: the squared gap between the two mean colours over the
// background's variance (its trace, plus a floor), mapped to [0, 1] by
// 1 - exp(-gap / k_separation_scale). On the edge bench the background's
// variance told the two kinds of soft zone apart where the foreground's did
// not: fur over a blurred background scores high, a stamp over a sharp town
// or grass low. A smaller scale frees more fur and cuts more into the stamps.
constexpr double k_variance_floor = 1e-3;
constexpr double k_separation_scale = 128.0;
// The colour's own estimate is trusted by separation^3 (only where the two
// sides are clearly apart), by how near the colour lies to the line between
// the two means (its distance over the gap, scale k_off_line), and by how
// unlike the foreground's own colours it is (a dark patch of fur next to a
// dark background is still fur: without this the stamps' boundary error
// rose).
constexpr double k_off_line = 0.1;
constexpr double k_like_foreground = 6.0;

// Per pixel: foreground count, colour (3) and colour products (6), then
// background count, colour (3) and squared length.
constexpr int k_sums = 15;

struct side_sums {
    int width = 0, height = 0;
    level_rect area{0, 0, 0, 0};
    std::vector<double> table;  // summed-area, (width + 1) x (height + 1) x k_sums

    const double *at(int x, int y) const {
        return &table[(std::size_t(y - area.y0) * (width + 1) + (x - area.x0)) * k_sums];
    }
};

side_sums sums_over(const level_colours &level, const level_rect &area) {
    side_sums s;
    s.area = area;
    s.width = area.x1 - area.x0;
    s.height = area.y1 - area.y0;
    s.table.assign(std::size_t(s.width + 1) * (s.height + 1) * k_sums, 0.0);
    std::array<double, k_sums> row;
    for (int y = area.y0; y < area.y1; ++y) {
        row.fill(0.0);
        for (int x = area.x0; x < area.x1; ++x) {
            const std::size_t i = std::size_t(y) * level.width + x;
            const float *c = &level.rgb[i * 3];
            const float a = level.model_alpha[i];
            if (level.labels[i] == k_trimap_foreground || a >= k_foreground_sample_from) {
                const double v[10] = {1, c[0], c[1], c[2], c[0] * c[0], c[0] * c[1], c[0] * c[2],
                                      c[1] * c[1], c[1] * c[2], c[2] * c[2]};
                for (int k = 0; k < 10; ++k) row[k] += v[k];
            }
            if (level.labels[i] == k_trimap_background || a <= k_background_sample_up_to) {
                const double v[5] = {1, c[0], c[1], c[2], double(c[0]) * c[0] + c[1] * c[1] + c[2] * c[2]};
                for (int k = 0; k < 5; ++k) row[10 + k] += v[k];
            }
            double *out = &s.table[(std::size_t(y - area.y0 + 1) * (s.width + 1) + (x - area.x0 + 1)) * k_sums];
            const double *above = out - std::size_t(s.width + 1) * k_sums;
            for (int k = 0; k < k_sums; ++k) out[k] = above[k] + row[k];
        }
    }
    return s;
}

// The sums over the square of half side `half` around (x, y), clipped to the level.
std::array<double, k_sums> window(const side_sums &s, const level_colours &level, int x, int y, int half) {
    const int x0 = std::max(0, x - half), x1 = std::min(level.width, x + half + 1);
    const int y0 = std::max(0, y - half), y1 = std::min(level.height, y + half + 1);
    const double *a = s.at(x0, y0), *b = s.at(x1, y0), *c = s.at(x0, y1), *d = s.at(x1, y1);
    std::array<double, k_sums> v;
    for (int k = 0; k < k_sums; ++k) v[k] = d[k] - b[k] - c[k] + a[k];
    return v;
}

colour_evidence evidence_from(const std::array<double, k_sums> &v, const float *colour) {
    colour_evidence e;
    const Eigen::Vector3d foreground = Eigen::Vector3d(v[1], v[2], v[3]) / v[0];
    const Eigen::Vector3d background = Eigen::Vector3d(v[11], v[12], v[13]) / v[10];
    const double background_variance = v[14] / v[10] - background.squaredNorm();
    const Eigen::Vector3d gap = foreground - background;
    const double gap2 = gap.squaredNorm();
    e.separation = float(1.0 - std::exp(-gap2 / (background_variance + k_variance_floor) / k_separation_scale));
    if (gap2 <= 1e-8) return e;

    const Eigen::Vector3d c(colour[0], colour[1], colour[2]);
    const double alpha = std::clamp((c - background).dot(gap) / gap2, 0.0, 1.0);
    const double off_line = (c - (alpha * foreground + (1 - alpha) * background)).norm() / std::sqrt(gap2);
    Eigen::Matrix3d products;
    products << v[4], v[5], v[6], v[5], v[7], v[8], v[6], v[8], v[9];
    const Eigen::Matrix3d covariance = products / v[0] - foreground * foreground.transpose();
    const Eigen::Vector3d from_foreground = c - foreground;
    const double like_foreground =
        from_foreground.dot((covariance + k_variance_floor * Eigen::Matrix3d::Identity()).inverse() * from_foreground);
    e.alpha = float(alpha);
    e.weight = float(std::pow(double(e.separation), 3) * std::exp(-off_line * off_line / (k_off_line * k_off_line)) *
                     (1.0 - std::exp(-like_foreground / k_like_foreground)));
    return e;
}

}  // namespace

std::vector<colour_evidence> colour_evidence_for(const level_colours &level, const level_rect &region,
                                                 const std::vector<int> &pixels) {
    std::vector<colour_evidence> out(pixels.size());
    if (pixels.empty()) return out;
    const int first_half = std::max(k_min_window_half, int(std::lround(level.cell)));
    const int reach = first_half * k_widest_window;
    const side_sums sums = sums_over(level, {std::max(0, region.x0 - reach), std::max(0, region.y0 - reach),
                                             std::min(level.width, region.x1 + reach),
                                             std::min(level.height, region.y1 + reach)});
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        const int x = pixels[k] % level.width, y = pixels[k] / level.width;
        for (int half = first_half; half <= reach; half *= 2) {
            const std::array<double, k_sums> v = window(sums, level, x, y, half);
            if (v[0] < k_min_samples || v[10] < k_min_samples) continue;
            out[k] = evidence_from(v, &level.rgb[std::size_t(pixels[k]) * 3]);
            break;
        }
    }
    return out;
}

}  // namespace bgrm_tool
