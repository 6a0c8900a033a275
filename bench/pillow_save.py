#!/usr/bin/env python3
"""Saves 4096 x 4096 pictures of at most 256 colours through Pillow as CUT
and, beside them in the same run, as PNG (Pillow's own, default level), in
interleaved rounds, and prints the median times and their ratio.

    CUTFILTER_LIBRARY_DIR=build/lib PYTHONPATH=hosts/python bench/pillow_save.py [ROUNDS]

Put a current Pillow first on PYTHONPATH to measure that one."""
import os
import random
import statistics
import sys
import tempfile
import time

import PIL
from PIL import Image

import cutfilter
import cutfilter.pillow  # noqa: F401

SIZE = 4096


def pictures():
    rng = random.Random(1)
    palette = [rng.randrange(256) for _ in range(768)]
    noise = Image.frombytes("P", (SIZE, SIZE), rng.randbytes(SIZE * 64) * 64)
    # Typical: runs of 1 to 48 pixels.
    row = bytearray()
    while len(row) < SIZE * 64:
        row += bytes([rng.randrange(256)]) * rng.randrange(1, 49)
    typical = Image.frombytes("P", (SIZE, SIZE), bytes(row[:SIZE * 64]) * 64)
    made = {}
    for name, image in (("noise", noise), ("typical", typical)):
        image.putpalette(palette)
        made[name] = image
    return made


def timed(save):
    start = time.perf_counter()
    save()
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    folder = tempfile.mkdtemp(prefix="pillow-bench-")
    print(f"Pillow {PIL.__version__}, {SIZE} x {SIZE}, {rounds} rounds")
    for kind, indexed in pictures().items():
        for mode in ("RGB", "P"):
            image = indexed.convert(mode) if mode != "P" else indexed
            times = {"CUT": [], "PNG": []}
            for _ in range(rounds):
                for fmt in times:
                    path = os.path.join(folder, "out." + fmt.lower())
                    times[fmt].append(timed(lambda: image.save(path, format=fmt)))
                    os.unlink(path)
            cut, png = statistics.median(times["CUT"]), statistics.median(times["PNG"])
            print(f"{kind:8} {mode:4} CUT {cut:6.3f} s  PNG {png:6.3f} s  "
                  f"CUT time / PNG time {cut / png:5.2f}")
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
