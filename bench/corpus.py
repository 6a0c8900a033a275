"""Files for the detection measurements (bench/desktop_detection.py,
bench/qt_detection.py): files of other formats made with Pillow, random
bytes, and CUT files written by the filter."""
import os

import cutfilter
from PIL import Image

# Pillow's writers of formats that a CUT header can resemble, and others.
FORMATS = [("PNG", "png", "RGB"), ("JPEG", "jpg", "RGB"), ("GIF", "gif", "P"),
           ("BMP", "bmp", "RGB"), ("TGA", "tga", "P"), ("TGA", "tga", "RGB"),
           ("PCX", "pcx", "P"), ("ICO", "ico", "RGBA"), ("TIFF", "tif", "RGB"),
           ("WEBP", "webp", "RGB")]


def other_files(folder, rng, made, randoms, suffixless=False):
    """made Pillow-made files (every other one without its suffix when
    suffixless) and randoms random byte strings, half of them with the
    reserved word 0 of a CUT or placeable WMF header; their paths."""
    paths = []
    for number in range(made):
        fmt, ext, mode = FORMATS[number % len(FORMATS)]
        size = (rng.randrange(1, 120), rng.randrange(1, 120))
        image = Image.frombytes(mode, size, rng.randbytes(len(Image.new(mode, size).tobytes())))
        named = not suffixless or number % 2
        path = os.path.join(folder, f"other{number}" + ("." + ext if named else ""))
        try:
            image.save(path, format=fmt)
        except (OSError, KeyError, ValueError):
            continue  # a format this Pillow cannot write
        paths.append(path)
    for number in range(randoms):
        path = os.path.join(folder, f"random{number}" + ("", ".bin", ".wmf")[number % 3])
        data = rng.randbytes(rng.randrange(6, 3000))
        if number % 2:
            data = data[:4] + b"\0\0" + data[6:]
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def cut_files(folder, widest, heights):
    """CUT files of every width 1 to widest at each height, named
    wWhH.cut, in the grey ramp; their paths."""
    paths = []
    pattern = bytes(range(256)) * 4096
    for height in heights:
        for width in range(1, widest + 1):
            path = os.path.join(folder, f"w{width}h{height}.cut")
            pixels = width * height
            cutfilter.write(path, width, height, (pattern * (pixels // len(pattern) + 1))[:pixels],
                            cutfilter.GREY_RAMP)
            paths.append(path)
    return paths


# Screen and picture sizes in common use: CGA, EGA, VGA and Hercules, the
# VESA modes, TV (PAL, NTSC), HD and up, and square powers of two.
COMMON_SIZES = [(320, 200), (320, 240), (640, 200), (640, 350), (640, 400), (640, 480),
                (720, 348), (720, 480), (720, 576), (768, 576), (800, 600), (1024, 768),
                (1152, 864), (1280, 720), (1280, 800), (1280, 960), (1280, 1024), (1366, 768),
                (1400, 1050), (1440, 900), (1600, 900), (1600, 1200), (1680, 1050),
                (1920, 1080), (1920, 1200), (2048, 1536), (2560, 1440), (2560, 1600),
                (3840, 2160), (4096, 2160), (7680, 4320), (256, 256), (512, 512),
                (1024, 1024), (2048, 2048), (4096, 4096), (8192, 8192)]


def common_cut_files(folder, heights):
    """CUT files of each common size, and of each common width at each of
    heights, named wWhH.cut, of one colour (small files even when large);
    their paths."""
    sizes = set(COMMON_SIZES) | {(width, h) for width, _ in COMMON_SIZES for h in heights}
    paths = []
    for width, height in sorted(sizes):
        path = os.path.join(folder, f"w{width}h{height}.cut")
        cutfilter.write(path, width, height, bytes(width * height), cutfilter.GREY_RAMP)
        paths.append(path)
    return paths


def remove(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)
