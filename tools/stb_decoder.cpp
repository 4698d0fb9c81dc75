/*
 * Decodes images with stb_image from memory or from a path; both routes end in one helper that
 * turns stb's raw pointer into an owned result or an error text.
 */
#include <climits>

#include <stb_image.h>

#include "decoders.h"

namespace bgrm_cli {

namespace {

stb_decoded take(unsigned char *pixels, int width, int height, int channels) {
    stb_decoded result;
    if (!pixels) {
        result.error = stbi_failure_reason();
        return result;
    }
    // stb allocated the pixels, so stbi_image_free has to release them.
    result.data = {pixels, stbi_image_free};
    result.view = {pixels, width, height, channels};
    return result;
}

}  // namespace

header_size stb_header_size(const std::string &path) {
    header_size size;
    int channels = 0;
    // Reads the dimensions without decoding pixels.
    size.known = stbi_info(path.c_str(), &size.width, &size.height, &channels) != 0;
    return size;
}

stb_decoded decode_with_stb(const std::uint8_t *data, std::size_t size, int channels) {
    // stb takes the length as an int, so a larger size must not reach the cast below.
    if (size > std::size_t(INT_MAX)) {
        stb_decoded result;
        result.error = "file too large";
        return result;
    }
    int width = 0, height = 0, in_file = 0;
    unsigned char *pixels = stbi_load_from_memory(data, int(size), &width, &height, &in_file, channels);
    // Passes channels, not in_file: an RGB file requested with 4 sets in_file to 3, yet the buffer
    // holds 4 bytes per pixel.
    return take(pixels, width, height, channels);
}

stb_decoded decode_file_with_stb(const std::string &path, int channels) {
    int width = 0, height = 0, in_file = 0;
    unsigned char *pixels = stbi_load(path.c_str(), &width, &height, &in_file, channels);
    return take(pixels, width, height, channels);
}

}  // namespace bgrm_cli
