// SPDX-License-Identifier: MIT
// The tool's own copy of the stb reader and writer, with the settings the
// library uses, so that a JPEG the tool decodes to turn it upright gives the
// same pixels the library would get. The library keeps its copy hidden inside
// the shared object.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
