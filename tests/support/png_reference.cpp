// SPDX-License-Identifier: MIT
#include "png_reference.h"

#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace reference {

// Encodes RGBA pixels to PNG bytes and decodes image files to RGB, copying each stb buffer into a
// vector before freeing it.
std::vector<uint8_t> stb_png(const uint8_t *rgba, int width, int height) {
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &length);
    if (png == nullptr) return {};
    std::vector<uint8_t> bytes(png, png + length);
    STBIW_FREE(png);
    return bytes;
}

rgb_image load_rgb(const std::string &path) {
    rgb_image image;
    int channels = 0;
    // The last argument forces three channels, whatever count the file reports in `channels`, so
    // the size below uses 3.
    unsigned char *pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 3);
    if (pixels == nullptr) return {};
    image.rgb.assign(pixels, pixels + size_t(image.width) * size_t(image.height) * 3);
    stbi_image_free(pixels);
    return image;
}

}  // namespace reference
