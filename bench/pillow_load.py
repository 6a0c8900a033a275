#!/usr/bin/env python3
"""Opens and loads 4096 x 4096 pictures through Pillow as CUT and, beside
them in the same run, the same pictures as PNG, in interleaved rounds, and
prints the median times and their ratio; then 32 loads of the typical
picture on 1 and on 8 threads, for CUT and PNG, and the same for saves.

    CUTFILTER_LIBRARY_DIR=build/lib PYTHONPATH=hosts/python bench/pillow_load.py [ROUNDS]
    ... bench/pillow_load.py --peak FILE    peak memory of one open and load

Put a current Pillow first on PYTHONPATH to measure that one."""
import concurrent.futures
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import PIL
from PIL import Image

import cutfilter.pillow  # noqa: F401

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pillow_save import pictures  # noqa: E402


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def load(path):
    with Image.open(path) as image:
        image.load()


def threaded(work, paths, threads, rounds=5):
    """The median time of rounds of the work on paths, on threads threads."""
    times = []
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for _ in range(rounds):
            start = time.perf_counter()
            list(pool.map(work, paths))
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def peak(path):
    """Peak resident memory of a fresh process that opens and loads path."""
    # VmHWM, the high-water mark of this process's own memory (ru_maxrss
    # keeps the parent's across fork and exec).
    code = ("import re, sys, cutfilter.pillow; from PIL import Image\n"
            "def peak():\n"
            "    status = open('/proc/self/status').read()\n"
            "    return int(re.search(r'VmHWM:\\s+(\\d+)', status).group(1))\n"
            "Image.MAX_IMAGE_PIXELS = None\n"
            "image = Image.open(sys.argv[1])\n"
            "before = peak()\n"
            "image.load()\n"
            "print(peak() - before)")
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True,
                         text=True, env=os.environ)
    return int(out.stdout) / 1024


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    folder = tempfile.mkdtemp(prefix="pillow-load-")
    print(f"Pillow {PIL.__version__}, 4096 x 4096, {rounds} rounds, {os.cpu_count()} CPUs")
    made = pictures()
    for kind, image in made.items():
        paths = {}
        for fmt in ("CUT", "PNG"):
            paths[fmt] = os.path.join(folder, f"{kind}.{fmt.lower()}")
            image.save(paths[fmt], format=fmt)
        times = {fmt: [] for fmt in paths}
        for _ in range(rounds):
            for fmt, path in paths.items():
                times[fmt].append(timed(lambda: load(path)))
        cut, png = statistics.median(times["CUT"]), statistics.median(times["PNG"])
        print(f"open + load {kind}: CUT {cut * 1000:.1f} ms, PNG {png * 1000:.1f} ms, "
              f"CUT/PNG {cut / png:.2f}")
    typical = made["typical"]
    # What of a load holds the GIL: Pillow's own allocation of the image
    # (zeroed memory) and the open, beside the whole open and load.
    path = os.path.join(folder, "typical.cut")
    size = typical.size
    allocation = statistics.median(timed(lambda: Image.core.new("P", size)) for _ in range(15))
    opening = statistics.median(timed(lambda: Image.open(path).close()) for _ in range(15))
    whole = statistics.median(timed(lambda: load(path)) for _ in range(15))
    print(f"a typical CUT open and load {whole * 1000:.2f} ms, of which Pillow's allocation "
          f"of the image {allocation * 1000:.2f} ms and the open {opening * 1000:.2f} ms")
    for fmt in ("CUT", "PNG"):
        path = os.path.join(folder, f"typical.{fmt.lower()}")
        one = threaded(load, [path] * 32, 1)
        eight = threaded(load, [path] * 32, 8)
        print(f"32 loads of typical {fmt}: 1 thread {one:.2f} s, 8 threads {eight:.2f} s, "
              f"{one / eight:.2f} times")

        def save(number, fmt=fmt):
            typical.save(os.path.join(folder, f"save-{number}.{fmt.lower()}"), format=fmt)

        one = threaded(save, range(16), 1)
        eight = threaded(save, range(16), 8)
        print(f"16 saves of typical {fmt}: 1 thread {one:.2f} s, 8 threads {eight:.2f} s, "
              f"{one / eight:.2f} times")
    big = Image.frombytes("P", (16384, 16384), typical.tobytes() * 16)
    big.putpalette(typical.getpalette())
    for fmt in ("CUT", "PNG"):
        path = os.path.join(folder, f"big.{fmt.lower()}")
        big.save(path, format=fmt)
        print(f"peak memory of a 16384 x 16384 {fmt} load: {peak(path):.0f} MiB "
              f"(the picture: {16384 * 16384 / 2**20:.0f} MiB)")
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
