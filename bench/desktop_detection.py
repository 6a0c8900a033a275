#!/usr/bin/env python3
"""Measures how GdkPixbuf finds the CUT loader from the data alone, and that
it takes nothing from other formats.

    bench/desktop_detection.py BUILD_DIR [WIDEST]

CUT files of every width 1 to WIDEST (2048) at heights 1, 2, 3, 11 and 480,
written by the filter, are opened through a PixbufLoader given no type and
no name (as GTK 4, gThumb and gdk_pixbuf_new_from_stream do) and through
gdk_pixbuf_new_from_file (which also has the name). Files of other formats
(made with Pillow) and random bytes are opened both ways with the build's
loader and MIME type, and without them: their outcomes must not change;
nor may GIO's guess from the data of 20,000 of the system's own files.
The loader and MIME type are the build's private ones (BUILD_DIR/hosts/gdk-pixbuf/
test-data), or the system's when BUILD_DIR is "system"; the comparison runs
without them are the system's before the packages are installed."""
import collections
import json
import os
import random
import subprocess
import sys
import tempfile

HEIGHTS = (1, 2, 3, 11, 480)

PROBE = r'''
import json, sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
out = {}
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read()
    loader = GdkPixbuf.PixbufLoader()
    try:
        loader.write(data)
        loader.close()
        by_data = loader.get_format().get_name()
    except Exception:
        by_data = "fails"
    try:
        GdkPixbuf.Pixbuf.new_from_file(path)
        by_file = GdkPixbuf.Pixbuf.get_file_info(path)[0].get_name()
    except Exception:
        by_file = "fails"
    out[path] = [by_data, by_file]
print(json.dumps(out))
'''


def probe(paths, environment):
    """{path: [format by data alone, format by new_from_file]}."""
    found = {}
    for start in range(0, len(paths), 500):
        run = subprocess.run([sys.executable, "-c", PROBE] + paths[start:start + 500],
                             env=environment, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"the probe failed ({run.returncode}): {run.stderr[-2000:]}")
        found.update(json.loads(run.stdout))
    return found


def main():
    build = sys.argv[1]
    widest = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    system = {key: value for key, value in os.environ.items()
              if key not in ("GDK_PIXBUF_MODULE_FILE", "XDG_DATA_DIRS")}
    if build == "system":
        ours, library = dict(system), None
    else:
        data = os.path.join(os.path.abspath(build), "hosts", "gdk-pixbuf", "test-data")
        ours = dict(system, GDK_PIXBUF_MODULE_FILE=os.path.join(data, "loaders.cache"),
                    XDG_DATA_DIRS=os.path.join(data, "share") + ":/usr/share")
        library = os.path.join(os.path.abspath(build), "lib")
    sys.path.insert(0, os.path.join(root, "hosts", "python"))
    if library:
        os.environ["CUTFILTER_LIBRARY_DIR"] = library
    import corpus  # noqa: E402 - beside this script, and needs the package on the path

    folder = tempfile.mkdtemp(prefix="detection-")
    for title, make in ((f"CUT files of widths 1 to {widest}",
                         lambda: corpus.cut_files(folder, widest, HEIGHTS)),
                        ("CUT files of common sizes, and their widths at the heights",
                         lambda: corpus.common_cut_files(folder, HEIGHTS))):
        cut_paths = make()  # the same names in both sets: one set at a time
        report(title, cut_paths, probe(cut_paths, ours))
        for path in cut_paths:
            os.unlink(path)

    others = corpus.other_files(folder, random.Random(4), 600, 600)
    with_ours, without = probe(others, ours), probe(others, system)
    changed = [path for path in others if with_ours[path] != without[path]]
    print(f"Other files: {len(others)} (Pillow-made and random); outcome changed by the CUT "
          f"loader: {len(changed)}")
    for path in changed[:10]:
        print(f"    {os.path.basename(path)}: {without[path]} -> {with_ours[path]}")
    corpus.remove(folder)

    real = system_files(20000, random.Random(5))
    with_ours, without = guesses(real, ours), guesses(real, system)
    changed = [path for path in real if with_ours[path] != without[path]]
    kinds = len(set(without.values()))
    by_kind = collections.Counter(os.path.splitext(path)[1] or "(no suffix)" for path in changed)
    print(f"The system's own files: {len(real)} of {kinds} content types, guessed from their "
          f"data alone; changed by the CUT type: {len(changed)} ({dict(by_kind.most_common(5))})")
    for path in changed[:10]:
        print(f"    {path}: {without[path]} -> {with_ours[path]}")


GUESS = r'''
import json, sys
from gi.repository import Gio
out = {}
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        out[path] = Gio.content_type_guess(None, f.read(4096))[0]
print(json.dumps(out))
'''


def system_files(most, rng):
    """Up to most regular files of the system's own (/usr/share, /usr/lib):
    real files of the formats that the system holds."""
    paths = []
    for top in ("/usr/share", "/usr/lib"):
        for folder, _, names in os.walk(top):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path) and os.access(path, os.R_OK):
                    paths.append(path)
    rng.shuffle(paths)
    return paths[:most]


def guesses(paths, environment):
    """{path: the content type that GIO guesses from its first 4 KiB alone}."""
    found = {}
    for start in range(0, len(paths), 2000):
        run = subprocess.run([sys.executable, "-c", GUESS] + paths[start:start + 2000],
                             env=environment, capture_output=True, text=True, check=True)
        found.update(json.loads(run.stdout))
    return found


def report(title, cut_paths, found):
    """How many of the CUT files each way opens as CUT, and which not."""
    heights = sorted({int(path.rsplit("h", 1)[1][:-4]) for path in cut_paths})
    print(f"{title}: {len(cut_paths)}")
    for way, label in ((0, "PixbufLoader() without a type or name"), (1, "new_from_file")):
        misses = collections.defaultdict(list)
        for path, ways in found.items():
            if ways[way] != "cut":
                height = int(path.rsplit("h", 1)[1][:-4])
                misses[height].append(int(path.rsplit("/w", 1)[1].split("h")[0]))
        missed = sum(len(widths) for widths in misses.values())
        print(f"  {label}: {len(cut_paths) - missed} open as CUT, {missed} do not")
        for height in heights:
            if misses[height]:
                shown = ", ".join(map(str, misses[height][:12]))
                more = f" and {len(misses[height]) - 12} more" if len(misses[height]) > 12 else ""
                print(f"    height {height}: widths {shown}{more}")


main()
