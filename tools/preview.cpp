/*
 * Flattens a cutout onto a grey checkerboard and writes it as an opaque PNG, so that transparent
 * parts can be seen. The result is an empty string on success and otherwise the error text.
 */
#include "preview.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

namespace bgrm_cli {

namespace {

constexpr int k_square = 16;
constexpr unsigned k_light_grey = 0xCC;
constexpr unsigned k_dark_grey = 0x99;

struct stb_free {
    void operator()(unsigned char *pixels) const { stbi_image_free(pixels); }
};

unsigned checker(int x, int y) {
    // The squares' column and row numbers decide the shade: (20, 5) lies in column 1, row 0, an
    // odd sum, so it is dark.
    return ((x / k_square + y / k_square) % 2 == 0) ? k_light_grey : k_dark_grey;
}

// colour * alpha + background * (1 - alpha), rounded to the nearest.
unsigned char blend(unsigned colour, unsigned alpha, unsigned background) {
    // Adding 127 before the division rounds it: colour 200 at alpha 128 over 204 gives 51508 /
    // 255, which is 202 here and would be cut to 201 without it.
    return static_cast<unsigned char>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

}  // namespace

std::string write_preview(const std::string &cutout_path, const std::string &preview_path) {
    int width = 0, height = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file holds; an image without alpha gets 255 there and
    // keeps its colours unchanged.
    std::unique_ptr<unsigned char, stb_free> rgba(stbi_load(cutout_path.c_str(), &width, &height, &channels, 4));
    if (!rgba) return "cannot read " + cutout_path + ": " + stbi_failure_reason();

    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned char> rgb(pixels * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const unsigned char *in = rgba.get() + i * 4;
            const unsigned background = checker(x, y);
            for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = blend(in[c], in[3], background);
        }
    }

    // Cleared so that a reason left by an earlier call is not reported; the writer itself returns
    // only zero on failure.
    errno = 0;
    if (!stbi_write_png(preview_path.c_str(), width, height, 3, rgb.data(), width * 3)) {
        const int error = errno;
        return "cannot write " + preview_path + (error ? std::string(": ") + std::strerror(error) : std::string());
    }
    return "";
}

}  // namespace bgrm_cli
