// SPDX-License-Identifier: MIT
// The size of what libheif makes when it decodes a HEIF file's primary
// image, read from the file's own structure before anything is decoded.
// A HEIF's 'ispe' box states a size the coded image need not keep to, and
// libheif (1.15) allocates what the codec says, so the tool reads the
// codec's word itself: every HEVC sequence parameter set and AV1 sequence
// header the decoder will meet, in the item's configuration ('hvcC', 'av1C')
// and among the units of its data, a grid's or overlay's canvas, and every
// tile and auxiliary image (alpha, depth) decoded with it. The 'meta' box is
// read whole, as libheif reads it; of the media data only unit headers.
#ifndef BGRM_TOOLS_HEIF_CODED_SIZE_H
#define BGRM_TOOLS_HEIF_CODED_SIZE_H

#include <cstdint>
#include <string>

#include "byte_source.h"

namespace bgrm_tool {

struct heif_coded_size {
    bool known = false;
    // The largest frame of the decoding, by area: the primary image's canvas
    // (coded, or a grid's or overlay's), or one of the pieces decoded for it.
    int width = 0, height = 0;
    std::string error;       // why it is not known
    bool truncated = false;  // not known because the file ends before what it points to
};

// Also not known when an item's coded data is larger than any image of its
// size needs (a length that points into a huge or sparse file), or when the
// primary image is of a kind libheif does not decode.
heif_coded_size read_heif_coded_size(const byte_source &file);

}  // namespace bgrm_tool

#endif
