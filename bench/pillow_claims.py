#!/usr/bin/env python3
"""Counts which files Image.open gives to which format, without formats=:
CUT files of every width 1 to 2048 at several heights, named *.cut and
named otherwise; and files of Pillow's own formats (PCX, TGA, ICO, BMP, a
WMF-like header) and random bytes, which must keep their own format or be
refused.

    CUTFILTER_LIBRARY_DIR=build/lib PYTHONPATH=hosts/python bench/pillow_claims.py [WIDEST]

WIDEST (2048) is the widest CUT file tried. Pillow's own files are opened
under their own names and again named *.cut."""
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


def main():
    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
    folder = tempfile.mkdtemp(prefix="pillow-claims-")
    rng = random.Random(3)
    print(f"Pillow {PIL.__version__}")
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
    counts, others, wrong = collections.Counter(), collections.Counter(), collections.Counter()
    for number in range(3000):
        fmt, mode = [("PCX", "P"), ("TGA", "P"), ("TGA", "RGB"), ("TGA", "L"), ("ICO", "RGBA"),
                     ("BMP", "P"), ("BMP", "RGB")][number % 7]
        size = (rng.randrange(1, 200), rng.randrange(1, 200))
        if fmt == "ICO":
            size = (size[0], size[0])
        image = Image.frombytes(mode, size, rng.randbytes(len(Image.new(mode, size).tobytes())))
        path = os.path.join(folder, f"made.{fmt.lower()}")
        image.save(path, format=fmt, **({"compression": None} if fmt == "TGA" else {}))
        for named in (path, os.path.join(folder, "made.cut")):
            if named != path:
                os.replace(path, named)
            got = opened_as(named)
            counts[named[-4:], got == fmt] += 1
            wrong[named[-4:]] += got == "CUT"
            if got != fmt:
                # Pillow's answer with its own format alone, for comparison.
                alone = opened_as_only(named, fmt)
                others[f"{fmt} {mode} as {named[-4:]}: {got}; as {fmt} alone: {alone}"] += 1
    for name in ("own names", ".cut"):
        key = name if name == ".cut" else None
        opened = sum(v for (n, ok), v in counts.items() if ok and (n == ".cut") == (key == ".cut"))
        taken = sum(v for n, v in wrong.items() if (n == ".cut") == (key == ".cut"))
        print(f"Pillow-made files under {name}: 3000, opened as their own format: {opened}, "
              f"taken as CUT: {taken}")
    print(dict(others))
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
