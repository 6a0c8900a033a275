// Makes examples/sample.cut and examples/sample.PAL: a 640 x 480 view of the
// Mandelbrot set with a smooth 256-colour palette, saved through the filter.
//
//   make_sample OUTPUT.cut
#include "src/core/bitmap.h"
#include <cutfilter/core.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

// Computes an escape-time picture of the Mandelbrot set as 8-bit palette indices and saves it with
// its palette through fltSave. main fills the bitmap row by row from escapeIndex, then attaches
// the table that makePalette fills, so index 0 has to mean the same in both functions. The bitmap
// is released before the save's result is examined, so success and failure share one release.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int ITERATIONS = 255;

// Index 0 is the set itself (black); 1-255 run through a smooth cycle.
void makePalette(PaletteColor *palette)
{
    palette[0] = PaletteColor{0, 0, 0, 0};
    for (int i = 1; i < 256; ++i) {
        const double t = i / 255.0;
        const double red = 9 * (1 - t) * t * t * t;
        const double green = 15 * (1 - t) * (1 - t) * t * t;
        const double blue = 8.5 * (1 - t) * (1 - t) * (1 - t) * t;
        // Blue comes first in the initialiser. At i = 255, t is 1 and all three products vanish,
        // so 20 * t alone leaves a dark blue.
        palette[i] =
            PaletteColor{uint8_t(fmin(255, 255 * blue + 20 * t)), uint8_t(fmin(255, 255 * green)),
                         uint8_t(fmin(255, 255 * red)), 0};
    }
}

uint8_t escapeIndex(double cx, double cy)
{
    double x = 0, y = 0;
    for (int n = 0; n < ITERATIONS; ++n) {
        const double xx = x * x, yy = y * y;
        if (xx + yy > 256) {
            // Smooth colouring, then spread over 1..255.
            const double smooth = n + 1 - log2(log2(xx + yy) / 2);
            // The modulo binds before the addition, so an escaped point never gets index 0: smooth
            // = 7 gives 42 and index 43.
            return static_cast<uint8_t>(1 + static_cast<int>(smooth * 6) % 255);
        }
        // y is updated first because it needs the old x.
        y = 2 * x * y + cy;
        x = xx - yy + cx;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_sample OUTPUT.cut\n");
        return 2;
    }
    Bitmap bitmap;
    if (hostBitmapCreate(&bitmap, WIDTH, HEIGHT, 8) != RESULT_SUCCESS)
        return 1;
    for (int row = 0; row < HEIGHT; ++row)
        for (int column = 0; column < WIDTH; ++column)
            hostBitmapRow(&bitmap, row)[column] =
                escapeIndex(-2.2 + 3.2 * column / WIDTH, -1.2 + 2.4 * row / HEIGHT);
    bitmap.palette = static_cast<PaletteColor *>(coreAlloc(256 * sizeof(PaletteColor)));
    makePalette(bitmap.palette);

    SaveRequest request;
    hostSaveRequest(&request, argv[1], &bitmap);
    const int32_t result = fltSave(&request);
    hostBitmapRelease(&bitmap);
    if (result != RESULT_SUCCESS) {
        fprintf(stderr, "make_sample: %s: the save failed with code %d\n", argv[1], result);
        return 1;
    }
    return 0;
}
