// SPDX-License-Identifier: MIT
#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "byte_source.h"
#include "decoders.h"
#include "heif_coded_size.h"

namespace bgrm_tool {

namespace {

template <typename T, void (*release)(T *)>
struct heif_release {
    void operator()(T *object) const { release(object); }
};
using heif_context_ptr = std::unique_ptr<heif_context, heif_release<heif_context, heif_context_free>>;
using heif_handle_ptr =
    std::unique_ptr<heif_image_handle, heif_release<const heif_image_handle, heif_image_handle_release>>;
using heif_image_ptr = std::unique_ptr<heif_image, heif_release<const heif_image, heif_image_release>>;
using heif_options_ptr =
    std::unique_ptr<heif_decoding_options, heif_release<heif_decoding_options, heif_decoding_options_free>>;

bool ended_early(const heif_error &status) { return status.subcode == heif_suberror_End_of_data; }

// The primary image's handle, or the reason there is none (and whether it is
// that the file ends too soon). libheif keeps its own limit on a side
// (32768 in 1.15), which also bounds what it allocates for a grid's canvas.
heif_handle_ptr open_primary(const std::string &path, heif_context_ptr &context, std::string &error,
                             bool &truncated) {
    context.reset(heif_context_alloc());
    if (!context) {
        error = "out of memory";
        return nullptr;
    }
    heif_error status = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (status.code != heif_error_Ok) {
        error = status.message;
        truncated = ended_early(status);
        return nullptr;
    }
    heif_image_handle *handle = nullptr;
    status = heif_context_get_primary_image_handle(context.get(), &handle);
    if (status.code != heif_error_Ok) {
        error = status.message;
        return nullptr;
    }
    return heif_handle_ptr(handle);
}

// What libheif will decode, from the codec's own headers. It is read before
// libheif opens the file, since libheif reads an image's coded data while it
// opens it, as long as its 'iloc' box says: a file whose coded size or data
// cannot be told is given to libheif neither.
header_size coded_size(const std::string &path) {
    const heif_coded_size coded = read_heif_coded_size(file_source(path));
    header_size size;
    size.known = coded.known;
    size.width = coded.width;
    size.height = coded.height;
    size.error = coded.error;
    size.truncated = coded.truncated;
    return size;
}

}  // namespace

header_size heif_header_size(const std::string &path) {
    header_size size = coded_size(path);
    heif_context_ptr context;
    if (size.known && !open_primary(path, context, size.error, size.truncated)) size.known = false;
    return size;
}

decoded_image decode_heif(const std::string &path, bool upright, std::uint64_t max_pixels) {
    decoded_image failed;
    const header_size coded = coded_size(path);
    if (!coded.known) {
        failed.error = coded.error;
        failed.truncated = coded.truncated;
        return failed;
    }
    if (!within_pixel_limit(coded.width, coded.height, max_pixels))
        return pixel_limit_refusal(coded.width, coded.height, max_pixels);
    heif_context_ptr context;
    const heif_handle_ptr handle = open_primary(path, context, failed.error, failed.truncated);
    if (!handle) return failed;

    const heif_options_ptr options(heif_decoding_options_alloc());
    if (!options) return {{}, "out of memory"};
    options->ignore_transformations = upright ? 0 : 1;
    options->convert_hdr_to_8bit = 1;
    heif_image *decoded = nullptr;
    const heif_error status =
        heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    const heif_image_ptr image(decoded);
    if (status.code != heif_error_Ok) {
        failed.error = status.message;
        failed.truncated = ended_early(status);
        return failed;
    }

    int stride = 0;
    const std::uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0) return {{}, "no 8-bit RGB image came out of the decoder"};
    if (!within_pixel_limit(width, height, max_pixels)) return pixel_limit_refusal(width, height, max_pixels);

    pixel_image rgb(width, height, 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(rgb.pixels.data() + std::size_t(y) * width * 3, plane + std::size_t(y) * stride,
                    std::size_t(width) * 3);
    return {std::move(rgb), ""};
}

}  // namespace bgrm_tool
