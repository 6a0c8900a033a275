"""A Pillow plugin for Dr. Halo CUT images, through the CUT filter.

    import cutfilter.pillow
    from PIL import Image
    im = Image.open("picture.cut")      # mode "P", in the PAL file's colours
    im.save("copy.cut")                 # writes copy.cut and copy.PAL

Works with Pillow 9.4 to 12.

Opening: CUT has no magic number. The format is the first that Image.open
tries, and decides there: a file named *.cut (in any case) whose line
records hold a row is CUT at once, so weak signatures (PCX, TGA) cannot
take it; one that does not (a BMP or PCX file so named) goes to a format
whose signature it bears, and is CUT, or refused with the filter's reason,
only when none opens it. A file of any other name is CUT only when the
filter accepts it whole, its records ending within it, and none of
Pillow's formats opens it. The PAL file beside a file opened by name is
read at open, and image.info says which: its path in pal_path (None when
the grey ramp stands in) and the kit's words for where the colours came
from in pal_status. Pixels are decoded on load(), from the file that was
opened (even if it was renamed or replaced since). Bytes with no plain
file of their own (BytesIO, a tar member, a gzip, bz2 or lzma stream) are
read in the grey ramp, through an unnamed in-memory copy made for the
description and again for the load, never kept by an unloaded image. A
damaged file raises OSError with the kit's words, or, with
ImageFile.LOAD_TRUNCATED_IMAGES, keeps the rows before the damage (index 0
after it); verify() decodes every row.

Saving: mode P as it is; modes L and 1 over the grey ramp, and 16-bit grey
(I;16, I) where 8 bits hold its levels; RGB and RGBA when they hold at most
256 colours, numbered in order of first appearance (the host kit indexes
them, as every host of the filter does). CUT has no transparency: an image
whose pixels use any is refused (a transparency key that no pixel uses is
ignored). Other modes raise OSError. The PAL file goes beside the CUT file;
a file object without a name needs save_pal=False. Image.save(path) opens,
and so empties, an existing target before this plugin runs;
cutfilter.save(image, path) checks first and keeps the old files when it
refuses.
"""
from __future__ import annotations

import ctypes
import io
import os
import stat
import struct
from typing import IO, List, Optional, Tuple, Union

from PIL import Image, ImageFile, ImagePalette, UnidentifiedImageError

import cutfilter
from cutfilter import _native as native

FORMAT = "CUT"
MIME_TYPE = "image/x-dr-halo-cut"
HEADER_SIZE = 6
GREY_RAMP_BYTES = bytes(level for level in range(256) for _ in range(3))
def _refusal(refusal: int) -> str:
    """The kit's words for what CUT cannot hold, after "the image"."""
    text = ctypes.create_string_buffer(128)
    native.quick.cutkitRefusalText(refusal, text, len(text))
    return "the image " + text.value.decode()


TRANSPARENCY_REFUSED = _refusal(1) + "; flatten it first"  # CUTKIT_REFUSED_TRANSPARENCY

Colour = Tuple[int, int, int]


def _accept(prefix: bytes) -> bool:
    """A header that can be a CUT header; _open decides."""
    if len(prefix) < HEADER_SIZE:
        return False
    width = prefix[0] | prefix[1] << 8
    height = prefix[2] | prefix[3] << 8
    return width != 0 and height != 0 and prefix[4] == 0 and prefix[5] == 0


def _set_mode(image: Image.Image, mode: str) -> None:
    """Pillow 10.1 made mode a read-only property over _mode."""
    setattr(image, "_mode" if isinstance(getattr(type(image), "mode", None), property) else "mode",
            mode)


def _descriptor_path(fd: int) -> str:
    """A path that opens the very file behind descriptor fd."""
    path = f"/proc/self/fd/{fd}"
    if not os.path.exists(path):
        raise OSError("reading a CUT file from an open file needs /proc/self/fd")
    return path


def _file_descriptor(fp: IO[bytes]) -> Optional[Tuple[int, os.stat_result]]:
    """The descriptor of the regular file whose bytes fp reads as they are
    (Pillow reads an image from position 0), with its status: a file object
    of open(), not a stream that decompresses a file (gzip, bz2, lzma) or
    reads a part of one (a tar member), which may also have a descriptor, of
    other bytes."""
    raw = getattr(fp, "raw", None) if isinstance(fp, (io.BufferedReader, io.BufferedRandom)) else fp
    if not isinstance(raw, io.FileIO):
        return None
    try:
        fd = raw.fileno()
        status = os.fstat(fd)
        return (fd, status) if stat.S_ISREG(status.st_mode) else None
    except (OSError, ValueError):
        return None


def _named_file(name: object, opened: os.stat_result) -> Optional[str]:
    """name, when it names the file whose status is opened."""
    if not isinstance(name, (str, bytes, os.PathLike)):
        return None
    try:
        by_name = os.stat(name)
    except (OSError, ValueError):
        return None
    if (by_name.st_dev, by_name.st_ino) != (opened.st_dev, opened.st_ino):
        return None
    return os.fsdecode(name)


def _walk_ends_within(fp: IO[bytes], height: int, size: int) -> bool:
    """Whether the line record counts after the header lead to the end of
    the bytes or before it: bytes that fail this are refused before they
    are copied for the filter, whose own description decides."""
    at = HEADER_SIZE
    for _ in range(height):
        fp.seek(at)
        count = fp.read(2)
        if len(count) < 2 or count == b"\0\0":
            return False
        at += 2 + (count[0] | count[1] << 8)
    return at <= size


def _in_memory_copy(fp: IO[bytes]) -> IO[bytes]:
    """An unnamed copy of fp's bytes that the filter can open; it goes when
    it is closed."""
    copy: IO[bytes]
    if hasattr(os, "memfd_create"):
        copy = os.fdopen(os.memfd_create("cutfilter", os.MFD_CLOEXEC), "w+b")
    else:
        import tempfile  # slow to import, and needed only here

        copy = tempfile.TemporaryFile()
    try:
        fp.seek(0)
        while True:
            chunk = fp.read(1 << 20)
            if not chunk:
                break
            copy.write(chunk)
        copy.flush()
    except BaseException:
        copy.close()
        raise
    return copy


def _another_format_opens(fp: IO[bytes], filename: Union[str, bytes], signed_only: bool) -> bool:
    """Whether one of Pillow's other formats opens the bytes of fp (with
    signed_only, one that checks a signature first): CUT has no magic
    number, so where its claim is weak the formats that have one come
    first. Their plugins are loaded for it (and only then)."""
    Image.init()
    fp.seek(0)
    prefix = fp.read(16)
    for name in list(Image.ID):
        if name == FORMAT:
            continue
        factory, accept = Image.OPEN[name]
        if accept is None and signed_only:
            continue
        result = accept(prefix) if accept else True
        if not result or isinstance(result, (str, bytes)):
            continue
        try:
            fp.seek(0)
            factory(fp, filename)
            return True
        except Exception:
            continue
        finally:
            fp.seek(0)
    return False


def _row_pointers(core: object, width: int, height: int) -> Optional[int]:
    """The address of the row pointers of a Pillow image core of mode P, so
    that a load writes straight into the image; None where this Pillow
    does not show them in a form checked here (the load then copies).
    Pillow 9 gives them as unsafe_ptrs; later ones only a capsule of the
    image record, whose fields are taken only where its size, its row
    length and its two row pointer fields all agree."""
    pointers = getattr(core, "unsafe_ptrs", None)
    if pointers is not None:
        return dict(pointers).get("image8") or None
    capsule = getattr(core, "ptr", None)
    if capsule is None:
        return None
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    try:
        address = get(capsule, b"Pillow Imaging")
    except (ValueError, TypeError):
        return None
    if not address:
        return None
    # (offset of xsize, of image8, of image, of pixelsize): the record with
    # a mode of 4 bytes (Pillow 11.2 and later), and with one of 7 before.
    for sizes, image8_at, image_at, pixel_at in ((16, 32, 48, 72), (20, 40, 56, 80)):
        record = ctypes.string_at(address, pixel_at + 8)
        xsize, ysize = struct.unpack_from("ii", record, sizes)
        (image8,), (image,) = struct.unpack_from("P", record, image8_at), struct.unpack_from(
            "P", record, image_at)
        pixelsize, linesize = struct.unpack_from("ii", record, pixel_at)
        if ((xsize, ysize, pixelsize, linesize) == (width, height, 1, width) and image8
                and image8 == image):
            return int(image8)
    return None


class _Source:
    """Where load() reads the pixels: the file that was opened, or, for
    bytes without a file of their own, a copy of them made for the load."""

    def __init__(self, file: Optional[IO[bytes]], data: Optional[IO[bytes]], name: str,
                 width: int, height: int):
        self.file, self.data, self.name = file, data, name
        self.width, self.height = width, height

    def read(self, truncated_ok: bool, rows: Optional[int] = None) -> Optional[bytes]:
        """The indices, or, given the address of an image's row pointers,
        nothing: they are loaded there. With truncated_ok, the rows a
        damaged or cut-short file holds, the rest index 0 (the kit's
        rescue)."""
        copy = _in_memory_copy(self.data) if self.file is None and self.data else None
        indices = None
        try:
            source = self.file if copy is None else copy
            assert source is not None
            path = _descriptor_path(source.fileno())
            if rows is not None:
                result, damaged = cutfilter._load_rows(path, self.width, self.height, rows,
                                                       rescue=truncated_ok)
            else:
                result, indices, _, _, _, damaged = cutfilter._load_whole(
                    path, self.width, self.height, rescue=truncated_ok)
        finally:
            if copy is not None:
                copy.close()
        if result != native.RESULT_SUCCESS:
            raise OSError(f"{self.name}: {damaged or cutfilter._reason(result)}")
        return indices


class CutImageFile(ImageFile.ImageFile):
    """A Dr. Halo CUT image: mode "P", its palette from the PAL file beside
    it (image.info["pal_path"], image.info["pal_status"]). A file named
    *.cut whose records hold a row is claimed before Pillow's own formats;
    any other file only when none of them opens it."""

    format = FORMAT
    format_description = "Dr. Halo CUT image"

    _source: Optional["_Source"] = None

    def _open(self) -> None:
        fp = self.fp
        assert fp is not None
        header = fp.read(HEADER_SIZE)
        if not _accept(header):
            raise SyntaxError(cutfilter._reason(native.RESULT_BAD_FORMAT))
        given_name = self.filename or getattr(fp, "name", None)
        given = os.fsdecode(given_name) if isinstance(given_name, (str, bytes, os.PathLike)) else ""
        named = given.lower().endswith(".cut")
        shown = given or "(data)"
        opened = _file_descriptor(fp)
        name = _named_file(given_name, opened[1]) if opened is not None else None
        if opened is None:
            # Bytes without a file of their own: what the bytes in hand
            # refuse is refused before they are copied for the filter, and
            # the copy lasts only as long as the description (load() makes
            # its own), so an unloaded image holds no descriptor.
            height = header[2] | header[3] << 8
            fp.seek(0, os.SEEK_END)
            if not named and not _walk_ends_within(fp, height, fp.tell()):
                raise SyntaxError(cutfilter._reason(native.RESULT_BAD_FORMAT))
            with _in_memory_copy(fp) as copy:
                size = self._description(fp, copy, named, shown)
        elif named and _walk_ends_within(fp, 1, opened[1].st_size):
            # A file named *.cut whose first record holds a row is CUT: its
            # other records are walked by the load, as it decodes them.
            size = (header[0] | header[1] << 8, header[2] | header[3] << 8)
        else:
            size = self._description(fp, fp, named, shown)
        if name is not None:
            # The PAL file is found from the name, now; the pixels come from
            # the file that is open, at load().
            result, colours, pal_path, status = cutfilter._palette(name, *size)
            if result == native.RESULT_BAD_FORMAT:
                raise OSError(f"{shown}: replaced while it was opened")
        else:
            colours, pal_path = GREY_RAMP_BYTES, None
            status = cutfilter._unnamed_status()
        self._size = size
        _set_mode(self, "P")
        self.palette = ImagePalette.raw("RGB", colours)
        self.info["pal_path"] = pal_path
        self.info["pal_status"] = status
        self._source = _Source(fp if opened is not None else None, fp if opened is None else None, shown,
                               *self.size)
        # Pillow 11 names the fields of a tile; a plain tuple is still one.
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (self._source,))]  # type: ignore[list-item]

    def _description(self, fp: IO[bytes], source: IO[bytes], named: bool,
                     shown: str) -> Tuple[int, int]:
        """The kit's description of the file. A file named *.cut is CUT at
        once when its records hold a row at least; else another format
        whose signature its bytes bear opens it first, and a CUT file that
        none opens is refused with the filter's reason (or, damaged at its
        first record, opens, to be rescued or refused at load). A file of
        another name is CUT only when its records walk whole and no other
        format opens it."""
        result, info, reason, held = cutfilter._describe_result(
            _descriptor_path(source.fileno()))
        described = result == native.RESULT_SUCCESS
        whole = described and info.recordsEndWithinFile
        if named and described and (whole or held > 0):
            return info.width, info.height
        if not named and not whole:
            raise SyntaxError(reason)
        if _another_format_opens(fp, self.filename, signed_only=named):
            raise SyntaxError("another format opens it")
        if described:
            return info.width, info.height
        raise UnidentifiedImageError(f"{shown}: {reason}")

    def verify(self) -> None:
        """Decodes every row; raises OSError with the reason at the first
        damaged one."""
        if self._source is not None:
            self._source.read(truncated_ok=False)
        super().verify()


class CutDecoder(ImageFile.PyDecoder):
    """Decodes the whole file through the filter in one call, straight into
    the image's rows where Pillow shows them."""

    _pulls_fd = True

    def decode(self, buffer: object) -> Tuple[int, int]:
        (source,) = self.args
        truncated_ok = bool(ImageFile.LOAD_TRUNCATED_IMAGES)
        rows = _row_pointers(self.im, source.width, source.height)
        indices = source.read(truncated_ok, rows)
        if indices is not None:
            self.set_as_raw(indices, "P")
        return -1, 0


def _used(histogram: List[int], index: int) -> bool:
    return 0 <= index < len(histogram) and histogram[index] > 0


def _refuse_used_transparency(im: Image.Image) -> None:
    """CUT has no transparency: refuses an image whose pixels use any."""
    key = im.info.get("transparency")
    if im.mode == "RGBA":
        lowest, _ = im.getchannel("A").getextrema()
        if isinstance(lowest, (int, float)) and lowest < 255:
            raise ValueError(TRANSPARENCY_REFUSED)
    elif im.mode == "P":
        histogram = im.histogram()
        alphas: List[int] = []
        if im.palette is not None and im.palette.mode == "RGBA":
            alphas = (im.getpalette("RGBA") or [])[3::4]
        elif isinstance(key, bytes):
            alphas = list(key)
        elif isinstance(key, int):
            alphas = [255] * key + [0]
        if any(alpha < 255 and _used(histogram, i) for i, alpha in enumerate(alphas)):
            raise ValueError(TRANSPARENCY_REFUSED)
    elif im.mode in ("L", "1") and isinstance(key, int):
        if _used(im.convert("L").histogram(), 255 if im.mode == "1" and key else key):
            raise ValueError(TRANSPARENCY_REFUSED)
    elif im.mode == "RGB" and isinstance(key, tuple):
        if any(colour == key for _, colour in im.getcolors(im.width * im.height) or []):
            raise ValueError(TRANSPARENCY_REFUSED)


# 16-bit grey: Pillow 10 and later open a 16-bit grey PNG as "I;16", 9.4 as
# "I" (32-bit, its values 0 to 65535).
WIDE_GREY_MODES = ("I;16", "I;16B", "I;16L", "I")


def _wide_grey(im: Image.Image) -> Tuple[bytes, List[Colour]]:
    """16-bit grey levels, which CUT holds where 8 bits do (the low byte the
    high one): the kit checks them, in the order PNG keeps them."""
    if im.mode == "I;16B":
        samples = im.tobytes()
    else:
        values: List[int] = list(im.getdata())  # type: ignore[call-overload]
        if im.mode == "I" and any(not 0 <= v <= 0xFFFF for v in values):
            raise ValueError(_refusal(3) + "; convert('L') first")  # CUTKIT_REFUSED_WIDE
        samples = b"".join(v.to_bytes(2, "big") for v in values)
    key = im.info.get("transparency")
    count = im.width * im.height
    indexing = native.Indexing()
    indices = ctypes.create_string_buffer(count)
    if not native.kit.cutkitIndexGrey(ctypes.byref(indexing), samples, count, 16,
                                      key if isinstance(key, int) else -1, indices):
        raise ValueError(_refusal(indexing.refusal) + "; convert('L') first")
    return indices.raw, cutfilter.GREY_RAMP


def exact_colours(im: Image.Image) -> Tuple[bytes, List[Colour]]:
    """(indices, palette) of an image CUT holds exactly: ValueError for what
    CUT cannot hold in that mode, OSError for a mode it cannot hold at all."""
    if im.mode in WIDE_GREY_MODES:
        return _wide_grey(im)
    if im.mode not in ("P", "L", "1", "RGB", "RGBA"):
        raise OSError(f"cannot write mode {im.mode} as CUT")
    _refuse_used_transparency(im)
    if im.mode == "P":
        palette = im.getpalette("RGB") or []
        return im.tobytes(), [(palette[i], palette[i + 1], palette[i + 2])
                              for i in range(0, min(len(palette) - 2, 768), 3)]
    if im.mode in ("L", "1"):
        return im.convert("L").tobytes(), cutfilter.GREY_RAMP
    # The kit numbers the colours in order of first appearance, as every
    # host of the filter does (one call: ctypes lets go of the GIL for it).
    rgb = im.convert("RGB")
    count = rgb.width * rgb.height
    indexing = native.Indexing()
    indices = ctypes.create_string_buffer(count)
    if not native.kit.cutkitIndexColours(ctypes.byref(indexing), rgb.tobytes(), count, 3, 8,
                                         indices):
        raise ValueError(_refusal(indexing.refusal) + "; use convert('P') to reduce them")
    return indices.raw, [(c[0], c[1], c[2]) for c in indexing.colours[:indexing.count]]


def _save(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes]) -> None:
    # Pillow has already opened (and emptied) a target named by path; what
    # can refuse the image is checked before anything is written to it, and
    # the PAL file is put in place only when complete.
    cutfilter.check_size(im.width, im.height)
    indices, colours = exact_colours(im)
    save_pal = im.encoderinfo.get("save_pal", True)
    target = os.fsdecode(filename) if isinstance(filename, (str, bytes)) and filename else None
    if target is None and save_pal:
        raise ValueError("saving CUT to a file object without a name: its PAL file needs a path "
                         "(pass save_pal=False to write the CUT bytes alone)")
    if target is not None and save_pal and cutfilter.palette_path(target) is None:
        raise ValueError(f"{target}: the name of its PAL file would be too long")
    pal_target = cutfilter.palette_path(target) if save_pal and target is not None else None
    cutfilter._write_through_temporaries(im.width, im.height, indices, colours, None, pal_target,
                                         cut_stream=fp)


_registered = False


def register() -> None:
    """Registers the format "CUT" as the first that Image.open tries (its
    files are decided there, see CutImageFile), without loading Pillow's
    other plugins."""
    global _registered
    if _registered:
        return
    Image.register_open(FORMAT, CutImageFile, _accept)
    Image.ID.remove(FORMAT)
    Image.ID.insert(0, FORMAT)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".cut")
    Image.register_mime(FORMAT, MIME_TYPE)
    Image.register_decoder(FORMAT, CutDecoder)
    _registered = True


register()
