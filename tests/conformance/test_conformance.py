"""The same files through every host, as their users run them, held to the
same result: cutconv, gdk-pixbuf (read as a viewer reads it), Pillow, the
plain Python API, Qt 6 and Qt 5 (through the plugin), and the browser
module under Node. Every host gives the same pixels, the same rows of a
damaged file, the same words for the damage and for where the colours came
from, and the same refusal; pictures saved by cutconv, Pillow, Qt and the
module are the same CUT and PAL bytes, or the same refusal.

Run by CTest from Debian's Python, with CUTCONV, QT6_PROBE, QT5_PROBE,
NODE, WEB_DIR and the variables of the desktop and Python tests.
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import warnings

import gi
import pytest

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402
from PIL import Image, ImageFile  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import cutfilter  # noqa: E402
import cutfilter.pillow  # noqa: E402,F401
from cutfiles import cut_file, pal_file, rows_of  # noqa: E402

CUTCONV = os.environ["CUTCONV"]
# Each Qt's probe, with the folder of that Qt's build of the plugin.
QT_PROBES = {name: (os.environ[f"{name.upper()}_PROBE"], os.environ[f"{name.upper()}_PLUGINS"])
             for name in ("qt6", "qt5") if os.environ.get(f"{name.upper()}_PROBE")}
NODE, WEB_DIR = os.environ.get("NODE"), os.environ.get("WEB_DIR")
SAMPLE = os.environ["SAMPLE"]
COLOURS = [((i * 37) % 256, (i * 91) % 256, 255 - i) for i in range(256)]


def sha1(data: bytes) -> str:
    return hashlib.sha1(data).hexdigest()


def after_name(name: str, message: str) -> str:
    """The words after "NAME: " in a host's message."""
    at = message.rfind(name + ": ")
    return message[at + len(name) + 2:] if at >= 0 else message


# ---- each host, reading ----------------------------------------------------

def read_cutconv(name):
    out = name + ".cutconv.png"
    run = subprocess.run([CUTCONV, "to-png", "--partial", "-f", name, out],
                         capture_output=True, text=True)
    lines = [line for line in run.stderr.splitlines() if ": warning: " not in line]
    if not os.path.exists(out):
        return {"refused": True, "message": after_name(name, lines[0] if lines else "")}
    with Image.open(out) as png:
        rgb = png.convert("RGB").tobytes()
        size = png.size
    os.unlink(out)
    damage = ""
    if run.returncode != 0:
        damage = after_name(name, lines[0]).split("; " + out + " holds")[0]
    info = subprocess.run([CUTCONV, "info", name], capture_output=True, text=True).stdout
    palette = info.split(", 8 bits per pixel, ", 1)[1].rstrip("\n")
    palette = palette.split("; " + damage)[0] if damage else palette
    return {"width": size[0], "height": size[1], "rgb": sha1(rgb), "palette": palette,
            "damage": damage}


def read_gdk_pixbuf(name):
    # As a viewer: the file open, its bytes fed to a loader.
    with open(name, "rb") as opened:
        loader = GdkPixbuf.PixbufLoader.new_with_mime_type("image/x-dr-halo-cut")
        damage = ""
        try:
            loader.write(opened.read())
            loader.close()
        except GLib.Error as error:
            damage = after_name(os.path.abspath(name), error.message)
    pixbuf = loader.get_pixbuf()
    if pixbuf is None:
        return {"refused": True, "message": damage}
    stride, width = pixbuf.get_rowstride(), pixbuf.get_width()
    data = pixbuf.read_pixel_bytes().get_data()
    rgb = b"".join(bytes(data[y * stride:y * stride + 3 * width])
                   for y in range(pixbuf.get_height()))
    # The loader knows the file by the absolute path of its descriptor.
    palette = pixbuf.get_option("cut::palette").replace(os.getcwd() + "/", "")
    return {"width": width, "height": pixbuf.get_height(), "rgb": sha1(rgb),
            "palette": palette, "damage": damage}


def read_pillow(name):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            image = Image.open(name)
    except Exception as error:  # Pillow's own refusals keep Pillow's words
        return {"refused": True, "message": after_name(name, str(error)), "pillow": True}
    damage = ""
    with image:
        try:
            image.load()
        except OSError as error:
            damage = after_name(name, str(error))
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    try:
        with Image.open(name) as image:
            rgb = image.convert("RGB").tobytes()
            return {"width": image.width, "height": image.height, "rgb": sha1(rgb),
                    "palette": image.info["pal_status"], "damage": damage}
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False


def read_python(name):
    try:
        picture = cutfilter.read(name)
    except (OSError, ValueError) as error:
        words = after_name(name, str(error)).split("; pass max_pixels")[0]
        return {"damaged-or-refused": words}
    rgb = b"".join(bytes(picture.palette[i]) for i in picture.indices)
    return {"width": picture.width, "height": picture.height, "rgb": sha1(rgb),
            "palette": picture.pal_status, "damage": ""}


def qt_environment(plugins):
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_PLUGIN_PATH=plugins)


def read_qt(probe, plugins):
    def read(name):
        line = subprocess.run([probe, "read", name], capture_output=True, text=True,
                              env=qt_environment(plugins), check=True).stdout
        found = json.loads(line)
        said = [after_name(name, w) for w in found["warnings"] if w.startswith(name + ": ")]
        if found.get("refused"):
            return {"refused": True, "message": said[0] if said else ""}
        return {"width": found["width"], "height": found["height"], "rgb": found["rgb"],
                "palette": found["palette"], "damage": said[0] if said else ""}
    return read


def read_module(name):
    line = subprocess.run([NODE, os.path.join(os.path.dirname(__file__), "module_probe.mjs"),
                           "read", name], capture_output=True, text=True, check=True).stdout
    found = json.loads(line)
    if found.get("refused"):
        return {"refused": True, "message": found["message"]}
    return {key: found[key] for key in ("width", "height", "rgb", "palette", "damage")}


READERS = {"cutconv": read_cutconv, "gdk-pixbuf": read_gdk_pixbuf, "pillow": read_pillow}
READERS.update({name: read_qt(*probe) for name, probe in QT_PROBES.items()})
if NODE and WEB_DIR:
    READERS["module"] = read_module


# ---- the files -------------------------------------------------------------

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def picture(rows):
    return cut_file(len(rows[0]), len(rows), rows)


def damaged_at(rows, row):
    """The picture with row's record replaced by a run past the width."""
    data = bytearray(struct.pack("<HHH", len(rows[0]), len(rows), 0))
    for index, pixels in enumerate(rows):
        one = cut_file(len(pixels), 1, [pixels])[6:]
        data += b"\3\0" + bytes([0x80 + min(127, len(pixels) + 1), 5, 0]) if index == row else one
    return bytes(data)


LOADS = [
    # name, files to make, hosts that must be left out (and why)
    ("sample with its PAL file", lambda: {"a.cut": open(SAMPLE, "rb").read(),
                                          "a.PAL": open(SAMPLE[:-4] + ".PAL", "rb").read()}, {}),
    ("a lower-case .pal", lambda: {"a.cut": picture(rows_of(7, 4)), "a.pal": pal_file(COLOURS)}, {}),
    ("no PAL file", lambda: {"a.cut": picture(rows_of(7, 4))}, {}),
    ("a PAL file that is a folder", lambda: {"a.cut": picture(rows_of(7, 4)), "a.PAL/": None},
     {"module": "its files are bytes in memory: no folders"}),
    ("damaged at row 2", lambda: {"a.cut": damaged_at(rows_of(7, 5), 2), "a.PAL": pal_file(COLOURS)},
     {}),
]
WHOLE = picture(rows_of(9, 6))
for cut in (6, 7, 30, len(WHOLE) - 1):
    LOADS.append((f"cut short after {cut} bytes",
                  lambda cut=cut: {"a.cut": WHOLE[:cut], "a.PAL": pal_file(COLOURS)}, {}))
LOADS.append(("a long path", lambda: {("d" * 120 + "/" + "e" * 120 + "/a.cut"): picture(rows_of(5, 3)),
                                      ("d" * 120 + "/" + "e" * 120 + "/a.PAL"): pal_file(COLOURS)},
              {"module": "in-memory names know no folder limit"}))


@pytest.mark.parametrize("case,make,left_out", LOADS, ids=[case for case, _, _ in LOADS])
def test_every_host_reads_a_file_alike(tmp_path, monkeypatch, case, make, left_out):
    monkeypatch.chdir(tmp_path)
    name = "a.cut"
    for path, data in make().items():
        if path.endswith("/"):
            os.makedirs(path)
            continue
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        write(path, data)
        if path.endswith(".cut"):
            name = path
    results = {host: read(name) for host, read in READERS.items() if host not in left_out}
    # A PAL file whose path is too long to report is named by its own name,
    # which every host's words then carry; the folders are not compared.
    for result in results.values():
        if "palette" in result:
            result["palette"] = re.sub(r"\S*/(?=a\.(PAL|pal)\b)", "", result["palette"])
    expected = results["cutconv"]
    for host, result in results.items():
        assert result == expected, f"{host} differs from cutconv: {result} against {expected}"
    python = read_python(name)
    if "palette" in python:
        python["palette"] = re.sub(r"\S*/(?=a\.(PAL|pal)\b)", "", python["palette"])
    if expected.get("refused") or expected["damage"]:
        assert python == {"damaged-or-refused": expected.get("message") or expected["damage"]}
    else:
        assert python == expected


def test_a_huge_claim_is_refused_alike_by_every_host_that_holds_whole_pictures(tmp_path,
                                                                                monkeypatch):
    monkeypatch.chdir(tmp_path)
    write("a.cut", bytes([255, 255, 255, 255, 0, 0]) + b"\1\0\0" * 65535)
    words = "the picture is 65535 \u00d7 65535, larger than this program's limit of 89478485 pixels"
    for host, read in READERS.items():
        if host == "cutconv":
            continue  # it streams the rows: no whole picture is held
        result = read("a.cut")
        assert result.get("refused"), host
        if not result.get("pillow"):  # Pillow's own check comes first, in its words
            assert result["message"] == words, host
    assert read_python("a.cut") == {"damaged-or-refused": words}


@pytest.mark.skipif(not (NODE and WEB_DIR), reason="the module's build is not staged")
@pytest.mark.parametrize("case", ["sample", "huge claim"])
def test_thumbnails_are_made_alike(tmp_path, monkeypatch, case):
    # gdk-pixbuf at a size and the page's gallery both have the kit make a
    # picture smaller as its rows come.
    monkeypatch.chdir(tmp_path)
    if case == "sample":
        write("a.cut", open(SAMPLE, "rb").read())
        write("a.PAL", open(SAMPLE[:-4] + ".PAL", "rb").read())
    else:
        write("a.cut", bytes([255, 255, 255, 255, 0, 0]) + b"\1\0\0" * 65535)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size("a.cut", 128, 128)
    stride, width = pixbuf.get_rowstride(), pixbuf.get_width()
    data = pixbuf.read_pixel_bytes().get_data()
    rgb = b"".join(bytes(data[y * stride:y * stride + 3 * width])
                   for y in range(pixbuf.get_height()))
    line = subprocess.run([NODE, os.path.join(os.path.dirname(__file__), "module_probe.mjs"),
                           "thumb", "128", "a.cut"], capture_output=True, text=True,
                          check=True).stdout
    assert json.loads(line) == {"width": width, "height": pixbuf.get_height(), "rgb": sha1(rgb)}


# ---- each host, saving -----------------------------------------------------

def save_cutconv(png, out):
    run = subprocess.run([CUTCONV, "from-png", "-f", png, out], capture_output=True, text=True)
    return None if run.returncode == 0 else after_name(png, run.stderr.strip())


def save_pillow(png, out):
    try:
        with Image.open(png) as image:
            cutfilter.save(image, out)
    except (ValueError, OSError) as error:
        return str(error)
    return None


def save_qt(probe, plugins):
    def save(png, out):
        line = subprocess.run([probe, "save", png, out], capture_output=True, text=True,
                              env=qt_environment(plugins), check=True).stdout
        found = json.loads(line)
        return None if found["saved"] else " ".join(found["warnings"])
    return save


def save_module(png, out):
    line = subprocess.run([NODE, os.path.join(os.path.dirname(__file__), "module_probe.mjs"),
                           "save", png, out], capture_output=True, text=True, check=True).stdout
    found = json.loads(line)
    return None if found["saved"] else found["message"]


SAVERS = {"cutconv": save_cutconv, "pillow": save_pillow}
SAVERS.update({name: save_qt(*probe) for name, probe in QT_PROBES.items()})
if NODE and WEB_DIR:
    SAVERS["module"] = save_module


def rgb(colours, width, height):
    image = Image.new("RGB", (width, height))
    image.putdata([colours[(x * 3 + y) % len(colours)] for y in range(height) for x in range(width)])
    return image


SAVES = [
    ("RGB, colours met out of order", lambda: rgb([(200, 10, 10), (0, 0, 0), (5, 250, 5)], 5, 3),
     None),
    ("RGB, the same colours met in another order",
     lambda: rgb([(5, 250, 5), (200, 10, 10), (0, 0, 0)], 5, 3), None),
    ("8-bit grey", lambda: Image.frombytes("L", (4, 2), bytes([0, 9, 200, 255, 7, 7, 1, 2])), None),
    ("16-bit grey that 8 bits hold",
     lambda: Image.frombytes("I;16", (3, 1), bytes([0x12, 0x12, 0, 0, 0xFF, 0xFF])), None),
    ("16-bit grey that 8 bits do not hold",
     lambda: Image.frombytes("I;16", (2, 1), bytes([0x00, 0x12, 0xFF, 0x12])),
     "has 16-bit samples that do not reduce to 8 bits exactly"),
    ("RGBA, every alpha 255", lambda: rgb([(1, 2, 3), (4, 5, 6)], 3, 2).convert("RGBA"), None),
    ("RGBA, an alpha used", lambda: Image.frombytes("RGBA", (2, 1), bytes([1, 2, 3, 255, 1, 2, 3, 9])),
     "has transparency, which CUT cannot store"),
    ("257 colours", lambda: rgb([(i % 256, i // 256, 0) for i in range(257)], 257, 1),
     "has more than 256 colours, more than a CUT palette holds"),
]


@pytest.mark.parametrize("case,make,refusal", SAVES, ids=[case for case, _, _ in SAVES])
def test_every_host_saves_a_picture_alike(tmp_path, monkeypatch, case, make, refusal):
    monkeypatch.chdir(tmp_path)
    make().save("in.png")
    made = {}
    for host, save in SAVERS.items():
        said = save("in.png", f"{host}.cut")
        if refusal is None:
            assert said is None, f"{host} refused: {said}"
            with open(f"{host}.cut", "rb") as cut, open(f"{host}.PAL", "rb") as pal:
                made[host] = (cut.read(), pal.read())
        else:
            assert said is not None and refusal in said, f"{host}: {said}"
            assert not os.path.exists(f"{host}.cut"), host
    for host, files in made.items():
        assert files == made["cutconv"], f"{host} wrote other bytes than cutconv"


def test_every_host_the_build_made_takes_part():
    assert sorted(READERS) == sorted(os.environ["HOSTS"].split(","))
    assert sorted(SAVERS) == sorted(set(READERS) - {"gdk-pixbuf"})
