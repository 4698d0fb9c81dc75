// SPDX-License-Identifier: MIT
// stb_image_write's PNG encoder with its deflate replaced through the
// documented STBIW_ZLIB_COMPRESS hook, for comparing compressors with the
// bytes the library's own writer keeps to (stbi_write_png's defaults).
#ifndef BGRM_BENCH_PNG_DEFLATE_H
#define BGRM_BENCH_PNG_DEFLATE_H

#include <cstdint>
#include <vector>

namespace bench {

enum class deflate_codec { stb, zlib, libdeflate };

const char *codec_name(deflate_codec codec);

// stb's own compressor, from the bench's stb_image_write; the hook calls it for
// deflate_codec::stb so that the time inside deflate can be told apart.
using zlib_compress_fn = unsigned char *(unsigned char *data, int len, int *out_len, int quality);
void set_stb_compressor(zlib_compress_fn *compress);

struct encoded_png {
    std::vector<uint8_t> bytes;
    double seconds = 0;          // the whole encoding, in memory
    double deflate_seconds = 0;  // the part of it spent in the compressor
};

// Encodes RGBA pixels exactly as stbi_write_png_to_mem does (same per-row
// filter choice, same chunks) but with the zlib stream made by `codec` at
// `level` (ignored for stb, which runs at the writer's level 8). False when
// the encoder or the compressor fails.
bool encode_png(deflate_codec codec, int level, const uint8_t *rgba, int width, int height,
                encoded_png *out);

// Releases the compressors kept between encodings.
void release_compressors();

}  // namespace bench

#endif
