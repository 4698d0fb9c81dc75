# SPDX-License-Identifier: MIT
"""Closed-form matting on the peer's trimap, as a yardstick for --refine:
the edge step the peer's alpha matting is, run on our own plain cut-outs,
so that it starts from the same mask as --refine does.

The trimap is the peer's: sure foreground where the model's alpha is at
least 240, sure background where it is at most 10, each eroded by a square
of 10 x 10 px; the rest unknown. (Of the sizes and shapes tried, that square
is the one whose sure regions the peer's own matted outputs keep exactly
opaque and exactly clear; its source is not read.) Alpha is solved there by closed-form matting with
no prior (PyMatting's estimate_alpha_cf), the colours by multilevel
foreground estimation (estimate_foreground_ml). PyMatting is a measuring
tool of the bench only; run with the peer's Python (its environment holds
PyMatting and SciPy), never imported by the bench itself.

usage: closed_form_matting.py OUT_DIR CUTOUT.png...
  CUTOUT.png  our plain cut-outs (the photo's colours, the model's alpha)
Writes OUT_DIR/NAME.png (RGBA) and prints "NAME<TAB>seconds" lines (the
trimap, the matting and the colours, not the files).
"""

import os
import sys
import time

import numpy as np
from PIL import Image
from pymatting import estimate_alpha_cf, estimate_foreground_ml
from scipy.ndimage import binary_erosion

SURE_FOREGROUND_FROM = 240
SURE_BACKGROUND_UP_TO = 10
ERODE_SIDE = 10


def peer_trimap(alpha):
    """0 sure background, 1 sure foreground, 0.5 unknown."""
    structure = np.ones((ERODE_SIDE, ERODE_SIDE), dtype=bool)
    foreground = binary_erosion(alpha >= SURE_FOREGROUND_FROM, structure=structure, border_value=1)
    background = binary_erosion(alpha <= SURE_BACKGROUND_UP_TO, structure=structure, border_value=1)
    trimap = np.full(alpha.shape, 0.5)
    trimap[foreground] = 1.0
    trimap[background] = 0.0
    return trimap


def matte(rgba):
    image = rgba[..., :3].astype(np.float64) / 255
    trimap = peer_trimap(rgba[..., 3])
    if (trimap == 0.5).any() and (trimap == 1).any() and (trimap == 0).any():
        alpha = np.clip(estimate_alpha_cf(image, trimap), 0, 1)
    else:  # nothing to solve against: the peer keeps the mask
        alpha = rgba[..., 3] / 255.0
    foreground = estimate_foreground_ml(image, alpha)
    out = np.dstack([np.clip(foreground, 0, 1) * 255, alpha * 255])
    return np.round(out).astype(np.uint8)


def main():
    out, cutouts = sys.argv[1], sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    # A warm-up on a corner, so that PyMatting's one-time compilation is not timed.
    matte(np.asarray(Image.open(cutouts[0]).convert("RGBA"))[:64, :64])
    for path in cutouts:
        rgba = np.asarray(Image.open(path).convert("RGBA"))
        start = time.perf_counter()
        result = matte(rgba)
        seconds = time.perf_counter() - start
        name = os.path.splitext(os.path.basename(path))[0]
        Image.fromarray(result, "RGBA").save(os.path.join(out, name + ".png"))
        print(f"{name}\t{seconds:.4f}", flush=True)


if __name__ == "__main__":
    main()
