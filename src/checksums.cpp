// SPDX-License-Identifier: MIT
#include "checksums.h"

#include <cstring>

namespace bgrm {
namespace {

constexpr uint32_t k_crc_polynomial = 0xEDB88320u;  // reflected 0x04C11DB7

// table[k][b]: the CRC of byte b followed by k zero bytes, so that eight
// bytes are folded in with eight independent lookups (slicing by 8).
struct crc_tables {
    uint32_t table[8][256];
};

constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ k_crc_polynomial : c >> 1;
        t.table[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b)
            t.table[k][b] = (t.table[k - 1][b] >> 8) ^ t.table[0][t.table[k - 1][b] & 0xFF];
    return t;
}

constexpr crc_tables k_crc = make_crc_tables();

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "crc32_update reads words little-endian");

constexpr uint32_t k_adler_base = 65521;
// The most bytes whose sums cannot overflow 32 bits before the modulo.
constexpr size_t k_adler_block = 5552;
constexpr size_t k_adler_lanes = 16;

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t count) {
    uint32_t c = ~crc;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint32_t low, high;
        memcpy(&low, bytes + i, 4);
        memcpy(&high, bytes + i + 4, 4);
        low ^= c;
        c = k_crc.table[7][low & 0xFF] ^ k_crc.table[6][(low >> 8) & 0xFF] ^
            k_crc.table[5][(low >> 16) & 0xFF] ^ k_crc.table[4][low >> 24] ^
            k_crc.table[3][high & 0xFF] ^ k_crc.table[2][(high >> 8) & 0xFF] ^
            k_crc.table[1][(high >> 16) & 0xFF] ^ k_crc.table[0][high >> 24];
    }
    for (; i < count; ++i) c = (c >> 8) ^ k_crc.table[0][(c ^ bytes[i]) & 0xFF];
    return ~c;
}

// Within a block, lane l sums the bytes l, l + 16, l + 32, ... (sums) and
// the running totals of those sums before each group of 16 (runs), which the
// compiler keeps in vector registers. A byte at offset j of an n-byte block
// adds n - j to s2; for j = 16 g + l that is 16 (groups - g) - l, which the
// lane totals give as 16 (runs + sums) - l sums.
uint32_t adler32_update(uint32_t adler, const uint8_t *bytes, size_t count) {
    uint64_t s1 = adler & 0xFFFF;
    uint64_t s2 = adler >> 16;
    while (count > 0) {
        const size_t block = count < k_adler_block ? count : k_adler_block;
        const size_t grouped = block / k_adler_lanes * k_adler_lanes;
        uint32_t sums[k_adler_lanes] = {};
        uint32_t runs[k_adler_lanes] = {};
        for (size_t g = 0; g < grouped; g += k_adler_lanes)
            for (size_t l = 0; l < k_adler_lanes; ++l) {
                runs[l] += sums[l];
                sums[l] += bytes[g + l];
            }
        uint64_t byte_sum = 0, weighted = 0;
        for (size_t l = 0; l < k_adler_lanes; ++l) {
            byte_sum += sums[l];
            weighted += k_adler_lanes * (uint64_t(runs[l]) + sums[l]) - l * uint64_t(sums[l]);
        }
        s2 += grouped * s1 + weighted;
        s1 += byte_sum;
        for (size_t j = grouped; j < block; ++j) {
            s1 += bytes[j];
            s2 += s1;
        }
        s1 %= k_adler_base;
        s2 %= k_adler_base;
        bytes += block;
        count -= block;
    }
    return uint32_t(s2 << 16 | s1);
}

}  // namespace bgrm
