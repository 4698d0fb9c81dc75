// SPDX-License-Identifier: MIT
#include <webp/decode.h>

#include <memory>
#include <vector>

#include "byte_source.h"
#include "decoders.h"

namespace bgrm_tool {

namespace {

// The features are in the first chunks; more than this before them is no
// WebP libwebp would read either.
constexpr std::size_t k_head_bytes = 64 * 1024;
// What the incremental decoder is handed at a time.
constexpr std::size_t k_block_bytes = 64 * 1024;

struct idec_delete {
    void operator()(WebPIDecoder *decoder) const { WebPIDelete(decoder); }
};

}  // namespace

header_size webp_header_size(const std::uint8_t *head, std::size_t size) {
    header_size result;
    result.known = WebPGetInfo(head, size, &result.width, &result.height) != 0;
    if (!result.known) result.error = "not a valid WebP file";
    return result;
}

// The file goes to libwebp's incremental decoder a block at a time, and the
// blocks stop once the image is whole: the decoder keeps only what it still
// needs, so neither a huge nor a sparse file is ever held whole.
decoded_image decode_webp(const std::string &path, std::uint64_t max_pixels) {
    const file_source file(path);
    if (!file.is_open()) return {{}, "cannot open the file"};
    std::vector<std::uint8_t> block(k_head_bytes);
    const std::size_t head = file.read(0, block.data(), block.size());

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return {{}, "the WebP library does not match its header"};
    const VP8StatusCode features = WebPGetFeatures(block.data(), head, &config.input);
    if (features != VP8_STATUS_OK) {
        decoded_image failed{{}, "not a valid WebP file"};
        failed.truncated = features == VP8_STATUS_NOT_ENOUGH_DATA && head < k_head_bytes;
        return failed;
    }
    if (config.input.has_animation) return {{}, "animated WebP is not supported"};
    const int width = config.input.width, height = config.input.height;
    if (!within_pixel_limit(width, height, max_pixels)) return pixel_limit_refusal(width, height, max_pixels);

    pixel_image rgb(width, height, 3);
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgb.pixels.data();
    config.output.u.RGBA.stride = width * 3;
    config.output.u.RGBA.size = rgb.pixels.size();
    const std::unique_ptr<WebPIDecoder, idec_delete> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) return {{}, "out of memory"};
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (std::uint64_t at = 0; status == VP8_STATUS_SUSPENDED;) {
        const std::size_t got = file.read(at, block.data(), block.size());
        if (got == 0) break;
        at += got;
        status = WebPIAppend(decoder.get(), block.data(), got);
    }
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OK) return {std::move(rgb), ""};
    decoded_image failed{{}, "the WebP data is damaged"};
    failed.truncated = status == VP8_STATUS_SUSPENDED && file.error() == 0;
    return failed;
}

}  // namespace bgrm_tool
