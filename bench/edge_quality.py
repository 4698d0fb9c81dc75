#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How true the edges are: boundary error and colour spill on ground truth
with continuous alpha (bench/edge_sets.py), for each model plain, with
--decontaminate and with --refine, beside closed-form matting on the peer's
trimap from our own plain masks (bench/closed_form_matting.py) and the peer
(rembg's u2net, plain and with its alpha matting), with the time each takes
per megapixel; then the cost of --refine on a 0.3 MP and a 12 MP photo.

usage: bench/edge_quality.py --bgrm BGRM --models-dir DIR --models LIST --photos DIR
                             --stamps DIR --work DIR [--matting DIR] [--peer-python PY]
                             [--rounds N] [--doc FILE --sheets DIR]

Figures, per image, then averaged over a set:
  - boundary error: mean |alpha - truth| (alpha in [0, 1]) over the pixels
    within 10 px of the true edge (a partly covered pixel, or one whose
    side of alpha = 0.5 differs from a neighbour's);
  - spill: mean |RGB difference| (0..255, over the three channels) between
    the cut-out laid over magenta and the true foreground laid over magenta
    (its true alpha), over the pixels within 3 px of the true edge: the
    fringe a user sees, from a wrong alpha and from the old background's
    colour alike;
  - edge colour: mean |RGB difference| between the cut-out's own colour and
    the true foreground colour, over the partly transparent pixels of the
    cut-out within 3 px of the true edge where the truth has some
    foreground (alpha > 0.1): the colour alone, whatever the alpha;
  - s/MP: each image's time (bgrm's own per-image figure; for the peer its
    remove() call, after a warm-up; for closed-form matting the trimap, the
    matting and the colours), summed over the set and divided by its
    megapixels; the median over --rounds rounds (closed-form matting, a
    yardstick, runs once).
Before the sets, each model's plain mask of every background alone: the
share of the frame it calls subject (alpha > 0.5), which shows whether a
background is clear (edge_sets.py).
The 0.3 MP and 12 MP photos are a sample photo resized to 640 x 480 and
enlarged to 4000 x 3000 (JPEGs): the whole command's wall time and peak
resident size (the kernel's maxrss, read by GNU time), the median of
--big-rounds runs, plain against --refine and --decontaminate.
"""

import argparse
import csv
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import edge_sets

MAGENTA = np.array([255.0, 0.0, 255.0])
BOUNDARY_PX = 10
SPILL_PX = 3
VARIANTS = (("plain", []), ("--decontaminate", ["--decontaminate"]), ("--refine", ["--refine"]))
PEER_VARIANTS = ("peer-u2net", "peer-u2net-matting")
PEER_LABELS = {"peer-u2net": "the peer's u2net", "peer-u2net-matting": "the peer's u2net + its alpha matting"}
# Closed-form matting on the peer's trimap, from these models' plain masks.
CLOSED_FORM_MODELS = ("isnet", "u2net")
LINE = re.compile(r"\] (.+) -> .+ \(([0-9.]+) s\)$")
BIG_SIZES = ((640, 480), (4000, 3000))


# ---- figures ----------------------------------------------------------------------

def dilate(mask, radius):
    """Square dilation through cumulative sums (no SciPy needed)."""
    m = mask.astype(np.int32)
    pad = np.pad(m, radius)
    c = pad.cumsum(axis=0)
    c = np.vstack([np.zeros((1, c.shape[1]), np.int32), c])
    rows = c[2 * radius + 1:] - c[:-2 * radius - 1]
    c = rows.cumsum(axis=1)
    c = np.hstack([np.zeros((c.shape[0], 1), np.int32), c])
    return (c[:, 2 * radius + 1:] - c[:, :-2 * radius - 1]) > 0


def true_edge(alpha):
    partial = (alpha > 0) & (alpha < 1)
    side = alpha >= 0.5
    flips = np.zeros_like(side)
    flips[:, 1:] |= side[:, 1:] != side[:, :-1]
    flips[1:, :] |= side[1:, :] != side[:-1, :]
    return partial | flips


def over_magenta(alpha, colour):
    a = alpha[..., None]
    return colour * a + MAGENTA * (1 - a)


def figures(case, rgba):
    alpha = rgba[..., 3] / 255.0
    edge = true_edge(case.alpha)
    boundary = dilate(edge, BOUNDARY_PX)
    spill_zone = dilate(edge, SPILL_PX)
    error = float(np.abs(alpha - case.alpha)[boundary].mean())
    seen = over_magenta(alpha, rgba[..., :3].astype(np.float64))
    meant = over_magenta(case.alpha, case.colour)
    spill = float(np.abs(seen - meant)[spill_zone].mean())
    both = spill_zone & (case.alpha > 0.1) & (alpha > 0.1) & (alpha < 1)
    colour = float(np.abs(rgba[..., :3] - case.colour)[both].mean()) if both.any() else 0.0
    return error, spill, colour


# ---- running ------------------------------------------------------------------------

def run_bgrm(bgrm, model, options, inputs, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    command = [bgrm, "-q", "-j", "1", "-m", model] + options + ["-d", out_dir] + inputs
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"edge_quality: {' '.join(command)} failed:\n{done.stderr}")
    seconds = {}
    for line in done.stderr.splitlines():
        m = LINE.search(line)
        if m:
            seconds[os.path.splitext(os.path.basename(m.group(1)))[0]] = float(m.group(2))
    return seconds


def peer_script_lines(python, script, arguments, what):
    """A script of the bench run with the peer's Python: its output lines, split at tabs."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([python, os.path.join(here, script)] + arguments,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"edge_quality: {what} failed:\n{done.stderr[-3000:]}")
    return [line.split("\t") for line in done.stdout.splitlines()]


def run_peer(python, inputs, out_dir):
    seconds = {v: {} for v in PEER_VARIANTS}
    for fields in peer_script_lines(python, "peer_rembg.py", [out_dir] + inputs, "the peer"):
        if len(fields) == 3 and fields[0] in seconds:  # the peer prints lines of its own too
            seconds[fields[0]][fields[1]] = float(fields[2])
    return seconds


def run_closed_form(python, cutouts, out_dir):
    lines = peer_script_lines(python, "closed_form_matting.py", [out_dir] + cutouts, "closed-form matting")
    return {fields[0]: float(fields[1]) for fields in lines if len(fields) == 2}


def closed_form_label(model):
    return "cf-" + model


def load_average():
    return os.getloadavg()[0]


# ---- the backgrounds alone -------------------------------------------------------------

def subject_shares(bgrm, models_dir, models, photos, work):
    """{background: (kind, {model: share of the frame its plain mask calls subject})}."""
    alone = edge_sets.backgrounds_alone(photos, os.path.join(work, "backgrounds"))
    shares = {name: (kind, {}) for name, (kind, _) in alone.items()}
    for model in models:
        out = os.path.join(work, "backgrounds", "out-" + model)
        run_bgrm(bgrm, os.path.join(models_dir, model + ".onnx"), [], [p for _, p in alone.values()], out)
        for name in alone:
            alpha = np.asarray(Image.open(os.path.join(out, name + ".png")).convert("RGBA"))[..., 3]
            shares[name][1][model] = float((alpha > 127).mean())
    for name, (kind, by_model) in shares.items():
        if kind == "clear" and max(by_model.values()) > edge_sets.MOST_SUBJECT_IN_CLEAR:
            print(f"edge_quality: warning: a model calls {max(by_model.values()):.0%} of the clear background "
                  f"{name} subject", file=sys.stderr)
    return shares


# ---- the 12 MP photo ------------------------------------------------------------------

def big_photo(photos, work, size):
    path = os.path.join(work, f"chelsea-{size[0]}x{size[1]}.jpg")
    if not os.path.exists(path):
        Image.open(os.path.join(photos, "chelsea.png")).convert("RGB").resize(size, Image.LANCZOS).save(
            path, quality=95)
    return path


def timed_command(command):
    # The peak is read by GNU time, whose child it is: a child of this process
    # would start its count at this process's own size (the kernel carries
    # the high-water mark over fork and exec), which the loaded images make
    # larger than a plain call.
    with tempfile.NamedTemporaryFile("r", suffix=".maxrss") as peak:
        start = time.perf_counter()
        process = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if process.returncode != 0:
            sys.exit(f"edge_quality: {' '.join(command)} failed:\n{process.stderr.decode()}")
        kib = int(peak.read().split()[-1])
    return seconds, kib / 1024.0  # MiB


def measure_big(bgrm, model, photo, work, rounds):
    """Each variant's whole command on one photo, in turn, rounds times."""
    results = {name: {"seconds": [], "mib": []} for name, _ in VARIANTS}
    loads = []
    for _ in range(rounds):
        loads.append(load_average())
        for name, options in VARIANTS:
            out = os.path.join(work, "big-" + name.strip("-") + ".png")
            seconds, mib = timed_command([bgrm, "-q", "-m", model] + options + ["-o", out, photo])
            results[name]["seconds"].append(seconds)
            results[name]["mib"].append(mib)
    return results, loads


# ---- tables and sheets ------------------------------------------------------------------

def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]

    def line(cells):
        out = []
        for i, (cell, w) in enumerate(zip(cells, widths)):
            out.append(str(cell).ljust(w) if i == 0 else str(cell).rjust(w))
        return "| " + " | ".join(out) + " |"
    rule = "| " + " | ".join(("-" * w) if i == 0 else ("-" * (w - 1) + ":") for i, w in enumerate(widths)) + " |"
    return "\n".join([line(header), rule] + [line(r) for r in rows])


def crop_window(case, size):
    """The size x size square holding the most partly transparent truth
    next to the opaque subject (not the soft shadow's open field)."""
    partial = ((case.alpha > 0.02) & (case.alpha < 0.98) & dilate(case.alpha >= 0.98, 12)).astype(np.float64)
    h, w = partial.shape
    c = np.pad(partial, ((1, 0), (1, 0))).cumsum(0).cumsum(1)
    sums = c[size:, size:] - c[:-size, size:] - c[size:, :-size] + c[:-size, :-size]
    y, x = np.unravel_index(np.argmax(sums), sums.shape)
    return x, y


def write_sheet(path, case, columns, size=96, zoom=2):
    """A row of edge crops over magenta: the truth, then each column's cut-out."""
    x, y = crop_window(case, size)
    cells = [("truth", over_magenta(case.alpha, case.colour))]
    for label, rgba in columns:
        cells.append((label, over_magenta(rgba[..., 3] / 255.0, rgba[..., :3].astype(np.float64))))
    cell_w, caption_h, gap = size * zoom, 14, 4
    sheet = Image.new("RGB", (len(cells) * (cell_w + gap) - gap, caption_h + cell_w), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()
    for i, (label, picture) in enumerate(cells):
        crop = np.clip(np.round(picture[y:y + size, x:x + size]), 0, 255).astype(np.uint8)
        big = Image.fromarray(crop, "RGB").resize((cell_w, cell_w), Image.NEAREST)
        sheet.paste(big, (i * (cell_w + gap), caption_h))
        draw.text((i * (cell_w + gap) + 2, 1), label, fill=(0, 0, 0), font=font)
    sheet.quantize(colors=256, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bgrm", required=True)
    parser.add_argument("--models-dir", required=True)
    parser.add_argument("--models", default="isnet,u2net,u2netp")
    parser.add_argument("--photos", required=True)
    parser.add_argument("--stamps", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--matting", help="the research subjects' directory (their sets are skipped without it)")
    parser.add_argument("--peer-python", help="the Python that has rembg and PyMatting (the peer and closed-form "
                        "matting are skipped without it)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-rounds", type=int, default=5)
    parser.add_argument("--doc", help="the Markdown file whose edge section to write")
    parser.add_argument("--sheets", help="where the contact sheets go")
    args = parser.parse_args()

    cases = edge_sets.all_cases(args.stamps, args.photos, os.path.join(args.work, "inputs"), args.matting)
    inputs = [c.path for c in cases]
    megapixels = {c.name: c.alpha.size / 1e6 for c in cases}
    models = args.models.split(",")
    shares = subject_shares(args.bgrm, args.models_dir, models, args.photos, args.work)
    runs = [(f"{m} {name}", m, options) for m in models for name, options in VARIANTS]
    seconds = {label: [] for label, _, _ in runs}
    for v in PEER_VARIANTS:
        seconds[v] = []
    loads = []
    for round_index in range(args.rounds):
        loads.append(load_average())
        for label, model, options in runs:
            out = os.path.join(args.work, "out", label.replace(" ", "_").replace("--", ""))
            seconds[label].append(run_bgrm(args.bgrm, os.path.join(args.models_dir, model + ".onnx"),
                                           options, inputs, out))
        if args.peer_python:
            for v, s in run_peer(args.peer_python, inputs, os.path.join(args.work, "out")).items():
                seconds[v].append(s)
        print(f"edge_quality: round {round_index + 1} of {args.rounds} done", file=sys.stderr)
    closed_form = [m for m in CLOSED_FORM_MODELS if m in models] if args.peer_python else []
    for model in closed_form:
        plain = os.path.join(args.work, "out", f"{model}_plain")
        seconds[closed_form_label(model)] = [run_closed_form(
            args.peer_python, [os.path.join(plain, c.name + ".png") for c in cases],
            os.path.join(args.work, "out", closed_form_label(model)))]
        print(f"edge_quality: closed-form matting from {model} done", file=sys.stderr)

    labels = ([label for label, _, _ in runs] + [closed_form_label(m) for m in closed_form]
              + (list(PEER_VARIANTS) if args.peer_python else []))
    outputs = {}
    for label in labels:
        folder = label if label.startswith(("peer", "cf-")) else label.replace(" ", "_").replace("--", "")
        outputs[label] = {c.name: np.asarray(Image.open(os.path.join(args.work, "out", folder, c.name + ".png"))
                                             .convert("RGBA")) for c in cases}

    groups = [g for g in GROUP_TITLES if any(c.group == g for c in cases)]
    rows_csv, sections = [], []
    for group in groups:
        members = [c for c in cases if c.group == group]
        rows = []
        for label in labels:
            scored = [figures(c, outputs[label][c.name]) for c in members]
            per_round = [sum(r[c.name] for c in members) / sum(megapixels[c.name] for c in members)
                         for r in seconds[label]]
            error = statistics.mean(s[0] for s in scored)
            spill = statistics.mean(s[1] for s in scored)
            colour = statistics.mean(s[2] for s in scored)
            s_mp = statistics.median(per_round)
            rows.append([long_label(label), f"{error:.3f}", f"{spill:.1f}", f"{colour:.1f}", f"{s_mp:.2f}"])
            rows_csv.append([group, label, f"{error:.4f}", f"{spill:.2f}", f"{colour:.2f}", f"{s_mp:.3f}"])
        sections.append((group, members, table(["", "boundary error", "spill", "edge colour", "s/MP"], rows)))

    big = []
    for size in BIG_SIZES if models else ():
        photo = big_photo(args.photos, args.work, size)
        big.append((size, *measure_big(args.bgrm, os.path.join(args.models_dir, models[0] + ".onnx"), photo,
                                       args.work, args.big_rounds)))

    with open(os.path.join(args.work, "edges.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["set", "variant", "boundary_error", "spill", "edge_colour", "seconds_per_mp"])
        out.writerows(rows_csv)

    text = render(sections, shares, big, models, loads, args)
    print(text)
    if args.sheets:
        os.makedirs(args.sheets, exist_ok=True)
        sheet_labels = [l for l in labels if l.split(" ")[0] in ("isnet", "u2net") or l == closed_form_label("u2net")
                        or l.startswith("peer")]
        for c in cases:
            if c.name in SHEET_CASES:
                write_sheet(os.path.join(args.sheets, c.name + ".png"), c,
                            [(short(l), outputs[l][c.name]) for l in sheet_labels])
        write_readme_picture(args.sheets, cases, outputs)
    if args.doc:
        write_section(args.doc, text)


README_CASE = "european-bear-over-aero3"


def write_readme_picture(sheets, cases, outputs):
    """The README's picture: one crop, the default model and u2net, each plain, decontaminated, refined."""
    case = next((c for c in cases if c.name == README_CASE), None)
    wanted = [f"{m} {v}" for m in ("isnet", "u2net") for v, _ in VARIANTS]
    if case is None or any(w not in outputs for w in wanted):
        return
    write_sheet(os.path.join(sheets, "readme-edges.png"), case,
                [(short(w), outputs[w][case.name]) for w in wanted], size=80)


def short(label):
    if label.startswith("cf-"):
        return "cf " + label[3:]
    return {"peer-u2net": "peer u2net", "peer-u2net-matting": "peer matting"}.get(
        label, label.replace("--decontaminate", "decont.").replace("--refine", "refine"))


def long_label(label):
    if label.startswith("cf-"):
        return f"closed-form matting on the peer's trimap, from ours {label[3:]} plain"
    return PEER_LABELS.get(label, "ours " + label)


SHEET_CASES = ("european-bear-over-aero3", "lion-2-over-leuvenA", "otter-over-grass", "european-bear-over-fruits",
               "furball1-over-aero3", "furball2-over-board", "furry-european-bear-over-grass-defocused",
               "furry-lion-2-over-board-defocused", "furry-lion-2-over-aero3-defocused",
               "furry-european-bear-over-leuvenA")
GROUP_TITLES = {"stamps": "stamps over clear backgrounds", "stamps-busy": "stamps over busy backgrounds",
                "synthetic": "synthetic, over clear backgrounds",
                "fur": "fur, over the clear backgrounds out of focus",
                "fur-sharp": "fur, over the clear backgrounds sharp",
                "elephant": "elephant (research image), over clear backgrounds",
                "troll": "troll (research image), over clear backgrounds"}
START, END = "<!-- edges: written by bench/edge_quality.py -->", "<!-- /edges -->"


def render(sections, shares, big, models, loads, args):
    parts = [START, "", "## Edges: boundary error and spill on continuous alpha", "",
             "Written by `bash scripts/bench_edges.sh` (`bench/edge_quality.py`); do not edit by hand. "
             "Figures, per image, then averaged over a set:", ""] + doc_bullets() + ["",
             "The sets (`bench/edge_sets.py`) and what each can show:", "",
             "- **stamps**: four photo cut-outs of furry animals from Debian 12's `tuxpaint-stamps-default` "
             "2022.06.04-1 (GPL-2), enlarged twice, 0.3–0.6 MP each. The truth is the stamps' own alpha, cut "
             "by hand by their makers. It shows whether an edge lands where a careful cut-out put it and "
             "whether the old background's colour is gone; it cannot show strand-level matting, since the "
             "hand cut-out is itself smoother than real fur. Laid over two kinds of background:",
             "  - *clear*: four scenes without a subject of their own (an aerial view of a town, a circuit "
             "board, a street, grass; opencv-doc and python3-skimage samples). On each alone every model "
             f"calls at most {edge_sets.MOST_SUBJECT_IN_CLEAR:.0%} of the frame subject (the table below), so "
             "an error at the stamp's edge is the edge's. Sixteen images; the edge figures are read here.",
             "  - *busy*: the fruit still life, the table beside the coffee cup and the butterfly's wing "
             "with the leaves beside it. Alone, the models call much of them subject, so next to the stamp "
             "they take fruit or wing for part of it, a fault of the mask that no edge step can mend (and "
             "none is meant to); twelve images, kept to show it.",
             "- **synthetic**: a furry ball rendered at 4 × 4 samples a pixel (exact coverage and exact "
             "foreground colour): 900 strands a quarter to one pixel wide, three wires across the frame "
             "(half, three quarters and one pixel wide) and a soft shadow (alpha up to 0.55), one over each "
             "of three clear backgrounds, 720 × 540. It shows sub-pixel structures and transparency that no "
             "hand cut-out has; the subject is simpler than a real one and unlike what the models were "
             "trained on.",
             "- **fur**: the bear and the lion stamps enlarged three times (1.2 and 0.65 MP with their margin), "
             "with fur drawn out of their outline at 4 × 4 samples a pixel: about five strands rooted on each "
             "pixel of the outline, a quarter of a pixel to one wide and thinning to the tip, reaching 10 to 40 "
             "px out (the depth varies along the outline), each of the body's colour there, lighter or darker. "
             "A cell of the model's 320-pixel grid is 3 to 4 px here, so no mask resolves a strand: it shows "
             "the wide soft zone real fur makes, where the model is partly sure and wrong, with exact alpha "
             "and colour. Over the four clear backgrounds *out of focus* (a Gaussian blur of a hundredth of "
             "the frame's longer side, as a lens focused on the animal leaves them), where the colours tell "
             "fur from background, eight images, where the fur figures are read; and over the same "
             "backgrounds *sharp*, where the fine texture behind the strands tells them apart less, eight "
             "more. It cannot show how real hair looks (no translucency, no light through it, each strand of "
             "one colour), nor how a model trained on photos meets drawn strands.",
             "- **elephant** and **troll** (`../shared/data/matting`: research benchmark images, benches and "
             "tests only, never packages): a photographed soft toy elephant with a nearly hard edge and a "
             "troll doll with a wide crown of fine hair, each a foreground with a learned matting method's "
             "alpha, over the four clear backgrounds, 800 px wide; exact only for composites made from that "
             "alpha. Every bundled model drops most of the troll's hair, so nothing that works inside the "
             "model's outline brings it back.",
             "- The trimap-only plant (above) is scored on its sure regions by the mask tables; it says "
             "nothing about the band, so it is not repeated here.",
             "",
             "Closed-form matting on the peer's trimap (`bench/closed_form_matting.py`, PyMatting from the "
             "peer's pinned environment, a measuring tool only): our own plain cut-out of each model, the "
             "trimap the peer's alpha matting makes from it (sure foreground where alpha ≥ 240, sure "
             "background ≤ 10, each eroded by a 10 × 10 square, the rest unknown: of the sizes tried, the "
             "one whose sure regions the peer's own matted outputs keep exactly opaque and clear), alpha "
             "solved there by closed-form matting with no prior, the colours by multilevel foreground "
             "estimation: the peer's edge step, from the mask `--refine` starts from.",
             "",
             "Each background alone, the share of the frame each model's plain mask calls subject "
             "(alpha > 0.5):", "",
             table(["background", "kind"] + models,
                   [[name, kind] + [f"{by_model[m]:.0%}" for m in models]
                    for name, (kind, by_model) in shares.items()]), "",
             f"Machine: {os.cpu_count()} cores, shared; 1-minute load average when each round began: "
             f"{', '.join(f'{l:.0f}' for l in loads)}. {args.rounds} rounds; times are the median of the rounds.",
             ""]
    for group, members, text in sections:
        parts += [f"### {GROUP_TITLES[group]} ({len(members)} images)", "", text, ""]
    for (width, height), results, big_loads in big:
        rows = []
        plain = statistics.median(results["plain"]["seconds"])
        plain_mib = statistics.median(results["plain"]["mib"])
        for name, _ in VARIANTS:
            s = statistics.median(results[name]["seconds"])
            mib = statistics.median(results[name]["mib"])
            rows.append([name, f"{s:.2f}", f"{s - plain:+.2f}", f"{mib:.0f}", f"{mib - plain_mib:+.0f}"])
        parts += [f"### {width * height / 1e6:.1f} MP ({width} × {height}, `-m {models[0]}`)", "",
                  f"A whole `bgrm` command, median of {len(results['plain']['seconds'])} runs; load average "
                  f"when each began: {', '.join(f'{l:.0f}' for l in big_loads)}.", "",
                  table(["", "wall s", "added s", "peak RSS MiB", "added MiB"], rows), ""]
    parts += ["Contact sheets of edge crops over magenta (96 px squares where the truth is most partly "
              "transparent next to the opaque subject, shown twice their size): the truth, then each "
              "model plain, decontaminated and refined, closed-form matting on the peer's trimap from "
              "u2net's plain mask, then the peer plain and with its matting.", ""]
    parts += [f"![{name}](quality/edges/{name}.png)\n" for name in SHEET_CASES]
    parts += [END]
    return "\n".join(parts)


def doc_bullets():
    """The docstring's list of figures and the paragraph after it, as Markdown."""
    items, after = [], []
    for line in __doc__.split("\n\n")[2].split("\n")[1:]:
        if line.startswith("  - "):
            items.append(line[4:])
        elif line.startswith("    "):
            items[-1] += " " + line.strip()
        else:
            after.append(line)
    return [f"- {item}" for item in items] + ["", " ".join(after)]


def write_section(path, text):
    doc = open(path).read() if os.path.exists(path) else ""
    if START in doc and END in doc:
        doc = doc[:doc.index(START)] + text + doc[doc.index(END) + len(END):]
    else:
        doc = doc.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
