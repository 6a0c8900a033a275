// The in-memory host bitmap: pixels in one block, rows padded to 4 bytes,
// kept in the stand-in core's host fields; the row routines of a load and
// a save over it.
#include "src/core/bitmap.h"

#include "src/core/fields.h"
#include <cutfilter/core.h>

#include <stdlib.h>
#include <string.h>

extern "C" {

// Clears the whole record first without freeing anything, so a bitmap that already owns pixels
// must go through hostBitmapRelease before it is created again. On failure the pixel pointer and
// the dimensions stay zero.
int32_t hostBitmapCreate(Bitmap *bitmap, uint32_t width, int32_t height, uint32_t bitsPerPixel)
{
    memset(bitmap, 0, sizeof *bitmap);
    // Rounds the row's bits up to whole 32-bit words, in 64 bits so the product cannot wrap: 5
    // pixels of 8 bits give (40 + 31) / 32 = 2 words, a stride of 8 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bitsPerPixel + 31) / 32) * 4;
    const uint64_t size = stride * static_cast<uint64_t>(height > 0 ? height : 0);
    // The stride is later kept as an int32_t. Once it passes this test, its product with the
    // height fits 64 bits, so the size compared here has not wrapped.
    if (stride > INT32_MAX || size > SIZE_MAX)
        return RESULT_NO_MEMORY;
    // calloc may return null for zero bytes, which would read as a lack of memory, so an empty
    // bitmap gets one byte.
    setBitmapPixels(bitmap, static_cast<uint8_t *>(calloc(size != 0 ? size : 1, 1)));
    if (bitmapPixels(bitmap) == nullptr)
        return RESULT_NO_MEMORY;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    setBitmapStride(bitmap, static_cast<int32_t>(stride));
    bitmap->layout = LAYOUT_ROW0_FIRST;
    return RESULT_SUCCESS;
}

void hostBitmapRelease(Bitmap *bitmap)
{
    // The pixels came from calloc and go back through free, unlike the palette. Both pointers are
    // cleared, so a second release finds nothing to free.
    free(bitmapPixels(bitmap));
    setBitmapPixels(bitmap, nullptr);
    if (bitmap->palette != nullptr)
        coreFree(bitmap->palette);
    bitmap->palette = nullptr;
}

uint8_t *hostBitmapRow(Bitmap *bitmap, int32_t rowIndex)
{
    // Checks no bounds; the row routines below test rowIndex before they call it. Widening to
    // size_t keeps the product out of 32-bit signed arithmetic.
    return bitmapPixels(bitmap) +
           static_cast<size_t>(rowIndex) * static_cast<size_t>(bitmapStride(bitmap));
}

int32_t FLT_CALL hostStoreRow(void *, Bitmap *bitmap, const uint8_t *row, uint32_t,
                              int32_t rowIndex, int32_t, void *)
{
    if (bitmapPixels(bitmap) == nullptr || rowIndex < 0 || rowIndex >= bitmap->height)
        return RESULT_BAD_FORMAT;
    memcpy(hostBitmapRow(bitmap, rowIndex), row, bitmap->width);
    return RESULT_SUCCESS;
}

int32_t FLT_CALL hostRowStart(Bitmap *bitmap, void **rowState, int32_t bitsPerPixel, void **,
                              uint8_t **rowBuffer, int32_t, void *, void *, void **rowExtra)
{
    // Missing pixels are reported with the same code as a wrong depth.
    if (bitsPerPixel != 8 || bitmap->bitsPerPixel != 8 || bitmapPixels(bitmap) == nullptr)
        return RESULT_BAD_DEPTH;
    *rowBuffer = static_cast<uint8_t *>(malloc(bitmap->width != 0 ? bitmap->width : 1));
    if (*rowBuffer == nullptr)
        return RESULT_NO_MEMORY;
    *rowState = bitmap;
    *rowExtra = nullptr;
    return RESULT_SUCCESS;
}

int32_t FLT_CALL hostRowFetch(Bitmap *bitmap, void *, uint8_t *rowBuffer, int32_t rowIndex, int32_t,
                              void *, void *, void *, void *)
{
    if (rowIndex < 0 || rowIndex >= bitmap->height)
        return RESULT_BAD_FORMAT;
    // Any other layout is taken as stored last row first: with height 10, row 0 is fetched from
    // stored row 9.
    const int32_t stored =
        bitmap->layout == LAYOUT_ROW0_FIRST ? rowIndex : bitmap->height - 1 - rowIndex;
    memcpy(rowBuffer, hostBitmapRow(bitmap, stored), bitmap->width);
    return RESULT_SUCCESS;
}

int32_t FLT_CALL hostRowFinish(Bitmap *, void **rowState, void **, uint8_t **rowBuffer,
                               void **rowExtra)
{
    // Frees the buffer that hostRowStart allocated; rowState is only the bitmap's own pointer, so
    // it is cleared, not freed.
    free(*rowBuffer);
    *rowBuffer = nullptr;
    *rowState = nullptr;
    *rowExtra = nullptr;
    return RESULT_SUCCESS;
}
void hostLoadRequest(LoadRequest *request, const char *fileName, Bitmap *bitmap,
                     RowCallback rowCallback, void *hostContext)
{
    memset(request, 0, sizeof *request);
    // Only the pointers are kept, so the name and the bitmap must outlive the request.
    request->fileName = fileName;
    request->bitmap = bitmap;
    request->rowCallback = rowCallback;
    request->hostContext = hostContext;
}

void hostSaveRequest(SaveRequest *request, const char *fileName, Bitmap *bitmap)
{
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = bitmap;
    request->rowStart = hostRowStart;
    request->rowFetch = hostRowFetch;
    request->rowFinish = hostRowFinish;
}
}
