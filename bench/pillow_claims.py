#!/usr/bin/env python3
"""Counts which files Image.open gives to which format, without formats=:
CUT files of every width 1 to 2048 at several heights, named *.cut and
named otherwise; and files of Pillow's own formats (PCX, TGA, ICO, BMP, a
WMF-like header) and random bytes, which must keep their own format or be
refused.

    CUTFILTER_LIBRARY_DIR=build/lib PYTHONPATH=hosts/python bench/pillow_claims.py [WIDEST] [REGISTRATION]

WIDEST (2048) is the widest CUT file tried. REGISTRATION is the plugin's
(by-name, the default), or, for comparison, late (CUT after Pillow's
formats for every name) or first (before them for every name)."""
import collections
import os
import random
import sys
import tempfile
import warnings

import PIL
from PIL import Image

import cutfilter
import cutfilter.pillow  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from cutfiles import cut_file  # noqa: E402

HEIGHTS = (1, 2, 3, 11, 64)


def opened_as(path):
    try:
        with Image.open(path) as image:
            return image.format
    except Image.DecompressionBombError:
        return "bomb"
    except Exception as error:  # any failure counts as not opened
        return "refused: " + type(error).__name__


def opened_as_only(path, fmt):
    try:
        with Image.open(path, formats=[fmt]) as image:
            return image.format
    except Exception as error:
        return "refused: " + type(error).__name__


def register(registration):
    """Rearranges the order in which Image.open tries CUT."""
    named = cutfilter.pillow.NAMED_FORMAT
    if registration in ("late", "first"):
        Image.ID.remove(named)
    if registration == "first":
        Image.ID.remove(cutfilter.pillow.FORMAT)
        Image.ID.insert(0, cutfilter.pillow.FORMAT)


def main():
    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
    registration = sys.argv[2] if len(sys.argv) > 2 else "by-name"
    register(registration)
    folder = tempfile.mkdtemp(prefix="pillow-claims-")
    rng = random.Random(3)
    print(f"Pillow {PIL.__version__}, CUT registered {registration}")
    for name in ("picture.cut", "picture.bin"):
        counts = collections.Counter()
        path = os.path.join(folder, name)
        for width in range(1, (int(sys.argv[1]) if len(sys.argv) > 1 else 2048) + 1):
            for height in HEIGHTS:
                rows = [rng.randbytes(width) for _ in range(height)]
                with open(path, "wb") as f:
                    f.write(cut_file(width, height, rows))
                counts[opened_as(path)] += 1
        print(f"CUT files named {name[-4:]}: {sum(counts.values())}:", dict(counts))
    counts, others = collections.Counter(), collections.Counter()
    wrong = 0
    for number in range(3000):
        fmt, mode = [("PCX", "P"), ("TGA", "P"), ("TGA", "RGB"), ("TGA", "L"), ("ICO", "RGBA"),
                     ("BMP", "P"), ("BMP", "RGB")][number % 7]
        size = (rng.randrange(1, 200), rng.randrange(1, 200))
        if fmt == "ICO":
            size = (size[0], size[0])
        image = Image.frombytes(mode, size, rng.randbytes(len(Image.new(mode, size).tobytes())))
        path = os.path.join(folder, f"made.{fmt.lower()}")
        image.save(path, format=fmt, **({"compression": None} if fmt == "TGA" else {}))
        got = opened_as(path)
        counts[got == fmt] += 1
        wrong += got == "CUT"
        if got != fmt:
            # Pillow's answer with its own format alone, for comparison.
            alone = opened_as_only(path, fmt)
            others[f"{fmt} {mode}: {got}; as {fmt} alone: {alone}"] += 1
    print(f"Pillow-made files: {sum(counts.values())}, opened as their own format: "
          f"{counts[True]}, taken as CUT: {wrong}", dict(others))
    counts = collections.Counter()
    for number in range(3000):
        path = os.path.join(folder, "random.bin" if number % 2 else "random.wmf")
        data = rng.randbytes(rng.randrange(6, 4000))
        if number % 3 == 0:  # a header that can be CUT's, like a WMF placeable one
            data = bytes([1, 0, 9, 0, 0, 0]) + data[6:]
        with open(path, "wb") as f:
            f.write(data)
        counts[opened_as(path)] += 1
    print(f"random bytes: {sum(counts.values())}:", dict(counts))
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


main()
