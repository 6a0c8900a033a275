"""A Pillow plugin for Dr. Halo CUT images, through the CUT filter.

    import cutfilter.pillow
    from PIL import Image
    im = Image.open("picture.cut")      # mode "P", in the PAL file's colours
    im.save("copy.cut")                 # writes copy.cut and copy.PAL

Opening: CUT has no magic number, so a file is claimed only when the filter
accepts it whole (its header and the walk over every line record) and the
walk ends within the file; the format registers after Pillow's own, which
are tried first. Pixels are decoded on load(), row by row, by fltLoad. The
PAL file beside a file opened by name is used; image.info["pal_path"] names
it (None with the grey ramp) and image.info["pal_status"] says why.
Images read from other file objects load from a private copy, in the grey
ramp.

Saving: "P" as it is; "L" and "1" over the grey ramp; "RGB" and "RGBA" only
when they hold at most 256 colours and no transparency (anything else is a
ValueError that suggests convert("P")). The PAL file goes beside the CUT
file; a file object without a name needs save_pal=False. Image.save(path)
opens, and so empties, an existing target before this plugin runs;
cutfilter.save(image, path) checks first and keeps the old files when it
refuses.
"""
import os
import shutil
import tempfile

from PIL import Image, ImageFile, ImagePalette

import cutfilter
from cutfilter import _native as native

FORMAT = "CUT"
MIME_TYPE = "image/x-dr-halo-cut"
HEADER_SIZE = 6


def _accept(prefix):
    """A header that can be a CUT header; only the whole-file check of
    _open claims the file."""
    if len(prefix) < HEADER_SIZE:
        return False
    width = prefix[0] | prefix[1] << 8
    height = prefix[2] | prefix[3] << 8
    return width != 0 and height != 0 and prefix[4] == 0 and prefix[5] == 0


def _real_path(fp, filename):
    """The path of the file being read, when fp reads that very file."""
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


class CutImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Dr. Halo CUT image"

    def _open(self):
        header = self.fp.read(HEADER_SIZE)
        if not _accept(header):
            raise SyntaxError("not a CUT file")
        path = _real_path(self.fp, self.filename)
        self._private = None
        if path is None:
            # Bytes without a file of their own: checked and loaded from a
            # private copy, where no PAL file can be beside them.
            self.fp.seek(0)
            self._private = tempfile.mkdtemp(prefix="cutfilter-")
            path = os.path.join(self._private, "image.cut")
            with open(path, "wb") as copy:
                shutil.copyfileobj(self.fp, copy)
        try:
            info = cutfilter._describe(path)
            if not info.recordsEndWithinFile:
                raise SyntaxError("not a CUT file: its line records run past its end")
        except OSError as error:
            self._discard_private()
            raise SyntaxError(f"not a CUT file: {error}") from None
        except SyntaxError:
            self._discard_private()
            raise
        # A load stopped at its first row has attached the palette.
        _, colours, pal_path, status = cutfilter._load(path, info, None)
        self._size = (info.width, info.height)
        self.mode = "P"
        self.palette = ImagePalette.raw("RGB", b"".join(bytes(c) for c in colours))
        self.info["pal_path"] = pal_path if self._private is None else None
        self.info["pal_status"] = (status if self._private is None
                                   else "read from bytes without a file: no PAL file (grey ramp)")
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (path,))]

    def _discard_private(self):
        if getattr(self, "_private", None):
            shutil.rmtree(self._private, ignore_errors=True)
            self._private = None

    def load(self):
        try:
            return super().load()
        finally:
            self._discard_private()

    def __del__(self):
        self._discard_private()


class CutDecoder(ImageFile.PyDecoder):
    """Decodes the whole file through fltLoad, one row at a time."""
    _pulls_fd = True

    def decode(self, buffer):
        (path,) = self.args
        picture = cutfilter.read(path)
        self.set_as_raw(picture.indices, "P")
        return -1, 0


def exact_colours(im):
    """(indices, palette) of an image CUT holds exactly; ValueError otherwise."""
    if im.mode == "P":
        palette = im.getpalette() or []
        colours = [tuple(palette[i:i + 3]) for i in range(0, min(len(palette), 768), 3)]
        if "transparency" in im.info:
            raise ValueError("the image has transparency, which CUT cannot store")
        return im.tobytes(), colours
    if im.mode in ("L", "1"):
        return im.convert("L").tobytes(), cutfilter.GREY_RAMP
    if im.mode in ("RGB", "RGBA"):
        if im.mode == "RGBA" and im.getextrema()[3][0] < 255:
            raise ValueError("the image has transparency, which CUT cannot store; "
                             "flatten it or convert('P') first")
        rgb = im.convert("RGB")
        found = rgb.getcolors(256)
        if found is None:
            count = len(rgb.getcolors(rgb.width * rgb.height))
            raise ValueError(f"the image has {count} colours, more than the 256 of a CUT palette; "
                             "use convert('P') to reduce them")
        colours = [colour for _, colour in found]
        index = {colour: i for i, colour in enumerate(colours)}
        data = rgb.tobytes()
        indices = bytes(index[(data[p], data[p + 1], data[p + 2])] for p in range(0, len(data), 3))
        return indices, colours
    raise ValueError(f"CUT cannot hold mode {im.mode} images; convert('P') first")


def _save(im, fp, filename):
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


def register():
    """Registers the format "CUT" after Pillow's own formats."""
    global _registered
    if _registered:
        return
    Image.init()  # Pillow's own formats first: CUT has no magic to outrank them
    Image.register_open(FORMAT, CutImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".cut")
    Image.register_mime(FORMAT, MIME_TYPE)
    Image.register_decoder(FORMAT, CutDecoder)
    _registered = True


register()
