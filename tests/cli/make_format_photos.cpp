// SPDX-License-Identifier: MIT
// Makes sample photos in the formats people bring to bgrm, from one upright
// photo cut to a 3:4 portrait and brought to a phone camera's 3024 x 4032,
// with the same libraries the tool reads them with:
//   phone-portrait.jpg   stored sideways, as a phone's sensor reads it, with
//                        EXIF Orientation 6 (turn 90 degrees clockwise to show)
//   phone-portrait.heic  the same as a phone's HEIC: 8-bit 4:2:0 HEVC stored
//                        sideways, an irot transform that turns it upright and
//                        EXIF Orientation 6 beside it
//   photo.webp           lossy WebP, quality 90
//   photo.tif            RGB TIFF, deflate-compressed
//
// usage: bgrm_format_photos PHOTO OUTDIR
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format_images.h"

namespace {

using rgb_image = cli_test::rgb;

constexpr int k_phone_width = 3024, k_phone_height = 4032;

// The middle 3:4 of the photo, resized to the phone's size.
rgb_image phone_portrait(const rgb_image &photo) {
    int width = photo.width, height = photo.width * 4 / 3;
    if (height > photo.height) {
        height = photo.height;
        width = photo.height * 3 / 4;
    }
    const int x0 = (photo.width - width) / 2, y0 = (photo.height - height) / 2;
    rgb_image portrait{k_phone_width, k_phone_height,
                       std::vector<std::uint8_t>(std::size_t(k_phone_width) * k_phone_height * 3)};
    stbir_resize_uint8_srgb(&photo.pixels[(std::size_t(y0) * photo.width + x0) * 3], width, height, photo.width * 3,
                            portrait.pixels.data(), portrait.width, portrait.height, portrait.width * 3, STBIR_RGB);
    return portrait;
}

// The picture as a sensor that was held upright stores it: turned 90 degrees
// anticlockwise, so that turning it clockwise (Orientation 6) shows it.
rgb_image stored_sideways(const rgb_image &upright) {
    rgb_image stored{upright.height, upright.width, std::vector<std::uint8_t>(upright.pixels.size())};
    for (int y = 0; y < stored.height; ++y)
        for (int x = 0; x < stored.width; ++x) {
            const int ux = upright.width - 1 - y, uy = x;
            std::memcpy(&stored.pixels[(std::size_t(y) * stored.width + x) * 3],
                        &upright.pixels[(std::size_t(uy) * upright.width + ux) * 3], 3);
        }
    return stored;
}

void append_bytes(void *context, void *data, int size) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), std::size_t(size));
}

// Big-endian, with Make, as phones write it.
const cli_test::exif_layout k_phone_exif{true, cli_test::exif_first_tag::make};

bool write_phone_jpeg(const std::string &path, const rgb_image &stored) {
    std::string jpeg;
    if (!stbi_write_jpg_to_func(append_bytes, &jpeg, stored.width, stored.height, 3, stored.pixels.data(), 92))
        return false;
    return cli_test::write_bytes(path, cli_test::with_exif_segment(jpeg, 6, k_phone_exif));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bgrm_format_photos PHOTO OUTDIR\n");
        return 2;
    }
    rgb_image photo;
    int channels = 0;
    std::uint8_t *data = stbi_load(argv[1], &photo.width, &photo.height, &channels, 3);
    if (!data) {
        std::fprintf(stderr, "bgrm_format_photos: cannot read %s\n", argv[1]);
        return 1;
    }
    photo.pixels.assign(data, data + std::size_t(photo.width) * photo.height * 3);
    stbi_image_free(data);
    const rgb_image upright = phone_portrait(photo);

    const std::string dir = argv[2];
    const rgb_image sideways = stored_sideways(upright);
    struct output {
        const char *name;
        bool written;
    };
    const output outputs[] = {
        {"phone-portrait.jpg", write_phone_jpeg(dir + "/phone-portrait.jpg", sideways)},
        {"phone-portrait.heic", cli_test::write_heif(dir + "/phone-portrait.heic", sideways, cli_test::added_format::heic,
                                                     6, 80, k_phone_exif)},
        {"photo.webp", cli_test::write_webp(dir + "/photo.webp", upright, 90)},
        {"photo.tif", cli_test::write_tiff(dir + "/photo.tif", upright, 1, cli_test::tiff_compression::deflate, 16)},
    };
    int status = 0;
    for (const output &o : outputs) {
        if (o.written) {
            std::printf("%s/%s\n", dir.c_str(), o.name);
        } else {
            std::fprintf(stderr, "bgrm_format_photos: cannot write %s/%s\n", dir.c_str(), o.name);
            status = 1;
        }
    }
    return status;
}
