// SPDX-License-Identifier: MIT
#include "complete_output.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "image_format.h"

namespace bgrm_tool {

namespace {

bool is_complete_png(const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() < k_png_signature_size || std::memcmp(bytes.data(), k_png_signature, k_png_signature_size) != 0)
        return false;
    for (std::size_t at = k_png_signature_size; bytes.size() - at >= 12;) {
        const std::uint32_t length = big_endian_32(&bytes[at]);
        if (length > bytes.size() - at - 12) return false;
        const std::uint8_t *type = &bytes[at + 4];
        const uLong crc = crc32_z(crc32(0, nullptr, 0), type, std::size_t(length) + 4);
        if (crc != big_endian_32(type + 4 + length)) return false;
        at += 12 + std::size_t(length);
        if (std::memcmp(type, "IEND", 4) == 0) return at == bytes.size();
    }
    return false;
}

bool is_complete_jpeg(const std::vector<std::uint8_t> &bytes) {
    const std::size_t n = bytes.size();
    return n >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[n - 2] == 0xFF &&
           bytes[n - 1] == 0xD9;
}

}  // namespace

bool is_complete_output(const std::string &path) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!read_file_bytes(path, bytes, error)) return false;
    return is_complete_png(bytes) || is_complete_jpeg(bytes);
}

}  // namespace bgrm_tool
