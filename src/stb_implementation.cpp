// SPDX-License-Identifier: MIT
// The one translation unit that compiles the stb decoder and resizer, with
// their settings at their defaults.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION

#include <stb_image.h>
#include <stb_image_resize2.h>
