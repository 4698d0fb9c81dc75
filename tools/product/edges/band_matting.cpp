// SPDX-License-Identifier: MIT
#include "band_matting.h"

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/Sparse>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "colour_evidence.h"
#include "parallel_parts.h"

namespace bgrm_tool {

namespace {

// Closed-form matting's regulariser, for colours in [0, 1].
constexpr double k_matting_epsilon = 1e-7;
// How strongly the model's alpha holds a pixel: weakly where the model is
// unsure, and the more strongly the nearer it is to 0 or 1, so that on busy
// backgrounds the windows do not cut holes into what the model calls nearly
// opaque, nor blotches into what it calls nearly clear. On the edge bench,
// boundary error and spill were lower for every model and set than with one
// weight for all; with one weight, refining raised the boundary error over
// backgrounds of fine texture. The sure part of the weight gives way where
// the colours around the pixel tell foreground from background
// (colour_evidence.h): there the model's sureness is no better than the
// photo's evidence (fur the model called opaque, against a blurred
// background), and the colours' own estimate holds the pixel instead.
constexpr double k_unsure_prior_weight = 1e-2;
constexpr double k_sure_prior_weight = 10.0;
constexpr double k_sureness_power = 16.0;
// What the model's alpha holds a band pixel to: its ramp made this many
// times steeper about 0.5, as the model saw a blurred copy and its edges are
// wider than the photo's. On the edge bench it lowered the boundary error for
// every model (the default model's by a further 4 % over clear backgrounds);
// steeper still (3) gave the same.
constexpr double k_prior_steepening = 2.0;
// The residual the solver stops at, relative: on the stamps set 1e-4 gave
// the same boundary error and spill in a third more time.
constexpr double k_solver_tolerance = 1e-3;
constexpr int k_solver_max_iterations = 200;
// The solving tiles: their core, and the margin solved with them but kept
// only by the neighbouring tile, so the seams fall where both have solved.
// Small enough that a 0.4 MP photo's band gives the threads enough tiles.
constexpr int k_tile_core = 48;
constexpr int k_tile_margin = 6;
constexpr std::size_t k_most_tiles_at_once = 8;
// The rows of the upsampling's fitted windows and of the full-size alpha, in
// parts: 12 ms of a 0.4 MP photo's 33 ms on one thread, 6 ms in parts.
constexpr std::size_t k_min_rows_a_part = 32;
// The level solved: at most this many pixels, and this many in the band.
constexpr double k_max_level_pixels = 1.0e6;
constexpr double k_max_level_unknowns = 1.5e5;
// The model's mask says nothing finer than a cell of its grid
// (k_model_grid): the level's pixels may be as wide as half a cell, up to
// this factor. On the stamps set (cells of 2.25 px) a factor of
// 2 kept the boundary error and spill and took a quarter of the time; 3
// lost both.
constexpr int k_max_factor_by_grid = 2;
// The regulariser of the upsampling's linear model (a guided filter's).
constexpr double k_upsampling_epsilon = 1e-4;

using sparse_matrix = Eigen::SparseMatrix<double>;

// The image as solved: colours in [0, 1], the model's alpha, the trimap, and
// the alpha being solved (1 and 0 on the sure regions).
struct matting_level {
    int width = 0, height = 0, factor = 1;
    double grid_cell = 1;  // a cell of the model's grid, in level pixels
    std::vector<float> rgb;
    std::vector<float> prior;
    std::vector<std::uint8_t> labels;
    std::vector<float> alpha;

    std::size_t at(int x, int y) const { return std::size_t(y) * width + x; }
};

int level_factor(const trimap &labels) {
    const double pixels = double(labels.width) * labels.height;
    const double by_pixels = std::ceil(std::sqrt(pixels / k_max_level_pixels));
    const double by_unknowns = std::ceil(std::sqrt(double(labels.unknown_count) / k_max_level_unknowns));
    const int by_grid = std::clamp(std::max(labels.width, labels.height) / k_model_grid, 1, k_max_factor_by_grid);
    return std::max(by_grid, int(std::max(by_pixels, by_unknowns)));
}

float start_alpha(std::uint8_t label, float prior) {
    if (label == k_trimap_foreground) return 1.0f;
    if (label == k_trimap_background) return 0.0f;
    return prior;
}

// Box averages of factor x factor blocks; a block is sure only where all its
// pixels are, and unknown otherwise.
matting_level level_of(const rgba_span &rgba, const trimap &labels, int factor) {
    matting_level level;
    level.factor = factor;
    level.grid_cell = double(std::max(rgba.width, rgba.height)) / k_model_grid / factor;
    level.width = (rgba.width + factor - 1) / factor;
    level.height = (rgba.height + factor - 1) / factor;
    const std::size_t count = std::size_t(level.width) * level.height;
    level.rgb.assign(count * 3, 0.0f);
    level.prior.assign(count, 0.0f);
    level.labels.assign(count, k_trimap_unknown);
    level.alpha.resize(count);
    for (int ly = 0; ly < level.height; ++ly) {
        for (int lx = 0; lx < level.width; ++lx) {
            double sum[4] = {0, 0, 0, 0};
            int samples = 0, foreground = 0, background = 0;
            for (int y = ly * factor; y < std::min(rgba.height, (ly + 1) * factor); ++y) {
                for (int x = lx * factor; x < std::min(rgba.width, (lx + 1) * factor); ++x) {
                    const std::size_t i = std::size_t(y) * rgba.width + x;
                    for (int c = 0; c < 4; ++c) sum[c] += rgba.data[i * 4 + c];
                    foreground += labels.labels[i] == k_trimap_foreground;
                    background += labels.labels[i] == k_trimap_background;
                    ++samples;
                }
            }
            const std::size_t j = level.at(lx, ly);
            for (int c = 0; c < 3; ++c) level.rgb[j * 3 + c] = float(sum[c] / (255.0 * samples));
            level.prior[j] = float(sum[3] / (255.0 * samples));
            if (foreground == samples) level.labels[j] = k_trimap_foreground;
            if (background == samples) level.labels[j] = k_trimap_background;
            level.alpha[j] = start_alpha(level.labels[j], level.prior[j]);
        }
    }
    return level;
}

struct window_statistics {
    Eigen::Vector3d mean;
    Eigen::Matrix3d inverse;  // of the covariance plus the regulariser
};

window_statistics statistics_of(const matting_level &level, int cx, int cy, double epsilon) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d products = Eigen::Matrix3d::Zero();
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const float *p = &level.rgb[level.at(cx + dx, cy + dy) * 3];
            const Eigen::Vector3d colour(p[0], p[1], p[2]);
            sum += colour;
            products += colour * colour.transpose();
        }
    }
    window_statistics s;
    s.mean = sum / 9.0;
    const Eigen::Matrix3d covariance = products / 9.0 - s.mean * s.mean.transpose();
    s.inverse = (covariance + (epsilon / 9.0) * Eigen::Matrix3d::Identity()).inverse();
    return s;
}

using tile_rect = level_rect;

// The pixels a tile solves for: unknown, inside its region, and not on the
// region's rim unless the rim is the image's edge (the rim is held at what
// the neighbouring tiles found).
std::vector<int> tile_unknowns(const matting_level &level, const tile_rect &region, std::vector<int> &index) {
    const int w = region.x1 - region.x0, h = region.y1 - region.y0;
    index.assign(std::size_t(w) * h, -1);
    std::vector<int> pixels;
    for (int y = region.y0; y < region.y1; ++y) {
        const bool rim_row = (y == region.y0 && y > 0) || (y == region.y1 - 1 && y < level.height - 1);
        for (int x = region.x0; x < region.x1; ++x) {
            const bool rim = rim_row || (x == region.x0 && x > 0) || (x == region.x1 - 1 && x < level.width - 1);
            if (rim || level.labels[level.at(x, y)] != k_trimap_unknown) continue;
            index[std::size_t(y - region.y0) * w + (x - region.x0)] = int(pixels.size());
            pixels.push_back(int(level.at(x, y)));
        }
    }
    return pixels;
}

// Two pixels share a 3 x 3 window only if each is within two of the other,
// so a row of the system has at most 25 entries: a 5 x 5 stencil, in the
// raster order of the neighbours, which is also the order of their indices.
constexpr int k_stencil_side = 5;
constexpr int k_stencil = k_stencil_side * k_stencil_side;

int stencil_slot(int dx, int dy) { return (dy + 2) * k_stencil_side + (dx + 2); }

// The system's rows, built straight into compressed storage (the matrix is
// symmetric, so each row is also its column).
sparse_matrix system_of(const std::vector<double> &stencils, const std::vector<int> &pixels, int level_width,
                        const tile_rect &region, const std::vector<int> &index) {
    const int n = int(pixels.size());
    const int w = region.x1 - region.x0;
    std::vector<int> columns;
    std::vector<double> values;
    std::vector<int> starts(std::size_t(n) + 1, 0);
    for (int k = 0; k < n; ++k) {
        const int x = pixels[k] % level_width, y = pixels[k] / level_width;
        for (int slot = 0; slot < k_stencil; ++slot) {
            const int nx = x + slot % k_stencil_side - 2, ny = y + slot / k_stencil_side - 2;
            if (nx < region.x0 || ny < region.y0 || nx >= region.x1 || ny >= region.y1) continue;
            const int neighbour = index[std::size_t(ny - region.y0) * w + (nx - region.x0)];
            if (neighbour < 0) continue;
            columns.push_back(neighbour);
            values.push_back(stencils[std::size_t(k) * k_stencil + slot]);
        }
        starts[std::size_t(k) + 1] = int(columns.size());
    }
    sparse_matrix system(n, n);
    system.resizeNonZeros(Eigen::Index(columns.size()));
    std::copy(starts.begin(), starts.end(), system.outerIndexPtr());
    std::copy(columns.begin(), columns.end(), system.innerIndexPtr());
    std::copy(values.begin(), values.end(), system.valuePtr());
    return system;
}

double prior_weight(float model_alpha, float separation) {
    return k_unsure_prior_weight +
           k_sure_prior_weight * (1.0 - separation) * std::pow(2.0 * model_alpha - 1.0, k_sureness_power);
}

double prior_target(float model_alpha) {
    return std::clamp((model_alpha - 0.5) * k_prior_steepening + 0.5, 0.0, 1.0);
}

void solve_tile(matting_level &level, const tile_rect &core) {
    const tile_rect region{std::max(0, core.x0 - k_tile_margin), std::max(0, core.y0 - k_tile_margin),
                           std::min(level.width, core.x1 + k_tile_margin),
                           std::min(level.height, core.y1 + k_tile_margin)};
    std::vector<int> index;
    const std::vector<int> pixels = tile_unknowns(level, region, index);
    const int n = int(pixels.size());
    if (n == 0) return;
    const int w = region.x1 - region.x0;
    auto index_of = [&](int x, int y) { return index[std::size_t(y - region.y0) * w + (x - region.x0)]; };

    const level_colours colours{level.width, level.height, level.rgb.data(), level.prior.data(),
                                level.labels.data(), level.grid_cell};
    const std::vector<colour_evidence> evidence = colour_evidence_for(colours, region, pixels);
    std::vector<double> stencils(std::size_t(n) * k_stencil, 0.0);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n), guess(n);
    for (int k = 0; k < n; ++k) {
        const float model_alpha = level.prior[pixels[k]];
        const double weight = prior_weight(model_alpha, evidence[k].separation);
        stencils[std::size_t(k) * k_stencil + stencil_slot(0, 0)] = weight + evidence[k].weight;
        rhs[k] = weight * prior_target(model_alpha) + evidence[k].weight * evidence[k].alpha;
        guess[k] = level.alpha[pixels[k]];
    }
    // Every 3 x 3 window inside the region that holds an unknown pixel.
    for (int cy = region.y0 + 1; cy < region.y1 - 1; ++cy) {
        for (int cx = region.x0 + 1; cx < region.x1 - 1; ++cx) {
            std::array<int, 9> ids;
            std::array<std::size_t, 9> at;
            bool any = false;
            for (int i = 0; i < 9; ++i) {
                const int x = cx + i % 3 - 1, y = cy + i / 3 - 1;
                ids[i] = index_of(x, y);
                at[i] = level.at(x, y);
                any = any || ids[i] >= 0;
            }
            if (!any) continue;
            const window_statistics s = statistics_of(level, cx, cy, k_matting_epsilon);
            std::array<Eigen::Vector3d, 9> centred;
            for (int i = 0; i < 9; ++i) {
                const float *p = &level.rgb[at[i] * 3];
                centred[i] = Eigen::Vector3d(p[0], p[1], p[2]) - s.mean;
            }
            for (int i = 0; i < 9; ++i) {
                if (ids[i] < 0) continue;
                const Eigen::Vector3d weighted = s.inverse * centred[i];
                double *row = &stencils[std::size_t(ids[i]) * k_stencil];
                for (int j = 0; j < 9; ++j) {
                    const double value = (i == j ? 1.0 : 0.0) - (1.0 + weighted.dot(centred[j])) / 9.0;
                    if (ids[j] >= 0) row[stencil_slot(j % 3 - i % 3, j / 3 - i / 3)] += value;
                    else rhs[ids[i]] -= value * level.alpha[at[j]];
                }
            }
        }
    }
    const sparse_matrix system = system_of(stencils, pixels, level.width, region, index);
    stencils.clear();
    stencils.shrink_to_fit();
    Eigen::ConjugateGradient<sparse_matrix, Eigen::Lower | Eigen::Upper> solver;
    solver.setTolerance(k_solver_tolerance);
    solver.setMaxIterations(k_solver_max_iterations);
    solver.compute(system);
    const Eigen::VectorXd solved = solver.solveWithGuess(rhs, guess);
    for (int k = 0; k < n; ++k) {
        const int x = pixels[k] % level.width, y = pixels[k] / level.width;
        if (x < core.x0 || x >= core.x1 || y < core.y0 || y >= core.y1) continue;
        const double value = std::isfinite(solved[k]) ? solved[k] : level.prior[pixels[k]];
        level.alpha[pixels[k]] = float(std::clamp(value, 0.0, 1.0));
    }
}

bool tile_has_unknowns(const matting_level &level, const tile_rect &core) {
    for (int y = core.y0; y < core.y1; ++y)
        for (int x = core.x0; x < core.x1; ++x)
            if (level.labels[level.at(x, y)] == k_trimap_unknown) return true;
    return false;
}

// Tiles two apart never reach into each other's cores, so the tiles are
// solved in four rounds (by whether their column and row are odd), each on
// several threads: a tile sees only the rounds before its own, whatever the
// threads do.
void solve_level(matting_level &level) {
    static_assert(k_tile_margin < k_tile_core, "a tile's region reaches only its neighbours' cores");
    for (int round = 0; round < 4; ++round) {
        std::vector<tile_rect> cores;
        for (int y = (round / 2) * k_tile_core; y < level.height; y += 2 * k_tile_core) {
            for (int x = (round % 2) * k_tile_core; x < level.width; x += 2 * k_tile_core) {
                const tile_rect core{x, y, std::min(level.width, x + k_tile_core),
                                     std::min(level.height, y + k_tile_core)};
                if (tile_has_unknowns(level, core)) cores.push_back(core);
            }
        }
        in_parts(cores.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) solve_tile(level, cores[k]);
        }, k_most_tiles_at_once);
    }
}

// alpha = a . colour + b, the linear model of one level pixel: the average
// of the models fitted in the 3 x 3 windows that hold it.
struct linear_model {
    float a[3] = {0, 0, 0};
    float b = 0;
};

linear_model fitted_in_window(const matting_level &level, int cx, int cy) {
    const window_statistics s = statistics_of(level, cx, cy, 9.0 * k_upsampling_epsilon);
    Eigen::Vector3d colour_alpha = Eigen::Vector3d::Zero();
    double alpha_sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const std::size_t i = level.at(cx + dx, cy + dy);
            const float *p = &level.rgb[i * 3];
            colour_alpha += Eigen::Vector3d(p[0], p[1], p[2]) * double(level.alpha[i]);
            alpha_sum += level.alpha[i];
        }
    }
    const double alpha_mean = alpha_sum / 9.0;
    const Eigen::Vector3d a = s.inverse * (colour_alpha / 9.0 - s.mean * alpha_mean);
    linear_model model;
    for (int c = 0; c < 3; ++c) model.a[c] = float(a[c]);
    model.b = float(alpha_mean - a.dot(s.mean));
    return model;
}

// The average of the models fitted in the windows that hold (x, y), for a
// pixel next to the band; elsewhere the constant alpha.
linear_model averaged_model(const matting_level &level, const std::vector<linear_model> &windows,
                            const std::vector<std::uint8_t> &fitted, const std::vector<std::uint8_t> &near_centre,
                            int x, int y) {
    linear_model out;
    out.b = level.alpha[level.at(x, y)];
    // Only pixels next to the band are ever upsampled from.
    if (!near_centre[level.at(x, y)]) return out;
    linear_model sum;
    int count = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int wx = x + dx, wy = y + dy;
            if (wx < 0 || wy < 0 || wx >= level.width || wy >= level.height || !fitted[level.at(wx, wy)]) continue;
            const linear_model &m = windows[level.at(wx, wy)];
            for (int c = 0; c < 3; ++c) sum.a[c] += m.a[c];
            sum.b += m.b;
            ++count;
        }
    }
    if (count == 0) return out;
    for (int c = 0; c < 3; ++c) out.a[c] = sum.a[c] / float(count);
    out.b = sum.b / float(count);
    return out;
}

// The models of the level pixels near the band (within two pixels of an
// unknown one); elsewhere the model is the constant alpha.
std::vector<linear_model> models_near_band(const matting_level &level) {
    std::vector<std::uint8_t> unknown(level.labels.size());
    for (std::size_t i = 0; i < unknown.size(); ++i) unknown[i] = level.labels[i] == k_trimap_unknown;
    const std::vector<std::uint8_t> near_centre = near_marked(unknown, level.width, level.height, 2);
    std::vector<linear_model> windows(level.labels.size());
    std::vector<std::uint8_t> fitted(level.labels.size(), 0);
    in_parts(std::size_t(std::max(0, level.height - 2)), k_min_rows_a_part, [&](std::size_t first, std::size_t end) {
        for (int y = int(first) + 1; y < int(end) + 1; ++y) {
            for (int x = 1; x < level.width - 1; ++x) {
                if (!near_centre[level.at(x, y)]) continue;
                windows[level.at(x, y)] = fitted_in_window(level, x, y);
                fitted[level.at(x, y)] = 1;
            }
        }
    });
    std::vector<linear_model> averaged(level.labels.size());
    for (int y = 0; y < level.height; ++y)
        for (int x = 0; x < level.width; ++x)
            averaged[level.at(x, y)] = averaged_model(level, windows, fitted, near_centre, x, y);
    return averaged;
}

// Full-size alpha of the unknown pixels from the level's models,
// interpolated bilinearly between level pixel centres.
void upsample_rows(const rgba_span &rgba, const trimap &labels, const matting_level &level,
                   const std::vector<linear_model> &models, int first, int end) {
    const float f = float(level.factor);
    for (int y = first; y < end; ++y) {
        const float ly = std::clamp((y + 0.5f) / f - 0.5f, 0.0f, float(level.height - 1));
        const int y0 = int(ly), y1 = std::min(level.height - 1, y0 + 1);
        const float wy = ly - float(y0);
        for (int x = 0; x < rgba.width; ++x) {
            const std::size_t i = std::size_t(y) * rgba.width + x;
            if (labels.labels[i] != k_trimap_unknown) continue;
            const float lx = std::clamp((x + 0.5f) / f - 0.5f, 0.0f, float(level.width - 1));
            const int x0 = int(lx), x1 = std::min(level.width - 1, x0 + 1);
            const float wx = lx - float(x0);
            const linear_model *corner[4] = {&models[level.at(x0, y0)], &models[level.at(x1, y0)],
                                             &models[level.at(x0, y1)], &models[level.at(x1, y1)]};
            const float weight[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
            float alpha = 0;
            for (int k = 0; k < 4; ++k) {
                float value = corner[k]->b;
                for (int c = 0; c < 3; ++c) value += corner[k]->a[c] * (rgba.data[i * 4 + c] / 255.0f);
                alpha += weight[k] * value;
            }
            rgba.data[i * 4 + 3] = std::uint8_t(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255.0f));
        }
    }
}

void upsample_into(const rgba_span &rgba, const trimap &labels, const matting_level &level) {
    const std::vector<linear_model> models = models_near_band(level);
    in_parts(std::size_t(rgba.height), k_min_rows_a_part, [&](std::size_t first, std::size_t end) {
        upsample_rows(rgba, labels, level, models, int(first), int(end));
    });
}

void copy_into(const rgba_span &rgba, const trimap &labels, const matting_level &level) {
    for (std::size_t i = 0; i < labels.labels.size(); ++i) {
        if (labels.labels[i] != k_trimap_unknown) continue;
        rgba.data[i * 4 + 3] = std::uint8_t(std::lround(level.alpha[i] * 255.0f));
    }
}

}  // namespace

void matte_unknown_band(const rgba_span &rgba, const trimap &labels) {
    if (labels.unknown_count == 0) return;
    matting_level level = level_of(rgba, labels, level_factor(labels));
    // No 3 x 3 window fits: there is nothing but the model's alpha to go by.
    if (level.width < 3 || level.height < 3) return;
    solve_level(level);
    if (level.factor == 1) copy_into(rgba, labels, level);
    else upsample_into(rgba, labels, level);
}

}  // namespace bgrm_tool
