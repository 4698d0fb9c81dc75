/*
 * Reads TIFF files through libtiff, either for their dimensions alone or for the whole picture as
 * 8-bit RGB. Both ways open the file with handlers that keep libtiff's first error in the caller's
 * tiff_messages, from which the returned reason is taken. Decoding checks the size, fetches the
 * pixels in stored order, drops alpha and turns the picture last, if asked to.
 */
#include <tiffio.h>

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

// Later errors are ignored, as they tend to follow from the first. Returning 1 tells libtiff the
// message is dealt with, so its global handler stays silent.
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

// messages must outlive the returned handle: libtiff keeps its address and may report through it
// during later reads. The options can be freed once the file is open.
tiff_file open_tiff(const std::string &path, tiff_messages &messages) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_first_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_warning, nullptr);
    tiff_file tiff(TIFFOpenExt(path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

std::string reason(const tiff_messages &messages, const char *fallback) {
    return messages.first_error.empty() ? fallback : messages.first_error;
}

// libtiff's RGBA pixels, one 32-bit word each (red in the low byte), in the
// order they are stored: libtiff is told the file is stored top row first,
// left to right, so it moves nothing and the Orientation tag is applied here.
bool read_stored_rgba(TIFF *tiff, std::uint64_t max_pixels, std::vector<std::uint32_t> &raster, int &width,
                      int &height, char *message) {
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, 0, message)) return false;
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    width = int(image.width);
    height = int(image.height);
    // Tested before the raster is allocated, so an oversized header costs no pixel memory. width
    // and height are already set, which lets decode_tiff tell this refusal from damage. After a
    // successful Begin, every way out must call TIFFRGBAImageEnd.
    if (!within_pixel_limit(width, height, max_pixels)) {
        TIFFRGBAImageEnd(&image);
        return false;
    }
    raster.resize(std::size_t(width) * std::size_t(height));
    const bool ok = TIFFRGBAImageGet(&image, raster.data(), image.width, image.height) != 0;
    TIFFRGBAImageEnd(&image);
    return ok;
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
    // libtiff's dimensions are unsigned 32-bit; when one does not fit an int, known is false and
    // the converted values below mean nothing.
    size.known = width <= INT32_MAX && height <= INT32_MAX;
    size.width = int(width);
    size.height = int(height);
    return size;
}

decoded_image decode_tiff(const std::string &path, bool upright, std::uint64_t max_pixels) {
    tiff_messages messages;
    const tiff_file tiff = open_tiff(path, messages);
    if (!tiff) return {{}, reason(messages, "not a valid TIFF file")};

    std::vector<std::uint32_t> raster;
    int width = 0, height = 0;
    char message[1024] = "";
    if (!read_stored_rgba(tiff.get(), max_pixels, raster, width, height, message)) {
        // A false result covers both a size refusal and a failed read, so the limit is tested
        // again to choose the answer.
        if (!within_pixel_limit(width, height, max_pixels)) return pixel_limit_refusal(width, height, max_pixels);
        return {{}, message[0] ? message : reason(messages, "the TIFF data is damaged")};
    }

    pixel_image rgb(width, height, 3);
    std::uint8_t *out = rgb.pixels.data();
    for (const std::uint32_t word : raster) {
        *out++ = std::uint8_t(TIFFGetR(word));
        *out++ = std::uint8_t(TIFFGetG(word));
        *out++ = std::uint8_t(TIFFGetB(word));
    }
    // The override in read_stored_rgba changed only its TIFFRGBAImage, so this still gets the
    // file's own tag, or top-left when there is none.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    if (!upright || orientation == ORIENTATION_TOPLEFT) return {std::move(rgb), ""};
    return {turn_upright(rgb.view(), orientation), ""};
}

}  // namespace bgrm_tool
