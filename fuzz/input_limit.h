// SPDX-License-Identifier: MIT
/* Both fuzz targets leave out images whose header claims more than a million
 * pixels. The decoder accepts far larger ones, and some formats fill a huge
 * image from a few bytes of file; in a fuzzing loop such an input costs
 * seconds and gigabytes without reaching code that a small image does not.
 * The large tests (tests/hardening) cover those sizes. A header the decoder
 * cannot read is let through: the load then fails on it the same way. */
#ifndef BGRM_FUZZ_INPUT_LIMIT_H
#define BGRM_FUZZ_INPUT_LIMIT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#define BGRM_FUZZ_MAX_PIXELS (1L << 20)

/* stbi_info reports a top-down BMP's height as negative, where the load
 * takes its magnitude. */
static inline int within_input_limit(const uint8_t *data, size_t size) {
    int width, height, channels;
    if (size > 1 << 20) return 0;
    if (!stbi_info_from_memory(data, (int)size, &width, &height, &channels)) return 1;
    return labs((long)width) * labs((long)height) <= BGRM_FUZZ_MAX_PIXELS;
}

#endif
