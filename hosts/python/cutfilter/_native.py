"""The CUT filter's host kit (libcutfilter-host, cutfilter/host.h) through
ctypes: its two records, its functions and its row function types. The kit
brings the filter and the host core with it.

The library is looked for, in this order, in the folder named by the
environment variable CUTFILTER_LIBRARY_DIR (read when the package is first
imported); in the package's own _lib folder, where `pip install` puts the
libraries it builds; in the library folder of the prefix this package was
installed under by `cmake --install`; and on the system's library path
(the Debian package's).
"""
import ctypes
import importlib
import os
from typing import List, Optional, Tuple

INSTALLED_LIBRARY_DIR: Optional[str]
try:
    # Written by cmake --install.
    INSTALLED_LIBRARY_DIR = importlib.import_module(f"{__package__}._install").LIBRARY_DIR
except ImportError:
    INSTALLED_LIBRARY_DIR = None

RESULT_SUCCESS = 1
RESULT_NO_MEMORY = -1
RESULT_BAD_LINE = -7
RESULT_BAD_FORMAT = -9
RESULT_OPEN_FAILED = -14
RESULT_BAD_DEPTH = -27
CUTKIT_STOPPED = -1000
CUTKIT_PATH_SIZE = 260

PALETTE_FILE = 0
PALETTE_NO_FILE = 1
PALETTE_UNUSABLE = 2
PALETTE_NAME_TOO_LONG = 3
PALETTE_NOT_READ = 4


class Description(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("recordsEnd", ctypes.c_int64), ("fileSize", ctypes.c_int64),
                ("recordsEndWithinFile", ctypes.c_int), ("trailingBytes", ctypes.c_int64)]


class Palette(ctypes.Structure):
    _fields_ = [("colours", (ctypes.c_uint8 * 3) * 256), ("source", ctypes.c_int),
                ("problem", ctypes.c_int), ("openError", ctypes.c_int),
                ("path", ctypes.c_char * CUTKIT_PATH_SIZE), ("caseMatches", ctypes.c_int)]


class Damage(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int32), ("row", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("cutShort", ctypes.c_int)]


class Indexing(ctypes.Structure):
    _fields_ = [("colours", (ctypes.c_uint8 * 3) * 256), ("count", ctypes.c_uint32),
                ("refusal", ctypes.c_int32), ("reservedKeys", ctypes.c_uint32 * 512),
                ("reservedIndices", ctypes.c_uint8 * 512)]


RowFunction = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32,
                               ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32)
RowSource = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32,
                             ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32)


def _candidates() -> List[Tuple[str, str]]:
    places = []
    if os.environ.get("CUTFILTER_LIBRARY_DIR"):
        places.append(("CUTFILTER_LIBRARY_DIR", os.environ["CUTFILTER_LIBRARY_DIR"]))
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib")
    if os.path.isdir(bundled):
        places.append(("the package", bundled))
    if INSTALLED_LIBRARY_DIR:
        places.append(("the install prefix", INSTALLED_LIBRARY_DIR))
    return places


def _load_library(name: str, soname: str) -> ctypes.CDLL:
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
    # Only when the library is not beside the package: it is slow to import.
    from ctypes.util import find_library

    found = find_library(name)
    tried.append(f"{soname} on the system's library path")
    for candidate in [found, soname]:
        if candidate is None:
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError:
            pass
    raise ImportError(f"cutfilter: cannot load lib{name}; looked for " + "; ".join(tried))


kit = _load_library("cutfilter-host", "libcutfilter-host.so.1")

kit.cutkitDescribe.argtypes = [ctypes.c_char_p, ctypes.POINTER(Description),
                               ctypes.POINTER(ctypes.c_int)]
kit.cutkitDescribe.restype = ctypes.c_int32
kit.cutkitLoad.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, RowFunction,
                           ctypes.c_void_p, ctypes.POINTER(Palette)]
kit.cutkitLoad.restype = ctypes.c_int32
kit.cutkitSave.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, RowSource,
                           ctypes.c_void_p, ctypes.POINTER((ctypes.c_uint8 * 3) * 256)]
kit.cutkitSave.restype = ctypes.c_int32
kit.cutkitResultText.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitResultText.restype = ctypes.c_size_t
kit.cutkitPaletteText.argtypes = [ctypes.POINTER(Palette), ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitPaletteText.restype = ctypes.c_size_t
kit.cutkitOpenText.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitOpenText.restype = ctypes.c_size_t
kit.cutkitDescribeHeld.argtypes = [ctypes.c_char_p, ctypes.POINTER(Description),
                                   ctypes.POINTER(Damage), ctypes.POINTER(ctypes.c_int)]
kit.cutkitDescribeHeld.restype = ctypes.c_int32
kit.cutkitLoadRescued.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, RowFunction,
                                  ctypes.c_void_p, ctypes.POINTER(Palette), ctypes.POINTER(Damage),
                                  ctypes.c_int]
kit.cutkitLoadRescued.restype = ctypes.c_int32
kit.cutkitLoadInto.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                               ctypes.c_size_t, ctypes.POINTER(Palette), ctypes.POINTER(Damage),
                               ctypes.c_int]
kit.cutkitLoadInto.restype = ctypes.c_int32
kit.cutkitLoadIntoRows.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32,
                                   ctypes.c_void_p, ctypes.POINTER(Palette),
                                   ctypes.POINTER(Damage), ctypes.c_int]
kit.cutkitLoadIntoRows.restype = ctypes.c_int32
kit.cutkitSaveFrom.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                               ctypes.c_size_t, ctypes.POINTER((ctypes.c_uint8 * 3) * 256),
                               ctypes.c_int]
kit.cutkitSaveFrom.restype = ctypes.c_int32
kit.cutkitLoadPalette.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32,
                                  ctypes.POINTER(Palette)]
kit.cutkitLoadPalette.restype = ctypes.c_int32
kit.cutkitDamageText.argtypes = [ctypes.POINTER(Damage), ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitDamageText.restype = ctypes.c_size_t
kit.cutkitUnnamedText.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitUnnamedText.restype = ctypes.c_size_t
kit.cutkitIndexColours.argtypes = [ctypes.POINTER(Indexing), ctypes.c_char_p, ctypes.c_uint32,
                                   ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p]
kit.cutkitIndexColours.restype = ctypes.c_int
kit.cutkitIndexGrey.argtypes = [ctypes.POINTER(Indexing), ctypes.c_char_p, ctypes.c_uint32,
                                ctypes.c_uint32, ctypes.c_int32, ctypes.c_char_p]
kit.cutkitIndexGrey.restype = ctypes.c_int
kit.cutkitRefusalText.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitRefusalText.restype = ctypes.c_size_t
kit.cutkitCheckSize.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint64]
kit.cutkitCheckSize.restype = ctypes.c_int32
kit.cutkitSizeText.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_char_p,
                               ctypes.c_size_t]
kit.cutkitSizeText.restype = ctypes.c_size_t
kit.cutkitPaletteFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
kit.cutkitPaletteFile.restype = ctypes.c_size_t
kit.cutkitPalettePath.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
kit.cutkitPalettePath.restype = ctypes.c_int

# Calls that only compose words or check numbers keep the GIL: with threads,
# letting go of it and taking it back costs more than such a call.
QUICK = ("cutkitResultText", "cutkitPaletteText", "cutkitOpenText", "cutkitDamageText",
         "cutkitUnnamedText", "cutkitRefusalText", "cutkitCheckSize", "cutkitSizeText",
         "cutkitPalettePath")
quick = ctypes.PyDLL(kit._name)
for _name in QUICK:
    _function, _model = getattr(quick, _name), getattr(kit, _name)
    _function.argtypes, _function.restype = _model.argtypes, _model.restype
