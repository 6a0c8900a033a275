"""Small builders for the CUT and PAL bytes that the Python tests feed the
filter's hosts (the gdk-pixbuf loader, the Python package)."""
import os
import struct

COLOURS = [(i, 255 - i, (i * 37) % 256) for i in range(256)]


def record_of(row):
    """A valid line record that is not the filter's own encoding: runs where
    neighbours are equal, literals elsewhere, then the terminator."""
    record, at = bytearray(), 0
    while at < len(row):
        run = 1
        while at + run < len(row) and row[at + run] == row[at] and run < 126:
            run += 1
        if run >= 2:
            record += bytes([0x80 + run, row[at]])
        else:
            end = at + 1
            while end < len(row) and end - at < 127 and (end + 1 >= len(row) or row[end] != row[end + 1]):
                end += 1
            record.append(end - at)
            record += row[at:end]
            run = end - at
        at += run
    record.append(0)
    return bytes(record)


def cut_file(width, height, rows):
    data = bytearray(struct.pack("<HHH", width, height, 0))
    for row in rows:
        record = record_of(row)
        data += struct.pack("<H", len(record)) + record
    return bytes(data)


def pal_file(colours):
    """The PAL layout: a 40-byte header, 256 entries of three 16-bit words in
    512-byte blocks (an entry never reaches a block's last byte)."""
    data = bytearray(b"AH" + struct.pack("<H", 227) + b"\0\0\x0a\0" + b"\0" * 4)
    data += struct.pack("<HHHH", 255, 255, 255, 255) + b"\0" * 20
    for red, green, blue in colours:
        if len(data) % 512 + 6 >= 512:
            data += b"\0" * (512 - len(data) % 512)
        data += struct.pack("<HHH", red, green, blue)
    return bytes(data + b"\0" * (2048 - len(data)))


def rows_of(width, height):
    """Rows of a test picture: varied pixels, in runs for very wide rows (a
    record of more than 65535 bytes would not fit its count)."""
    return [bytes((x // 40 * 7 + y * 13 if width > 20000 else x * 7 + y * 13 + (x * y) % 5) % 256
                  for x in range(width)) for y in range(height)]


def make_cut(folder, name, width, height, with_pal=True):
    """folder/name.cut, and its PAL file of COLOURS unless with_pal is false."""
    path = os.path.join(folder, name + ".cut")
    with open(path, "wb") as f:
        f.write(cut_file(width, height, rows_of(width, height)))
    if with_pal:
        with open(os.path.join(folder, name + ".PAL"), "wb") as f:
            f.write(pal_file(COLOURS))
    return path
