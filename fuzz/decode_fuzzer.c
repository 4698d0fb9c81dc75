// SPDX-License-Identifier: MIT
/* libFuzzer target without the inference runtime: the input bytes as an
 * image file, decoded with stbi_load to three channels and resampled to
 * 320 x 320 with stbir_resize_uint8_linear, as the library's input stage does.
 * Built with MemorySanitizer it checks that every byte the decoder and the
 * resizer hand out was written; with AddressSanitizer, that nothing is read
 * or written out of bounds. It compiles its own copy of the patched stb
 * headers. */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define CHECK_WRITTEN(p, n) __msan_check_mem_is_initialized((p), (n))
#endif
#endif
#ifndef CHECK_WRITTEN
#define CHECK_WRITTEN(p, n) ((void)(p), (void)(n))
#endif

#include "input_limit.h"

enum { side = 320 };

static char g_input[64];

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    char dir[] = "/tmp/bgrm-decode-fuzz-XXXXXX";
    (void)argc;
    (void)argv;
    if (mkdtemp(dir) == NULL) abort();
    snprintf(g_input, sizeof g_input, "%s/input", dir);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f;
    int width, height, channels;
    unsigned char *image;
    unsigned char *resized;

    if (!within_input_limit(data, size)) return -1;
    f = fopen(g_input, "wb");
    if (f == NULL || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

    image = stbi_load(g_input, &width, &height, &channels, 3);
    if (image == NULL) return 0;
    CHECK_WRITTEN(image, (size_t)width * height * 3);
    resized = malloc(side * side * 3);
    if (resized != NULL &&
        stbir_resize_uint8_linear(image, width, height, width * 3, resized, side, side, side * 3, STBIR_RGB))
        CHECK_WRITTEN(resized, side * side * 3);
    free(resized);
    stbi_image_free(image);
    return 0;
}
