// Writes a large picture without holding it: a CUT file (and its PAL file)
// through fltSave, or an indexed PNG through libpng, row by row.
//
//   make_large cut|png WIDTH HEIGHT OUTPUT
#include <cutfilter/core.h>

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

// Runs of 1 to 48 pixels mixed with single pixels, different on every row.
void makeRow(uint8_t *row, uint32_t width, uint32_t rowIndex)
{
    // Seeding from the row index alone makes a row independent of the order of calls, so a CUT and
    // a PNG of the same size hold the same indices.
    uint32_t state = rowIndex * 2654435761u + 1;
    for (uint32_t x = 0; x < width;) {
        state = state * 1103515245u + 12345u;
        // Row 0 starts with state 1, which steps to 1103527590: the upper half, 16838, leaves 2
        // modulo 3, so the length is 1 + 4310654 % 48 = 15, and the top byte gives the value 65.
        const uint32_t length = (state >> 16) % 3 == 0 ? 1 : 1 + (state >> 8) % 48;
        const uint8_t value = static_cast<uint8_t>(state >> 24);
        // The last run is cut off at the row's end.
        for (uint32_t i = 0; i < length && x < width; ++i)
            row[x++] = value;
    }
}

// Allocates the one row buffer of a save, a byte per pixel. No row state is needed, since rowFetch
// works from the index alone.
int32_t FLT_CALL rowStart(Bitmap *bitmap, void **rowState, int32_t, void **, uint8_t **rowBuffer,
                          int32_t, void *, void *, void **)
{
    *rowBuffer = static_cast<uint8_t *>(malloc(bitmap->width));
    *rowState = nullptr;
    return *rowBuffer != nullptr ? RESULT_SUCCESS : RESULT_NO_MEMORY;
}

// Generates the requested row on the spot in the buffer from rowStart; the bitmap itself holds no
// pixels.
int32_t FLT_CALL rowFetch(Bitmap *bitmap, void *, uint8_t *rowBuffer, int32_t rowIndex, int32_t,
                          void *, void *, void *, void *)
{
    makeRow(rowBuffer, bitmap->width, static_cast<uint32_t>(rowIndex));
    return RESULT_SUCCESS;
}

// Releases the buffer that rowStart allocated.
int32_t FLT_CALL rowFinish(Bitmap *, void **, void **, uint8_t **rowBuffer, void **)
{
    free(*rowBuffer);
    return RESULT_SUCCESS;
}

// Describes the picture by size and depth only and lets fltSave pull the pixels through the three
// row callbacks. Returns the process's exit code.
int writeCut(uint32_t width, uint32_t height, const char *path)
{
    Bitmap bitmap = {};
    bitmap.width = width;
    bitmap.height = static_cast<int32_t>(height);
    bitmap.bitsPerPixel = 8;
    bitmap.layout = LAYOUT_ROW0_FIRST;
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = &bitmap;
    request.rowStart = rowStart;
    request.rowFetch = rowFetch;
    request.rowFinish = rowFinish;
    const int32_t result = fltSave(&request);
    if (result != RESULT_SUCCESS)
        fprintf(stderr, "make_large: %s: save failed with code %d\n", path, result);
    return result == RESULT_SUCCESS ? 0 : 1;
}

int writePng(uint32_t width, uint32_t height, const char *path)
{
    FILE *file = fopen(path, "wb");
    if (file == nullptr) {
        perror(path);
        return 1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "make_large: %s: cannot write PNG\n", path);
        return 1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    // The cast wraps the blue ramp: entry 37 is (37, 218, 3), as 259 becomes 3.
    for (int i = 0; i < 256; ++i)
        palette[i] = png_color{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
    // The palette has to be set before png_write_info, which writes it out ahead of the image
    // data.
    png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    // One buffer serves all rows, because png_write_row is done with it when it returns.
    uint8_t *row = static_cast<uint8_t *>(malloc(width));
    for (uint32_t r = 0; r < height; ++r) {
        makeRow(row, width, r);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    free(row);
    // Closing flushes the last buffered bytes, so a full disk may show only here and must reach
    // the exit code.
    return fclose(file) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: make_large cut|png WIDTH HEIGHT OUTPUT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const uint32_t width = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    const uint32_t height = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    if (kind == "cut")
        return writeCut(width, height, argv[4]);
    if (kind == "png")
        return writePng(width, height, argv[4]);
    fprintf(stderr, "make_large: unknown kind '%s'\n", argv[1]);
    return 2;
}
