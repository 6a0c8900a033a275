#!/usr/bin/env python3
"""gdk_pixbuf_new_from_file of CUT files beside the same pictures as PNG
files (made by cutconv to-png), in interleaved rounds in one process; the
medians and their ratio, for the typical 4096 x 4096 picture and for noise.

    bench/pixbuf_load.py BUILD_DIR [ROUNDS]

The loader and MIME type are the build's private ones (its test-data)."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
data = os.path.join(build, "hosts", "gdk-pixbuf", "test-data")
if os.environ.get("GDK_PIXBUF_MODULE_FILE") is None:
    os.environ.update(GDK_PIXBUF_MODULE_FILE=os.path.join(data, "loaders.cache"),
                      XDG_DATA_DIRS=os.path.join(data, "share") + ":/usr/share",
                      CUTFILTER_LIBRARY_DIR=os.path.join(build, "lib"))
    os.execv(sys.executable, [sys.executable] + sys.argv)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hosts", "python"))
import gi  # noqa: E402
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402
import cutfilter  # noqa: E402

folder = tempfile.mkdtemp(prefix="pixbuf-load-")
cutconv = os.path.join(build, "hosts", "cutconv", "cutconv")
typical = os.path.join(folder, "typical.cut")
subprocess.run([os.path.join(build, "bench", "make_large"), "cut", "4096", "4096", typical], check=True)
noise = os.path.join(folder, "noise.cut")
cutfilter.write(noise, 2048, 2048, random.Random(3).randbytes(2048 * 2048), cutfilter.GREY_RAMP)
for name in ("typical", "noise"):
    cut = os.path.join(folder, name + ".cut")
    subprocess.run([cutconv, "to-png", "-q", cut, os.path.join(folder, name + ".png")], check=True)
    times = {"cut": [], "png": []}
    for _ in range(rounds):
        for kind in ("cut", "png"):
            start = time.perf_counter()
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(os.path.join(folder, f"{name}.{kind}"))
            times[kind].append(time.perf_counter() - start)
            del pixbuf
    cut_ms, png_ms = (statistics.median(times[k]) * 1000 for k in ("cut", "png"))
    print(f"{name}: CUT {cut_ms:.1f} ms, PNG {png_ms:.1f} ms, CUT / PNG {cut_ms / png_ms:.2f}")
for entry in os.listdir(folder):
    os.unlink(os.path.join(folder, entry))
os.rmdir(folder)
