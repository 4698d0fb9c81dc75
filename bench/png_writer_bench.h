// SPDX-License-Identifier: MIT
// The library's PNG writer against stbi_write_png, the encoder whose files it
// reproduces: time and peak memory of one encoding, on the image and alpha
// plane a call writes.
#ifndef BGRM_BENCH_PNG_WRITER_BENCH_H
#define BGRM_BENCH_PNG_WRITER_BENCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "inputs.h"
#include "timing.h"

namespace bench {

struct writer_row {
    image_size size{};
    samples stb;      // compose the RGBA image, stbi_write_png to the file
    samples library;  // bgrm::write_png_file
    double stb_peak_bytes = 0;      // peak resident increase of one encoding
    double library_peak_bytes = 0;
    size_t png_bytes = 0;
    bool identical = false;  // the two files byte for byte
};

// Encodes the RGB image (decoded from input_png) with its alpha plane both
// ways into files under work, and measures each writer's peak in a fresh
// process. False with a message on stdout when an encoding or a measurement fails.
bool writer_pass(const std::string &work, int repeats, const std::string &input_png, const image_size &size,
                 const uint8_t *rgb, const uint8_t *alpha, writer_row *row);

// The measuring process: decodes input_png, reads the alpha plane, resets
// the peak, writes path with the writer named "stb" or "library" and prints
// the rise of the peak in KiB.
int writer_peak_child(const char *writer_name, const char *input_png, const char *alpha_file, const char *path);

void report_writers(const std::string &results, const std::vector<writer_row> &rows);

}  // namespace bench

#endif
