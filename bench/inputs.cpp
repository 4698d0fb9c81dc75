// SPDX-License-Identifier: MIT
#include "inputs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>

namespace bench {

// Builds the bench's pictures from one photo: decodes it to RGB, resizes it in memory and encodes
// the result. prepare_inputs makes a JPEG and a PNG from one resized buffer, so both formats start
// from the same pixels; resize_photo makes a single JPEG of a wanted area. Both look for existing
// files first and write through write_atomically, so a file under its final name was written to
// its end.
const std::vector<image_size> &known_sizes() {
    static const std::vector<image_size> sizes = {
        {"0.3", 640, 480}, {"2", 1920, 1080}, {"12", 4000, 3000}, {"24", 6000, 4000}};
    return sizes;
}

namespace {

// stbi_info reads only the header, so the check stays cheap even for the largest size; a missing
// or unreadable file counts as not having the size.
bool has_size(const std::string &path, const image_size &size) {
    int w = 0, h = 0, c = 0;
    return stbi_info(path.c_str(), &w, &h, &c) && w == size.width && h == size.height;
}

// Writes under a temporary name and renames, so an interrupted run never
// leaves a truncated file in the cache.
template <class Write>
bool write_atomically(const std::string &path, Write &&write) {
    // The temporary file sits beside its target, so the rename stays within one file system and
    // replaces the target in a single step.
    const std::string temp = path + ".part";
    if (!write(temp.c_str())) {
        remove(temp.c_str());
        return false;
    }
    return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool prepare_inputs(const std::string &photo, const std::string &dir, const image_size &size,
                    input_files *files) {
    // The name carries the size but not the photo: files already in dir are reused whichever photo
    // is passed.
    const std::string stem = dir + "/astronaut-" + std::to_string(size.width) + "x" +
                             std::to_string(size.height);
    *files = {size, stem + ".jpg", stem + ".png"};
    // The pair is kept or made as a whole; if either file is missing or has another size, both are
    // written again.
    if (has_size(files->jpeg, size) && has_size(files->png, size)) return true;

    int w = 0, h = 0, c = 0;
    // The final 3 asks for RGB whatever the file holds, which is why the row strides below are
    // three bytes per pixel; c still receives the file's own channel count.
    unsigned char *source = stbi_load(photo.c_str(), &w, &h, &c, 3);
    if (source == nullptr) {
        printf("bench: cannot decode %s\n", photo.c_str());
        return false;
    }
    std::vector<unsigned char> pixels(size_t(size.width) * size.height * 3);
    const bool resized = stbir_resize_uint8_linear(source, w, h, w * 3, pixels.data(), size.width,
                                                   size.height, size.width * 3, STBIR_RGB) != nullptr;
    stbi_image_free(source);
    if (!resized) {
        printf("bench: cannot resize %s to %dx%d\n", photo.c_str(), size.width, size.height);
        return false;
    }
    printf("bench: writing %s.{jpg,png}\n", stem.c_str());
    // Shows the message before the slow encoding starts, even when stdout is buffered.
    fflush(stdout);
    const bool ok =
        write_atomically(files->jpeg, [&](const char *p) {
            return stbi_write_jpg(p, size.width, size.height, 3, pixels.data(), 90) != 0;
        }) &&
        write_atomically(files->png, [&](const char *p) {
            return stbi_write_png(p, size.width, size.height, 3, pixels.data(), size.width * 3) != 0;
        });
    if (!ok) printf("bench: cannot write %s.{jpg,png}\n", stem.c_str());
    return ok;
}

bool resize_photo(const std::string &photo, const std::string &path, double megapixels, bool swapped) {
    int w = 0, h = 0, c = 0;
    // Unlike prepare_inputs, this keeps an image of any size found at path.
    if (stbi_info(path.c_str(), &w, &h, &c)) return true;
    unsigned char *source = stbi_load(photo.c_str(), &w, &h, &c, 3);
    if (source == nullptr) {
        printf("bench: cannot decode %s\n", photo.c_str());
        return false;
    }
    // With width = aspect * height, the area gives height = sqrt(area / aspect). A 4000x3000 photo
    // at 2 MP has aspect 1.333, so height 1225 and width 1633; swapped at 12 MP it has aspect
    // 0.75, so 3000x4000.
    const double aspect = swapped ? double(h) / w : double(w) / h;
    const int height = int(std::lround(std::sqrt(megapixels * 1e6 / aspect)));
    const int width = int(std::lround(height * aspect));
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    const bool resized = stbir_resize_uint8_linear(source, w, h, w * 3, pixels.data(), width, height, width * 3,
                                                   STBIR_RGB) != nullptr;
    stbi_image_free(source);
    const bool ok = resized && write_atomically(path, [&](const char *p) {
        return stbi_write_jpg(p, width, height, 3, pixels.data(), 90) != 0;
    });
    if (!ok) printf("bench: cannot make %s from %s\n", path.c_str(), photo.c_str());
    return ok;
}

}  // namespace bench
