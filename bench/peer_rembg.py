# SPDX-License-Identifier: MIT
"""The peer, run as a user runs it: rembg's remove() with the u2net session,
plain and with its alpha matting (its defaults), on each image; writes
NAME.png (RGBA) per image into one directory per variant and prints
"variant<TAB>image<TAB>seconds" lines. Run with the peer's own Python (the
bench's virtual environment), never imported by the bench itself.

usage: peer_rembg.py OUT_DIR IMAGE...
"""

import os
import sys
import time

from PIL import Image
from rembg import new_session, remove


def main():
    out, images = sys.argv[1], sys.argv[2:]
    session = new_session("u2net")
    # A warm-up of each variant, so that one-time compilation is not timed.
    warm = Image.open(images[0]).convert("RGB")
    for matting in (False, True):
        remove(warm, session=session, alpha_matting=matting)
    for variant, matting in (("peer-u2net", False), ("peer-u2net-matting", True)):
        os.makedirs(os.path.join(out, variant), exist_ok=True)
        for path in images:
            image = Image.open(path).convert("RGB")
            start = time.perf_counter()
            result = remove(image, session=session, alpha_matting=matting)
            seconds = time.perf_counter() - start
            name = os.path.splitext(os.path.basename(path))[0]
            result.convert("RGBA").save(os.path.join(out, variant, name + ".png"))
            print(f"{variant}\t{name}\t{seconds:.4f}", flush=True)


if __name__ == "__main__":
    main()
