// SPDX-License-Identifier: MIT
#include "png_cases.h"

#include <algorithm>
#include <cmath>

namespace png_cases {
namespace {

// xorshift32: the same bytes on every machine.
struct generator {
    uint32_t state;
    // A state of 0 would stay 0 for good, so the generator must start from another value.
    uint8_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return uint8_t(state >> 24);
    }
};

// Noise, mixed and periodic content take one draw per sample, so the order of calls decides the
// bytes; flat and gradient take none.
uint8_t sample(content kind, int x, int y, int c, generator &g) {
    switch (kind) {
        case content::flat: return uint8_t(40 + 70 * c);
        case content::gradient: return uint8_t((x * (c + 1) + y * (3 - c)) & 0xFF);
        case content::noise: return g.next();
        case content::mixed: {
            const uint8_t r = g.next();
            // About 24 in 256 samples become noise, with values 0 to 23; the others follow the
            // gradient.
            return r < 24 ? r : uint8_t((x / 3 + y / 2 + 60 * c) & 0xFF);
        }
        // Only the first `period` rows get here, since make copies the later ones; they are filled
        // with noise.
        case content::periodic: break;
    }
    return g.next();
}

}  // namespace

std::vector<uint8_t> rgba_of(const image &img) {
    const size_t pixels = size_t(img.width) * size_t(img.height);
    std::vector<uint8_t> rgba(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) rgba[4 * i + c] = img.rgb[3 * i + c];
        rgba[4 * i + 3] = img.alpha[i];
    }
    return rgba;
}

image make(const std::string &name, int width, int height, content kind, int alpha, int period, uint32_t seed) {
    image img{name, width, height, {}, {}};
    const size_t row_bytes = size_t(width) * 3;
    img.rgb.resize(row_bytes * size_t(height));
    img.alpha.resize(size_t(width) * size_t(height));
    // The + 1 gives seed 0 a state of 1 instead of 0.
    generator g{seed * 2654435761u + 1};
    for (int y = 0; y < height; ++y) {
        uint8_t *row = img.rgb.data() + size_t(y) * row_bytes;
        uint8_t *a = img.alpha.data() + size_t(y) * size_t(width);
        // With period 3, row 3 copies row 0 and row 6 copies row 3, alpha included. The period
        // must be at least 1: at 0 each row would copy itself and stay zero.
        if (kind == content::periodic && y >= period) {
            const size_t back = size_t(period);
            for (size_t i = 0; i < row_bytes; ++i) row[i] = row[i - back * row_bytes];
            for (int x = 0; x < width; ++x) a[x] = a[x - int(back) * width];
            continue;
        }
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) row[3 * x + c] = sample(kind, x, y, c, g);
            // A varying alpha draws from the same generator after the pixel's three colours, so
            // for noise and mixed content it also changes the colours that follow.
            a[x] = alpha >= 0 ? uint8_t(alpha) : sample(kind, x + 7, y, 1, g);
        }
    }
    return img;
}

// The caller must pass width x height x 3 bytes of rgb; the size is not checked here.
image with_elliptic_mask(const std::string &name, int width, int height, std::vector<uint8_t> rgb) {
    image img{name, width, height, std::move(rgb), std::vector<uint8_t>(size_t(width) * size_t(height))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double dx = (x - width / 2.0) / (width * 0.35);
            const double dy = (y - height / 2.0) / (height * 0.45);
            // Distance 1 is the ellipse's rim. Alpha is 255 up to 11/12 of the way out, then falls
            // to 0 at the rim. At width 100, on the middle row, x = 84 gives dx = 34/35, edge =
            // 12/35 and alpha 87.
            const double edge = (1.0 - std::sqrt(dx * dx + dy * dy)) * 12.0;
            const double a = edge <= 0 ? 0 : edge >= 1 ? 255 : 255 * edge;
            img.alpha[size_t(y) * size_t(width) + size_t(x)] = uint8_t(a);
        }
    return img;
}

image upscaled(const image &photo, int width, int height) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        // Maps pixel centres to pixel centres. Going from 2 rows to 4, row 1 gives 1.5 x 2 / 4 -
        // 0.5 = 0.25, a blend of 75% row 0 and 25% row 1. Row 0 gives -0.25, which the clamps turn
        // into plain row 0.
        const double sy = (y + 0.5) * photo.height / height - 0.5;
        const int y0 = std::max(0, int(std::floor(sy)));
        const int y1 = std::min(photo.height - 1, y0 + 1);
        const double fy = std::min(1.0, std::max(0.0, sy - y0));
        for (int x = 0; x < width; ++x) {
            const double sx = (x + 0.5) * photo.width / width - 0.5;
            const int x0 = std::max(0, int(std::floor(sx)));
            const int x1 = std::min(photo.width - 1, x0 + 1);
            const double fx = std::min(1.0, std::max(0.0, sx - x0));
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int px, int py) { return photo.rgb[(size_t(py) * photo.width + px) * 3 + c]; };
                const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
                const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
                // Adding 0.5 rounds to nearest; a weighted mean of bytes cannot pass 255, so the
                // cast does not wrap.
                rgb[(size_t(y) * width + x) * 3 + c] = uint8_t(top * (1 - fy) + bottom * fy + 0.5);
            }
        }
    }
    // The photo's own alpha is not carried over; the mask is computed anew for the new size.
    return with_elliptic_mask(photo.name + " upscaled", width, height, std::move(rgb));
}

}  // namespace png_cases
