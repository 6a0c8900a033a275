"""The cutfilter package and its Pillow plugin, as Python users run them.

Run by CTest with PYTHONPATH at hosts/python/, CUTFILTER_LIBRARY_DIR at the build,
CUTCONV (the converter), RECORD_LAYOUT (prints the C records' layout) and
SAMPLE (examples/sample.cut).
"""
import ctypes
import io
import json
import os
import random
import shutil
import subprocess
import sys
import threading

import pytest
from PIL import Image

import cutfilter
import cutfilter.pillow  # noqa: F401 - registers the format
from cutfilter import _native as native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cutfiles import COLOURS, cut_file, make_cut, pal_file, rows_of  # noqa: E402

CUTCONV = os.environ["CUTCONV"]
SAMPLE = os.environ["SAMPLE"]


def as_cutconv_sees_it(path, folder):
    png = os.path.join(folder, "expected.png")
    subprocess.run([CUTCONV, "to-png", "-q", "-f", path, png], check=True)
    with Image.open(png) as image:
        image.load()
        return image.tobytes(), image.getpalette()[:768]


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


def test_the_records_match_the_host_kit():
    layout = json.loads(subprocess.run([os.environ["RECORD_LAYOUT"]], check=True,
                                       capture_output=True, text=True).stdout)
    mirrors = {"CutkitDescription": native.Description, "CutkitPalette": native.Palette,
               "CutkitDamage": native.Damage, "CutkitIndexing": native.Indexing}
    for key, value in layout.items():
        if "." in key:
            record, field = key.split(".")
            assert mirrors[record].__dict__[field].offset == value, key
        else:
            assert ctypes.sizeof(getattr(native, key)) == value, key


def test_the_libraries_are_found_on_the_systems_library_path(folder):
    # As after an install to /usr/local and ldconfig: no folder is named.
    environment = {key: value for key, value in os.environ.items()
                   if key != "CUTFILTER_LIBRARY_DIR"}
    environment["LD_LIBRARY_PATH"] = os.environ["CUTFILTER_LIBRARY_DIR"]
    code = "import cutfilter, sys; print(cutfilter.describe(sys.argv[1]).width)"
    out = subprocess.run([sys.executable, "-c", code, make_cut(folder, "s", 7, 2)],
                         env=environment, capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == "7\n", out.stderr


@pytest.mark.parametrize("name,size,with_pal", [
    ("sample", None, True), ("one_column", (1, 5), True), ("one_row", (7, 1), True),
    ("odd", (13, 7), True), ("widest", (65535, 1), True), ("grey", (9, 4), False)])
def test_pictures_open_as_cutconv_converts_them(folder, name, size, with_pal):
    if size is None:
        path = os.path.join(folder, "sample.cut")
        shutil.copy(SAMPLE, path)
        shutil.copy(os.path.splitext(SAMPLE)[0] + ".PAL", os.path.join(folder, "sample.PAL"))
    else:
        path = make_cut(folder, name, *size, with_pal=with_pal)
    pixels, palette = as_cutconv_sees_it(path, folder)
    with Image.open(path) as image:
        assert image.format == "CUT" and image.mode == "P"
        assert image.tobytes() == pixels
        assert image.getpalette()[:768] == palette
        pal = os.path.splitext(path)[0] + ".PAL"
        assert image.info["pal_path"] == (pal if with_pal else None)
    picture = cutfilter.read(path)
    assert picture.indices == pixels
    assert [v for colour in picture.palette for v in colour] == palette
    assert cutfilter.describe(path)[:3] == (picture.width, picture.height, picture.pal_path)


@pytest.mark.parametrize("pal_name", ["cat.pal", "CAT.PAL"])
def test_a_pal_file_named_in_another_case_gives_its_colours(folder, pal_name):
    # As unpacked from a Windows archive, whose names keep any case.
    path = make_cut(folder, "cat", 5, 2, with_pal=False)
    with open(os.path.join(folder, pal_name), "wb") as f:
        f.write(pal_file(COLOURS))
    with Image.open(path) as image:
        assert image.getpalette()[:768] == [v for colour in COLOURS for v in colour]
        assert image.info["pal_path"] == os.path.join(folder, pal_name)
    assert cutfilter.read(path).palette == COLOURS


@pytest.mark.parametrize("threads", ["1", "4"])
def test_large_pictures_convert_to_pngs_that_pillow_reads_exactly(folder, threads):
    # About 1 MiB of rows: striped on four threads, whole on one.
    path = os.path.join(folder, "large.cut")
    indices = bytes((x * 7 + y * 3) % 251 if (x // 13 + y) % 3 else (x ^ y) % 256
                    for y in range(1000) for x in range(1100))
    cutfilter.write(path, 1100, 1000, indices, COLOURS)
    png = os.path.join(folder, "large.png")
    subprocess.run([CUTCONV, "to-png", "-q", "--threads", threads, path, png], check=True)
    with Image.open(png) as image:
        assert image.mode == "P" and image.size == (1100, 1000)
        assert image.tobytes() == indices
        assert image.getpalette()[:768] == [v for colour in COLOURS for v in colour]


def test_bytes_without_a_file_open_in_grey(folder):
    path = make_cut(folder, "coloured", 8, 3)
    with open(path, "rb") as f:
        data = f.read()
    with Image.open(io.BytesIO(data)) as image:
        assert image.tobytes() == b"".join(rows_of(8, 3))
        assert image.getpalette()[:6] == [0, 0, 0, 1, 1, 1]
        assert image.info["pal_path"] is None
        assert "grey ramp" in image.info["pal_status"]


def test_the_palette_status_says_why_the_grey_ramp_applies(folder):
    path = make_cut(folder, "dangling", 4, 2, with_pal=False)
    os.symlink(os.path.join(folder, "gone.PAL"), os.path.join(folder, "dangling.PAL"))
    assert "is not usable: a symbolic link to nothing" in cutfilter.describe(path).pal_status
    path = make_cut(folder, "damaged", 4, 2, with_pal=False)
    with open(os.path.join(folder, "damaged.PAL"), "wb") as f:
        f.write(b"\0" * 100)
    assert "not a PAL file" in cutfilter.describe(path).pal_status
    assert "no palette file" in cutfilter.describe(make_cut(folder, "none", 4, 2, False)).pal_status


def mode_images():
    indexed = Image.new("P", (17, 5))
    indexed.putpalette([v for i in range(40) for v in (i * 6, 255 - i, i)])
    indexed.putdata([(x * 3 + y) % 40 for y in range(5) for x in range(17)])
    grey = Image.new("L", (9, 9))
    grey.putdata([(x * 29 + y * 3) % 256 for y in range(9) for x in range(9)])
    bilevel = grey.convert("1")
    rgb = Image.new("RGB", (16, 16))
    rgb.putdata([((x * 16) % 256, y * 16, (x ^ y) * 8) for y in range(16) for x in range(16)])
    rgba = rgb.convert("RGBA")
    return [("P", indexed), ("L", grey), ("1", bilevel), ("RGB", rgb), ("RGBA", rgba)]


@pytest.mark.parametrize("mode,original", mode_images())
def test_every_mode_round_trips_exactly(folder, mode, original):
    path = os.path.join(folder, "saved.cut")
    original.save(path)
    assert os.path.getsize(os.path.join(folder, "saved.PAL")) == 2048
    with Image.open(path) as back:
        assert back.format == "CUT"
        assert back.convert("RGB").tobytes() == original.convert("RGB").tobytes()
        if mode == "P":
            assert back.tobytes() == original.tobytes()


def test_the_pal_file_holds_the_palette(folder):
    path = os.path.join(folder, "p.cut")
    cutfilter.write(path, 3, 1, bytes([0, 1, 2]), [(0x30, 0x20, 0x10), (1, 2, 3), (4, 5, 6)])
    with open(os.path.join(folder, "p.PAL"), "rb") as f:
        pal = f.read()
    assert pal[:8] == b"AH\xe3\0\0\0\x0a\0"
    assert pal[40:46] == bytes([0x30, 0, 0x20, 0, 0x10, 0])


@pytest.mark.parametrize("image,message", [
    (Image.frombytes("RGB", (32, 32), random.Random(3).randbytes(32 * 32 * 3)),
     "^the image has more than 256 colours, more than a CUT palette holds"),
    (Image.new("RGBA", (3, 3), (1, 2, 3, 128)), "transparency"),
])
def test_what_cut_cannot_hold_is_refused_before_any_file(folder, image, message):
    path = os.path.join(folder, "refused.cut")
    with pytest.raises(ValueError, match=message):
        image.save(path)
    assert not os.path.exists(os.path.join(folder, "refused.PAL"))


def test_a_picture_in_a_folder_too_deep_for_the_path_rule_keeps_its_pal_file(folder):
    deep = os.path.join(folder, "d" * 120, "e" * 120)
    os.makedirs(deep)
    path = os.path.join(deep, "cat.cut")
    assert len(path) > 260
    image = Image.new("P", (3, 2))
    image.putdata([0, 1, 2, 2, 1, 0])
    image.putpalette([0, 7, 89, 200, 0, 0, 1, 2, 3] + [0] * (768 - 9))
    cutfilter.save(image, path)
    assert os.path.exists(os.path.join(deep, "cat.PAL"))
    assert cutfilter.palette_path(path) == os.path.join(deep, "cat.PAL")
    picture = cutfilter.read(path)
    assert picture.palette[:3] == [(0, 7, 89), (200, 0, 0), (1, 2, 3)]
    assert picture.pal_path == os.path.join(deep, "cat.PAL")
    with Image.open(path) as opened:
        assert opened.convert("RGB").getpixel((0, 0)) == (0, 7, 89)
        assert opened.info["pal_path"] == os.path.join(deep, "cat.PAL")


def test_colours_are_numbered_in_order_of_first_appearance_as_cutconv_numbers_them(folder):
    # Four colours, first met in an order that neither sorting nor a
    # histogram keeps.
    colours = [(200, 10, 10), (0, 0, 0), (5, 250, 5), (30, 30, 240)]
    image = Image.new("RGB", (4, 3))
    image.putdata([colours[(x * 3 + y) % 4] for y in range(3) for x in range(4)])
    png = os.path.join(folder, "four.png")
    image.save(png)
    subprocess.run([CUTCONV, "from-png", "-q", png, os.path.join(folder, "by-cutconv.cut")],
                   check=True)
    cutfilter.save(image, os.path.join(folder, "by-python.cut"))
    for extension in (".cut", ".PAL"):
        with open(os.path.join(folder, "by-cutconv" + extension), "rb") as f:
            expected = f.read()
        with open(os.path.join(folder, "by-python" + extension), "rb") as f:
            assert f.read() == expected, extension
    assert cutfilter.read(os.path.join(folder, "by-python.cut")).indices[:4] == bytes([0, 1, 2, 3])


REFUSED = [Image.frombytes("RGB", (20, 20), random.Random(5).randbytes(20 * 20 * 3)),
           Image.new("P", (70000, 1)), Image.new("LA", (2, 2))]


@pytest.mark.parametrize("image", REFUSED, ids=["400 colours", "70000 wide", "mode LA"])
def test_a_refused_save_keeps_the_files_there_were(folder, image):
    cut, pal = os.path.join(folder, "art.cut"), os.path.join(folder, "art.PAL")
    cutfilter.write(cut, 2, 1, b"\0\1", [(1, 2, 3), (4, 5, 6)])
    with open(cut, "rb") as f:
        old_cut = f.read()
    with open(pal, "rb") as f:
        old_pal = f.read()
    with pytest.raises((ValueError, OSError)):
        cutfilter.save(image, cut)
    with open(cut, "rb") as f:
        assert f.read() == old_cut
    with open(pal, "rb") as f:
        assert f.read() == old_pal
    assert sorted(os.listdir(folder)) == ["art.PAL", "art.cut"]
    # Image.save(path) opens the target for writing, emptying it, before any
    # format's plugin runs; the plugin's refusal leaves the PAL file alone.
    with pytest.raises((ValueError, OSError)):
        image.save(cut)
    assert os.path.getsize(cut) == 0
    with open(pal, "rb") as f:
        assert f.read() == old_pal
    assert sorted(os.listdir(folder)) == ["art.PAL", "art.cut"]


def test_the_save_helper_writes_what_image_save_writes(folder):
    image = Image.new("P", (5, 3))
    image.putpalette([i % 256 for i in range(768)])
    image.putdata([0, 1, 2, 3, 4] * 3)
    image.save(os.path.join(folder, "a.cut"))
    cutfilter.save(image, os.path.join(folder, "b.cut"))
    for extension in (".cut", ".PAL"):
        with open(os.path.join(folder, "a" + extension), "rb") as a, \
                open(os.path.join(folder, "b" + extension), "rb") as b:
            assert a.read() == b.read()


def test_write_takes_a_flat_palette_and_refuses_colours_out_of_range(folder):
    path = os.path.join(folder, "flat.cut")
    cutfilter.write(path, 2, 1, b"\0\1", [10, 20, 30, 40, 50, 60])
    assert cutfilter.read(path).palette[:2] == [(10, 20, 30), (40, 50, 60)]
    for palette in ([(300, -1, 256)], [(1, 2)], [1, 2, 3, 4], [(1.5, 2, 3)]):
        with pytest.raises(ValueError):
            cutfilter.write(os.path.join(folder, "refused.cut"), 1, 1, b"\0", palette)
    assert sorted(os.listdir(folder)) == ["flat.PAL", "flat.cut"]


@pytest.mark.parametrize("size", [(0, 5), (65536, 1), (1, 65536)])
def test_sizes_cut_cannot_hold_are_refused(folder, size):
    with pytest.raises(ValueError, match="1 to 65535"):
        cutfilter.write(os.path.join(folder, "x.cut"), size[0], size[1], b"", [])
    assert os.listdir(folder) == []


def test_a_file_object_without_a_name(folder):
    image = mode_images()[0][1]
    with pytest.raises(ValueError, match="save_pal=False"):
        image.save(io.BytesIO(), format="CUT")
    out = io.BytesIO()
    image.save(out, format="CUT", save_pal=False)
    out.seek(0)
    with Image.open(out) as back:
        assert back.tobytes() == image.tobytes()


def test_damaged_and_truncated_files_raise_oserror(folder):
    good = cut_file(6, 3, rows_of(6, 3))
    damaged = [good[:8] + b"\x7f" + good[9:], good[:8 + 7] + b"\x05" + good[16:],
               good[:6] + b"\0\0" + good[8:]]
    truncated = [good[:n] for n in range(len(good))]
    for number, data in enumerate(damaged + truncated):
        path = os.path.join(folder, f"bad{number}.cut")
        with open(path, "wb") as f:
            f.write(data)
        with pytest.raises(OSError):
            with Image.open(path) as image:
                image.load()
        with pytest.raises(OSError):
            cutfilter.read(path)
    path = os.path.join(folder, "bad0.cut")
    with pytest.raises(OSError, match="damaged line record"):
        cutfilter.read(path)


def test_eight_threads_open_and_save_at_once(folder):
    path = make_cut(folder, "shared", 300, 40)
    expected = cutfilter.read(path)
    failures = []

    def work(number):
        try:
            for round_ in range(5):
                with Image.open(path) as image:
                    pixels = image.tobytes()
                if pixels != expected.indices:
                    failures.append(f"thread {number}: wrong pixels")
                out = os.path.join(folder, f"out{number}.cut")
                Image.frombytes("L", (30, 7), bytes(range(210))).save(out)
                if cutfilter.read(out).indices != bytes(range(210)):
                    failures.append(f"thread {number}: wrong save")
        except Exception as error:  # collected for the main thread
            failures.append(f"thread {number}: {error!r}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


SWAP_READER = """
import sys, cutfilter
try:
    picture = cutfilter.read(sys.argv[1])
except OSError as error:
    print("refused", error)
else:
    print(picture.width, picture.height, len(picture.indices), picture.indices.hex())
"""


def test_a_file_replaced_between_describe_and_load_is_never_mixed_up(folder):
    # The shim renames b.cut onto a.cut just before the n-th open of a.cut,
    # for every n that the read makes: each run gives one of the two whole
    # pictures or refuses, never the new file's rows in the old size.
    small = cut_file(4, 3, [bytes([5] * 4)] * 3)
    large = cut_file(50, 30, [bytes([y] * 50) for y in range(30)])
    pictures = {(4, 3, 12, bytes([5] * 12).hex()),
                (50, 30, 1500, b"".join(bytes([y] * 50) for y in range(30)).hex())}
    path, replacement = os.path.join(folder, "a.cut"), os.path.join(folder, "b.cut")
    refused = 0
    for n in range(1, 5):
        with open(path, "wb") as f:
            f.write(small)
        with open(replacement, "wb") as f:
            f.write(large)
        environment = dict(os.environ, SWAP_PATH=path, SWAP_FROM=replacement, SWAP_AT=str(n),
                           LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                             os.environ["FILE_FAULTS"]])))
        out = subprocess.run([sys.executable, "-c", SWAP_READER, path], env=environment,
                             capture_output=True, text=True, check=True).stdout.split()
        if out[0] == "refused":
            refused += 1
            assert "not a CUT file" in " ".join(out)
        else:
            assert (int(out[0]), int(out[1]), int(out[2]), out[3]) in pictures
    assert refused >= 1  # the swap fell between the description and the load once


def test_a_pal_file_that_is_a_fifo_is_not_waited_for(folder):
    path = make_cut(folder, "f", 5, 2, with_pal=False)
    os.mkfifo(os.path.join(folder, "f.PAL"))
    code = ("import sys, cutfilter; from PIL import Image; import cutfilter.pillow\n"
            "print(cutfilter.describe(sys.argv[1]).pal_status)\n"
            "print(Image.open(sys.argv[1]).info['pal_status'])")
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                         timeout=20, check=True).stdout.splitlines()
    assert out == [f"palette {path[:-4]}.PAL is not usable: not a regular file (grey ramp)"] * 2


def cutconv_words(path):
    """What cutconv says of a file: (its palette's words, the words of its
    damage or ""), from cutconv info."""
    out = subprocess.run([CUTCONV, "info", path], capture_output=True, text=True)
    line = (out.stdout or out.stderr).strip()
    described = line.split(", 8 bits per pixel, ", 1)[1]
    palette, _, damage = described.partition("; ")
    return palette, damage


def test_the_words_are_cutconvs(folder):
    good = cut_file(6, 3, rows_of(6, 3))
    cases = [("whole, with its PAL file", good, pal_file(COLOURS)),
             ("whole, no PAL file", good, None),
             ("a PAL file that is none", good, b"XX"),
             ("empty first record", good[:6] + b"\0\0", None),
             ("cut short", good[:-3], pal_file(COLOURS))]
    for name, data, pal in cases:
        path = os.path.join(folder, "words.cut")
        with open(path, "wb") as f:
            f.write(data)
        pal_path = os.path.join(folder, "words.PAL")
        if pal is None:
            if os.path.exists(pal_path):
                os.unlink(pal_path)
        else:
            with open(pal_path, "wb") as f:
                f.write(pal)
        palette_words, damage_words = cutconv_words(path)
        assert cutfilter.describe(path).pal_status == palette_words, name
        with Image.open(path) as image:
            assert image.info["pal_status"] == palette_words, name
            if damage_words:
                with pytest.raises(OSError) as raised:
                    image.load()
                assert str(raised.value) == f"{path}: {damage_words}", name
            else:
                image.load()
