// SPDX-License-Identifier: MIT
// What the photo's own colours say about a band pixel's alpha, beside the
// model's: the band's matting holds a pixel to the model's alpha where the
// colours cannot tell foreground from background (the background is as
// varied as the gap between the two), and lets the colours decide where they
// can (fur against a plain or blurred background), so that a wide soft zone
// the model was unsure of is solved and a busy one is kept.
#ifndef BGRM_TOOLS_COLOUR_EVIDENCE_H
#define BGRM_TOOLS_COLOUR_EVIDENCE_H

#include <cstdint>
#include <vector>

namespace bgrm_tool {

// The image the band is solved on: colours in [0, 1], 3 a pixel, the
// model's alpha and the trimap's labels, rows packed; cell is the model
// grid's cell in these pixels.
struct level_colours {
    int width = 0, height = 0;
    const float *rgb = nullptr;
    const float *model_alpha = nullptr;
    const std::uint8_t *labels = nullptr;
    double cell = 1.0;
};

struct colour_evidence {
    // How well the colours around the pixel tell foreground from
    // background: 0 (not at all) to 1.
    float separation = 0;
    // The pixel's colour placed between the foreground's and background's
    // mean colours there (0 at the background's, 1 at the foreground's), and
    // how firmly it is to hold the pixel: 0 where the colour is off the line
    // between the two, looks like the foreground itself, or the two are not
    // told apart.
    float alpha = 0;
    float weight = 0;
};

struct level_rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};

// The evidence for each of pixels (indices into the level, all inside
// region), from the pixels the model or the trimap calls surely foreground
// and surely background within a square around each: one model cell wide
// at first, wider (up to eight cells) until it holds enough of both. Reads
// only the level within that reach of region, so the result does not depend
// on how the band is cut into regions.
std::vector<colour_evidence> colour_evidence_for(const level_colours &level, const level_rect &region,
                                                 const std::vector<int> &pixels);

}  // namespace bgrm_tool

#endif
