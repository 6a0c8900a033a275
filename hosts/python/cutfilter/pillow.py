"""A Pillow plugin for Dr. Halo CUT images, through the CUT filter.

    import cutfilter.pillow
    from PIL import Image
    im = Image.open("picture.cut")      # mode "P", in the PAL file's colours
    im.save("copy.cut")                 # writes copy.cut and copy.PAL

Works with Pillow 9.4 to 12.

Opening: CUT has no magic number. A file named *.cut (in any case) with a
header that can be CUT's is decided before Pillow's own formats, so weak
signatures (PCX, TGA) cannot take it: opened when the filter describes it,
else refused with the filter's reason. Any other file is tried after them,
and claimed only when the filter accepts it whole with its line records
ending within the file. The PAL file beside a file opened by name is read at
open, and image.info says which: its path in pal_path (None when the grey
ramp stands in) and the kit's words for where the colours came from in
pal_status. Pixels are decoded on load(), from the
file that was opened (even if it was renamed or replaced since). Bytes with
no file of their own (BytesIO) are read from an unnamed in-memory copy, in
the grey ramp. A damaged file raises OSError with the kit's words, or,
with ImageFile.LOAD_TRUNCATED_IMAGES, keeps the rows before the damage
(index 0 after it); verify() decodes every row.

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
import os
import stat
import tempfile
from typing import IO, List, Optional, Tuple

from PIL import Image, ImageFile, ImagePalette

import cutfilter
from cutfilter import _native as native

FORMAT = "CUT"
# A second entry for the same format, tried before Pillow's own formats, for
# files named *.cut only.
NAMED_FORMAT = "CUT-BY-NAME"
MIME_TYPE = "image/x-dr-halo-cut"
HEADER_SIZE = 6
def _refusal(refusal: int) -> str:
    """The kit's words for what CUT cannot hold, after "the image"."""
    text = ctypes.create_string_buffer(128)
    native.kit.cutkitRefusalText(refusal, text, len(text))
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
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _descriptor_path(fd: int) -> str:
    """A path that opens the very file behind descriptor fd."""
    path = f"/proc/self/fd/{fd}"
    if not os.path.exists(path):
        raise OSError("reading a CUT file from an open file needs /proc/self/fd")
    return path


def _named_file(fp: IO[bytes], filename) -> Optional[str]:
    """The name of the file being read, when it names the file fp reads."""
    name = filename or getattr(fp, "name", None)
    if not isinstance(name, (str, bytes, os.PathLike)) or not hasattr(fp, "fileno"):
        return None
    try:
        by_name, by_descriptor = os.stat(name), os.fstat(fp.fileno())
    except (OSError, ValueError):
        return None
    if (by_name.st_dev, by_name.st_ino) != (by_descriptor.st_dev, by_descriptor.st_ino):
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


def _in_memory_copy(fp: IO[bytes]):
    """An unnamed copy of fp's bytes that the filter can open; it goes when
    it is closed."""
    if hasattr(os, "memfd_create"):
        copy = os.fdopen(os.memfd_create("cutfilter", os.MFD_CLOEXEC), "w+b")
    else:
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


class _Source:
    """Where load() reads the pixels: the file that was opened."""

    def __init__(self, file, name: str, width: int, height: int):
        self.file, self.name, self.width, self.height = file, name, width, height

    def read(self, truncated_ok: bool) -> bytes:
        # With truncated_ok, the rows a damaged or cut-short file holds, the
        # rest index 0 (the kit's rescue).
        result, indices, _, _, _, damaged = cutfilter._load_whole(
            _descriptor_path(self.file.fileno()), self.width, self.height, rescue=truncated_ok)
        if result != native.RESULT_SUCCESS:
            raise OSError(f"{self.name}: {damaged or cutfilter._reason(result)}")
        return indices


class CutImageFile(ImageFile.ImageFile):
    """A Dr. Halo CUT image: mode "P", its palette from the PAL file beside
    it (image.info["pal_path"], image.info["pal_status"]). Files named *.cut
    are claimed first (by the NAMED_FORMAT entry); others only after
    Pillow's own formats, when the filter accepts the whole file."""

    format = FORMAT
    format_description = "Dr. Halo CUT image"
    _by_name_only = False
    _private = None

    def _open(self) -> None:
        header = self.fp.read(HEADER_SIZE)
        if not _accept(header):
            raise SyntaxError(cutfilter._reason(native.RESULT_BAD_FORMAT))
        name = _named_file(self.fp, self.filename)
        given = self.filename or getattr(self.fp, "name", None)
        given = os.fsdecode(given) if isinstance(given, (str, bytes, os.PathLike)) else ""
        named = given.lower().endswith(".cut")
        if self._by_name_only and not named:
            raise SyntaxError("not named *.cut")
        shown = given or "(data)"
        source = self.fp
        if name is None and not self._regular(self.fp):
            # Bytes without a file of their own: what the bytes in hand
            # refuse is refused before they are copied for the filter.
            height = header[2] | header[3] << 8
            self.fp.seek(0, os.SEEK_END)
            if not _walk_ends_within(self.fp, height, self.fp.tell()):
                raise SyntaxError(cutfilter._reason(native.RESULT_BAD_FORMAT))
            source = self._private = _in_memory_copy(self.fp)
        try:
            self._describe(source, name, named, shown)
        except BaseException:
            self._discard_private()
            raise

    @staticmethod
    def _regular(fp: IO[bytes]) -> bool:
        try:
            return stat.S_ISREG(os.fstat(fp.fileno()).st_mode)
        except (AttributeError, OSError, ValueError):
            return False

    def _describe(self, source, name: Optional[str], named: bool, shown: str) -> None:
        result, info, reason = cutfilter._describe_result(_descriptor_path(source.fileno()))
        if result != native.RESULT_SUCCESS:
            if named:
                # A file named *.cut, with a header that can be CUT's: its
                # reason is worth more than another format's guess.
                raise Image.UnidentifiedImageError(f"{shown}: {reason}") from None
            raise SyntaxError(reason) from None
        if not info.recordsEndWithinFile and not named:
            raise SyntaxError(cutfilter._reason(native.RESULT_BAD_FORMAT))
        if name is not None:
            # The PAL file is found from the name, now; the pixels come from
            # the file that is open, at load().
            result, colours, pal_path, status, _ = cutfilter._load(name, info.width, info.height,
                                                                   None)
            if result == native.RESULT_BAD_FORMAT:
                raise OSError(f"{shown}: replaced while it was opened")
        else:
            colours, pal_path = cutfilter.GREY_RAMP, None
            status = cutfilter._unnamed_status()
        self._size = (info.width, info.height)
        _set_mode(self, "P")
        self.palette = ImagePalette.raw("RGB", b"".join(bytes(c) for c in colours))
        self.info["pal_path"] = pal_path
        self.info["pal_status"] = status
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (_Source(source, shown, *self.size),))]

    def _discard_private(self) -> None:
        if self._private is not None:
            self._private.close()
            self._private = None

    def load(self):
        try:
            return super().load()
        finally:
            self._discard_private()

    def verify(self) -> None:
        """Decodes every row; raises OSError with the reason at the first
        damaged one."""
        for _, _, _, (source,) in self.tile:
            source.read(truncated_ok=False)
        self._discard_private()
        super().verify()

    def close(self) -> None:
        self._discard_private()
        super().close()

    def __exit__(self, *args) -> None:
        self._discard_private()
        super().__exit__(*args)


class _NamedCutImageFile(CutImageFile):
    _by_name_only = True


class CutDecoder(ImageFile.PyDecoder):
    """Decodes the whole file through the filter, one row at a time."""

    _pulls_fd = True

    def decode(self, buffer) -> Tuple[int, int]:
        (source,) = self.args
        self.set_as_raw(source.read(truncated_ok=ImageFile.LOAD_TRUNCATED_IMAGES), "P")
        return -1, 0


def _used(histogram: List[int], index: int) -> bool:
    return 0 <= index < len(histogram) and histogram[index] > 0


def _refuse_used_transparency(im: Image.Image) -> None:
    """CUT has no transparency: refuses an image whose pixels use any."""
    key = im.info.get("transparency")
    if im.mode == "RGBA":
        if im.getextrema()[3][0] < 255:
            raise ValueError(TRANSPARENCY_REFUSED)
    elif im.mode == "P":
        histogram = im.histogram()
        alphas = []
        if im.palette is not None and im.palette.mode == "RGBA":
            alphas = im.getpalette("RGBA")[3::4]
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
        if any(colour == key for _, colour in im.getcolors(im.width * im.height)):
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
        values = im.getdata()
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
        return im.tobytes(), [tuple(palette[i:i + 3]) for i in range(0, min(len(palette), 768), 3)]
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
    return indices.raw, [tuple(indexing.colours[i]) for i in range(indexing.count)]


def _save(im: Image.Image, fp: IO[bytes], filename) -> None:
    # Pillow has already opened (and emptied) a target named by path; what
    # can refuse the image is checked before anything is written to it, and
    # the PAL file is put in place only when complete.
    cutfilter.check_size(im.width, im.height)
    indices, colours = exact_colours(im)
    save_pal = im.encoderinfo.get("save_pal", True)
    target = filename if isinstance(filename, (str, bytes, os.PathLike)) and filename else None
    if target is None and save_pal:
        raise ValueError("saving CUT to a file object without a name: its PAL file needs a path "
                         "(pass save_pal=False to write the CUT bytes alone)")
    if target is not None and save_pal and cutfilter.palette_path(target) is None:
        raise ValueError(f"{os.fsdecode(target)}: the name of its PAL file would be too long")
    pal_target = cutfilter.palette_path(target) if save_pal else None
    cutfilter._write_through_temporaries(im.width, im.height, indices, colours, None, pal_target,
                                         cut_stream=fp)


_registered = False


def register() -> None:
    """Registers the format "CUT": first among Pillow's formats for files
    named *.cut, last for any other."""
    global _registered
    if _registered:
        return
    Image.init()  # Pillow's own formats first
    Image.register_open(FORMAT, CutImageFile, _accept)
    Image.register_open(NAMED_FORMAT, _NamedCutImageFile, _accept)
    Image.ID.remove(NAMED_FORMAT)
    Image.ID.insert(0, NAMED_FORMAT)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".cut")
    Image.register_mime(FORMAT, MIME_TYPE)
    Image.register_decoder(FORMAT, CutDecoder)
    _registered = True


register()
