// SPDX-License-Identifier: MIT
#include "image_writers.h"

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "file_names.h"
#include "png_files.h"
#include "replaced_file.h"

namespace bgrm_tool {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return:
// it jumps back to encode_jpeg, whose locals all have trivial destructors.
struct jpeg_failure {
    // Must stay the first member: jump_back casts libjpeg's pointer to the manager back to the
    // whole struct, which holds only while both share an address.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jump_back(j_common_ptr info) { std::longjmp(reinterpret_cast<jpeg_failure *>(info->err)->back, 1); }

// Keeps libjpeg from printing to stderr; a failure is told by the returned false alone.
void no_message(j_common_ptr) {}

bool encode_jpeg(std::FILE *file, const pixel_view &image, int quality) {
    jpeg_compress_struct info;
    jpeg_failure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jump_back;
    failure.manager.output_message = no_message;
    // Set before the first libjpeg call that can fail, since error_exit needs a valid place to
    // jump to. A jump lands here with a nonzero value, and the compressor's memory is freed.
    if (setjmp(failure.back)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = image.channels;
    // The colour space has to be known before jpeg_set_defaults, which picks the file's own colour
    // space and sampling from it.
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t(image.width) * image.channels;
    while (info.next_scanline < info.image_height) {
        // jpeg_write_scanlines advances next_scanline itself, so the loop keeps no counter. The
        // cast is there because libjpeg's row type is not const; the row is only read.
        JSAMPROW row = const_cast<JSAMPROW>(image.data + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::ferror(file) == 0;
}

}  // namespace

bool names_jpeg(const std::string &path) { return has_extension(path, ".jpg") || has_extension(path, ".jpeg"); }

// The whole file is encoded in memory first, so a failed encoding returns before anything is
// written.
std::string write_png_image(const std::string &path, const pixel_view &image) {
    const std::vector<std::uint8_t> png = encode_png(image);
    if (png.empty()) return "cannot write " + path + ": out of memory";
    return write_replacing(path, [&](std::FILE *file) { return std::fwrite(png.data(), 1, png.size(), file) == png.size(); });
}

// The JPEG goes straight into the open stream, so an encoding failure shows up as the callback's
// false.
std::string write_jpeg_image(const std::string &path, const pixel_view &image, int quality) {
    return write_replacing(path, [&](std::FILE *file) { return encode_jpeg(file, image, quality); });
}

}  // namespace bgrm_tool
