// SPDX-License-Identifier: MIT
// The tests' own copy of the stb decoder and writer, for making fixtures and
// reading outputs. The library's copy is hidden inside the shared object.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
