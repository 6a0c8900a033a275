#!/usr/bin/env python3
"""Measures that the Qt image format plugin takes no other format's files,
and that CUT files open through it whatever their header resembles.

    bench/qt_detection.py BUILD_DIR [WIDEST]

Files of other formats (PNG, JPEG, GIF, BMP, TGA, PCX, ICO, TIFF, WebP,
made with Pillow) and random bytes, under their own names and under
names without a suffix, go through QImageReader (build/bench/qt_probe)
with the build's Qt 6 plugin on QT_PLUGIN_PATH and without it; every
outcome must be the same. CUT files of every width 1 to WIDEST (2048) at
heights 1, 2, 3, 11 and 480, named *.cut, must open as "cut"."""
import os
import random
import subprocess
import sys
import tempfile

HEIGHTS = (1, 2, 3, 11, 480)


def probe(build, paths, with_plugin):
    environment = {key: value for key, value in os.environ.items() if key != "QT_PLUGIN_PATH"}
    environment["QT_QPA_PLATFORM"] = "offscreen"
    if with_plugin:
        environment["QT_PLUGIN_PATH"] = os.path.join(build, "hosts", "qt", "qt6")
    lines = []
    for start in range(0, len(paths), 400):
        run = subprocess.run([os.path.join(build, "bench", "qt_probe")] + paths[start:start + 400],
                             env=environment, capture_output=True, text=True, check=True)
        lines += run.stdout.splitlines()
    return dict(zip(paths, lines))


def main():
    build = os.path.abspath(sys.argv[1])
    widest = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.environ["CUTFILTER_LIBRARY_DIR"] = os.path.join(build, "lib")
    sys.path.insert(0, os.path.join(root, "hosts", "python"))
    import corpus  # noqa: E402 - beside this script, and needs the package on the path

    folder = tempfile.mkdtemp(prefix="qt-detection-")
    others = corpus.other_files(folder, random.Random(6), 700, 300, suffixless=True)
    with_plugin, without = probe(build, others, True), probe(build, others, False)
    changed = [path for path in others if with_plugin[path] != without[path]]
    print(f"Other files: {len(others)}; outcome changed by the CUT plugin: {len(changed)}")
    for path in changed[:10]:
        print(f"    {os.path.basename(path)}: {without[path]} -> {with_plugin[path]}")

    cut_paths = corpus.cut_files(folder, widest, HEIGHTS)
    found = probe(build, cut_paths, True)
    missed = [path for path in cut_paths if found[path] != "cut ok"]
    print(f"CUT files named *.cut: {len(cut_paths)}; opened as cut: {len(cut_paths) - len(missed)}")
    for path in missed[:10]:
        print(f"    {os.path.basename(path)}: {found[path]}")
    corpus.remove(folder)


main()
