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
#include <libheif/heif.h>
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct rgb_image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // 3 bytes a pixel, rows top to bottom
};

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

void put16be(std::string &out, unsigned v) { out += {char(v >> 8 & 0xFF), char(v & 0xFF)}; }
void put32be(std::string &out, unsigned v) {
    put16be(out, v >> 16);
    put16be(out, v & 0xFFFF);
}

// A big-endian TIFF block with Make and Orientation, as phones write them.
std::string exif_block(int orientation) {
    std::string tiff("MM\0*", 4);
    put32be(tiff, 8);
    put16be(tiff, 2);
    put16be(tiff, 0x010F);  // Make, ASCII, 4 bytes in place
    put16be(tiff, 2);
    put32be(tiff, 4);
    tiff += std::string("bgr\0", 4);
    put16be(tiff, 0x0112);  // Orientation, SHORT
    put16be(tiff, 3);
    put32be(tiff, 1);
    put16be(tiff, unsigned(orientation));
    put16be(tiff, 0);
    put32be(tiff, 0);
    return tiff;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    return bool(file);
}

void append_bytes(void *context, void *data, int size) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), std::size_t(size));
}

bool write_phone_jpeg(const std::string &path, const rgb_image &stored) {
    std::string jpeg;
    if (!stbi_write_jpg_to_func(append_bytes, &jpeg, stored.width, stored.height, 3, stored.pixels.data(), 92))
        return false;
    const std::string payload = std::string("Exif\0\0", 6) + exif_block(6);
    std::string app1 = "\xFF\xE1";
    put16be(app1, unsigned(payload.size() + 2));
    return write_bytes(path, jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2));
}

bool write_webp(const std::string &path, const rgb_image &image) {
    std::uint8_t *encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(image.pixels.data(), image.width, image.height, image.width * 3, 90, &encoded);
    const bool ok = size > 0 && write_bytes(path, std::string(reinterpret_cast<const char *>(encoded), size));
    WebPFree(encoded);
    return ok;
}

bool write_tiff(const std::string &path, const rgb_image &image) {
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(16));
    bool ok = true;
    for (int y = 0; y < image.height && ok; ++y)
        ok = TIFFWriteScanline(tiff, const_cast<std::uint8_t *>(&image.pixels[std::size_t(y) * image.width * 3]),
                               std::uint32_t(y)) == 1;
    TIFFClose(tiff);
    return ok;
}

bool heif_ok(heif_error error, const char *step) {
    if (error.code == heif_error_Ok) return true;
    std::fprintf(stderr, "bgrm_format_photos: HEIC %s: %s\n", step, error.message);
    return false;
}

template <typename T, void (*release)(T *)>
struct heif_release {
    void operator()(T *object) const { release(object); }
};

bool write_phone_heic(const std::string &path, const rgb_image &stored) {
    std::unique_ptr<heif_context, heif_release<heif_context, heif_context_free>> context(heif_context_alloc());
    std::unique_ptr<heif_encoding_options, heif_release<heif_encoding_options, heif_encoding_options_free>> options(
        heif_encoding_options_alloc());
    options->image_orientation = heif_orientation_rotate_90_cw;

    heif_image *raw_picture = nullptr;
    if (!heif_ok(heif_image_create(stored.width, stored.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                   &raw_picture),
                 "image"))
        return false;
    std::unique_ptr<heif_image, heif_release<const heif_image, heif_image_release>> picture(raw_picture);
    if (!heif_ok(heif_image_add_plane(picture.get(), heif_channel_interleaved, stored.width, stored.height, 8), "plane"))
        return false;
    int stride = 0;
    std::uint8_t *plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < stored.height; ++y)
        std::memcpy(plane + std::size_t(y) * stride, &stored.pixels[std::size_t(y) * stored.width * 3],
                    std::size_t(stored.width) * 3);

    heif_encoder *raw_encoder = nullptr;
    if (!heif_ok(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder), "encoder"))
        return false;
    std::unique_ptr<heif_encoder, heif_release<heif_encoder, heif_encoder_release>> encoder(raw_encoder);
    heif_encoder_set_lossy_quality(encoder.get(), 80);
    heif_image_handle *raw_handle = nullptr;
    if (!heif_ok(heif_context_encode_image(context.get(), picture.get(), encoder.get(), options.get(), &raw_handle),
                 "encode"))
        return false;
    std::unique_ptr<heif_image_handle, heif_release<const heif_image_handle, heif_image_handle_release>> handle(
        raw_handle);
    const std::string exif = exif_block(6);
    return heif_ok(heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(), int(exif.size())), "EXIF") &&
           heif_ok(heif_context_write_to_file(context.get(), path.c_str()), "write");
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
        {"phone-portrait.heic", write_phone_heic(dir + "/phone-portrait.heic", sideways)},
        {"photo.webp", write_webp(dir + "/photo.webp", upright)},
        {"photo.tif", write_tiff(dir + "/photo.tif", upright)},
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
