// SPDX-License-Identifier: MIT
// Decoded pixels as the tool passes them between its steps.
#ifndef BGRM_TOOLS_PIXEL_IMAGE_H
#define BGRM_TOOLS_PIXEL_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bgrm_tool {

// 8-bit samples, channels interleaved, rows packed, top row first; owned by
// someone else.
struct pixel_view {
    const std::uint8_t *data = nullptr;
    int width = 0, height = 0, channels = 0;

    std::size_t pixel_count() const { return std::size_t(width) * std::size_t(height); }
};

// RGBA samples, as above, that a step changes in place.
struct rgba_span {
    std::uint8_t *data = nullptr;
    int width = 0, height = 0;

    std::size_t pixel_count() const { return std::size_t(width) * std::size_t(height); }
    pixel_view view() const { return {data, width, height, 4}; }
};

// The same layout, owning its samples.
struct pixel_image {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> pixels;

    pixel_image() = default;
    pixel_image(int w, int h, int c) : width(w), height(h), channels(c), pixels(std::size_t(w) * h * c) {}
    pixel_view view() const { return {pixels.data(), width, height, channels}; }
};

// A decoded image, or why there is none.
struct decoded_image {
    pixel_image image;
    std::string error;       // empty on success
    bool too_large = false;  // the error is the pixel limit's
    bool truncated = false;  // the file ended before its image did
};

}  // namespace bgrm_tool

#endif
