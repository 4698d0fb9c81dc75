// SPDX-License-Identifier: MIT
// The resizer for the decode-only check; the decoder comes from the tests'
// own stb copy (tests/support), built from the same patched headers.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_resize2.h>
#pragma GCC diagnostic pop
