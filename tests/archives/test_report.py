"""cutconv's reports for preservation workflows: every line of check --json
and info --json validates against doc/check-report.schema.json, and says
of each file its digest, its standing (well-formed and valid, or why not,
and where), its PAL pairing and its identifiers, as the manual's batch
command runs it.

    CUTCONV=build/hosts/cutconv/cutconv PYTHONPATH=hosts/python \
        CUTFILTER_LIBRARY_DIR=build/lib python3 -m unittest tests/archives/test_report.py
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import jsonschema

import cutfilter

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CUTCONV = os.environ.get("CUTCONV", "build/hosts/cutconv/cutconv")
SAMPLE = os.path.join(ROOT, "examples", "sample.cut")
with open(os.path.join(ROOT, "doc", "check-report.schema.json")) as schema_file:
    SCHEMA = json.load(schema_file)
CHECK = jsonschema.Draft202012Validator(SCHEMA)
INFO = jsonschema.Draft202012Validator({**SCHEMA, "$ref": "#/$defs/info"})
CHECK.check_schema(SCHEMA)


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def lines(command, *arguments, stdin=None):
    run = subprocess.run([CUTCONV, command, "--json", "-j", "1", *arguments], input=stdin,
                         capture_output=True)
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="cutfilter-report-")
        f = cls.file
        with open(SAMPLE, "rb") as data:
            sample = data.read()
        pal = cutfilter.palette_path(SAMPLE)
        shutil.copy(SAMPLE, f("good.cut"))
        shutil.copy(pal, f("good.PAL"))
        shutil.copy(SAMPLE, f("lower.cut"))
        shutil.copy(pal, f("lower.pal"))
        shutil.copy(SAMPLE, f("alone.cut"))
        shutil.copy(SAMPLE, f("badpal.cut"))
        cls.write("badpal.PAL", b"JASC-PAL\r\n0100\r\n256\r\n")
        cls.write("trailing.cut", sample + b"\0" * 5)
        cls.write("short.cut", sample[:len(sample) // 2])
        # Width 4, two rows: the first record's run covers the row twice over;
        # the records follow each other to the end all the same.
        cls.write("damaged.cut", bytes([4, 0, 2, 0, 0, 0, 3, 0, 0x88, 5, 0, 3, 0, 0x84, 5, 0]))
        cls.write("notcut.cut", b"not a picture at all")
        cls.write("empty.cut", b"")
        cls.write("café.cut", sample)
        # A name that is not UTF-8, as old archives hold them.
        with open(os.path.join(os.fsencode(cls.folder), b"old\xe9.cut"), "wb") as out:
            out.write(sample)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    @classmethod
    def file(cls, name):
        return os.path.join(cls.folder, name)

    @classmethod
    def write(cls, name, data):
        with open(cls.file(name), "wb") as out:
            out.write(data)

    def check(self, *names):
        reports = lines("check", *[self.file(name) for name in names])
        for report in reports:
            CHECK.validate(report)
        return {os.path.basename(report["path"]): report for report in reports}

    def test_standing_in_the_words_of_preservation_tools(self):
        reports = self.check("good.cut", "trailing.cut", "short.cut", "damaged.cut", "notcut.cut",
                             "empty.cut", "missing.cut")
        standing = {name: (r["status"]["words"], r["status"]["where"]) for name, r in reports.items()}
        self.assertEqual(standing["good.cut"], ("well-formed and valid", None))
        self.assertEqual(standing["trailing.cut"], ("well-formed and valid", None))
        self.assertEqual(reports["trailing.cut"]["trailingBytes"], 5)
        words, where = standing["short.cut"]
        self.assertEqual(words, "not well-formed")
        self.assertRegex(reports["short.cut"]["status"]["why"], r"^cut short at row \d+ of 480$")
        # The offset is where the first record missing begins: the sum of the
        # records before it.
        with open(self.file("short.cut"), "rb") as data:
            short = data.read()
        offset = 6
        for _ in range(where["row"]):
            offset += 2 + int.from_bytes(short[offset:offset + 2], "little")
        self.assertEqual(where["offset"], offset)
        self.assertEqual(reports["short.cut"]["rowsDecoded"], where["row"])
        self.assertEqual(standing["damaged.cut"][0], "well-formed, not valid")
        self.assertEqual(reports["damaged.cut"]["status"]["why"], reports["damaged.cut"]["result"]["message"])
        self.assertEqual(reports["damaged.cut"]["damagedRow"], 0)
        for name in ("notcut.cut", "empty.cut"):
            self.assertEqual(standing[name], ("not well-formed", {"row": None, "offset": 0}), name)
            self.assertIsNone(reports[name]["format"])
        self.assertEqual(reports["missing.cut"]["status"]["words"], "not checked")
        self.assertIsNone(reports["missing.cut"]["sha256"])

    def test_digests_pairing_and_identifiers(self):
        reports = self.check("good.cut", "lower.cut", "alone.cut", "badpal.cut")
        for name, report in reports.items():
            self.assertEqual(report["sha256"], sha256(self.file(name)), name)
            self.assertEqual(report["format"], {"name": "Dr. Halo CUT image",
                                                "mimeType": "image/x-dr-halo-cut",
                                                "pronom": "x-fmt/316"})
        pairing = {name: report["palette"]["pairing"] for name, report in reports.items()}
        self.assertEqual(pairing["good.cut"], {"found": True, "how": "exact", "why": None})
        self.assertEqual(pairing["lower.cut"], {"found": True, "how": "caseFolded", "why": None})
        self.assertEqual(pairing["alone.cut"], {"found": False, "how": None,
                                                "why": f"no palette file {self.file('alone.PAL')} (grey ramp)"})
        self.assertEqual(pairing["badpal.cut"], {"found": True, "how": "exact", "why": None})
        self.assertEqual(reports["good.cut"]["palette"]["sha256"], sha256(self.file("good.PAL")))
        self.assertEqual(reports["lower.cut"]["palette"]["sha256"], sha256(self.file("lower.pal")))
        self.assertEqual(reports["good.cut"]["palette"]["format"]["pronom"], "fmt/1186")
        self.assertEqual(reports["badpal.cut"]["palette"]["status"], "unusable")
        self.assertIsNone(reports["badpal.cut"]["palette"]["format"])
        self.assertEqual(reports["badpal.cut"]["palette"]["sha256"], sha256(self.file("badpal.PAL")))
        self.assertIsNone(reports["alone.cut"]["palette"]["sha256"])

    def test_the_digest_is_sha256_at_every_length_around_its_blocks(self):
        lengths = list(range(0, 130)) + [65535, 65536, 65537, 1 << 20]
        names = []
        for length in lengths:
            name = f"length{length}.bin"
            self.write(name, bytes((i * 7 + length) & 255 for i in range(length)))
            names.append(name)
        reports = self.check(*names)
        wrong = [name for name in names if reports[name]["sha256"] != sha256(self.file(name))]
        self.assertEqual(wrong, [])

    def test_the_fields_reports_kept_before_are_still_there(self):
        (report,) = lines("check", self.file("good.cut"))
        self.assertEqual(list(report)[:10], ["path", "width", "height", "bitsPerPixel", "palette",
                                             "result", "rowsDecoded", "damagedRow", "trailingBytes",
                                             "format"])
        self.assertEqual(list(report["palette"])[:3], ["path", "status", "reason"])
        (described,) = lines("info", self.file("good.cut"))
        self.assertEqual(list(described), ["path", "width", "height", "bitsPerPixel", "palette",
                                           "result", "trailingBytes", "format"])

    def test_every_line_of_a_batch_from_find_validates(self):
        # As the manual has an archive run it: find ... -print0 | cutconv check -0 --files-from - --json
        listing = subprocess.run(["find", self.folder, "-type", "f", "-name", "*.cut", "-print0"],
                                 check=True, capture_output=True).stdout
        reports = lines("check", "-0", "--files-from", "-", stdin=listing)
        self.assertEqual(len(reports), listing.count(b"\0"))
        for report in reports:
            CHECK.validate(report)
        names = {report["path"] for report in reports}
        self.assertIn(self.file("café.cut"), names)
        (old,) = [report for report in reports if "pathBytes" in report]
        self.assertEqual(bytes.fromhex(old["pathBytes"]),
                         os.path.join(os.fsencode(self.folder), b"old\xe9.cut"))
        for report in lines("info", "-0", "--files-from", "-", stdin=listing):
            INFO.validate(report)

    def test_the_schema_refuses_what_a_report_must_not_say(self):
        (report,) = lines("check", self.file("good.cut"))
        for broken in ({**report, "sha256": "xyz"},
                       {**report, "status": {**report["status"], "words": "fine"}},
                       {**report, "status": {**report["status"], "where": {"row": 3, "offset": 9}}},
                       {k: v for k, v in report.items() if k != "status"}):
            with self.assertRaises(jsonschema.ValidationError):
                CHECK.validate(broken)


if __name__ == "__main__":
    unittest.main()
