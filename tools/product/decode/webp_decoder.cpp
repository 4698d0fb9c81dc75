// SPDX-License-Identifier: MIT
#include <webp/decode.h>

#include "decoders.h"
#include "file_bytes.h"

namespace bgrm_tool {

header_size webp_header_size(const std::uint8_t *head, std::size_t size) {
    header_size result;
    result.known = WebPGetInfo(head, size, &result.width, &result.height) != 0;
    if (!result.known) result.error = "not a valid WebP file";
    return result;
}

decoded_image decode_webp(const std::string &path, std::uint64_t max_pixels) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!read_file_bytes(path, bytes, error)) return {{}, error};

    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return {{}, "not a valid WebP file"};
    if (features.has_animation) return {{}, "animated WebP is not supported"};
    if (!within_pixel_limit(features.width, features.height, max_pixels))
        return pixel_limit_refusal(features.width, features.height, max_pixels);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return {{}, "the WebP library does not match its header"};
    pixel_image rgb(features.width, features.height, 3);
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgb.pixels.data();
    config.output.u.RGBA.stride = features.width * 3;
    config.output.u.RGBA.size = rgb.pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        decoded_image failed{{}, "the WebP data is damaged"};
        failed.truncated = status == VP8_STATUS_NOT_ENOUGH_DATA;
        return failed;
    }
    return {std::move(rgb), ""};
}

}  // namespace bgrm_tool
