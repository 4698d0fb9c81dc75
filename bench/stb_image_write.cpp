// SPDX-License-Identifier: MIT
// The bench's own stb_image_write, for making its input files and as the
// reference the library's PNG writer is timed against.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
