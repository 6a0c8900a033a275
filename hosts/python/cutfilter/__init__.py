"""Dr. Halo CUT images and their PAL palette files, through the CUT filter.

A small plain API, for users without Pillow:

    describe(path)  -> Description(width, height, pal_path, pal_status)
    read(path)      -> Picture(width, height, indices, palette, pal_path, pal_status)
    write(path, width, height, indices, palette)   writes path and its PAL file
    save(image, path)   a Pillow image, checked whole before any file is touched

indices are width * height bytes, row 0 first; a palette is 256 (red, green,
blue) tuples. `import cutfilter.pillow` (or cutfilter.register()) teaches
Pillow the format "CUT".

Failures raise OSError with the filter's reason in words, and ValueError for
what CUT cannot hold.
"""
import ctypes
import os
from typing import IO, TYPE_CHECKING, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native as native
from ._version import __version__

__all__ = ["describe", "read", "write", "save", "register", "palette_path", "Description", "Picture",
           "GREY_RAMP", "MAX_PIXELS", "__version__"]

if TYPE_CHECKING:
    from PIL import Image

# A path as the functions take it: a str, or what os.fspath makes one of.
PathLike = Union[str, "os.PathLike[str]"]
Colour = Tuple[int, int, int]


class Description(NamedTuple):
    """What describe() says of a CUT file."""
    width: int
    height: int
    pal_path: Optional[str]
    pal_status: str


class Picture(NamedTuple):
    """What read() gives: indices are width * height bytes, row 0 first."""
    width: int
    height: int
    indices: bytes
    palette: List[Colour]
    pal_path: Optional[str]
    pal_status: str


GREY_RAMP: List[Colour] = [(level, level, level) for level in range(256)]
DIMENSION_MAX = 0xFFFF
# read()'s default limit: the host kit's (CUTKIT_DEFAULT_PIXEL_LIMIT), which
# is Pillow's for a decompression bomb.
MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3

def _reason(result: int, saving: bool = False) -> str:
    """The kit's words for a result code, as every host says them."""
    text = ctypes.create_string_buffer(256)
    native.quick.cutkitResultText(result, 1 if saving else 0, text, len(text))
    return text.value.decode()


def _encoded(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


def palette_path(path: PathLike) -> Optional[str]:
    """The PAL file the filter pairs with the CUT file at path (beside it,
    however long the path), or None when its name alone would be too long
    for the filter's path rule."""
    out = ctypes.create_string_buffer(4096)
    if not native.kit.cutkitPaletteFile(_encoded(path), out, len(out)):
        return None
    return os.fsdecode(out.value)


def _describe_result(path: PathLike) -> Tuple[int, native.Description, str, int]:
    """(result, the kit's Description, the reason in words, the rows whose
    records the file holds) for the CUT file at path."""
    description = native.Description()
    held = native.Damage()
    error = ctypes.c_int(0)
    result = native.kit.cutkitDescribeHeld(_encoded(path), ctypes.byref(description),
                                           ctypes.byref(held), ctypes.byref(error))
    if result == native.RESULT_OPEN_FAILED:
        text = ctypes.create_string_buffer(256)
        native.quick.cutkitOpenText(error.value, text, len(text))
        return result, description, text.value.decode(), 0
    return result, description, _reason(result), held.row


def _describe(path: PathLike) -> native.Description:
    """The kit's Description of the CUT file at path; OSError with the
    reason when it is not one."""
    result, description, reason, _ = _describe_result(path)
    if result != native.RESULT_SUCCESS:
        raise OSError(f"{os.fsdecode(path)}: {reason}")
    return description


def _status(palette: native.Palette, image_path: PathLike) -> Tuple[Optional[str], str]:
    """(the PAL file used or None, the words for where the colours came from).
    The kit names a PAL file whose path is too long to keep by its name
    alone: it is the one beside the picture."""
    text = ctypes.create_string_buffer(1024)
    native.quick.cutkitPaletteText(ctypes.byref(palette), text, len(text))
    words = os.fsdecode(text.value)
    if palette.source == native.PALETTE_FILE:
        found = os.fsdecode(palette.path)
        if os.sep not in found:
            found = os.path.join(os.path.dirname(os.fsdecode(image_path)), found)
        return found, words
    return None, words


def _damage_text(damage: native.Damage) -> str:
    """The kit's words for where and why a file's rows ended."""
    text = ctypes.create_string_buffer(256)
    native.quick.cutkitDamageText(ctypes.byref(damage), text, len(text))
    return text.value.decode()


def _unnamed_status() -> str:
    """The kit's words for a picture read from data without a file name."""
    text = ctypes.create_string_buffer(256)
    native.quick.cutkitUnnamedText(text, len(text))
    return text.value.decode()


def _load_whole(path: PathLike, width: int, height: int, rescue: bool = False
                ) -> Tuple[int, bytes, List[Colour], Optional[str], str, str]:
    """Loads the whole CUT file at path, which must still be width x height,
    in one call to the kit (which lets go of the GIL for it). Returns
    (result, indices, palette, pal path, status, the kit's words for the
    damage or "")."""
    indices = bytearray(width * height)
    target = (ctypes.c_uint8 * len(indices)).from_buffer(indices) if indices else None
    palette = native.Palette()
    damage = native.Damage()
    result = native.kit.cutkitLoadInto(_encoded(path), width, height, target, width,
                                       ctypes.byref(palette), ctypes.byref(damage),
                                       1 if rescue else 0)
    del target  # the buffer may be handed on now
    colours = [(c[0], c[1], c[2]) for c in palette.colours]
    pal_path, status = _status(palette, path)
    damaged = _damage_text(damage) if damage.result != native.RESULT_SUCCESS else ""
    return int(result), bytes(indices), colours, pal_path, status, damaged


def _load_rows(path: PathLike, width: int, height: int, rows: int,
               rescue: bool = False) -> Tuple[int, str]:
    """Loads the whole CUT file at path, which must still be width x height,
    in one call to the kit (which lets go of the GIL for it), straight into
    the rows whose pointers are at address rows. Returns (result, the kit's
    words for the damage or "")."""
    palette = native.Palette()
    damage = native.Damage()
    result = native.kit.cutkitLoadIntoRows(_encoded(path), width, height, rows,
                                           ctypes.byref(palette), ctypes.byref(damage),
                                           1 if rescue else 0)
    return result, _damage_text(damage) if damage.result != native.RESULT_SUCCESS else ""


def _palette(path: PathLike, width: int, height: int) -> Tuple[int, bytes, Optional[str], str]:
    """(result, the 768 bytes of the palette, the PAL file used or None, the
    words for where the colours came from) of the width x height CUT file
    at path, as a load would give them, without its rows."""
    palette = native.Palette()
    result = native.kit.cutkitLoadPalette(_encoded(path), width, height, ctypes.byref(palette))
    pal_path, status = _status(palette, path)
    return result, bytes(memoryview(palette.colours)), pal_path, status


def describe(path: PathLike) -> Description:
    """Width, height, and the PAL file a load would use (None, with the
    reason in pal_status, when the grey ramp applies)."""
    info = _describe(path)
    _, _, pal_path, status = _palette(path, info.width, info.height)
    return Description(info.width, info.height, pal_path, status)


def read(path: PathLike, max_pixels: Optional[int] = MAX_PIXELS) -> Picture:
    """The pixels (palette indices, row 0 first) and the palette. A picture
    of more than max_pixels pixels (None: no limit) is refused with
    ValueError before its pixels are allocated."""
    info = _describe(path)
    limit = (1 << 64) - 1 if max_pixels is None else max(1, max_pixels)
    if native.quick.cutkitCheckSize(info.width, info.height, limit) != native.RESULT_SUCCESS:
        text = ctypes.create_string_buffer(256)
        native.quick.cutkitSizeText(info.width, info.height, limit, text, len(text))
        raise ValueError(f"{os.fsdecode(path)}: {text.value.decode()}; "
                         "pass max_pixels=None to read it")
    result, indices, palette, pal_path, status, damaged = _load_whole(path, info.width,
                                                                     info.height)
    if result != native.RESULT_SUCCESS:
        raise OSError(f"{os.fsdecode(path)}: {damaged or _reason(result)}")
    return Picture(info.width, info.height, indices, palette, pal_path, status)


def check_size(width: int, height: int) -> None:
    if not (1 <= width <= DIMENSION_MAX and 1 <= height <= DIMENSION_MAX):
        raise ValueError(f"CUT holds 1 to {DIMENSION_MAX} pixels a side; this image is "
                         f"{width} x {height}")


def _read_umask() -> int:
    """Reading the umask sets it: done once, at import, not while other
    threads may be creating files."""
    mask = os.umask(0)
    os.umask(mask)
    return mask


_UMASK = _read_umask()


def _temporary_copy(source: str, target: str) -> str:
    """A durable copy of source under a hidden temporary name beside target,
    with the usual mode; the caller renames it into place."""
    import shutil  # these two are slow to import, and only saves need them
    import tempfile

    handle, temporary = tempfile.mkstemp(prefix=".cutfilter-", dir=os.path.dirname(target) or ".")
    try:
        with os.fdopen(handle, "wb") as out, open(source, "rb") as data:
            shutil.copyfileobj(data, out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o666 & ~_UMASK)
    except BaseException:
        os.unlink(temporary)
        raise
    return temporary


def _place(pair: str, cut_target: Optional[str], pal_target: Optional[str]) -> None:
    """Puts the CUT file of pair and its PAL file in place at the targets
    that are not None: each is copied beside its target first, and only then
    renamed over it, so a failure before that leaves the targets as they
    were."""
    temporaries = []
    try:
        for source, target in ((palette_path(pair), pal_target), (pair, cut_target)):
            if target is not None:
                assert source is not None  # the pair was written with its PAL file
                temporaries.append((_temporary_copy(source, target), target))
        for temporary, target in temporaries:
            os.replace(temporary, target)
    except BaseException:
        for temporary, _ in temporaries:
            if os.path.lexists(temporary):
                os.unlink(temporary)
        raise


def write(path: PathLike, width: int, height: int, indices: bytes,
          palette: Union[Sequence[Sequence[int]], Sequence[int]]) -> None:
    """Writes the CUT file at path and its PAL file beside it, replacing
    both if they exist. palette is up to 256 (red, green, blue) triples, or
    the flat list of Image.getpalette(), each value 0 to 255. Everything is
    checked first, and the files are written under temporary names and
    renamed into place when complete, so a refusal or a failure leaves the
    files there were."""
    colours = _colours(palette)
    _check_pair(path, width, height, indices, colours)
    _write_through_temporaries(width, height, bytes(indices), colours, os.fspath(path),
                               palette_path(path))


def _colours(palette: Union[Sequence[Sequence[int]], Sequence[int]]) -> List[Colour]:
    """A palette as triples: from triples or from a flat list of values."""
    given: List[object] = list(palette)
    if given and all(isinstance(value, int) for value in given):
        if len(given) % 3:
            raise ValueError(f"a flat palette holds red, green, blue values: {len(given)} is not "
                             "a multiple of 3")
        given = [tuple(given[i:i + 3]) for i in range(0, len(given), 3)]
    colours: List[Colour] = []
    for entry in given:
        colour = tuple(entry) if isinstance(entry, (tuple, list)) else (entry,)
        if len(colour) != 3 or not all(isinstance(v, int) and 0 <= v <= 255 for v in colour):
            raise ValueError(f"palette colour {colour!r} is not three values of 0 to 255")
        red, green, blue = colour
        assert isinstance(red, int) and isinstance(green, int) and isinstance(blue, int)
        colours.append((red, green, blue))
    return colours


def _write_through_temporaries(width: int, height: int, indices: bytes, palette: List[Colour],
                               cut_target: Optional[str], pal_target: Optional[str],
                               cut_stream: Optional[IO[bytes]] = None) -> None:
    """Has the filter write a checked picture as a pair in a private folder,
    then puts the files in place at the targets that are not None; the CUT
    bytes go to cut_stream instead when one is given."""
    if cut_stream is None and cut_target is not None and pal_target == palette_path(cut_target):
        # A pair in place of a pair: the kit writes it beside its targets.
        _write_with_filter(cut_target, width, height, indices, palette, replacing=True)
        return
    import shutil  # these two are slow to import, and only saves need them
    import tempfile

    private = tempfile.mkdtemp(prefix="cutfilter-")
    try:
        pair = os.path.join(private, "image.cut")
        _write_with_filter(pair, width, height, indices, palette)
        if cut_stream is not None:
            with open(pair, "rb") as cut:
                shutil.copyfileobj(cut, cut_stream)
        _place(pair, cut_target, pal_target)
    finally:
        shutil.rmtree(private, ignore_errors=True)


def _check_pair(path: Optional[PathLike], width: int, height: int, indices: bytes,
                palette: List[Colour]) -> None:
    check_size(width, height)
    indices = bytes(indices)
    if len(indices) != width * height:
        raise ValueError(f"{len(indices)} indices for {width} x {height} pixels")
    palette = list(palette)
    if len(palette) > 256:
        raise ValueError(f"a CUT palette holds 256 colours, not {len(palette)}")
    if path is not None and palette_path(path) is None:
        raise ValueError(f"{path}: the name of its PAL file would be too long")


def _write_with_filter(path: PathLike, width: int, height: int, indices: bytes,
                       palette: List[Colour], replacing: bool = False) -> None:
    """A save of a checked picture to path and its PAL file, in one call to
    the kit (which lets go of the GIL for it): straight to them, or,
    replacing, through temporaries beside them that are renamed into place
    when the whole save succeeded."""
    colours = ((ctypes.c_uint8 * 3) * 256)()
    for i, (red, green, blue) in enumerate(palette):
        colours[i][0], colours[i][1], colours[i][2] = red, green, blue
    result = native.kit.cutkitSaveFrom(_encoded(path), width, height, indices, width,
                                       ctypes.byref(colours), 1 if replacing else 0)
    if result != native.RESULT_SUCCESS:
        raise OSError(f"{os.fsdecode(path)}: {_reason(result, saving=True)}")


def save(image: "Image.Image", path: PathLike, save_pal: bool = True) -> None:
    """Saves a Pillow image as the CUT file at path and its PAL file (unless
    save_pal is false), as Image.save does, but checks everything that can
    refuse the image before any file is touched, and writes through
    temporary files: an existing file is kept when the save is refused or
    fails. (Image.save(path) opens, and so empties, an existing target
    before any format's plugin runs.)"""
    from . import pillow
    indices, colours = pillow.exact_colours(image)
    _check_pair(path if save_pal else None, image.width, image.height, indices, colours)
    _write_through_temporaries(image.width, image.height, indices, colours, os.fspath(path),
                               palette_path(path) if save_pal else None)


def register() -> None:
    """Teaches Pillow the format "CUT" (opening, saving, .cut, the MIME type)."""
    from . import pillow
    pillow.register()
