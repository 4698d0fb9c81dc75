// SPDX-License-Identifier: MIT
#include "format_images.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace cli_test {

namespace {

// Builds small image files whose stored orientation is known, and patches EXIF data into JPEGs.
// Byte strings are assembled in memory by put16 and put32, which append to the string they are
// given. exif_tiff_block uses them to make one block that serves both the JPEG path, where
// with_exif_segment wraps it, and write_heif, which hands it to libheif. write_added_format picks
// the WebP, TIFF or HEIF writer and turns its false result into a gtest failure. The writers share
// no state, and an existing file at the path is replaced.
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

// Makes a unique_ptr deleter out of a C release function fixed at compile time. T follows the
// function's own parameter type, so it may be const even where the owned pointer is not, as for
// heif_image and heif_image_handle.
template <typename T, void (*release)(T *)>
struct heif_release {
    void operator()(T *object) const { release(object); }
};

bool heif_ok(heif_error error, const char *step) {
    if (error.code == heif_error_Ok) return true;
    std::fprintf(stderr, "HEIF %s: %s\n", step, error.message);
    return false;
}

}  // namespace

// The block is clipped to the image when a side is under 16. Widening to size_t comes before the
// multiplication, so large sizes don't overflow int. At width 40, the pixel x = 3, y = 2 starts at
// byte (2 * 40 + 3) * 3 = 249.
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

// The block is always 38 bytes: 8 of header, 2 for the entry count, two entries of 12, and 4 for
// the next-directory offset. The string literals need explicit lengths because they contain NUL
// bytes.
std::string exif_tiff_block(int orientation, exif_layout layout) {
    const bool big_endian = layout.big_endian;
    std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    // Offset of the directory from the start of the block, directly after the 8-byte header.
    put32(tiff, 8, big_endian);
    put16(tiff, 2, big_endian);
    put16(tiff, unsigned(layout.first_tag), big_endian);  // ASCII, 4 bytes in place
    put16(tiff, 2, big_endian);
    put32(tiff, 4, big_endian);
    tiff += std::string("bgr\0", 4);
    put16(tiff, 0x0112, big_endian);  // Orientation, SHORT, 1 value
    put16(tiff, 3, big_endian);
    put32(tiff, 1, big_endian);
    // A SHORT sits in the first two bytes of the 4-byte value field, with padding after it.
    // Writing 6 through put32 would give 00 00 00 06 in big-endian, and a reader would take 0 from
    // it.
    put16(tiff, unsigned(orientation), big_endian);
    put16(tiff, 0, big_endian);
    put32(tiff, 0, big_endian);  // no next directory
    return tiff;
}

// The input must hold at least the 2-byte start marker, or substr(2) throws.
std::string with_exif_segment(const std::string &jpeg, int orientation, exif_layout layout) {
    const std::string payload = std::string("Exif\0\0", 6) + exif_tiff_block(orientation, layout);
    std::string segment = "\xFF\xE1";
    // JPEG lengths are big-endian whatever the layout of the block inside. The length counts its
    // own two bytes but not the marker: 6 + 38 + 2 = 46.
    put16(segment, unsigned(payload.size() + 2), true);
    return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

// Writes the plain JPEG, reads it back and overwrites it with the patched bytes. A failed ASSERT
// only leaves this function, so the calling test runs on unless it checks for fatal failures.
void write_jpeg_with_orientation(const std::string &path, const rgb &image, int orientation, bool big_endian) {
    write_jpeg(path, image);
    const std::string plain = read_file(path);
    ASSERT_GE(plain.size(), 2u);
    exif_layout layout;
    layout.big_endian = big_endian;
    ASSERT_TRUE(write_bytes(path, with_exif_segment(plain, orientation, layout)));
}

void write_added_format(const std::string &path, const rgb &image, added_format format, int orientation) {
    switch (format) {
    // The orientation is not passed on here; a WebP comes out the same for any value.
    case added_format::webp: ASSERT_TRUE(write_webp(path, image)); return;
    case added_format::tiff: ASSERT_TRUE(write_tiff(path, image, orientation)); return;
    case added_format::heic:
    case added_format::avif: ASSERT_TRUE(write_heif(path, image, format, orientation)); return;
    }
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    // A failed open also leaves the stream not good, so this one check covers it.
    if (file.good()) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

bool write_webp(const std::string &path, const rgb &image, std::optional<float> lossy_quality) {
    uint8_t *encoded = nullptr;
    const int stride = image.width * 3;
    const size_t size =
        lossy_quality ? WebPEncodeRGB(image.pixels.data(), image.width, image.height, stride, *lossy_quality, &encoded)
                      : WebPEncodeLosslessRGB(image.pixels.data(), image.width, image.height, stride, &encoded);
    if (size == 0) std::fprintf(stderr, "WebP encoding failed\n");
    // The size test comes first so that no string is built from a null buffer after a failed
    // encode.
    const bool ok = size > 0 && write_bytes(path, std::string(reinterpret_cast<const char *>(encoded), size));
    WebPFree(encoded);
    return ok;
}

bool write_tiff(const std::string &path, const rgb &image, int orientation, tiff_compression compression,
                std::uint32_t rows_per_strip) {
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (compression == tiff_compression::deflate) TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Zero means one strip for the whole picture. With 100 rows, a value of 16 gives seven strips,
    // the last holding 4 rows.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip ? rows_per_strip : uint32_t(image.height));
    if (orientation != 1) TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
    bool ok = true;
    // Stops at the first row that fails; the file is still closed below, and what was written
    // stays on disk.
    for (int y = 0; y < image.height && ok; ++y)
        ok = TIFFWriteScanline(tiff, const_cast<uint8_t *>(&image.pixels[size_t(y) * image.width * 3]), uint32_t(y)) == 1;
    TIFFClose(tiff);
    if (!ok) std::fprintf(stderr, "TIFF encoding failed\n");
    return ok;
}

// As a phone writes it: the picture as stored, a transform (irot/imir) that
// turns it upright, and an EXIF block that says the same again, which a
// reader must not apply a second time.
bool write_heif(const std::string &path, const rgb &image, added_format format, int orientation, int quality,
                exif_layout exif) {
    // Each libheif object gets an owner as soon as its creation has succeeded, so every early
    // return releases what exists so far. The context is declared first and therefore released
    // last.
    const std::unique_ptr<heif_context, heif_release<heif_context, heif_context_free>> context(heif_context_alloc());
    const std::unique_ptr<heif_encoding_options, heif_release<heif_encoding_options, heif_encoding_options_free>>
        options(heif_encoding_options_alloc());
    options->image_orientation = heif_orientation(orientation);

    heif_image *raw_picture = nullptr;
    if (!heif_ok(heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                   &raw_picture),
                 "create"))
        return false;
    const std::unique_ptr<heif_image, heif_release<const heif_image, heif_image_release>> picture(raw_picture);
    if (!heif_ok(heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8), "plane"))
        return false;
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    // Rows are copied one at a time because libheif may pad them: at width 10, 30 bytes are copied
    // per row, but the next row starts stride bytes on.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(plane + size_t(y) * stride, &image.pixels[size_t(y) * image.width * 3], size_t(image.width) * 3);

    heif_encoder *raw_encoder = nullptr;
    const heif_compression_format compression =
        format == added_format::avif ? heif_compression_AV1 : heif_compression_HEVC;
    if (!heif_ok(heif_context_get_encoder_for_format(context.get(), compression, &raw_encoder), "encoder")) return false;
    const std::unique_ptr<heif_encoder, heif_release<heif_encoder, heif_encoder_release>> encoder(raw_encoder);
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    heif_image_handle *raw_handle = nullptr;
    if (!heif_ok(heif_context_encode_image(context.get(), picture.get(), encoder.get(), options.get(), &raw_handle),
                 "encode"))
        return false;
    const std::unique_ptr<heif_image_handle, heif_release<const heif_image_handle, heif_image_handle_release>> handle(
        raw_handle);
    if (orientation != 1) {
        // The bare block, without the "Exif" prefix that a JPEG segment needs. It is attached
        // through the handle of the encoded image, so this has to follow the encoding and precede
        // the write.
        const std::string block = exif_tiff_block(orientation, exif);
        if (!heif_ok(heif_context_add_exif_metadata(context.get(), handle.get(), block.data(), int(block.size())),
                     "exif"))
            return false;
    }
    // Nothing reaches the disk before this call, so an earlier failure leaves the path untouched.
    return heif_ok(heif_context_write_to_file(context.get(), path.c_str()), "write");
}

}  // namespace cli_test
