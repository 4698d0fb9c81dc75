# SPDX-License-Identifier: MIT
"""Ground truth with continuous alpha for the edge bench: pictures whose
true alpha and true foreground colour are known at every pixel.

Four kinds, each a foreground (alpha, colour) laid over real photos:
  - stamps: photo cut-outs of furry animals from Debian's Tux Paint stamps,
    enlarged twice (premultiplied, Lanczos) so that the model's 320-pixel
    view blurs their outline as it blurs a photo's; the truth is the stamps'
    own alpha, cut by hand by their makers. It shows whether an edge lands
    where a careful cut-out put it and whether the old background's colour
    is gone; it cannot show strand-level matting (the hand cut-out is itself
    smoother than real fur).
  - synthetic: a furry ball rendered at 4 x 4 samples a pixel, so its
    coverage is exact: hundreds of strands a quarter to one pixel wide, thin
    wires across the frame, and a soft shadow (alpha up to 0.55). It shows
    sub-pixel structures and transparency that no hand cut-out has; its
    subject is simpler than a real one, and the model has never seen its kind.
  - fur: two of the stamps enlarged three times, with fur drawn out of their
    outline at 4 x 4 samples a pixel: about five strands rooted on each
    pixel of the outline, a quarter of a pixel to one wide, thinning to the
    tip, reaching 10 to 40 px out (the depth varies along the outline), each
    of the body's colour there, lighter or darker. A cell of the model's grid
    is 3 to 4 px here, so its mask cannot resolve a strand: it shows the wide
    soft zone real fur makes, where the model is partly sure and wrong, with
    exact alpha and colour. Laid over the clear backgrounds out of focus (a
    Gaussian blur of a hundredth of the frame, as a lens focused on the
    animal leaves them), where the colours tell fur from background, and over
    the same backgrounds sharp, where they tell it less. It cannot show how
    real hair looks (no translucency, no light through it, strands straight
    and of one colour each), nor how a model trained on photos reacts to
    drawn strands; the fur is as the bench drew it, not as a camera saw it.
  - elephant and troll (../shared/data/matting, research benchmark images: a
    soft toy elephant with a nearly hard edge and a troll doll with a wide
    crown of fine hair, each a foreground with a learned matting method's
    alpha) over the clear backgrounds: real photographed subjects, exact only
    for composites made from that alpha. Every bundled model drops most of the
    troll's hair, so no step inside the model's outline can bring it back.
The backgrounds are sample photos (scripts/fetch_photos.sh), each cropped to
the frame's shape and resized to cover it, of two kinds:
  - clear: scenes without a subject of their own (an aerial view of a town, a
    circuit board, a street, grass). On each alone every model calls at most
    a tenth of the frame subject (the bench measures and prints this), so an
    error at the stamp's edge is the edge's.
  - busy: the fruit still life, the table beside the coffee cup and the
    butterfly's wing with the leaves beside it. Alone, the models call a
    quarter to four fifths of them subject (the coffee table only for
    u2netp), so beside the edges these show how a model is led astray by
    what lies behind the subject, which no edge step mends.
The stamps are laid over both kinds, the synthetic ball, the fur and the
research subjects over the clear ones.
"""

import os
from dataclasses import dataclass

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

STAMPS = ("bears/european-bear", "aquatic/otter", "bovines/gnu-baby", "cats/lion-2")
STAMP_SCALE = 2
# (file, crop box as fractions of the photo)
CLEAR_BACKGROUNDS = (("aero3.jpg", (0, 0, 1, 1)), ("board.jpg", (0, 0, 1, 1)), ("leuvenA.jpg", (0, 0, 1, 1)),
                     ("grass.png", (0, 0, 1, 1)))
BUSY_BACKGROUNDS = (("fruits.jpg", (0, 0, 1, 1)), ("coffee.png", (0.7, 0, 1, 1)), ("butterfly.jpg", (0.72, 0, 1, 1)))
# The share of a clear background alone that any model may call subject.
MOST_SUBJECT_IN_CLEAR = 0.1
SYNTHETIC_SIZE = (720, 540)
SYNTHETIC_SEEDS = (1, 2, 3)
SUPERSAMPLE = 4


@dataclass
class truth_case:
    name: str
    group: str
    path: str            # the composite, an RGB PNG
    alpha: np.ndarray    # float, [0, 1]
    colour: np.ndarray   # float RGB, 0..255: the true foreground


def background_photo(photos_dir, background):
    file, (left, top, right, bottom) = background
    photo = Image.open(os.path.join(photos_dir, file)).convert("RGB")
    return photo.crop((round(left * photo.width), round(top * photo.height),
                       round(right * photo.width), round(bottom * photo.height)))


def background_name(background):
    return os.path.splitext(background[0])[0]


def cover(photo, size):
    """photo cropped to the aspect of size around its centre, then resized to it."""
    w, h = size
    scale = max(w / photo.width, h / photo.height)
    resized = photo.resize((max(w, round(photo.width * scale)), max(h, round(photo.height * scale))),
                           Image.LANCZOS)
    x0, y0 = (resized.width - w) // 2, (resized.height - h) // 2
    return np.asarray(resized.crop((x0, y0, x0 + w, y0 + h)).convert("RGB"), dtype=np.float64)


def composite(alpha, colour, background):
    a = alpha[..., None]
    return np.clip(np.round(colour * a + background * (1 - a)), 0, 255).astype(np.uint8)


def enlarged_stamp(path, scale=STAMP_SCALE):
    rgba = np.asarray(Image.open(path).convert("RGBA"), dtype=np.float64)
    alpha = rgba[..., 3] / 255
    premultiplied = rgba[..., :3] * alpha[..., None]
    size = (rgba.shape[1] * scale, rgba.shape[0] * scale)

    def enlarge(channel):
        return np.asarray(Image.fromarray(channel.astype(np.float32), "F").resize(size, Image.LANCZOS),
                          dtype=np.float64)

    big_alpha = np.clip(enlarge(alpha), 0, 1)
    big_alpha[big_alpha < 1 / 512] = 0
    big_alpha[big_alpha > 1 - 1 / 512] = 1
    big_premultiplied = np.stack([enlarge(premultiplied[..., c]) for c in range(3)], axis=2)
    colour = np.clip(big_premultiplied / np.maximum(big_alpha, 1e-6)[..., None], 0, 255)
    return big_alpha, colour


def padded(alpha, colour, margin):
    h, w = alpha.shape
    a = np.zeros((h + 2 * margin, w + 2 * margin))
    c = np.zeros((h + 2 * margin, w + 2 * margin, 3))
    a[margin:margin + h, margin:margin + w] = alpha
    c[margin:margin + h, margin:margin + w] = colour
    return a, c


def stamp_cases(stamps_dir, photos_dir, out_dir, group, backgrounds):
    cases = []
    for stamp in STAMPS:
        alpha, colour = padded(*enlarged_stamp(os.path.join(stamps_dir, stamp + ".png")), 60)
        for background in backgrounds:
            name = f"{os.path.basename(stamp)}-over-{background_name(background)}"
            photo = background_photo(photos_dir, background)
            image = composite(alpha, colour, cover(photo, (alpha.shape[1], alpha.shape[0])))
            path = os.path.join(out_dir, name + ".png")
            Image.fromarray(image, "RGB").save(path)
            cases.append(truth_case(name, group, path, alpha, colour))
    return cases


# ---- the synthetic subject --------------------------------------------------------

def layer(size, draw_shapes):
    """Coverage of shapes drawn at SUPERSAMPLE x SUPERSAMPLE, as floats in [0, 1], full size."""
    big = Image.new("L", (size[0] * SUPERSAMPLE, size[1] * SUPERSAMPLE), 0)
    draw_shapes(ImageDraw.Draw(big), SUPERSAMPLE)
    return np.asarray(big, dtype=np.float64) / 255


def box_down(array):
    h, w = array.shape[0] // SUPERSAMPLE, array.shape[1] // SUPERSAMPLE
    shape = (h, SUPERSAMPLE, w, SUPERSAMPLE) + array.shape[2:]
    return array.reshape(shape).mean(axis=(1, 3))


def synthetic_subject(seed):
    """(alpha, colour) of a furry ball with strands, wires and a soft shadow."""
    rng = np.random.default_rng(seed)
    w, h = SYNTHETIC_SIZE
    cx, cy, rx, ry = w * 0.5, h * 0.45, w * 0.2, h * 0.24
    s = SUPERSAMPLE
    yy, xx = np.mgrid[0:h * s, 0:w * s] / s

    # Back to front: shadow, wires, body, strands; each (coverage, colour).
    shadow = 0.55 * np.exp(-(((xx - cx) / (rx * 1.1)) ** 2 + ((yy - (cy + ry * 1.05)) / (ry * 0.25)) ** 2))
    shadow_colour = np.array([20.0, 18.0, 16.0])

    def wires(draw, k):
        for i in range(3):
            y0, y1 = rng.uniform(0.1, 0.9, 2) * h
            width = [2, 3, 4][i]  # a half, three quarters and one pixel
            draw.line([(0, y0 * k), (w * k, y1 * k)], fill=255, width=width)
    wire = layer(SYNTHETIC_SIZE, wires)
    wire_colour = np.array([60.0, 60.0, 70.0])

    def body(draw, k):
        draw.ellipse([(cx - rx) * k, (cy - ry) * k, (cx + rx) * k, (cy + ry) * k], fill=255)
    ball = layer(SYNTHETIC_SIZE, body)
    texture = 0.5 + 0.5 * np.sin(xx / 9.0 + 2 * np.sin(yy / 13.0))
    ball_colour = np.stack([150 + 60 * texture, 95 + 40 * texture, 50 + 20 * texture], axis=2)

    def strands(draw, k):
        for _ in range(900):
            t = rng.uniform(0, 2 * np.pi)
            x, y = cx + rx * 0.97 * np.cos(t), cy + ry * 0.97 * np.sin(t)
            heading = t + rng.normal(0, 0.35)
            length = rng.uniform(10, 45)
            bend = rng.normal(0, 0.04)
            points = []
            for _ in range(12):
                points.append((x * k, y * k))
                x += np.cos(heading) * length / 11
                y += np.sin(heading) * length / 11
                heading += bend
            draw.line(points, fill=255, width=int(rng.integers(1, 5)))
    hair = layer(SYNTHETIC_SIZE, strands)
    hair_colour = np.array([235.0, 200.0, 140.0])

    alpha = np.zeros((h * s, w * s))
    premultiplied = np.zeros((h * s, w * s, 3))
    for coverage, colour in ((shadow, shadow_colour), (wire, wire_colour), (ball, ball_colour), (hair, hair_colour)):
        a = coverage[..., None]
        premultiplied = colour * a + premultiplied * (1 - a)
        alpha = coverage + alpha * (1 - coverage)
    alpha_small = box_down(alpha)
    colour_small = box_down(premultiplied) / np.maximum(alpha_small, 1e-9)[..., None]
    alpha_small[alpha_small < 1e-9] = 0
    return alpha_small, np.clip(colour_small, 0, 255)


def synthetic_cases(photos_dir, out_dir):
    cases = []
    for seed, background in zip(SYNTHETIC_SEEDS, CLEAR_BACKGROUNDS):
        alpha, colour = synthetic_subject(seed)
        name = f"furball{seed}-over-{background_name(background)}"
        image = composite(alpha, colour, cover(background_photo(photos_dir, background), SYNTHETIC_SIZE))
        path = os.path.join(out_dir, name + ".png")
        Image.fromarray(image, "RGB").save(path)
        cases.append(truth_case(name, "synthetic", path, alpha, colour))
    return cases


# ---- the fur case ---------------------------------------------------------------

FUR_STAMPS = ("bears/european-bear", "cats/lion-2")
FUR_SEEDS = (11, 12)
FUR_SCALE = 3
FUR_MARGIN = 60
FUR_DEPTH = (10, 40)       # how far the fur reaches past the body's outline, px
FUR_STRANDS_PER_PX = 5     # rooted on each pixel of the outline, on average
FUR_SEGMENTS = 10
FUR_ROWS_AT_ONCE = 64      # rows of the supersampled layers made into floats at once
FUR_DEFOCUS = 0.01         # the blur of an out-of-focus background: its sigma, a share of the longer side


def box_blur(array, radius):
    """The mean over each (2 radius + 1) square, the frame's edge repeated outwards."""
    side = 2 * radius + 1
    pad = np.pad(array, radius, mode="edge")
    c = np.vstack([np.zeros((1, pad.shape[1])), pad.cumsum(axis=0)])
    rows = c[side:] - c[:-side]
    c = np.hstack([np.zeros((rows.shape[0], 1)), rows.cumsum(axis=1)])
    return (c[:, side:] - c[:, :-side]) / side ** 2


def smooth_field(rng, shape, period):
    """A smooth random field in [0, 1]: a sum of four waves about period px long."""
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w]
    field = np.zeros(shape)
    for _ in range(4):
        angle, phase = rng.uniform(0, np.pi), rng.uniform(0, 2 * np.pi)
        k = 2 * np.pi / (period * rng.uniform(0.7, 1.4))
        field += np.sin(k * (xx * np.cos(angle) + yy * np.sin(angle)) + phase)
    return (field - field.min()) / (field.max() - field.min())


def outline_and_normals(alpha):
    """The pixels on the inside of the alpha = 0.5 line, with outward unit normals."""
    inside = alpha >= 0.5
    interior = inside.copy()
    interior[1:] &= inside[:-1]
    interior[:-1] &= inside[1:]
    interior[:, 1:] &= inside[:, :-1]
    interior[:, :-1] &= inside[:, 1:]
    gy, gx = np.gradient(box_blur(box_blur(alpha, 3), 3))
    ys, xs = np.nonzero(inside & ~interior)
    nx, ny = -gx[ys, xs], -gy[ys, xs]
    norm = np.hypot(nx, ny)
    keep = norm > 1e-9
    return xs[keep], ys[keep], nx[keep] / norm[keep], ny[keep] / norm[keep]


def draw_fur(rng, alpha, colour):
    """Strands rooted along the body's outline, drawn at SUPERSAMPLE x SUPERSAMPLE: (coverage, colour) layers."""
    h, w = alpha.shape
    s = SUPERSAMPLE
    xs, ys, nx, ny = outline_and_normals(alpha)
    depth = FUR_DEPTH[0] + (FUR_DEPTH[1] - FUR_DEPTH[0]) * smooth_field(rng, alpha.shape, 250)
    flow = 0.6 * (smooth_field(rng, alpha.shape, 180) - 0.5)  # the way the fur lies, radians off the normal
    cover, paint = Image.new("L", (w * s, h * s), 0), Image.new("RGB", (w * s, h * s), (0, 0, 0))
    draw_cover, draw_paint = ImageDraw.Draw(cover), ImageDraw.Draw(paint)
    roots = rng.permutation(np.repeat(np.arange(len(xs)), rng.poisson(FUR_STRANDS_PER_PX, len(xs))))
    for k in roots:
        inward = rng.uniform(0, 4)  # roots a little inside, so the body's own soft edge is covered
        x, y = xs[k] + rng.uniform(0, 1) - nx[k] * inward, ys[k] + rng.uniform(0, 1) - ny[k] * inward
        heading = np.arctan2(ny[k], nx[k]) + flow[ys[k], xs[k]] + rng.normal(0, 0.25)
        length = depth[ys[k], xs[k]] * rng.uniform(0.4, 1.0) + inward
        bend = rng.normal(0, 0.04)
        # The colour of the body a few pixels in from the root, lighter or darker.
        bx = int(np.clip(x - nx[k] * 3, 0, w - 1))
        by = int(np.clip(y - ny[k] * 3, 0, h - 1))
        fill = tuple(int(v) for v in np.clip(colour[by, bx] * rng.uniform(0.7, 1.3), 0, 255))
        width = int(rng.integers(1, 5))  # a quarter of a pixel to one
        points = [(x * s, y * s)]
        for _ in range(FUR_SEGMENTS):
            x, y = x + np.cos(heading) * length / FUR_SEGMENTS, y + np.sin(heading) * length / FUR_SEGMENTS
            heading += bend
            points.append((x * s, y * s))
        tip = FUR_SEGMENTS * 6 // 10  # strands thin towards the tip
        for part, part_width in ((points[:tip + 1], width), (points[tip:], max(1, width // 2))):
            draw_cover.line(part, fill=255, width=part_width)
            draw_paint.line(part, fill=fill, width=part_width)
    return cover, paint


def fur_subject(stamp_path, seed):
    """(alpha, colour) of a stamp enlarged FUR_SCALE times with fur drawn out of its outline."""
    body_alpha, body_colour = padded(*enlarged_stamp(stamp_path, FUR_SCALE), FUR_MARGIN)
    cover, paint = draw_fur(np.random.default_rng(seed), body_alpha, body_colour)
    cover, paint = np.asarray(cover), np.asarray(paint)
    h, w = body_alpha.shape
    s = SUPERSAMPLE
    fur_alpha, fur_premultiplied = np.zeros((h, w)), np.zeros((h, w, 3))
    for y in range(0, h, FUR_ROWS_AT_ONCE):
        rows = slice(y * s, min(h, y + FUR_ROWS_AT_ONCE) * s)
        c = cover[rows].astype(np.float32) / 255
        fur_alpha[y:y + FUR_ROWS_AT_ONCE] = box_down(c)
        fur_premultiplied[y:y + FUR_ROWS_AT_ONCE] = box_down(paint[rows].astype(np.float32) * c[..., None])
    # The strands lie over the body.
    rest = (1 - fur_alpha) * body_alpha
    alpha = fur_alpha + rest
    premultiplied = fur_premultiplied + rest[..., None] * body_colour
    alpha[alpha < 1 / 512] = 0
    alpha[alpha > 1 - 1 / 512] = 1
    return alpha, np.clip(premultiplied / np.maximum(alpha, 1e-9)[..., None], 0, 255)


def defocused(background, sigma):
    """The background as a lens focused on the subject leaves it: a Gaussian blur of sigma px."""
    picture = Image.fromarray(np.clip(np.round(background), 0, 255).astype(np.uint8), "RGB")
    return np.asarray(picture.filter(ImageFilter.GaussianBlur(sigma)), dtype=np.float64)


def fur_cases(stamps_dir, photos_dir, out_dir):
    """Each furry stamp over each clear background, once out of focus ("fur") and once sharp ("fur-sharp")."""
    cases = []
    for stamp, seed in zip(FUR_STAMPS, FUR_SEEDS):
        alpha, colour = fur_subject(os.path.join(stamps_dir, stamp + ".png"), seed)
        size = (alpha.shape[1], alpha.shape[0])
        for background in CLEAR_BACKGROUNDS:
            sharp = cover(background_photo(photos_dir, background), size)
            for group, behind, suffix in (("fur", defocused(sharp, FUR_DEFOCUS * max(size)), "-defocused"),
                                          ("fur-sharp", sharp, "")):
                name = f"furry-{os.path.basename(stamp)}-over-{background_name(background)}{suffix}"
                path = os.path.join(out_dir, name + ".png")
                Image.fromarray(composite(alpha, colour, behind), "RGB").save(path)
                cases.append(truth_case(name, group, path, alpha, colour))
    return cases


# ---- the research subjects --------------------------------------------------------

MATTING_SUBJECTS = ("elephant", "troll")


def matting_cases(matting_dir, photos_dir, out_dir):
    """Each research subject (a foreground and its alpha, 800 px wide) over the clear backgrounds."""
    cases = []
    for subject in MATTING_SUBJECTS:
        alpha = np.asarray(Image.open(os.path.join(matting_dir, subject + "_alpha.png")).convert("L"),
                           dtype=np.float64) / 255
        colour = np.asarray(Image.open(os.path.join(matting_dir, subject + "_foreground.png")).convert("RGB"),
                            dtype=np.float64)
        for background in CLEAR_BACKGROUNDS:
            name = f"{subject}-over-{background_name(background)}"
            image = composite(alpha, colour, cover(background_photo(photos_dir, background),
                                                   (alpha.shape[1], alpha.shape[0])))
            path = os.path.join(out_dir, name + ".png")
            Image.fromarray(image, "RGB").save(path)
            cases.append(truth_case(name, subject, path, alpha, colour))
    return cases


def all_cases(stamps_dir, photos_dir, out_dir, matting_dir=None):
    """Every case; the research subjects only when their directory is given."""
    os.makedirs(out_dir, exist_ok=True)
    return (stamp_cases(stamps_dir, photos_dir, out_dir, "stamps", CLEAR_BACKGROUNDS)
            + stamp_cases(stamps_dir, photos_dir, out_dir, "stamps-busy", BUSY_BACKGROUNDS)
            + synthetic_cases(photos_dir, out_dir)
            + fur_cases(stamps_dir, photos_dir, out_dir)
            + (matting_cases(matting_dir, photos_dir, out_dir) if matting_dir else []))


def backgrounds_alone(photos_dir, out_dir, size=(960, 640)):
    """Each background by itself, at a stamp composite's size: {name: (kind, path)}."""
    os.makedirs(out_dir, exist_ok=True)
    alone = {}
    for kind, backgrounds in (("clear", CLEAR_BACKGROUNDS), ("busy", BUSY_BACKGROUNDS)):
        for background in backgrounds:
            name = background_name(background)
            path = os.path.join(out_dir, name + ".png")
            image = np.clip(np.round(cover(background_photo(photos_dir, background), size)), 0, 255)
            Image.fromarray(image.astype(np.uint8), "RGB").save(path)
            alone[name] = (kind, path)
    return alone
