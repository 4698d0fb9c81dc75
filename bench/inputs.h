// SPDX-License-Identifier: MIT
// The bench's input images: one real photo stretched to each size and
// stored as JPEG and PNG, cached so later runs skip the encoding.
#ifndef BGRM_BENCH_INPUTS_H
#define BGRM_BENCH_INPUTS_H

#include <string>
#include <vector>

namespace bench {

struct image_size {
    std::string label;  // megapixels, as given on the command line
    int width;
    int height;
    double megapixels() const { return double(width) * height / 1e6; }
};

// The sizes the bench knows by their megapixel label: 0.3, 2, 12, 24.
const std::vector<image_size> &known_sizes();

struct input_files {
    image_size size;
    std::string jpeg;
    std::string png;
};

// Makes (or finds in dir) the photo resized to `size` as a quality-90 JPEG and
// a default stb PNG. Returns false with a message on stdout when it cannot.
bool prepare_inputs(const std::string &photo, const std::string &dir, const image_size &size,
                    input_files *files);

// Writes photo resized to about `megapixels` as a quality-90 JPEG at path
// (kept when it is already there): with its own aspect ratio, or with width
// and height swapped (a portrait of a landscape photo, stretched). Returns
// false with a message on stdout when it cannot.
bool resize_photo(const std::string &photo, const std::string &path, double megapixels, bool swapped);

}  // namespace bench

#endif
