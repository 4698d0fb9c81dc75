// SPDX-License-Identifier: MIT
// The two checksums of a PNG file: CRC-32 over each chunk and Adler-32 over
// the uncompressed bytes of its zlib stream.
#ifndef BGRM_CHECKSUMS_H
#define BGRM_CHECKSUMS_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

// CRC-32 (ISO-HDLC, as zlib and PNG use it): start from 0 and feed the bytes
// in pieces of any size, passing the result of one call to the next.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t count);

// Adler-32 in the same way, starting from 1.
uint32_t adler32_update(uint32_t adler, const uint8_t *bytes, size_t count);

}  // namespace bgrm

#endif
