# SPDX-License-Identifier: MIT
"""Contact sheets for the quality bench: one row of small pictures per image,
so that a person can look at the masks the figures describe.

A row holds the input, the ground truth when there is one (white foreground,
black background, grey for what is not scored), then for each model its mask
and its cut-out over a grey checkerboard. Each cell is THUMB_HEIGHT pixels
high with captions above it.
"""

import numpy as np
from PIL import Image, ImageDraw, ImageFont

THUMB_HEIGHT = 120
CAPTION_HEIGHT = 14
GAP = 4
CHECKER = 8  # checkerboard square, in thumbnail pixels
BACKGROUND = (255, 255, 255)
CAPTION = (0, 0, 0)


def thumbnail(picture):
    width = max(1, round(picture.width * THUMB_HEIGHT / picture.height))
    return picture.resize((width, THUMB_HEIGHT), Image.LANCZOS)


def truth_picture(truth, scored):
    grey = np.where(scored, np.where(truth > 0.5, 255, 0), 128).astype(np.uint8)
    return Image.fromarray(grey, "L").convert("RGB")


def checkerboard(width, height):
    y, x = np.mgrid[0:height, 0:width]
    light = ((x // CHECKER + y // CHECKER) % 2) == 0
    return np.where(light, 204, 153).astype(np.float32)[..., None].repeat(3, axis=2)


def cut_out_picture(rgba):
    """The cut-out composited over a checkerboard, at thumbnail size."""
    small = np.asarray(thumbnail(Image.fromarray(rgba, "RGBA")), dtype=np.float32)
    alpha = small[..., 3:4] / 255
    board = checkerboard(small.shape[1], small.shape[0])
    return Image.fromarray((small[..., :3] * alpha + board * (1 - alpha)).round().astype(np.uint8), "RGB")


def mask_picture(rgba):
    return Image.fromarray(rgba[..., 3], "L").convert("RGB")


def write_sheet(path, image_path, truth, scored, results):
    """results: (model name, RGBA array) pairs, in column order. The model's
    name stands above the pair of its cells, "mask" and "cut-out" below it."""
    groups = [("", [("input", thumbnail(Image.open(image_path).convert("RGB")))])]
    if truth is not None:
        groups.append(("", [("ground truth", thumbnail(truth_picture(truth, scored)))]))
    for model, rgba in results:
        groups.append((model, [("mask", thumbnail(mask_picture(rgba))), ("cut-out", cut_out_picture(rgba))]))
    cells = [cell for _, group in groups for cell in group]
    width = sum(c.width for _, c in cells) + GAP * (len(cells) - 1)
    sheet = Image.new("RGB", (width, 2 * CAPTION_HEIGHT + THUMB_HEIGHT), BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()
    x = 0
    for title, group in groups:
        draw.text((x + 2, 1), title, fill=CAPTION, font=font)
        for caption, cell in group:
            draw.text((x + 2, CAPTION_HEIGHT + 1), caption, fill=CAPTION, font=font)
            sheet.paste(cell, (x, 2 * CAPTION_HEIGHT))
            x += cell.width + GAP
    # A palette of 256 colours keeps a committed sheet at a few tens of KB.
    sheet.quantize(colors=256, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)
