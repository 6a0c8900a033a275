"""The file(1) rules for CUT and PAL files (hosts/magic/cutfilter.magic),
with Debian's file and its Python binding (python3-magic): they name CUT
and PAL files, and leave every other file of the detection corpus (other
formats made with Pillow, random bytes, text, XML and other palettes named
*.cut and *.pal) as file names it without them.

    MAGIC_RULES=hosts/magic/cutfilter.magic PYTHONPATH=hosts/python \
        CUTFILTER_LIBRARY_DIR=build/lib python3 -m unittest tests/archives/test_magic.py
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import cutfilter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import corpus  # noqa: E402 - the detection corpus, beside the benchmarks

RULES = os.environ.get("MAGIC_RULES", "hosts/magic/cutfilter.magic")
SYSTEM = "/usr/share/misc/magic"
SAMPLE = os.environ.get("SAMPLE", "examples/sample.cut")


def file_says(paths, magic, mime=False):
    """What file -b says of each path with the magic files given."""
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as listing:
        listing.write("\n".join(paths) + "\n")
    try:
        flags = ["--mime-type"] if mime else []
        out = subprocess.run(["file", "-b", *flags, "-m", magic, "-f", listing.name],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(listing.name)
    lines = out.splitlines()
    assert len(lines) == len(paths), (len(lines), len(paths))
    return dict(zip(paths, lines))


def jasc_palette():
    return ("JASC-PAL\r\n0100\r\n256\r\n" + "".join(f"{i} {i} {i}\r\n" for i in range(256))).encode()


def riff_palette():
    entries = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256))
    data = struct.pack("<HH", 0x300, 256) + entries
    chunk = b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"PAL " + chunk


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="cutfilter-magic-")
        folder = cls.folder
        cls.cuts = corpus.cut_files(folder, 64, (1, 2, 3, 7))
        cls.cuts += corpus.common_cut_files(folder, (1, 2, 3))
        cls.pals = []
        for path in cls.cuts[::25]:
            cls.pals.append(cutfilter.palette_path(path))
        # The PAL files the filter writes beside the CUT files it writes.
        cls.pals = [path for path in cls.pals if os.path.exists(path)]
        cls.others = corpus.other_files(folder, random.Random(42), 600, 600)
        named = {
            "notes.cut": b"A cutscene: the hero enters.\nHe leaves.\n",
            "grade.cut": b'<?xml version="1.0"?>\n<ColorCorrection id="a"><SOPNode/></ColorCorrection>\n',
            "empty.cut": b"",
            "jasc.pal": jasc_palette(),
            "riff.pal": riff_palette(),
            "short.pal": b"AH",
        }
        for name, data in named.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            cls.others.append(path)

    @classmethod
    def tearDownClass(cls):
        for name in os.listdir(cls.folder):
            os.unlink(os.path.join(cls.folder, name))
        os.rmdir(cls.folder)

    def test_cut_and_pal_files_are_named_with_their_size_and_colours(self):
        said = file_says([SAMPLE, cutfilter.palette_path(SAMPLE)] + self.cuts + self.pals,
                         f"{RULES}:{SYSTEM}")
        self.assertEqual(said[SAMPLE], "Dr. Halo CUT image, 640 x 480")
        self.assertEqual(said[cutfilter.palette_path(SAMPLE)], "Dr. Halo palette, 256 colours")
        wrong = []
        for path in self.cuts:
            width, height = cutfilter.describe(path)[:2]
            if said[path] != f"Dr. Halo CUT image, {width} x {height}":
                wrong.append((os.path.basename(path), said[path]))
        self.assertEqual(wrong, [])
        self.assertGreater(len(self.pals), 0)
        for path in self.pals:
            self.assertEqual(said[path], "Dr. Halo palette, 256 colours")
        print(f"named: {len(self.cuts) + 1} CUT files, {len(self.pals) + 1} PAL files",
              file=sys.stderr)

    def test_every_other_file_is_named_as_without_the_rules(self):
        with_rules = file_says(self.others, f"{RULES}:{SYSTEM}")
        without = file_says(self.others, SYSTEM)
        # With more than one magic file loaded, file 5.44 sets the parts of
        # some descriptions (an icon's embedded PNG images) apart with an
        # escaped line break and a dash: the same words, told otherwise.
        def words(said):
            return said.replace("\\012- ", "")
        changed = [(os.path.basename(path), without[path], with_rules[path])
                   for path in self.others if words(with_rules[path]) != words(without[path])]
        self.assertEqual(changed, [])
        print(f"unchanged: {len(self.others)} other files", file=sys.stderr)

    def test_mime_types_for_file_and_libmagic(self):
        pal = cutfilter.palette_path(SAMPLE)
        types = file_says([SAMPLE, pal], f"{RULES}:{SYSTEM}", mime=True)
        self.assertEqual(types, {SAMPLE: "image/x-dr-halo-cut", pal: "application/x-dr-halo-palette"})
        import magic  # Debian's python3-magic, over file's libmagic
        finder = magic.Magic(mime=True, magic_file=f"{RULES}:{SYSTEM}")
        self.assertEqual(finder.from_file(SAMPLE), "image/x-dr-halo-cut")
        self.assertEqual(finder.from_file(pal), "application/x-dr-halo-palette")
        with open(os.path.join(self.folder, "jasc.pal"), "rb") as jasc:
            self.assertNotEqual(finder.from_buffer(jasc.read()), "application/x-dr-halo-palette")
        described = magic.Magic(magic_file=f"{RULES}:{SYSTEM}")
        self.assertEqual(described.from_file(SAMPLE), "Dr. Halo CUT image, 640 x 480")

def rule_lines(text):
    """The lines of magic rules in text, without comments and blank lines."""
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


class Proposal(unittest.TestCase):
    def test_the_rules_proposed_in_the_documentation_are_the_installed_ones(self):
        with open(RULES) as rules:
            installed = rule_lines(rules.read())
        with open(os.path.join(os.path.dirname(os.path.abspath(RULES)), "..", "..", "doc",
                               "magic.md")) as text:
            document = text.read()
        block = document.split("```\n")[3]  # the block under the proposal's heading
        self.assertEqual(rule_lines(block), installed)


if __name__ == "__main__":
    unittest.main()
