// SPDX-License-Identifier: MIT
#include <tiffio.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "decoders.h"
#include "upright.h"

namespace bgrm_tool {

namespace {

// libtiff's first error of an open file, instead of its default of printing
// every message on standard error. Warnings are dropped.
struct tiff_messages {
    std::string first_error;
};

int keep_first_error(TIFF *, void *user_data, const char *, const char *format, va_list args) {
    auto *messages = static_cast<tiff_messages *>(user_data);
    if (messages->first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        messages->first_error = text;
    }
    return 1;
}

int drop_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct tiff_close {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using tiff_file = std::unique_ptr<TIFF, tiff_close>;

tiff_file open_tiff(const std::string &path, tiff_messages &messages) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_first_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_warning, nullptr);
    // "m": read with read(), not a mapping, which turns a file cut while it
    // is read into a SIGBUS that ends the whole process.
    tiff_file tiff(TIFFOpenExt(path.c_str(), "rm", options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

std::string reason(const tiff_messages &messages, const char *fallback) {
    return messages.first_error.empty() ? fallback : messages.first_error;
}

// Whether a strip or tile of the current directory reaches past the end of
// the file.
bool data_beyond_end_of_file(TIFF *tiff, const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    const auto size = std::uint64_t(status.st_size);
    const std::uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < count; ++i) {
        int failed = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &failed);
        const std::uint64_t bytes = failed ? 0 : TIFFGetStrileByteCountWithErr(tiff, i, &failed);
        if (!failed && (offset > size || bytes > size - offset)) return true;
    }
    return false;
}

// libtiff's RGBA pixels, one 32-bit word each (red in the low byte), in the
// order they are stored: libtiff is told the file is stored top row first,
// left to right, so it moves nothing and the Orientation tag is applied here.
// With stop_on_error, the first strip or tile that cannot be read fails it.
// has_alpha says whether the words carry alpha, which libtiff gives
// premultiplied whether the file's alpha is associated or not.
struct stored_rgba {
    std::vector<std::uint32_t> raster;
    int width = 0, height = 0;
    bool has_alpha = false;
};
// Past max_pixels it fails with nothing read (stored has the size).
bool read_stored_rgba(TIFF *tiff, bool stop_on_error, std::uint64_t max_pixels, stored_rgba &stored,
                      char *message) {
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, stop_on_error ? 1 : 0, message))
        return false;
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    stored.width = int(image.width);
    stored.height = int(image.height);
    stored.has_alpha = image.alpha != 0;
    if (!within_pixel_limit(stored.width, stored.height, max_pixels)) {
        TIFFRGBAImageEnd(&image);
        return false;
    }
    stored.raster.resize(std::size_t(stored.width) * std::size_t(stored.height));
    const bool ok = TIFFRGBAImageGet(&image, stored.raster.data(), image.width, image.height) != 0;
    TIFFRGBAImageEnd(&image);
    return ok;
}

// A colour sample premultiplied by alpha, back to the colour itself; where
// alpha is 0 nothing of the colour is left, and black stays.
std::uint8_t unpremultiply(std::uint32_t sample, std::uint32_t alpha) {
    if (alpha == 0 || alpha == 255) return std::uint8_t(sample);
    const std::uint32_t colour = (sample * 255 + alpha / 2) / alpha;
    return std::uint8_t(colour > 255 ? 255 : colour);
}

pixel_image rgb_of(const stored_rgba &stored) {
    pixel_image rgb(stored.width, stored.height, 3);
    std::uint8_t *out = rgb.pixels.data();
    for (const std::uint32_t word : stored.raster) {
        const std::uint32_t alpha = stored.has_alpha ? TIFFGetA(word) : 255;
        *out++ = unpremultiply(TIFFGetR(word), alpha);
        *out++ = unpremultiply(TIFFGetG(word), alpha);
        *out++ = unpremultiply(TIFFGetB(word), alpha);
    }
    return rgb;
}

}  // namespace

header_size tiff_header_size(const std::string &path) {
    tiff_messages messages;
    header_size size;
    const tiff_file tiff = open_tiff(path, messages);
    std::uint32_t width = 0, height = 0;
    if (!tiff || !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
        size.error = reason(messages, "not a valid TIFF file");
        return size;
    }
    size.known = width <= INT32_MAX && height <= INT32_MAX;
    size.width = int(width);
    size.height = int(height);
    return size;
}

decoded_image decode_tiff(const std::string &path, bool upright, bool allow_truncated, std::uint64_t max_pixels) {
    tiff_messages messages;
    const tiff_file tiff = open_tiff(path, messages);
    if (!tiff) return {{}, reason(messages, "not a valid TIFF file")};

    stored_rgba stored;
    char message[1024] = "";
    if (!read_stored_rgba(tiff.get(), !allow_truncated, max_pixels, stored, message)) {
        if (!within_pixel_limit(stored.width, stored.height, max_pixels))
            return pixel_limit_refusal(stored.width, stored.height, max_pixels);
        decoded_image failed{{}, message[0] ? message : reason(messages, "the TIFF data is damaged")};
        failed.truncated = data_beyond_end_of_file(tiff.get(), path);
        return failed;
    }
    pixel_image rgb = rgb_of(stored);
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    if (!upright || orientation == ORIENTATION_TOPLEFT) return {std::move(rgb), ""};
    return {turn_upright(rgb.view(), orientation), ""};
}

}  // namespace bgrm_tool
