#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Decodes every file of a directory with the project's stb decoder (the program
tests/untrusted/decode_to_ppm.cpp builds) and with Pillow, and prints per format
how often both decode, both refuse or only one decodes, and how far the pixels
of the files both decode lie apart. Run by scripts/differential_decode.sh."""

import argparse
import concurrent.futures
import io
import os
import subprocess
import sys
import warnings

import numpy as np
from PIL import Image

# The formats stb reads, in the order of the table; files of other formats are
# counted under OTHER.
FORMATS = ["PNG", "JPEG", "GIF", "BMP", "PSD", "PIC", "PNM", "HDR", "TGA"]
OTHER = "other (not read by stb)"

EXACT_TOLERANCE = 1  # lossless formats: rounding of a scale step at most
# Two JPEG decoders differ in their IDCT, chroma upsampling and colour
# conversion rounding; beyond these figures the picture itself differs.
JPEG_MAX_TOLERANCE = 16
JPEG_MEAN_TOLERANCE = 0.5
STB_TIMEOUT_SECONDS = 60
# With --memcheck the decoder runs under valgrind, which exits with this status
# when a byte the decoder never set reaches the output, or memory is misused.
MEMCHECK_STATUS = 99
MEMCHECK = ["valgrind", "--quiet", f"--error-exitcode={MEMCHECK_STATUS}", "--leak-check=full",
            "--errors-for-leak-kinds=definite"]


def file_format(path):
    """The format a file's signature names, as stb tells formats apart."""
    with open(path, "rb") as f:
        head = f.read(16)
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if head.startswith(b"\xff\xd8"):
        return "JPEG"
    if head[:6] in (b"GIF87a", b"GIF89a"):
        return "GIF"
    if head.startswith(b"BM"):
        return "BMP"
    if head.startswith(b"8BPS"):
        return "PSD"
    if head.startswith(b"\x53\x80\xf6\x34"):
        return "PIC"
    if head[:2] in (b"P5", b"P6"):
        return "PNM"
    if head.startswith((b"#?RADIANCE", b"#?RGBE")):
        return "HDR"
    if path.lower().endswith(".tga"):
        return "TGA"
    return OTHER


def stb_decode(decoder, path):
    """(pixels or None, note): the stb program's pixels, or why it gave none.
    decoder is the command line that runs the program, without the file."""
    try:
        run = subprocess.run(decoder + [path], capture_output=True, timeout=STB_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return None, "TIMEOUT"
    if run.returncode == MEMCHECK_STATUS:
        return None, f"MEMCHECK error: {run.stderr.decode(errors='replace').strip()[:200]}"
    if run.returncode == 1:
        return None, run.stderr.decode(errors="replace").strip()
    if run.returncode != 0:
        return None, f"CRASH (exit {run.returncode}): {run.stderr.decode(errors='replace').strip()[:200]}"
    with Image.open(io.BytesIO(run.stdout)) as ppm:
        return np.asarray(ppm.convert("RGB")), ""


def pillow_rgb(image):
    """The first frame as stb gives it: grey copied to the three channels,
    alpha dropped rather than blended, 16-bit samples by their high byte.
    Also a mask of the pixels to compare (False where a GIF is transparent,
    which stb fills with its own background)."""
    mode = image.mode
    if mode.startswith("I"):
        grey = (np.asarray(image).astype(np.int64) >> 8).clip(0, 255).astype(np.uint8)
        rgb = np.repeat(grey[:, :, None], 3, axis=2)
    elif mode in ("L", "LA", "1"):
        grey = np.asarray(image.convert("L"))
        rgb = np.repeat(grey[:, :, None], 3, axis=2)
    elif mode in ("RGBA", "RGBX", "RGBa", "P", "PA"):
        rgb = np.asarray(image.convert("RGBA"))[:, :, :3]
    else:
        rgb = np.asarray(image.convert("RGB"))
    mask = np.ones(rgb.shape[:2], dtype=bool)
    if image.format == "GIF" and "transparency" in image.info:
        mask = np.asarray(image.convert("RGBA"))[:, :, 3] != 0
    return rgb, mask


def pillow_decode(path):
    """(pixels or None, mask, note)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with Image.open(path) as image:
                image.load()
                rgb, mask = pillow_rgb(image)
                return rgb, mask, f"{image.format} {image.mode}"
    except Exception as e:  # Pillow refuses a file with many exception types
        return None, None, f"{type(e).__name__}: {e}"[:200]


def compare(fmt, stb, pillow, mask):
    """(agree, largest difference or None when no pixel is compared, detail)
    for two decoded images."""
    if stb.shape != pillow.shape:
        return False, None, f"size stb {stb.shape[1]}x{stb.shape[0]}, Pillow {pillow.shape[1]}x{pillow.shape[0]}"
    diff = np.abs(stb.astype(np.int16) - pillow.astype(np.int16))[mask]
    if diff.size == 0:
        return True, None, "no opaque pixels"
    worst, mean = int(diff.max()), float(diff.mean())
    detail = f"max {worst}, mean {mean:.3f}, samples over {EXACT_TOLERANCE}: {int((diff > EXACT_TOLERANCE).sum())}"
    if fmt == "JPEG":
        return worst <= JPEG_MAX_TOLERANCE and mean <= JPEG_MEAN_TOLERANCE, worst, detail
    return worst <= EXACT_TOLERANCE, worst, detail


def check(decoder, root, path):
    fmt = file_format(path)
    stb, stb_note = stb_decode(decoder, path)
    pillow, mask, pillow_note = pillow_decode(path)
    name = os.path.relpath(path, root)
    if stb is None and pillow is None:
        kind, detail, worst = "both refuse", "", None
    elif stb is None:
        kind, detail, worst = "only Pillow", f"stb: {stb_note}", None
    elif pillow is None:
        kind, detail, worst = "only stb", f"Pillow: {pillow_note}", None
    else:
        agree, worst, detail = compare(fmt, stb, pillow, mask)
        kind = "agree" if agree else "differ"
        detail = f"{detail} ({pillow_note})"
    if stb_note.startswith(("CRASH", "TIMEOUT", "MEMCHECK")):
        kind = "stb " + stb_note.split()[0].lower()
    return {"name": name, "format": fmt, "kind": kind, "detail": detail, "worst": worst}


KINDS = ["agree", "differ", "both refuse", "only stb", "only Pillow", "stb crash", "stb timeout", "stb memcheck"]


def print_table(results):
    print("| format | files | both decode, agree | both decode, differ | both refuse | only stb decodes "
          "| only Pillow decodes | stb crash, hang or memcheck error | largest difference where they agree |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for fmt in FORMATS + [OTHER]:
        rows = [r for r in results if r["format"] == fmt]
        if not rows:
            continue
        count = {k: sum(r["kind"] == k for r in rows) for k in KINDS}
        agreeing = [r["worst"] for r in rows if r["kind"] == "agree" and r["worst"] is not None]
        print(f"| {fmt} | {len(rows)} | {count['agree']} | {count['differ']} | {count['both refuse']} "
              f"| {count['only stb']} | {count['only Pillow']} | {count['stb crash'] + count['stb timeout'] + count['stb memcheck']} "
              f"| {max(agreeing) if agreeing else '-'} |")


def print_disagreements(results, formats):
    print()
    print("Disagreements:")
    print()
    print("| file | format | kind | detail |")
    print("|---|---|---|---|")
    for r in sorted(results, key=lambda r: (r["format"], r["kind"], r["name"])):
        if r["kind"] in ("agree", "both refuse") or r["format"] not in formats:
            continue
        print(f"| {r['name']} | {r['format']} | {r['kind']} | {r['detail'].replace('|', '/')} |")


def quiet_worker():
    """Pillow's libtiff reports broken test files on standard error; the table
    says what matters about them."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--decoder", required=True, help="the decode_to_ppm program")
    parser.add_argument("--memcheck", action="store_true",
                        help="run the decoder under valgrind's memcheck (slower)")
    parser.add_argument("--all", action="store_true",
                        help="also list the disagreements of formats stb does not read")
    parser.add_argument("corpus", help="a directory of image files, searched recursively")
    args = parser.parse_args()

    paths = sorted(os.path.join(d, f) for d, _, files in os.walk(args.corpus) for f in files)
    if not paths:
        sys.exit(f"compare_decoders: no files in {args.corpus}")
    decoder = (MEMCHECK if args.memcheck else []) + [args.decoder]
    # Processes, not threads: a Pillow plugin that closes its file twice must
    # not close a pipe another thread has just opened under the same number.
    with concurrent.futures.ProcessPoolExecutor(max_workers=4, initializer=quiet_worker) as pool:
        results = list(pool.map(check, [decoder] * len(paths), [args.corpus] * len(paths), paths, chunksize=8))
    print_table(results)
    print_disagreements(results, FORMATS + ([OTHER] if args.all else []))
    if any(r["kind"].startswith("stb ") for r in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
