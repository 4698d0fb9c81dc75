// SPDX-License-Identifier: MIT
// A private copy of stb_image_write (every function static to this file) whose
// PNG encoder hands its filtered rows to the compressor chosen at run time.
#include "png_deflate.h"

#include <climits>
#include <cstdlib>

#include <libdeflate.h>
#include <zlib.h>

#include "timing.h"

namespace {
// Encodes RGBA pixels to PNG in memory, with the zlib stream made by a compressor picked per call.
// encode_png stores codec and level in g_hook and calls the stb writer, which calls back into
// hooked_compress; that dispatches on g_hook and times the compressor alone. Because this state is
// shared, encodings must not overlap. The stb codec also needs set_stb_compressor to have been
// called before.
unsigned char *hooked_compress(unsigned char *data, int len, int *out_len, int quality);
}  // namespace

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
// Must be defined before the include. It also leaves stb's own compressor out of this copy, so
// that one has to be handed in from outside.
#define STBIW_ZLIB_COMPRESS hooked_compress

#include <stb_image_write.h>

namespace {

constexpr int k_libdeflate_levels = 13;  // 0..12

// The hook's signature has no room for codec, level or timing, so they pass through this global.
struct hook_state {
    bench::deflate_codec codec = bench::deflate_codec::stb;
    int level = 0;
    bench::stopwatch deflate;  // the hook's time within one encoding
    bench::zlib_compress_fn *stb = nullptr;
    // Indexed by level, filled on first use and owned here until release_compressors.
    libdeflate_compressor *compressors[k_libdeflate_levels] = {};
};

hook_state g_hook;

// The writer frees the result with STBIW_FREE, so it must come from malloc.
unsigned char *compress_with_zlib(const unsigned char *data, int len, int *out_len, int level) {
    // size goes in as the buffer's capacity, the worst case for len bytes, and comes back from
    // compress2 as the length actually used.
    uLongf size = compressBound(uLong(len));
    auto *out = static_cast<unsigned char *>(malloc(size));
    if (out == nullptr) return nullptr;
    if (compress2(out, &size, data, uLong(len), level) != Z_OK || size > uLongf(INT_MAX)) {
        free(out);
        return nullptr;
    }
    *out_len = int(size);
    return out;
}

// A compressor is set up once per level and reused, as a library would.
unsigned char *compress_with_libdeflate(const unsigned char *data, int len, int *out_len,
                                        int level) {
    // The level is also an array index, so it is checked before the lookup.
    if (level < 0 || level >= k_libdeflate_levels) return nullptr;
    // A reference to the slot, so that a new compressor is remembered for the next call. Its setup
    // falls inside the hook's timing, and so counts towards the first encoding at that level.
    libdeflate_compressor *&c = g_hook.compressors[level];
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    if (c == nullptr) return nullptr;
    const size_t bound = libdeflate_zlib_compress_bound(c, size_t(len));
    auto *out = static_cast<unsigned char *>(malloc(bound));
    if (out == nullptr) return nullptr;
    const size_t size = libdeflate_zlib_compress(c, data, size_t(len), out, bound);
    // libdeflate returns 0 when the output doesn't fit; the writer takes lengths as int, hence the
    // upper limit.
    if (size == 0 || size > size_t(INT_MAX)) {
        free(out);
        return nullptr;
    }
    *out_len = int(size);
    return out;
}

unsigned char *hooked_compress(unsigned char *data, int len, int *out_len, int quality) {
    g_hook.deflate.start();
    unsigned char *out = nullptr;
    switch (g_hook.codec) {
        case bench::deflate_codec::stb:
            // quality is passed on only here; the other codecs use the level from g_hook. A null
            // result makes the writer give up and encode_png return false.
            out = g_hook.stb ? g_hook.stb(data, len, out_len, quality) : nullptr;
            break;
        case bench::deflate_codec::zlib:
            out = compress_with_zlib(data, len, out_len, g_hook.level);
            break;
        case bench::deflate_codec::libdeflate:
            out = compress_with_libdeflate(data, len, out_len, g_hook.level);
            break;
    }
    g_hook.deflate.stop();
    return out;
}

}  // namespace

namespace bench {

const char *codec_name(deflate_codec codec) {
    switch (codec) {
        case deflate_codec::stb: return "stb";
        case deflate_codec::zlib: return "zlib";
        case deflate_codec::libdeflate: return "libdeflate";
    }
    return "?";
}

void set_stb_compressor(zlib_compress_fn *compress) { g_hook.stb = compress; }

bool encode_png(deflate_codec codec, int level, const uint8_t *rgba, int width, int height,
                encoded_png *out) {
    g_hook.codec = codec;
    g_hook.level = level;
    // A fresh stopwatch, so the time of an earlier encoding doesn't add to this one.
    g_hook.deflate = bench::stopwatch();
    int len = 0;
    bench::stopwatch total;
    total.start();
    unsigned char *png = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &len);
    total.stop();
    // Set even when the encoding fails; bytes and deflate_seconds are then left as they were.
    out->seconds = total.seconds();
    if (png == nullptr) return false;
    // Copied after the clock has stopped, so the copy isn't part of the encoding time.
    out->bytes.assign(png, png + len);
    out->deflate_seconds = g_hook.deflate.seconds();
    free(png);
    return true;
}

void release_compressors() {
    for (libdeflate_compressor *&c : g_hook.compressors) {
        libdeflate_free_compressor(c);
        // Clearing the slot lets a later encoding set the compressor up again, and makes a second
        // release harmless, as libdeflate ignores null.
        c = nullptr;
    }
}

}  // namespace bench
