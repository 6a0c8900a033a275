"""The Pillow plugin as Pillow's users meet it: which files it claims, what
it reads at load(), damaged files, transparency, modes and private copies.

Run by CTest on Debian's Pillow and, where it was built, on a current one
(PILLOW_VERSION then names the version expected).
"""
import bz2
import gzip
import io
import lzma
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import warnings
from pathlib import Path

import PIL
import pytest
from PIL import Image, ImageFile

import cutfilter
import cutfilter.pillow  # noqa: F401 - registers the format

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cutfiles import COLOURS, cut_file, make_cut, rows_of  # noqa: E402

FLAT_COLOURS = [v for colour in COLOURS for v in colour]


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_runs_on_the_pillow_it_was_given():
    assert PIL.__version__ == os.environ.get("PILLOW_VERSION", PIL.__version__)


# Sizes whose header PCX (width 10 + 256 k) or TGA (an id length, colour map
# type 0 and image type 11) also accept, and everyday ones.
NAMED_SIZES = [(10, 3), (522, 2), (778, 1), (1290, 4), (127, 11), (255, 11), (1, 1), (640, 480)]


@pytest.mark.parametrize("width,height", NAMED_SIZES)
def test_files_named_cut_open_as_cut_whatever_their_header_resembles(folder, width, height):
    rows = [bytes((x * 7 + y) % 256 for x in range(width)) for y in range(height)]
    for name in ("picture.cut", "PICTURE.CUT"):
        path = write_bytes(os.path.join(folder, name), cut_file(width, height, rows))
        with Image.open(path) as image:
            assert image.format == "CUT" and image.size == (width, height)
            assert image.tobytes() == b"".join(rows)
        os.unlink(path)


def pillow_made_files(folder):
    """Files of Pillow's own formats, among them one that a CUT reader
    would also accept whole: a colour-mapped TGA (256 x 1 as a CUT header,
    one line record inside the file)."""
    rng = random.Random(5)
    made = []
    for fmt, ext, mode, size, options in [
            ("TGA", "tga", "P", (80, 80), {"compression": None}),
            ("TGA", "tga", "RGB", (9, 4), {}), ("PCX", "pcx", "P", (10, 3), {}),
            ("ICO", "ico", "RGBA", (16, 16), {}), ("BMP", "bmp", "P", (7, 5), {}),
            ("PNG", "png", "P", (2, 2), {}), ("GIF", "gif", "P", (3, 3), {})]:
        image = Image.frombytes(mode, size, rng.randbytes(len(Image.new(mode, size).tobytes())))
        if mode == "P":
            image.putpalette(list(range(256)) * 3)
        path = os.path.join(folder, f"{fmt.lower()}-{mode}.{ext}")
        image.save(path, format=fmt, **options)
        made.append((path, fmt))
    return made


def test_pillows_own_formats_keep_their_files(folder):
    made = pillow_made_files(folder)
    tga = made[0][0]
    assert cutfilter._describe(tga).recordsEndWithinFile  # a CUT reader would take it
    for path, fmt in made:
        with Image.open(path) as image:
            assert image.format == fmt, path


def test_other_formats_named_cut_keep_their_format(folder):
    # Small BMPs (bytes 4 and 5 zero) and PCX files have headers that can
    # be CUT's; named *.cut, they are still what Pillow alone makes of them.
    for path, fmt in pillow_made_files(folder):
        if fmt in ("BMP", "PCX"):
            named = os.path.join(folder, f"{fmt}.cut")
            shutil.copy(path, named)
            with Image.open(named) as image:
                assert image.format == fmt, named


def streams_of(folder, data):
    """The bytes of a file through the streams Python reads them by that
    are no plain file: a tar member and the decompressing streams (each of
    which has the descriptor of another file)."""
    with tarfile.open(os.path.join(folder, "files.tar"), "w") as archive:
        member = tarfile.TarInfo("member.cut")
        member.size = len(data)
        archive.addfile(member, io.BytesIO(data))
    with tarfile.open(os.path.join(folder, "files.tar")) as archive:
        yield "tar member", archive.extractfile("member.cut")
    for module in (gzip, bz2, lzma):
        path = os.path.join(folder, "packed.cut." + module.__name__)
        with module.open(path, "wb") as packed:
            packed.write(data)
        with module.open(path, "rb") as stream:
            yield module.__name__, stream


def test_streams_that_are_no_plain_file_give_their_own_bytes(folder):
    rows = rows_of(7, 5)
    for kind, stream in streams_of(folder, cut_file(7, 5, rows)):
        with Image.open(stream) as image:
            assert image.format == "CUT", kind
            assert image.tobytes() == b"".join(rows), kind
            assert image.info["pal_path"] is None, kind
    for path, fmt in pillow_made_files(folder):
        with open(path, "rb") as f:
            data = f.read()
        for kind, stream in streams_of(folder, data):
            with Image.open(stream) as image:
                assert image.format == fmt, (kind, fmt)


def test_what_is_not_an_image_is_refused(folder):
    rng = random.Random(7)
    for name, data in [("random.bin", rng.randbytes(300)), ("empty.bin", b""),
                       ("text.txt", b"Not a picture at all\n" * 4),
                       ("header.bin", bytes([4, 0, 2, 0, 0, 0, 9, 0]))]:
        with pytest.raises(Image.UnidentifiedImageError):
            Image.open(write_bytes(os.path.join(folder, name), data))


def test_a_file_named_cut_whose_first_record_is_empty_opens_and_says_where_it_breaks(folder):
    # A good header and an empty first record: a CUT file of that size,
    # damaged at its first row.
    path = write_bytes(os.path.join(folder, "empty.cut"), bytes([4, 0, 2, 0, 0, 0, 0, 0]))
    with Image.open(path) as image:
        assert image.size == (4, 2)
        with pytest.raises(OSError, match="empty.cut: damaged at row 0 of 2: damaged line record$"):
            image.load()


def test_a_file_of_another_name_is_claimed_after_pillows_formats(folder):
    # 5 x 4: a header that neither PCX nor TGA accepts.
    path = make_cut(folder, "plain", 5, 4)
    shutil.move(path, os.path.join(folder, "plain.bin"))
    with Image.open(os.path.join(folder, "plain.bin")) as image:
        assert image.format == "CUT"
        assert image.tobytes() == b"".join(rows_of(5, 4))


def test_pixels_come_from_the_file_that_was_opened(folder):
    path = make_cut(folder, "a", 6, 3)
    os.makedirs(os.path.join(folder, "elsewhere"))
    here = os.getcwd()
    os.chdir(folder)
    try:
        image = Image.open("a.cut")
        os.chdir("elsewhere")
        # Replaced by another picture, of another size, after the open.
        write_bytes(os.path.join(folder, "b.cut"), cut_file(2, 2, [b"\1\1", b"\2\2"]))
        os.replace(os.path.join(folder, "b.cut"), os.path.join(folder, "a.cut"))
        with image:
            assert image.tobytes() == b"".join(rows_of(6, 3))
            assert image.getpalette()[:768] == FLAT_COLOURS
    finally:
        os.chdir(here)


def test_a_file_object_whose_name_is_now_another_file_gets_no_pal_file(folder):
    path = make_cut(folder, "a", 6, 3)
    with open(path, "rb") as f:
        write_bytes(os.path.join(folder, "b.cut"), cut_file(6, 3, rows_of(6, 3)))
        os.replace(os.path.join(folder, "b.cut"), path)
        with Image.open(f) as image:
            assert image.info["pal_path"] is None
            assert image.getpalette()[:6] == [0, 0, 0, 1, 1, 1]
            assert image.tobytes() == b"".join(rows_of(6, 3))


def test_damaged_files_raise_the_kits_words_or_keep_the_rows_before(folder):
    rows = rows_of(6, 3)
    good = cut_file(6, 3, rows)
    second = 6 + 2 + (good[6] | good[7] << 8)  # where row 1's record starts
    for name, data, kept, words in [
            ("a bad terminator in row 0", good[:second - 1] + b"\x05" + good[second:], 0,
             "damaged at row 0 of 3: damaged line record"),
            ("cut short by a byte", good[:-1], 2, "cut short at row 2 of 3"),
            ("cut short inside row 1's record", good[:second + 4], 1, "cut short at row 1 of 3")]:
        path = write_bytes(os.path.join(folder, "bad.cut"), data)
        with Image.open(path) as image:
            assert image.size == (6, 3), name
            with pytest.raises(OSError, match=f"bad.cut: {words}$"):
                image.load()
        with Image.open(path) as image:
            with pytest.raises(OSError, match=f"bad.cut: {words}$"):
                image.verify()
        with pytest.raises(OSError, match=f"bad.cut: {words}$"):
            cutfilter.read(path)
        ImageFile.LOAD_TRUNCATED_IMAGES = True
        try:
            with Image.open(path) as image:
                pixels = image.tobytes()
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False
        assert pixels == b"".join(rows[:kept]) + bytes(6 * (3 - kept)), name
    # A header alone names no rows: still a CUT file of that size, cut short.
    path = write_bytes(os.path.join(folder, "short.cut"), good[:6])
    with Image.open(path) as image:
        with pytest.raises(OSError, match="short.cut: cut short at row 0 of 3$"):
            image.load()
    with Image.open(write_bytes(os.path.join(folder, "good.cut"), good)) as image:
        assert image.verify() is None


def test_bytes_without_a_file_are_read_from_a_copy_that_close_removes(folder, monkeypatch):
    data = cut_file(8, 3, rows_of(8, 3))
    # Temporary files, if any, go to a folder of this test's own, which
    # other tests running at once do not touch.
    private = os.path.join(folder, "tmp")
    os.mkdir(private)
    monkeypatch.setattr(tempfile, "tempdir", private)
    opened = len(os.listdir("/proc/self/fd"))
    images = [Image.open(io.BytesIO(data)) for _ in range(20)]
    for image in images:
        assert image.tobytes() == b"".join(rows_of(8, 3))
        assert image.info["pal_path"] is None
    # Unloaded images hold no copy: no descriptor each, nothing to warn of
    # when one is dropped unclosed.
    unloaded = [Image.open(io.BytesIO(data)) for _ in range(300)]
    assert len(os.listdir("/proc/self/fd")) == opened
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        Image.open(io.BytesIO(data))
        import gc
        gc.collect()
    for image in images + unloaded:
        image.close()
    assert len(os.listdir("/proc/self/fd")) == opened
    assert os.listdir(private) == []


def test_large_bytes_that_are_not_cut_are_refused_without_a_copy(folder, monkeypatch):
    # A header that passes the first check, then 50 MiB that are no records.
    data = bytes([200, 0, 100, 0, 0, 0]) + b"\0" * (50 << 20)
    copies = []
    monkeypatch.setattr(cutfilter.pillow, "_in_memory_copy",
                        lambda fp: copies.append(fp) or io.BytesIO())
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(data))
    assert copies == []


def test_a_path_and_a_string_find_the_same_pal_file(folder):
    # A working folder so deep that the absolute name is too long for the
    # PAL path rule, while the name as given fits.
    deep = folder
    while len(deep) < 258:
        deep = os.path.join(deep, "d" * min(40, 258 - len(deep)))
    os.makedirs(deep)
    make_cut(deep, "s", 4, 2)
    here = os.getcwd()
    os.chdir(deep)
    try:
        assert len(os.fsencode(os.path.abspath("s.PAL"))) >= 260  # past the rule's limit
        assert cutfilter.palette_path(os.path.abspath("s.cut")) == os.path.abspath("s.PAL")
        for name in ("s.cut", Path("s.cut")):
            with Image.open(name) as image:
                assert image.info["pal_path"] is not None, type(name)
                assert image.getpalette()[:768] == FLAT_COLOURS
    finally:
        os.chdir(here)


def p_image(used, palette_mode="RGB"):
    image = Image.new("P", (4, 2))
    image.putpalette(FLAT_COLOURS if palette_mode == "RGB" else
                     [v for c in COLOURS for v in (*c, 0 if c == COLOURS[9] else 255)],
                     palette_mode)
    image.putdata([used] * 8)
    return image


def transparency_cases():
    grey = Image.new("L", (3, 3), 40)
    rgb = Image.new("RGB", (3, 3), (1, 2, 3))
    cases = []
    for used, image, key in [
            (True, p_image(9), 9), (False, p_image(8), 9),
            (True, p_image(9), bytes([255] * 9 + [0])), (False, p_image(8), bytes([255] * 9 + [0])),
            (True, p_image(9, "RGBA"), None), (False, p_image(8, "RGBA"), None),
            (True, grey, 40), (False, grey, 41), (True, rgb, (1, 2, 3)), (False, rgb, (3, 2, 1)),
            (True, Image.new("RGBA", (2, 2), (1, 2, 3, 0)), None),
            (False, Image.new("RGBA", (2, 2), (1, 2, 3, 255)), None)]:
        image = image.copy()
        if key is not None:
            image.info["transparency"] = key
        cases.append(pytest.param(image, used, id=f"{image.mode} {key!r} {'used' if used else 'unused'}"))
    return cases


@pytest.mark.parametrize("image,used", transparency_cases())
def test_transparency_that_a_pixel_uses_is_refused_everywhere(folder, image, used):
    path = os.path.join(folder, "t.cut")
    if used:
        with pytest.raises(ValueError, match="transparency, which CUT cannot store"):
            image.save(path)
        with pytest.raises(ValueError, match="transparency, which CUT cannot store"):
            cutfilter.save(image, path)
    else:
        cutfilter.save(image, path)
        with Image.open(path) as back, warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Pillow's advice on a bytes key
            assert back.convert("RGB").tobytes() == image.convert("RGB").tobytes()


@pytest.mark.parametrize("mode", ["LA", "PA", "F", "CMYK"])
def test_modes_cut_cannot_hold_raise_oserror_as_pillows_plugins_do(folder, mode):
    image = Image.new(mode, (2, 2))
    with pytest.raises(OSError, match=f"cannot write mode {mode} as CUT"):
        image.save(os.path.join(folder, "m.cut"))
    with pytest.raises(OSError, match=f"cannot write mode {mode} as CUT"):
        cutfilter.save(image, os.path.join(folder, "n.cut"))


def test_rgb_of_256_colours_is_saved_exactly(folder):
    # Colours that share Pillow's palette cache cells (4 levels a channel)
    # and fill every level of every channel.
    rng = random.Random(9)
    colours = [(i, 255 - i, (i * 3) % 256) for i in range(254)] + [(1, 254, 4), (0, 255, 1)]
    pixels = [colours[rng.randrange(256)] for _ in range(64 * 40)]
    image = Image.new("RGB", (64, 40))
    image.putdata(pixels)
    path = os.path.join(folder, "rgb.cut")
    image.save(path)
    with Image.open(path) as back:
        assert back.convert("RGB").tobytes() == image.tobytes()


def test_a_decompression_bomb_is_refused_at_open(folder):
    # 65535 x 65535 in 196 KB: every record is a lone terminator.
    path = write_bytes(os.path.join(folder, "bomb.cut"),
                       bytes([255, 255, 255, 255, 0, 0]) + b"\1\0\0" * 65535)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Image.DecompressionBombError):
            Image.open(path)
    with pytest.raises(ValueError, match="the picture is 65535 \u00d7 65535, larger than this "
                                         "program's limit of 89478485 pixels"):
        cutfilter.read(path)


def test_a_load_goes_straight_into_the_images_rows_or_copies_where_it_cannot(folder, monkeypatch):
    rows = rows_of(37, 5)
    path = make_cut(folder, "direct", 37, 5)
    # This Pillow shows its rows: the decoder hands Pillow nothing to copy.
    assert cutfilter.pillow._row_pointers(Image.new("P", (37, 5)).im, 37, 5) is not None
    with monkeypatch.context() as patched:
        patched.setattr(ImageFile.PyDecoder, "set_as_raw",
                        lambda *args: pytest.fail("the rows were copied"))
        with Image.open(path) as image:
            assert image.tobytes() == b"".join(rows)
    # A Pillow that does not: the indices are copied in, the same pixels.
    monkeypatch.setattr(cutfilter.pillow, "_row_pointers", lambda *args: None)
    with Image.open(path) as image:
        assert image.tobytes() == b"".join(rows)
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    try:
        with open(path, "rb") as f:
            data = f.read()
        with Image.open(write_bytes(os.path.join(folder, "short.cut"), data[:-3])) as image:
            assert image.tobytes()[:37 * 4] == b"".join(rows[:4])
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False


def test_one_format_cut_registered_without_loading_every_plugin():
    # In a fresh interpreter: importing the plugin leaves Pillow's own
    # plugins to load when Pillow wants them, and users see one format.
    code = ("import cutfilter.pillow\n"
            "from PIL import Image\n"
            "assert Image._initialized < 2, Image._initialized\n"
            "assert [f for f in Image.ID if 'CUT' in f] == ['CUT'], Image.ID\n"
            "import sys\n"
            "image = Image.open(sys.argv[1])\n"
            "assert repr(image).startswith('<cutfilter.pillow.CutImageFile'), repr(image)\n"
            "assert Image.ID[0] == 'CUT'\n")
    subprocess.run([sys.executable, "-c", code, os.environ["SAMPLE"]], check=True)


def test_a_save_that_cannot_be_made_names_its_target(folder):
    image = Image.new("P", (4, 2))
    target = "/proc/cutfilter-test.cut"  # a folder where no file can be made
    with pytest.raises(OSError) as raised:
        cutfilter.save(image, target)
    assert str(raised.value).startswith(target + ": "), raised.value
