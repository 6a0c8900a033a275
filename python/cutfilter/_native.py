"""The CUT filter's shared libraries through ctypes: the records of
records.h, the three entry points (fltInfo, fltLoad, fltSave), the host core
operations the package needs, and the PAL path rule.

The libraries are looked for, in this order, in the folder named by the
environment variable CUTFILTER_LIBRARY_DIR; in the library folder of the
prefix this package was installed under by `cmake --install`; and on the
system's library path.
"""
import ctypes
import ctypes.util
import os

try:
    from . import _install  # written by cmake --install
    INSTALLED_LIBRARY_DIR = _install.LIBRARY_DIR
except ImportError:
    INSTALLED_LIBRARY_DIR = None

RESULT_SUCCESS = 1
RESULT_NO_MEMORY = -1
RESULT_BAD_LINE = -7
RESULT_BAD_FORMAT = -9
RESULT_OPEN_FAILED = -14
RESULT_BAD_DEPTH = -27

CORE_OPEN_READ = 0x0000
CORE_PERMISSION_READ = 0x0100
CORE_SEEK_START = 0
CORE_SEEK_CURRENT = 1
LAYOUT_ROW0_FIRST = 1
PAL_PATH_SIZE = 260

FileHandle = ctypes.c_void_p


class PaletteColor(ctypes.Structure):
    _fields_ = [("blue", ctypes.c_uint8), ("green", ctypes.c_uint8), ("red", ctypes.c_uint8),
                ("zero", ctypes.c_uint8)]


class FileInfo(ctypes.Structure):
    _fields_ = [("hostField00", ctypes.c_uint32), ("format", ctypes.c_uint32),
                ("hostField08", ctypes.c_uint32 * 4), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("bitsPerPixel", ctypes.c_uint32),
                ("hostField24", ctypes.c_uint32), ("imageSize", ctypes.c_uint32),
                ("infoText", ctypes.c_char * 20), ("layout", ctypes.c_uint32),
                ("extra", ctypes.c_uint32)]


class Bitmap(ctypes.Structure):
    _fields_ = [("firstField", ctypes.c_uint32), ("hostField04", ctypes.c_uint32 * 2),
                ("width", ctypes.c_uint32), ("height", ctypes.c_int32),
                ("bitsPerPixel", ctypes.c_uint32), ("hostData18", ctypes.c_void_p),
                ("hostField1C", ctypes.c_uint32 * 4), ("palette", ctypes.POINTER(PaletteColor)),
                ("layout", ctypes.c_uint32)]


RowCallback = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(Bitmap),
                               ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32, ctypes.c_int32,
                               ctypes.c_int32, ctypes.c_void_p)
RowStart = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(Bitmap), ctypes.POINTER(ctypes.c_void_p),
                            ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)), ctypes.c_int32,
                            ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))
RowFetch = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(Bitmap), ctypes.c_void_p,
                            ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32, ctypes.c_int32,
                            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
RowFinish = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(Bitmap), ctypes.POINTER(ctypes.c_void_p),
                             ctypes.POINTER(ctypes.c_void_p),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                             ctypes.POINTER(ctypes.c_void_p))


class InfoRequest(ctypes.Structure):
    _fields_ = [("hostField00", ctypes.c_uint32), ("file", FileHandle),
                ("info", ctypes.POINTER(FileInfo))]


class LoadRequest(ctypes.Structure):
    _fields_ = [("fileName", ctypes.c_char_p), ("bitmap", ctypes.POINTER(Bitmap)),
                ("hostField08", ctypes.c_uint32), ("rowCallback", RowCallback),
                ("userData", ctypes.c_void_p), ("hostField14", ctypes.c_uint32 * 17),
                ("hostContext", ctypes.c_void_p)]


def _save_request():
    """SaveRequest: the three row routines sit in a region the host packs
    without gaps, right after 0x682 bytes of its own; the record as a whole
    keeps the alignment of its pointers."""
    pointer = ctypes.sizeof(ctypes.c_void_p)
    head = [("fileName", ctypes.c_char_p), ("bitmap", ctypes.POINTER(Bitmap)),
            ("hostField08", ctypes.c_uint32 * 2), ("userData", ctypes.c_void_p),
            ("saveArgA", ctypes.c_void_p), ("saveArgB", ctypes.c_void_p),
            ("hostField1C", ctypes.c_uint8 * 0x682), ("rowStart", RowStart),
            ("rowFinish", RowFinish), ("rowFetch", RowFetch)]

    class Packed(ctypes.Structure):
        _pack_ = 1
        _fields_ = head

    tail = -ctypes.sizeof(Packed) % pointer

    class SaveRequest(ctypes.Structure):
        _pack_ = 1
        _fields_ = head + ([("hostTail", ctypes.c_uint8 * tail)] if tail else [])

    return SaveRequest


SaveRequest = _save_request()


def _candidates():
    places = []
    if os.environ.get("CUTFILTER_LIBRARY_DIR"):
        places.append(("CUTFILTER_LIBRARY_DIR", os.environ["CUTFILTER_LIBRARY_DIR"]))
    if INSTALLED_LIBRARY_DIR:
        places.append(("the install prefix", INSTALLED_LIBRARY_DIR))
    return places


def _load(name, soname):
    """Loads lib<name> from the first place that has it."""
    tried = []
    for why, folder in _candidates():
        path = os.path.join(folder, soname)
        tried.append(f"{path} ({why})")
        if os.path.exists(path):
            try:
                return ctypes.CDLL(path)
            except OSError as error:
                tried[-1] += f": {error}"
    found = ctypes.util.find_library(name)
    tried.append(f"{soname} on the system's library path")
    for candidate in filter(None, [found, soname]):
        try:
            return ctypes.CDLL(candidate)
        except OSError:
            pass
    raise ImportError(f"cutfilter: cannot load lib{name}; looked for " + "; ".join(tried))


# The host core first: the filter imports its operations.
core = _load("hostcore", "libhostcore.so.1")
filter = _load("cutfilter", "libcutfilter.so.1")  # noqa: A001 - the library's own name
pathrule = _load("cutfilter_pathrule", "libcutfilter_pathrule.so.1")

filter.fltInfo.argtypes = [ctypes.POINTER(InfoRequest)]
filter.fltInfo.restype = ctypes.c_int32
filter.fltLoad.argtypes = [ctypes.POINTER(LoadRequest)]
filter.fltLoad.restype = ctypes.c_int32
filter.fltSave.argtypes = [ctypes.POINTER(SaveRequest)]
filter.fltSave.restype = ctypes.c_int32
core.coreOpen.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]
core.coreOpen.restype = FileHandle
core.coreClose.argtypes = [FileHandle]
core.coreClose.restype = ctypes.c_int32
core.coreSeek.argtypes = [FileHandle, ctypes.c_int32, ctypes.c_int32]
core.coreSeek.restype = ctypes.c_int32
core.coreFree.argtypes = [ctypes.c_void_p]
core.coreFree.restype = None
core.coreGetColors.argtypes = [ctypes.POINTER(Bitmap), ctypes.c_uint32, ctypes.c_uint32,
                               ctypes.POINTER(PaletteColor)]
core.coreGetColors.restype = ctypes.c_int32
pathrule.cutfilterPalettePath.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
pathrule.cutfilterPalettePath.restype = ctypes.c_int
