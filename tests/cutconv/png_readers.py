"""Every PNG that cutconv to-png writes, read by zlib and by Pillow, gives
exactly the picture: pictures of one stripe of rows and of many, rows that
end inside a stripe and at its end, every level, every way of compressing.

    png_readers.py CUTCONV PNG_WRITER_HEADER

Pictures of over 1 MiB of rows are the ones cutconv writes in stripes on
several threads; the stripe size is read from the writer's header.
"""
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

CUTCONV = sys.argv[1]
with open(sys.argv[2]) as header:
    factors = re.search(r"STRIPE_SIZE = ([0-9 *]+);", header.read()).group(1).split("*")
STRIPE = 1
for factor in factors:
    STRIPE *= int(factor)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def indexed_png(width, height, pixels, palette):
    rows = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def image_data(png):
    at, data = 8, b""
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        assert struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body)
        if kind == b"IDAT":
            data += body
        at += 12 + length
    return data


def picture(width, height):
    # Runs and noise, different on every row, so stripes compress unevenly.
    noise = os.urandom(width * height)
    return bytes(noise[i] if noise[i] < 96 else (i // 37) & 0xFF for i in range(width * height))


def main():
    palette = bytes((c, 255 - c, c * 7 & 0xFF)[k] for c in range(256) for k in range(3))
    # A small picture (compressed whole), then pictures in stripes: rows
    # that end at a stripe's end (width + 1 divides it), and rows across
    # the ends.
    big = (1 << 20) + 1
    shapes = [(7, 3), (STRIPE - 1, big // STRIPE + 1), (1000, big // 1001 + 1), (4096, big // 4097 + 1)]
    ways = [["--one-stream"], ["--threads", "1"], ["--threads", "4"], ["--threads", "8"]]
    checked = 0
    with tempfile.TemporaryDirectory() as folder:
        for width, height in shapes:
            pixels = picture(width, height)
            source = os.path.join(folder, "in.png")
            with open(source, "wb") as out:
                out.write(indexed_png(width, height, pixels, palette))
            cut = os.path.join(folder, "in.cut")
            subprocess.run([CUTCONV, "from-png", "-q", "-f", source, cut], check=True)
            for level in range(1, 10):
                for way in ways:
                    output = os.path.join(folder, "out.png")
                    subprocess.run([CUTCONV, "to-png", "-q", "-f", f"-{level}", *way, cut, output],
                                   check=True)
                    with open(output, "rb") as made:
                        png = made.read()
                    what = f"{width} x {height}, level {level}, {' '.join(way)}"
                    rows = zlib.decompress(image_data(png))
                    expected = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
                    assert rows == expected, f"zlib: {what}"
                    with Image.open(io.BytesIO(png)) as image:
                        assert image.mode == "P" and image.size == (width, height), what
                        assert image.tobytes() == pixels, f"Pillow: {what}"
                        assert bytes(image.getpalette()[:768]) == palette, f"Pillow palette: {what}"
                    checked += 1
    print(f"read {checked} PNGs exactly")


main()
