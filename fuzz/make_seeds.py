#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzing seeds: small valid files of every format the decoder
accepts, and broken copies of each.

usage: /usr/bin/python3 fuzz/make_seeds.py [OUTDIR]   (default: fuzz/corpus)

Valid files: JPEG (baseline, progressive, grey, and with an EXIF
Orientation in either byte order), PNG (8-bit RGB, 16-bit RGB,
palette with transparency, grey with alpha, Adam7-interlaced), BMP (24-bit,
8-bit palette, 32-bit, 1-bit), GIF (one frame, two frames), PSD (raw and
run-length), Softimage PIC (mixed run-length), PGM P5 (8 and 16 bit), PPM P6,
Radiance HDR (flat and run-length scanlines), TGA (raw, run-length, palette).
PIL writes the formats it can; the rest are put together byte by byte here.

Broken files, for each valid one: cut in half ("-cut"), and with a few bytes of
its first 64 changed ("-flip", from a fixed random seed). And headers that
claim a side beyond the decoder's limit of 2^24 pixels ("-huge"), and EXIF
blocks that point outside themselves ("jpeg-exif-lying-offset", "-count",
"-length").

The output depends on nothing but this file (and PIL's encoders), so running it
again gives the same bytes; files whose bytes are unchanged are not rewritten.
"""

import io
import os
import random
import struct
import sys
import zlib

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 23, 17  # odd sizes, so that row padding and chroma subsampling show


def pixels(w=W, h=H):
    """An RGB gradient with a few hard edges, as rows of (r, g, b)."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            edge = 255 if (x // 5 + y // 4) % 2 else 0
            row.append(((x * 11 + y * 3) & 255, (y * 15) & 255, edge ^ (x * 7 & 255)))
        rows.append(row)
    return rows


def pil_image(mode="RGB", w=W, h=H):
    img = Image.new("RGB", (w, h))
    img.putdata([p for row in pixels(w, h) for p in row])
    return img if mode == "RGB" else img.convert(mode)


def pil_bytes(img, fmt, **options):
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


# ---- PNG ------------------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(w, h, depth, colour, raw_rows, extra=b"", interlace=0):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlace)
    data = b"".join(b"\x00" + row for row in raw_rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(data, 9)) + png_chunk(b"IEND", b""))


def png_rgb8():
    return png(W, H, 8, 2, [bytes(c for p in row for c in p) for row in pixels()])


def png_rgb16():
    rows = [b"".join(struct.pack(">HHH", r * 257, g * 257 + x, b * 256) for x, (r, g, b) in enumerate(row))
            for row in pixels()]
    return png(W, H, 16, 2, rows)


def png_palette():
    palette = bytes(c for i in range(16) for c in (i * 16, 255 - i * 16, (i * 40) & 255))
    trns = bytes(255 if i % 3 else 0 for i in range(16))
    rows = [bytes(((x + y) % 16) << 4 | ((x * y) % 16) for x in range((W + 1) // 2)) for y in range(H)]
    return png(W, H, 4, 3, rows, png_chunk(b"PLTE", palette) + png_chunk(b"tRNS", trns))


def png_gray_alpha():
    rows = [bytes(c for x, p in enumerate(row) for c in (p[0], (x * 20) & 255)) for row in pixels()]
    return png(W, H, 8, 4, rows)


def png_interlaced():
    """Adam7: seven passes, each a small image of its own rows."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    img = pixels()
    data = b""
    for x0, y0, dx, dy in passes:
        for y in range(y0, H, dy):
            row = bytes(c for x in range(x0, W, dx) for c in img[y][x])
            if row:
                data += b"\x00" + row
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(data, 9)) +
            png_chunk(b"IEND", b""))


def png_huge():
    return png(2**24 + 1, 1, 8, 0, [b"\x00"])


# ---- BMP, PSD, PIC, PNM, HDR, TGA by hand -----------------------------------------

def bmp_huge():
    header = struct.pack("<2sIHHI", b"BM", 54 + 4, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, 2**24 + 1, 1, 1, 24, 0, 4, 2835, 2835, 0, 0)
    return header + info + b"\x00" * 4


def psd(w, h, compression, planes):
    head = struct.pack(">4sH6xHIIHH", b"8BPS", 1, 3, h, w, 8, 3)
    head += struct.pack(">III", 0, 0, 0)  # colour mode data, image resources, layers
    if compression == 0:
        return head + struct.pack(">H", 0) + b"".join(planes)
    counts, rows = b"", b""
    for plane in planes:
        for y in range(h):
            packed = packbits(plane[y * w:(y + 1) * w])
            counts += struct.pack(">H", len(packed))
            rows += packed
    return head + struct.pack(">H", 1) + counts + rows


def packbits(row):
    """PackBits: runs of 3 or more as (257 - n, value), the rest as literals."""
    out, i = b"", 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        start = i
        while i < len(row) and i - start < 128 and not (i + 2 < len(row) and row[i] == row[i + 1] == row[i + 2]):
            i += 1
        out += bytes([i - start - 1]) + row[start:i]
    return out


def rgb_planes(w=W, h=H):
    img = pixels(w, h)
    return [bytes(img[y][x][c] for y in range(h) for x in range(w)) for c in range(3)]


def psd_raw():
    return psd(W, H, 0, rgb_planes())


def psd_rle():
    # Flat stripes, so that the runs are long.
    planes = [bytes((x // 6 * 60 + c * 80) & 255 for y in range(H) for x in range(W)) for c in range(3)]
    return psd(W, H, 1, planes)


def psd_huge():
    return psd(2**24 + 1, 1, 0, [b"\x00", b"\x00", b"\x00"])


def pic_mixed():
    head = struct.pack(">4sf80s4sHHfHH", b"\x53\x80\xF6\x34", 3.71, b"seed", b"PICT", W, H, 1.0, 3, 0)
    # One packet, 8 bits, mixed run-length, red+green+blue.
    packets = bytes([0, 8, 2, 0xE0])
    body = b""
    img = pixels()
    for y in range(H):
        row = img[y]
        x = 0
        while x < W:
            run = 1
            while x + run < W and run < 127 and row[x + run] == row[x]:
                run += 1
            if run >= 2:
                body += bytes([run + 127]) + bytes(row[x])
                x += run
            else:
                count = min(W - x, 128)
                literal = b"".join(bytes(p) for p in row[x:x + count])
                body += bytes([count - 1]) + literal
                x += count
    return head + packets + body


def pgm16():
    img = pixels()
    data = b"".join(struct.pack(">H", p[0] * 256 + p[1]) for row in img for p in row)
    return b"P5\n# sixteen bits\n%d %d\n65535\n" % (W, H) + data


def pnm_huge():
    return b"P6\n%d 1\n255\n" % (2**24 + 1) + b"\x00" * 3


def rgbe(r, g, b):
    """Radiance's shared-exponent pixel for values in 0..1."""
    m = max(r, g, b)
    if m < 1e-32:
        return bytes(4)
    e = 0
    while m < 0.5:
        m *= 2
        e -= 1
    scale = 256.0 * (2.0 ** -e)
    return bytes([min(255, int(r * scale)), min(255, int(g * scale)), min(255, int(b * scale)), e + 128])


def hdr(w, h, rle):
    head = b"#?RADIANCE\n# seed\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (h, w)
    img = pixels(w, h)
    body = b""
    for y in range(h):
        row = [rgbe(*(c / 255.0 for c in p)) for p in img[y]]
        if not rle:
            body += b"".join(row)
            continue
        body += bytes([2, 2, w >> 8, w & 255])
        for c in range(4):
            channel = bytes(p[c] for p in row)
            x = 0
            while x < w:
                run = 1
                while x + run < w and run < 127 and channel[x + run] == channel[x]:
                    run += 1
                if run >= 3:
                    body += bytes([128 + run, channel[x]])
                    x += run
                else:
                    count = 1
                    while x + count < w and count < 128 and not (
                            x + count + 2 < w and channel[x + count] == channel[x + count + 1] == channel[x + count + 2]):
                        count += 1
                    body += bytes([count]) + channel[x:x + count]
                    x += count
    return head + body


def hdr_huge():
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X %d\n" % (2**24 + 1) + bytes(4)


def tga_palette():
    palette = b"".join(bytes([i * 20 & 255, 255 - i * 16, i * 9]) for i in range(16))  # BGR
    head = struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, 16, 24, 0, 0, W, H, 8, 0)
    data = bytes((x // 3 + y) % 16 for y in range(H) for x in range(W))
    return head + palette + data


# ---- JPEG with EXIF: the Orientation tag the tool reads ------------------------------

def exif_app1(orientation, big_endian=True, ifd_offset=8, count=None, length=None):
    """An APP1 "Exif" segment whose first directory holds one Orientation
    entry; ifd_offset, count and length can be made to lie."""
    e = ">" if big_endian else "<"
    tiff = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", ifd_offset)
    tiff += struct.pack(e + "H", 1 if count is None else count)
    tiff += struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(e + "I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2 if length is None else length) + payload


def with_segment(jpeg, segment):
    """The segment inserted right after the start marker."""
    return jpeg[:2] + segment + jpeg[2:]


def jpeg_exif_pil():
    exif = Image.Exif()
    exif[0x0112] = 6
    return pil_bytes(pil_image(), "JPEG", quality=85, exif=exif.tobytes())


# ---- the seed list ------------------------------------------------------------------

def valid_seeds():
    rgb = pil_image()
    gif2 = [pil_image().convert("P"), pil_image().rotate(90, expand=False).convert("P")]
    two_frames = io.BytesIO()
    gif2[0].save(two_frames, "GIF", save_all=True, append_images=gif2[1:], duration=50, loop=0)
    return {
        "jpeg-baseline.jpg": pil_bytes(rgb, "JPEG", quality=85),
        "jpeg-progressive.jpg": pil_bytes(rgb, "JPEG", quality=85, progressive=True),
        "jpeg-gray.jpg": pil_bytes(pil_image("L"), "JPEG", quality=90),
        "jpeg-444.jpg": pil_bytes(rgb, "JPEG", quality=95, subsampling=0),
        "png-rgb8.png": png_rgb8(),
        "png-rgb16.png": png_rgb16(),
        "png-palette.png": png_palette(),
        "png-gray-alpha.png": png_gray_alpha(),
        "png-interlaced.png": png_interlaced(),
        "bmp-24.bmp": pil_bytes(rgb, "BMP"),
        "bmp-8-palette.bmp": pil_bytes(rgb.convert("P"), "BMP"),
        "bmp-32.bmp": pil_bytes(pil_image("RGBA"), "BMP"),
        "bmp-1.bmp": pil_bytes(pil_image("1"), "BMP"),
        "gif-palette.gif": pil_bytes(rgb.convert("P"), "GIF"),
        "gif-two-frames.gif": two_frames.getvalue(),
        "psd-raw.psd": psd_raw(),
        "psd-rle.psd": psd_rle(),
        "pic-mixed.pic": pic_mixed(),
        "pgm-p5.pgm": pil_bytes(pil_image("L"), "PPM"),
        "pgm-p5-16.pgm": pgm16(),
        "ppm-p6.ppm": pil_bytes(rgb, "PPM"),
        "hdr-flat.hdr": hdr(7, 5, rle=False),
        "hdr-rle.hdr": hdr(W, H, rle=True),
        "tga-rgb.tga": pil_bytes(rgb, "TGA"),
        "tga-rle.tga": pil_bytes(rgb, "TGA", compression="tga_rle"),
        "tga-palette.tga": tga_palette(),
    }


def cut_and_flipped(valid, rng):
    out = {}
    for name, data in sorted(valid.items()):
        stem, ext = os.path.splitext(name)
        out[f"{stem}-cut{ext}"] = data[: len(data) // 2]
        flipped = bytearray(data)
        for _ in range(4):
            i = rng.randrange(min(64, len(data)))
            flipped[i] ^= 1 << rng.randrange(8)
        out[f"{stem}-flip{ext}"] = bytes(flipped)
    return out


def broken_seeds(valid):
    out = cut_and_flipped(valid, random.Random(1))
    out.update({
        "png-huge.png": png_huge(),
        "bmp-huge.bmp": bmp_huge(),
        "psd-huge.psd": psd_huge(),
        "ppm-huge.ppm": pnm_huge(),
        "hdr-huge.hdr": hdr_huge(),
    })
    return out


def exif_seeds(valid):
    """JPEGs with EXIF, whole, cut and flipped (from a seed of their own, so
    the other seeds stay as they were), and lying EXIF blocks."""
    jpeg = valid["jpeg-baseline.jpg"]
    whole = {
        "jpeg-exif-ii.jpg": jpeg_exif_pil(),
        "jpeg-exif-mm.jpg": with_segment(jpeg, exif_app1(8)),
    }
    return {
        **whole,
        **cut_and_flipped(whole, random.Random(2)),
        "jpeg-exif-lying-offset.jpg": with_segment(jpeg, exif_app1(6, ifd_offset=0x7FFFFFF0)),
        "jpeg-exif-lying-count.jpg": with_segment(jpeg, exif_app1(6, count=0xFFFF)),
        "jpeg-exif-lying-length.jpg": with_segment(jpeg, exif_app1(6, length=0xFFFF)),
    }


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)
    return True


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print("usage: make_seeds.py [OUTDIR] (--help for more)", file=sys.stderr)
        return 2
    outdir = argv[1] if len(argv) == 2 else os.path.join(HERE, "corpus")
    os.makedirs(outdir, exist_ok=True)
    valid = valid_seeds()
    seeds = {**valid, **broken_seeds(valid), **exif_seeds(valid)}
    written = sum(write_if_changed(os.path.join(outdir, name), data) for name, data in sorted(seeds.items()))
    print(f"make_seeds: {len(seeds)} seeds in {outdir} ({written} rewritten)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
