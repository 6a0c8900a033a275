"""The gdk-pixbuf loader as GTK programs use it: through GdkPixbuf's public
API, with a private loaders.cache and a private MIME database, headless.

Run by CTest with: CUTCONV (the converter), SAMPLE (examples/sample.cut),
THUMBNAILER (gdk-pixbuf-thumbnailer), and GDK_PIXBUF_MODULE_FILE and
XDG_DATA_DIRS pointing at the private files.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

import gi
import pytest

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cutfiles import COLOURS, cut_file, make_cut, pal_file, rows_of  # noqa: E402

CUTCONV = os.environ["CUTCONV"]
SAMPLE = os.environ["SAMPLE"]
CUT_TYPE = "image/x-dr-halo-cut"


def rgb_rows(pixbuf):
    """The pixbuf's pixels as RGB rows, whatever its row stride."""
    assert pixbuf.get_colorspace() == GdkPixbuf.Colorspace.RGB
    assert not pixbuf.get_has_alpha()
    data = pixbuf.read_pixel_bytes().get_data()
    stride, width = pixbuf.get_rowstride(), pixbuf.get_width()
    return [bytes(data[y * stride:y * stride + 3 * width]) for y in range(pixbuf.get_height())]


def expected_rows(cut_path, folder):
    """What cutconv to-png makes of the file, read back through GdkPixbuf."""
    png = os.path.join(folder, "expected.png")
    subprocess.run([CUTCONV, "to-png", "-q", "-f", cut_path, png], check=True)
    return rgb_rows(GdkPixbuf.Pixbuf.new_from_file(png))


def claimed_by_data_alone(path):
    """Whether the first bytes alone, without the name, give a type: then
    gdk_pixbuf_new_from_file goes by them (see the README's Desktop part)."""
    with open(path, "rb") as f:
        _, uncertain = Gio.content_type_guess(None, f.read(4096))
    return not uncertain


def open_like_a_viewer(path):
    """As GTK viewers do: the content type from GIO (name and data), then a
    loader for that type fed from the open file."""
    info = Gio.File.new_for_path(path).query_info("standard::content-type", 0, None)
    loader = GdkPixbuf.PixbufLoader.new_with_mime_type(info.get_content_type())
    with open(path, "rb") as f:
        loader.write(f.read())
        loader.close()
    return loader.get_pixbuf()


def load_in_chunks(data, chunk):
    loader = GdkPixbuf.PixbufLoader.new_with_mime_type(CUT_TYPE)
    for at in range(0, len(data), chunk):
        loader.write(data[at:at + chunk])
    loader.close()
    return loader.get_pixbuf()


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


PICTURES = [("sample", None), ("wide", (1, 9)), ("tall", (9, 1)), ("odd", (13, 7)),
            ("one", (1, 1))]


@pytest.mark.parametrize("name,size", PICTURES)
def test_a_file_opens_with_its_pal_colours(folder, name, size):
    if size is None:
        path = os.path.join(folder, "sample.cut")
        shutil.copy(SAMPLE, path)
        shutil.copy(os.path.splitext(SAMPLE)[0] + ".PAL", os.path.join(folder, "sample.PAL"))
    else:
        path = make_cut(folder, name, *size)
    expected = expected_rows(path, folder)
    assert rgb_rows(open_like_a_viewer(path)) == expected
    if not claimed_by_data_alone(path):
        assert rgb_rows(GdkPixbuf.Pixbuf.new_from_file(path)) == expected
    # A viewer reads the file it has open in chunks: the loader finds it.
    with open(path, "rb") as f:
        data = f.read()
        for chunk in (1, 7, 4096):
            assert rgb_rows(load_in_chunks(data, chunk)) == expected, chunk


def test_without_pal_file_the_grey_ramp_applies(folder):
    path = make_cut(folder, "grey", 10, 4, with_pal=False)
    rows = rgb_rows(open_like_a_viewer(path))
    assert rows == expected_rows(path, folder)
    first = rows_of(10, 4)[0]
    assert rows[0] == bytes(v for index in first for v in (index, index, index))


@pytest.mark.parametrize("pal_name", ["cat.pal", "CAT.PAL", "Cat.Pal"])
def test_a_pal_file_named_in_another_case_gives_its_colours(folder, pal_name):
    # Files unpacked from a Windows archive keep whatever case they had.
    path = make_cut(folder, "cat", 6, 2, with_pal=False)
    with open(os.path.join(folder, pal_name), "wb") as f:
        f.write(pal_file(COLOURS))
    pixbuf = open_like_a_viewer(path)
    first = rows_of(6, 2)[0]
    assert rgb_rows(pixbuf)[0] == bytes(v for index in first for v in COLOURS[index])
    assert pixbuf.get_option("cut::palette") == "palette " + os.path.join(folder, pal_name)


def test_the_data_alone_finds_the_cut_loader_and_no_other_formats_files(folder):
    # As GTK 4, gThumb and gdk_pixbuf_new_from_stream choose: no type, no name;
    # screen sizes that are multiples of 256 too.
    for width, height in [(5, 4), (37, 1), (100, 480), (1024, 768), (1280, 1024), (512, 512)]:
        loader = GdkPixbuf.PixbufLoader()
        loader.write(cut_file(width, height, rows_of(width, height)))
        loader.close()
        assert loader.get_format().get_name() == "cut"
        assert loader.get_pixbuf().get_width() == width
    # A colour-mapped TGA begins with a header a CUT reader accepts (256 x 1):
    # the rule leaves it to the TGA loader, by its name.
    from PIL import Image
    tga = os.path.join(folder, "p.tga")
    image = Image.new("P", (40, 30))
    image.putpalette(list(range(256)) * 3)
    image.save(tga, compression=None)
    assert GdkPixbuf.Pixbuf.get_file_info(tga)[0].get_name() == "tga"
    assert GdkPixbuf.Pixbuf.new_from_file(tga).get_width() == 40


def test_bytes_from_no_open_file_load_in_grey(folder):
    path = make_cut(folder, "coloured", 8, 3)
    with open(path, "rb") as f:
        data = f.read()
    # The file is closed: nothing shows where the bytes came from, so no PAL
    # file is guessed from a name.
    rows = rgb_rows(load_in_chunks(data, 5))
    first = rows_of(8, 3)[0]
    assert rows[0] == bytes(v for index in first for v in (index, index, index))


def test_a_header_that_reads_as_another_format_still_opens_in_a_viewer(folder):
    # 1 x 9 begins 01 00 09 00 00 00, a WMF header: from the data alone
    # gdk_pixbuf_new_from_file cannot choose CUT, while the name and GIO do.
    path = make_cut(folder, "wmf_like", 1, 9)
    assert claimed_by_data_alone(path)
    assert rgb_rows(open_like_a_viewer(path)) == expected_rows(path, folder)


def test_the_size_alone_can_be_asked(folder):
    path = make_cut(folder, "size", 21, 5)
    found, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
    assert found.get_name() == "cut"
    assert (width, height) == (21, 5)


def test_content_types_come_from_the_private_database(folder):
    with open(SAMPLE, "rb") as f:
        head = f.read(256)
    guessed, _ = Gio.content_type_guess("picture.cut", head)
    assert guessed == CUT_TYPE
    guessed, _ = Gio.content_type_guess("PICTURE.CUT", head)
    assert guessed == CUT_TYPE
    with open(os.path.splitext(SAMPLE)[0] + ".PAL", "rb") as f:
        guessed, _ = Gio.content_type_guess("picture.pal", f.read(64))
    assert guessed == "application/x-dr-halo-palette"
    # Other .pal formats are not taken for Dr. Halo's: the signature decides.
    guessed, _ = Gio.content_type_guess("other.pal", b"JASC-PAL\r\n0100\r\n256\r\n0 0 0\r\n")
    assert guessed != "application/x-dr-halo-palette"
    riff = (b"RIFF" + struct.pack("<I", 4 + 8 + 4 + 1024) + b"PAL data"
            + struct.pack("<IHH", 4 + 1024, 0x300, 256))
    guessed, _ = Gio.content_type_guess("riff.pal", riff + bytes(1024))
    assert guessed != "application/x-dr-halo-palette"
    # The names in use elsewhere are aliases of the CUT type.
    for alias in ("image/x-cut", "application/dr-halo"):
        assert Gio.content_type_is_a(alias, CUT_TYPE), alias
    assert Gio.content_type_get_description(CUT_TYPE) == "Dr. Halo CUT image"
    # A CUT header that also reads as a TGA one (256 x 1) is still CUT by name.
    tga_like = make_cut(folder, "tga_like", 256, 1)
    info = Gio.File.new_for_path(tga_like).query_info("standard::content-type", 0, None)
    assert info.get_content_type() == CUT_TYPE


def damaged_files():
    good = cut_file(6, 3, rows_of(6, 3))
    cases = [("reserved word set", good[:4] + b"\1\0" + good[6:]),
             ("zero width", b"\0\0" + good[2:]),
             ("empty record", good[:6] + b"\0\0" + good[8:]),
             ("literal past its record", good[:8] + b"\x7f" + good[9:]),
             ("no terminator", good[:8 + 7] + b"\x05" + good[8 + 8:])]
    cases += [(f"first {n} bytes", good[:n]) for n in range(len(good))]
    return cases


def test_a_smaller_size_is_made_from_the_rows_as_they_come(folder):
    # 8 x 8 grey levels asked for at 4 x 4: each pixel the mean of its 2 x 2
    # block (2 samples a side), rounded.
    rows = [bytes((x + 8 * y) * 3 for x in range(8)) for y in range(8)]
    path = os.path.join(folder, "small.cut")
    with open(path, "wb") as f:
        f.write(cut_file(8, 8, rows))
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 4, 4)
    expected = [bytes(level for x in range(4) for level in
                      [(sum(rows[2 * y + dy][2 * x + dx] for dy in (0, 1) for dx in (0, 1)) + 2)
                       // 4] * 3) for y in range(4)]
    assert rgb_rows(pixbuf) == expected
    # A thumbnail of a 196 KB file that claims 65535 x 65535: made from its
    # rows as they come, not refused and not 12 GB.
    claim = os.path.join(folder, "claim.cut")
    with open(claim, "wb") as f:
        f.write(bytes([255, 255, 255, 255, 0, 0]) + b"\1\0\0" * 65535)
    thumbnail = GdkPixbuf.Pixbuf.new_from_file_at_size(claim, 128, 128)
    assert (thumbnail.get_width(), thumbnail.get_height()) == (128, 128)
    assert rgb_rows(thumbnail) == [bytes(3 * 128)] * 128


def test_a_viewer_gets_the_rows_before_the_damage_and_the_kits_words(folder):
    rows = rows_of(6, 4)
    whole = cut_file(6, 4, rows)
    grey = [bytes(level for index in row for level in (index, index, index)) for row in rows]
    cases = [("cut short", whole[:-1], "cut short at row 3 of 4", 3),
             ("damaged", whole[:6] + b"\3\0\x87\5\0" + whole[6 + 2 + whole[6]:],
              "damaged at row 0 of 4: damaged line record", 0)]
    for name, data, words, kept in cases:
        # As a viewer reads it: the pixbuf it was given keeps the rows.
        loader = GdkPixbuf.PixbufLoader.new_with_mime_type(CUT_TYPE)
        loader.write(data)
        with pytest.raises(GLib.Error) as raised:
            loader.close()
        assert raised.value.code == GdkPixbuf.PixbufError.CORRUPT_IMAGE, name
        assert raised.value.message == f"(data): {words}", name
        assert rgb_rows(loader.get_pixbuf()) == grey[:kept] + [bytes(18)] * (4 - kept), name
        # By name: the error alone, in the same words.
        path = os.path.join(folder, "bad.cut")
        with open(path, "wb") as f:
            f.write(data)
        with pytest.raises(GLib.Error) as raised:
            GdkPixbuf.Pixbuf.new_from_file(path)
        assert raised.value.message.endswith(f"{path}: {words}"), name


def test_a_huge_claim_is_refused_in_the_kits_words_but_its_size_is_told(folder):
    # 65535 x 65535 in 196 KB, every record a lone terminator: a valid file
    # whose pixbuf would take 12 GB.
    path = os.path.join(folder, "bomb.cut")
    with open(path, "wb") as f:
        f.write(bytes([255, 255, 255, 255, 0, 0]) + b"\1\0\0" * 65535)
    with pytest.raises(GLib.Error) as raised:
        GdkPixbuf.Pixbuf.new_from_file(path)
    assert raised.value.code == GdkPixbuf.PixbufError.INSUFFICIENT_MEMORY
    # gdk-pixbuf puts its own "Failed to load image" in front.
    assert raised.value.message.endswith(f"{path}: the picture is 65535 \u00d7 65535, larger "
                                         "than this program's limit of 89478485 pixels")
    _, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
    assert (width, height) == (65535, 65535)


@pytest.mark.parametrize("name,data", damaged_files())
def test_damaged_and_truncated_files_give_an_error(folder, name, data):
    path = os.path.join(folder, "bad.cut")
    with open(path, "wb") as f:
        f.write(data)
    with pytest.raises(GLib.Error) as raised:
        GdkPixbuf.Pixbuf.new_from_file(path)
    assert raised.value.domain == GLib.quark_to_string(GdkPixbuf.PixbufError.quark())
    with pytest.raises(GLib.Error):
        load_in_chunks(data, 3)


def test_the_thumbnailer_makes_a_png(folder):
    out = os.path.join(folder, "thumbnail.png")
    subprocess.run([os.environ["THUMBNAILER"], "-s", "128", SAMPLE, out], check=True)
    thumbnail = GdkPixbuf.Pixbuf.new_from_file(out)
    assert max(thumbnail.get_width(), thumbnail.get_height()) == 128
    with open(out, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


VIEWER = """
import os, signal, sys, time
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
if sys.argv[1] == "handler":
    signal.signal(signal.SIGSEGV, lambda number, frame: os._exit(42))
GdkPixbuf.Pixbuf.new_from_file(sys.argv[2])  # the filter's fault guard is now in place
os.kill(os.getpid(), signal.SIGSEGV)
time.sleep(5)
os._exit(0)
"""


@pytest.mark.parametrize("setting,expected", [("handler", 42), ("default", -11)])
def test_a_viewers_own_sigsegv_handling_outlives_a_load(folder, setting, expected):
    path = make_cut(folder, "viewer", 9, 9)
    ended = subprocess.run([sys.executable, "-c", VIEWER, setting, path])
    assert ended.returncode == expected


SWAP_VIEWER = """
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib
try:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
except GLib.Error as error:
    print("refused", error.message)
else:
    data = pixbuf.read_pixel_bytes().get_data()
    print(pixbuf.get_width(), pixbuf.get_height(), len(data))
"""


def test_a_file_replaced_while_it_loads_never_overruns_the_pixbuf(folder):
    # Just before the n-th open of a.cut the shim renames b.cut onto it; for
    # every n, the viewer gets one of the two pictures whole, or an error.
    path, replacement = os.path.join(folder, "a.cut"), os.path.join(folder, "b.cut")
    refused = 0
    for n in range(1, 6):
        make_cut(folder, "a", 40, 30)  # a size no other format claims
        make_cut(folder, "b", 300, 200)
        environment = dict(os.environ, SWAP_PATH=path, SWAP_FROM=replacement, SWAP_AT=str(n),
                           LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                             os.environ["FILE_FAULTS"]])))
        run = subprocess.run([sys.executable, "-c", SWAP_VIEWER, path], env=environment,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        out = run.stdout.split()
        if out[0] == "refused":
            refused += 1
            assert "not a CUT file, or damaged" in run.stdout
        else:
            assert (int(out[0]), int(out[1])) in {(40, 30), (300, 200)}
    assert refused >= 1


def test_a_pal_file_that_is_a_fifo_is_not_waited_for(folder):
    path = make_cut(folder, "f", 40, 30, with_pal=False)
    os.mkfifo(os.path.join(folder, "f.PAL"))
    code = ("import sys, gi; gi.require_version('GdkPixbuf', '2.0')\n"
            "from gi.repository import GdkPixbuf\n"
            "pixbuf = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
            "print(pixbuf.get_width(), pixbuf.get_height())")
    run = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                         timeout=20)
    assert run.stdout.split() == ["40", "30"], run.stderr


AT_SIZE = """
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
path = sys.argv[1]
for pixbuf in (GdkPixbuf.Pixbuf.new_from_file_at_size(path, 64, 64),
               GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 64, 64, True)):
    print(pixbuf.get_option("cut::palette"))
"""


def test_files_of_every_size_load_at_a_size_and_as_thumbnails_in_their_colours(folder):
    # gdk-pixbuf hands a file shorter than its first read (4 KiB) to the
    # loader only after closing it: the command line then names the file,
    # as a thumbnailer's and most programs' do.
    sizes = set()
    for side in (1, 2, 3, 5, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 124):
        path = make_cut(folder, f"s{side}", side, side)
        pal = os.path.join(folder, f"s{side}.PAL")
        sizes.add(os.path.getsize(path))
        shown = subprocess.run([sys.executable, "-c", AT_SIZE, path], capture_output=True,
                               text=True, check=True).stdout.split("\n")
        assert shown[:2] == ["palette " + pal] * 2, (os.path.getsize(path), shown)
        out = os.path.join(folder, f"s{side}.png")
        subprocess.run([os.environ["THUMBNAILER"], "-s", "128", path, out], check=True)
        pixels = b"".join(rgb_rows(GdkPixbuf.Pixbuf.new_from_file(out)))
        assert any(len({pixels[i], pixels[i + 1], pixels[i + 2]}) > 1
                   for i in range(0, len(pixels), 3)), f"a grey thumbnail of {path}"
    assert min(sizes) < 64 and max(sizes) > 4096 * 3  # from a few bytes to 16 KB


def test_a_pixbuf_saves_as_cutconv_converts_it_and_refusals_change_nothing(folder):
    source = make_cut(folder, "source", 37, 11)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(source)
    out = os.path.join(folder, "saved.cut")
    pixbuf.savev(out, "cut", [], [])
    assert subprocess.run([CUTCONV, "check", "-q", out]).returncode == 0
    # The same picture as a PNG, converted by cutconv: the same bytes.
    png = os.path.join(folder, "same.png")
    pixbuf.savev(png, "png", [], [])
    reference = os.path.join(folder, "reference.cut")
    subprocess.run([CUTCONV, "from-png", "-q", png, reference], check=True)
    for name, other in (("saved.cut", "reference.cut"), ("saved.PAL", "reference.PAL")):
        with open(os.path.join(folder, name), "rb") as a, open(os.path.join(folder, other), "rb") as b:
            assert a.read() == b.read(), name
    assert rgb_rows(GdkPixbuf.Pixbuf.new_from_file(out)) == rgb_rows(pixbuf)
    ok, data = pixbuf.save_to_bufferv("cut", [], [])
    with open(out, "rb") as f:
        assert ok and bytes(data) == f.read()  # to a buffer, the CUT bytes

    # More than 256 colours, or a pixel that is transparent: refused in the
    # kit's words, and the pair that was there stays as it was.
    colours = bytes(v for i in range(300) for v in (i % 256, i // 256, 9))
    many = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(colours), GdkPixbuf.Colorspace.RGB,
                                           False, 8, 300, 1, 300 * 3)
    clear = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, 2, 2)
    clear.fill(0x11223300)
    with open(out, "rb") as f:
        before = f.read()
    with open(os.path.join(folder, "saved.PAL"), "rb") as f:
        pal_before = f.read()
    for refused, words in ((many, "has more than 256 colours"), (clear, "has transparency")):
        with pytest.raises(GLib.Error, match=words):
            refused.savev(out, "cut", [], [])
        with open(os.path.join(folder, "saved.PAL"), "rb") as f:
            assert f.read() == pal_before
        assert not os.path.exists(out) or open(out, "rb").read() in (before, b"")
    assert not [name for name in os.listdir(folder) if name.startswith(".")]


LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "hosts",
                        "gdk-pixbuf", "open-in-image-viewer")


@pytest.mark.parametrize("png_default,installed,reached", [
    # The PNG viewer when it shows CUT files in colour.
    ("org.xfce.ristretto.desktop", ["org.gnome.eog.desktop", "org.xfce.ristretto.desktop"],
     "org.xfce.ristretto.desktop"),
    # A browser, or a viewer that would show grey or nothing: the first
    # installed one that shows colour instead.
    ("firefox-esr.desktop", ["firefox-esr.desktop", "qimgv.desktop", "org.gnome.gThumb.desktop"],
     "org.gnome.gThumb.desktop"),
    ("org.kde.gwenview.desktop", ["org.kde.gwenview.desktop", "qimgv.desktop"], "qimgv.desktop"),
    (None, ["org.gnome.eog.desktop"], "org.gnome.eog.desktop"),
    ("firefox-esr.desktop", ["firefox-esr.desktop"], None),
])
def test_a_double_click_reaches_a_viewer_that_shows_the_colours(folder, png_default, installed,
                                                                 reached):
    home = os.path.join(folder, "home")
    applications = os.path.join(home, "share", "applications")
    os.makedirs(applications)
    os.makedirs(os.path.join(home, "config"))
    for name in installed:
        program = os.path.join(home, name + ".sh")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{home}/{name}.got'\n")
        os.chmod(program, 0o755)
        with open(os.path.join(applications, name), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program} %f\n"
                    "MimeType=image/png;\n")
    if png_default:
        with open(os.path.join(home, "config", "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nimage/png={png_default}\n")
    environment = {"HOME": home, "PATH": "/usr/bin:/bin", "XDG_DATA_HOME": os.path.join(home, "share"),
                   "XDG_CONFIG_HOME": os.path.join(home, "config"),
                   "XDG_DATA_DIRS": os.path.join(home, "none")}
    picture = make_cut(folder, "picture", 5, 4)
    run = subprocess.run(["sh", LAUNCHER, picture], env=environment, capture_output=True,
                         text=True, timeout=30)
    for _ in range(50):  # gio launch starts the viewer and returns
        got = [name for name in installed if os.path.exists(os.path.join(home, name + ".got"))]
        if got or reached is None:
            break
        time.sleep(0.1)
    if reached is None:
        assert run.returncode == 1 and got == []
        assert "no viewer that shows CUT files in their colours is installed" in run.stderr
        return
    assert run.returncode == 0, run.stderr
    assert got == [reached]
    with open(os.path.join(home, reached + ".got")) as f:
        assert f.read() == picture + "\n"
    if png_default and png_default != reached:
        assert f"{png_default}, the viewer for PNG images, does not show CUT files" in run.stderr
