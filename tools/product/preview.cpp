/*
 * Lays a cutout over a grey checkerboard and saves it as an opaque PNG, so that transparent areas
 * show as squares. The cutout is decoded to four channels, blended pixel by pixel into a
 * three-channel buffer and encoded from there; an empty return means success.
 */
#include "preview.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <stb_image_write.h>

#include "decoders.h"
#include "derived_outputs.h"

namespace bgrm_tool {

namespace {

constexpr int k_square = 16;
constexpr unsigned k_light_grey = 0xCC;
constexpr unsigned k_dark_grey = 0x99;

// The parity of the two square indices picks the shade: (20, 5) gives 1 + 0, which is odd, so dark
// grey.
unsigned checker(int x, int y) {
    return ((x / k_square + y / k_square) % 2 == 0) ? k_light_grey : k_dark_grey;
}

}  // namespace

std::string write_preview(const std::string &cutout_path, const std::string &preview_path) {
    const stb_decoded cutout = decode_file_with_stb(cutout_path, 4);
    if (!cutout.data) return "cannot read " + cutout_path + ": " + cutout.error;
    const int width = cutout.view.width, height = cutout.view.height;

    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned char> rgb(pixels * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const std::uint8_t *in = cutout.view.data + i * 4;
            const unsigned background = checker(x, y);
            for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = blend_over(in[c], in[3], background);
        }
    }

    // Cleared first, so that an error left by an earlier call is not given as the reason.
    errno = 0;
    if (!stbi_write_png(preview_path.c_str(), width, height, 3, rgb.data(), width * 3)) {
        const int error = errno;
        return "cannot write " + preview_path + (error ? std::string(": ") + std::strerror(error) : std::string());
    }
    return "";
}

}  // namespace bgrm_tool
