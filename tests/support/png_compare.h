// SPDX-License-Identifier: MIT
// The library's PNG writer held to stbi_write_png in the tests: the writer's
// file, and the expectation that it is the reference file byte for byte.
#ifndef BGRM_TEST_PNG_COMPARE_H
#define BGRM_TEST_PNG_COMPARE_H

#include <cstdint>
#include <vector>

#include "png_cases.h"

namespace png_compare {

// The writer's file, written to a regular file, which it may go back over.
std::vector<uint8_t> written_to_file(const png_cases::image &img);

// Expects ours to be the file stbi_write_png writes for the image; on a
// difference, says at which offset the files part.
void expect_same_file(const png_cases::image &img, const std::vector<uint8_t> &ours);

}  // namespace png_compare

#endif
