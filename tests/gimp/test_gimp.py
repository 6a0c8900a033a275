"""The GIMP plug-in as GIMP runs it: gimp-console-2.10 in batch mode, with a
fresh HOME whose GIMP folder holds the plug-in (or with the plug-in that a
package installed), driven by Script-Fu. What GIMP opens and exports is held
to cutconv's conversions of the same pictures.

    GIMP_PLUGIN=build/hosts/gimp/plug-ins/file-cut/file-cut CUTCONV=... \
        PYTHONPATH=hosts/python CUTFILTER_LIBRARY_DIR=build/lib python3 -m pytest tests/gimp
GIMP_PLUGIN=installed uses the plug-in in GIMP's own folder."""
import os
import shutil
import subprocess

import pytest
from PIL import Image

import cutfilter

CUTCONV = os.environ.get("CUTCONV", "build/hosts/cutconv/cutconv")
PLUGIN = os.environ.get("GIMP_PLUGIN", "build/hosts/gimp/plug-ins/file-cut/file-cut")
SAMPLE = os.environ.get("SAMPLE", "examples/sample.cut")
GREY_RAMP = [level for level in range(256) for _ in range(3)]


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """A fresh HOME, as a user's first, shared by the module's GIMP runs
    (GIMP builds its caches there once)."""
    return tmp_path_factory.mktemp("home")


@pytest.fixture
def folder(tmp_path, home):
    os.environ["CUTFILTER_TEST_HOME"] = str(home)
    return tmp_path


def gimp(_folder, *commands):
    """Runs GIMP in batch mode with the module's HOME, each command a -b of
    its own (one that fails does not stop the next); what it printed."""
    from pathlib import Path
    home = Path(os.environ["CUTFILTER_TEST_HOME"])
    plugins = home / ".config" / "GIMP" / "2.10" / "plug-ins" / "file-cut"
    if PLUGIN != "installed" and not plugins.exists():
        plugins.mkdir(parents=True)
        shutil.copy(PLUGIN, plugins / "file-cut")
    arguments = ["gimp-console-2.10", "-i", "-d", "-f", "-n"]
    for command in (*commands, "(gimp-quit 0)"):
        arguments += ["-b", command]
    run = subprocess.run(arguments, capture_output=True, text=True, timeout=300,
                         env={"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    return run.stdout + run.stderr


def cutconv(*arguments):
    run = subprocess.run([CUTCONV, "-q", "-f", *arguments], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run


def load_and_export_png(cut, png):
    return (f'(let* ((image (car (file-cut-load RUN-NONINTERACTIVE "{cut}" "{cut}")))'
            f' (drawable (car (gimp-image-get-active-drawable image))))'
            f' (file-png-save-defaults RUN-NONINTERACTIVE image drawable "{png}" "{png}"))')


def load_png_and_export_cut(png, cut):
    return (f'(let* ((image (car (file-png-load RUN-NONINTERACTIVE "{png}" "{png}")))'
            f' (drawable (car (gimp-image-get-active-drawable image))))'
            f' (file-cut-save RUN-NONINTERACTIVE image drawable "{cut}" "{cut}"))')


def load_cut_and_export_cut(source, target):
    return (f'(let* ((image (car (file-cut-load RUN-NONINTERACTIVE "{source}" "{source}")))'
            f' (drawable (car (gimp-image-get-active-drawable image))))'
            f' (file-cut-save RUN-NONINTERACTIVE image drawable "{target}" "{target}"))')


def picture(path):
    image = Image.open(path)
    return image.mode, image.size, image.tobytes(), image.getpalette()


def test_a_cut_file_opens_in_its_pal_colours_or_in_grey_with_a_message(folder):
    shutil.copy(SAMPLE, folder / "sample.cut")
    shutil.copy(cutfilter.palette_path(SAMPLE), folder / "sample.PAL")
    shutil.copy(SAMPLE, folder / "lower.cut")
    shutil.copy(cutfilter.palette_path(SAMPLE), folder / "lower.pal")
    shutil.copy(SAMPLE, folder / "alone.cut")
    said = gimp(folder, *(load_and_export_png(folder / f"{name}.cut", folder / f"{name}.png")
                          for name in ("sample", "lower", "alone")))
    cutconv("to-png", str(folder / "sample.cut"), str(folder / "by-cutconv.png"))
    expected = picture(folder / "by-cutconv.png")
    assert expected[0] == "P"
    assert picture(folder / "sample.png") == expected, said
    assert picture(folder / "lower.png") == expected, said
    mode, size, indices, palette = picture(folder / "alone.png")
    assert (mode, size, indices) == expected[:3]
    assert palette == GREY_RAMP
    assert f"{folder}/alone.cut: no palette file {folder}/alone.PAL (grey ramp)" in said


def test_indexed_grey_and_rgb_images_export_as_cutconv_converts_them(folder):
    cutconv("to-png", SAMPLE, str(folder / "indexed.png"))
    grey = Image.frombytes("L", (50, 20), bytes((x * 5 + y) & 255 for y in range(20) for x in range(50)))
    grey.save(folder / "grey.png")
    # 200 colours, first seen in an order that is not their sorted one.
    colours = [(i, (i * 3) & 255, 255 - i) for i in range(200)]
    rgb = Image.new("RGB", (40, 30))
    rgb.putdata([colours[(i * 7) % 200] for i in range(1200)])
    assert len(rgb.getcolors(1200)) == 200
    rgb.save(folder / "rgb.png")
    said = gimp(folder, *(load_png_and_export_cut(folder / f"{name}.png", folder / f"{name}.cut")
                          for name in ("indexed", "grey", "rgb")))
    for name in ("indexed", "grey", "rgb"):
        (folder / "cutconv").mkdir(exist_ok=True)
        cutconv("from-png", str(folder / f"{name}.png"), str(folder / "cutconv" / f"{name}.cut"))
        for suffix in (".cut", ".PAL"):
            made = (folder / f"{name}{suffix}").read_bytes()
            assert made == (folder / "cutconv" / f"{name}{suffix}").read_bytes(), (name, suffix, said)


def test_what_cut_cannot_hold_is_refused_and_the_old_files_stay(folder):
    many = Image.new("RGB", (30, 10))
    many.putdata([(i, 255 - i, i % 7) for i in range(300)])
    many.save(folder / "many.png")
    clear = Image.new("RGBA", (4, 4), (10, 20, 30, 255))
    clear.putpixel((1, 1), (10, 20, 30, 0))
    clear.save(folder / "clear.png")
    for name in ("many", "clear"):
        (folder / f"{name}.cut").write_bytes(b"the old picture")
        (folder / f"{name}.PAL").write_bytes(b"the old palette")
    said = gimp(folder, *(load_png_and_export_cut(folder / f"{name}.png", folder / f"{name}.cut")
                          for name in ("many", "clear")))
    assert ("many.cut: The image has more than 256 colours, more than a CUT palette holds; "
            "make it indexed first (Image → Mode → Indexed).") in said
    assert ("clear.cut: The image has transparency, which CUT cannot store; remove the alpha "
            "channel (Layer → Transparency → Remove Alpha Channel).") in said
    for name in ("many", "clear"):
        assert (folder / f"{name}.cut").read_bytes() == b"the old picture"
        assert (folder / f"{name}.PAL").read_bytes() == b"the old palette"
    # No temporary is left beside them.
    assert sorted(os.listdir(folder)) == [
        "clear.PAL", "clear.cut", "clear.png", "many.PAL", "many.cut", "many.png"]


def test_damaged_truncated_and_huge_files(folder):
    rows = bytes(range(4)) * 3
    header = bytes([4, 0, 3, 0, 0, 0])
    record = bytes([6, 0, 4, 0, 1, 2, 3, 0])  # a literal of the row's 4 pixels, then the terminator
    bad = bytes([3, 0, 0x86, 5, 0])  # a run of 6, past the row
    (folder / "short.cut").write_bytes((header + record * 3)[:-2])
    (folder / "damaged.cut").write_bytes(header + record + bad + record)
    (folder / "firstrow.cut").write_bytes(header + bad + record * 2)
    (folder / "huge.cut").write_bytes(b"\xff\xff\xff\xff\0\0" + b"\1\0\0" * 3)
    said = gimp(folder, *(load_and_export_png(folder / f"{name}.cut", folder / f"{name}.png")
                          for name in ("short", "damaged", "firstrow", "huge")))
    assert f"{folder}/short.cut: cut short at row 2 of 3; the rows below it are index 0" in said
    assert f"{folder}/damaged.cut: damaged at row 1 of 3: damaged line record; the rows below it are index 0" in said
    for name in ("short", "damaged"):
        mode, size, indices, _ = picture(folder / f"{name}.png")
        kept = 2 if name == "short" else 1
        assert (mode, size) == ("P", (4, 3))
        assert indices == rows[:4 * kept] + bytes(4 * (3 - kept))
    assert f"{folder}/firstrow.cut: damaged at row 0 of 3: damaged line record" in said
    assert f"{folder}/huge.cut: the picture is 65535 × 65535, larger than this program's limit" in said
    assert not (folder / "firstrow.png").exists() and not (folder / "huge.png").exists()


def test_every_width_from_1_to_64_goes_through_gimp_and_back_unchanged(folder):
    commands = []
    for width in range(1, 65):
        indices = bytes((x * 7 + y * 3 + width) & 255 for y in range(3) for x in range(width))
        colours = [((i * 5) & 255, (i * 9) & 255, (255 - i)) for i in range(256)]
        cutfilter.write(str(folder / f"w{width}.cut"), width, 3, indices, colours)
        commands.append(load_cut_and_export_cut(folder / f"w{width}.cut", folder / f"again{width}.cut"))
    said = gimp(folder, *commands)
    changed = [width for width in range(1, 65)
               if (folder / f"again{width}.cut").read_bytes() != (folder / f"w{width}.cut").read_bytes()
               or (folder / f"again{width}.PAL").read_bytes() != (folder / f"w{width}.PAL").read_bytes()]
    assert changed == [], said


def test_the_open_dialog_gets_a_preview_and_the_procedures_are_documented(folder):
    shutil.copy(SAMPLE, folder / "sample.cut")
    shutil.copy(cutfilter.palette_path(SAMPLE), folder / "sample.PAL")
    said = gimp(folder,
                f'(let* ((result (file-cut-load-thumb "{folder}/sample.cut" 128)) (image (car result)))'
                f' (gimp-message (string-append "preview " (number->string (car (gimp-image-width image)))'
                f' " x " (number->string (car (gimp-image-height image))) " of "'
                f' (number->string (cadr result)) " x " (number->string (caddr result)))))',
                '(gimp-message (string-append "help: " (cadr (gimp-procedural-db-proc-info "file-cut-load"))))',
                '(gimp-message (string-append "help: " (cadr (gimp-procedural-db-proc-info "file-cut-save"))))')
    assert "preview 128 x 96 of 640 x 480" in said
    assert "help: Opens a Dr. Halo CUT image as an indexed image, in the colours of the PAL file" in said
    assert "help: Writes the CUT file and, beside it, its PAL file" in said
