#include "format_images.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace cli_test {

namespace {

void put16(std::string &out, unsigned value, bool big_endian) {
    const char bytes[2] = {char(value & 0xFF), char(value >> 8 & 0xFF)};
    out += big_endian ? std::string{bytes[1], bytes[0]} : std::string{bytes[0], bytes[1]};
}

void put32(std::string &out, unsigned value, bool big_endian) {
    if (big_endian) {
        put16(out, value >> 16, true);
        put16(out, value & 0xFFFF, true);
    } else {
        put16(out, value & 0xFFFF, false);
        put16(out, value >> 16, false);
    }
}

// A TIFF header and one directory of two entries (an ImageDescription before
// the Orientation, so the reader must walk on): the body of an EXIF block.
std::string exif_tiff_block(int orientation, bool big_endian) {
    std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put32(tiff, 8, big_endian);
    put16(tiff, 2, big_endian);
    put16(tiff, 0x010E, big_endian);  // ImageDescription, ASCII, 4 bytes in place
    put16(tiff, 2, big_endian);
    put32(tiff, 4, big_endian);
    tiff += std::string("bgr\0", 4);
    put16(tiff, 0x0112, big_endian);  // Orientation, SHORT, 1 value
    put16(tiff, 3, big_endian);
    put32(tiff, 1, big_endian);
    put16(tiff, unsigned(orientation), big_endian);
    put16(tiff, 0, big_endian);
    put32(tiff, 0, big_endian);  // no next directory
    return tiff;
}

// An APP1 segment: "Exif\0\0" and the block.
std::string exif_segment(int orientation, bool big_endian) {
    const std::string payload = std::string("Exif\0\0", 6) + exif_tiff_block(orientation, big_endian);
    std::string segment = "\xFF\xE1";
    put16(segment, unsigned(payload.size() + 2), true);
    return segment + payload;
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

void write_webp(const std::string &path, const rgb &image) {
    uint8_t *encoded = nullptr;
    const size_t size = WebPEncodeLosslessRGB(image.pixels.data(), image.width, image.height, image.width * 3, &encoded);
    ASSERT_GT(size, 0u) << "WebP encoding failed";
    write_bytes(path, std::string(reinterpret_cast<const char *>(encoded), size));
    WebPFree(encoded);
}

void write_tiff(const std::string &path, const rgb &image, int orientation) {
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr) << "cannot write " << path;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(image.height));
    if (orientation != 1) TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
    bool ok = true;
    for (int y = 0; y < image.height && ok; ++y)
        ok = TIFFWriteScanline(tiff, const_cast<uint8_t *>(&image.pixels[size_t(y) * image.width * 3]), uint32_t(y)) == 1;
    TIFFClose(tiff);
    ASSERT_TRUE(ok) << "TIFF encoding failed";
}

void expect_heif_ok(heif_error error, const char *step) { ASSERT_EQ(error.code, heif_error_Ok) << step << ": " << error.message; }

using heif_options_ptr = std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options *)>;

// As a phone writes it: the picture as stored, a transform (irot/imir) that
// turns it upright, and an EXIF block that says the same again, which a
// reader must not apply a second time.
void write_heif(const std::string &path, const rgb &image, heif_compression_format compression, int orientation) {
    heif_context *context = heif_context_alloc();
    heif_image *picture = nullptr;
    heif_encoder *encoder = nullptr;
    heif_image_handle *handle = nullptr;
    const heif_options_ptr options(heif_encoding_options_alloc(), heif_encoding_options_free);
    options->image_orientation = heif_orientation(orientation);
    expect_heif_ok(heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture),
                   "create");
    expect_heif_ok(heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8), "plane");
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(plane + size_t(y) * stride, &image.pixels[size_t(y) * image.width * 3], size_t(image.width) * 3);
    expect_heif_ok(heif_context_get_encoder_for_format(context, compression, &encoder), "encoder");
    heif_encoder_set_lossy_quality(encoder, 95);
    expect_heif_ok(heif_context_encode_image(context, picture, encoder, options.get(), &handle), "encode");
    if (orientation != 1) {
        const std::string exif = exif_tiff_block(orientation, false);
        expect_heif_ok(heif_context_add_exif_metadata(context, handle, exif.data(), int(exif.size())), "exif");
    }
    expect_heif_ok(heif_context_write_to_file(context, path.c_str()), "write");
    heif_image_handle_release(handle);
    heif_encoder_release(encoder);
    heif_image_release(picture);
    heif_context_free(context);
}

}  // namespace

rgb red_corner(int width, int height) {
    rgb image{width, height, std::vector<std::uint8_t>(size_t(width) * height * 3, 128)};
    for (int y = 0; y < 16 && y < height; ++y)
        for (int x = 0; x < 16 && x < width; ++x) {
            std::uint8_t *p = &image.pixels[(size_t(y) * width + x) * 3];
            p[0] = 255;
            p[1] = 0;
            p[2] = 0;
        }
    return image;
}

void write_jpeg_with_orientation(const std::string &path, const rgb &image, int orientation, bool big_endian) {
    write_jpeg(path, image);
    const std::string plain = read_file(path);
    ASSERT_GE(plain.size(), 2u);
    write_bytes(path, plain.substr(0, 2) + exif_segment(orientation, big_endian) + plain.substr(2));
}

void write_added_format(const std::string &path, const rgb &image, added_format format, int orientation) {
    switch (format) {
    case added_format::webp: return write_webp(path, image);
    case added_format::tiff: return write_tiff(path, image, orientation);
    case added_format::heic: return write_heif(path, image, heif_compression_HEVC, orientation);
    case added_format::avif: return write_heif(path, image, heif_compression_AV1, orientation);
    }
}

}  // namespace cli_test
