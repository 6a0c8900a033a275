// The host core's memory and palette services, the same whatever holds the
// files: memory is malloc and free, a bitmap without a palette has the grey
// ramp, and rows are turned over in place.
#include "src/core/fields.h"
#include "src/core/grey_ramp.h"
#include <cutfilter/core.h>

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t PALETTE_SIZE = 256;

void greyRamp(PaletteColor *colors, uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        colors[i] = greyRampColor(first + i);
}

} // namespace

extern "C" {

void *FLT_CALL coreAlloc(uint32_t size)
{
    return malloc(size != 0 ? size : 1);
}

void FLT_CALL coreFree(void *block)
{
    free(block);
}

// A bitmap without a palette has the grey ramp (entry i is grey i).
int32_t FLT_CALL coreGetColors(Bitmap *bitmap, uint32_t first, uint32_t count, PaletteColor *colors)
{
    if (first > PALETTE_SIZE || count > PALETTE_SIZE - first)
        return -1;
    if (bitmap->palette != nullptr)
        memcpy(colors, bitmap->palette + first, count * sizeof(PaletteColor));
    else
        greyRamp(colors, first, count);
    return 1;
}

// Layout 1 keeps row 0 first; every other layout keeps the last row first.
// Only the bitmap itself is converted (destination null).
int32_t FLT_CALL coreChangeLayout(Bitmap *destination, Bitmap *bitmap, uint32_t /*firstField*/,
                                  uint32_t layout)
{
    if (destination != nullptr && destination != bitmap)
        return -1;
    const bool rowsReverse = (bitmap->layout == LAYOUT_ROW0_FIRST) != (layout == LAYOUT_ROW0_FIRST);
    if (rowsReverse && bitmapPixels(bitmap) != nullptr && bitmap->height > 1) {
        const size_t stride = static_cast<size_t>(bitmapStride(bitmap));
        uint8_t *swap = static_cast<uint8_t *>(malloc(stride));
        if (swap == nullptr)
            return RESULT_NO_MEMORY;
        for (int32_t top = 0, bottom = bitmap->height - 1; top < bottom; ++top, --bottom) {
            uint8_t *upper = bitmapPixels(bitmap) + static_cast<size_t>(top) * stride;
            uint8_t *lower = bitmapPixels(bitmap) + static_cast<size_t>(bottom) * stride;
            memcpy(swap, upper, stride);
            memcpy(upper, lower, stride);
            memcpy(lower, swap, stride);
        }
        free(swap);
    }
    bitmap->layout = layout;
    return 1;
}

// The grey ramp, in a block that the host later releases with coreFree.
int32_t FLT_CALL corePaletteFallback(Bitmap *bitmap)
{
    PaletteColor *palette =
        static_cast<PaletteColor *>(coreAlloc(PALETTE_SIZE * sizeof(PaletteColor)));
    if (palette == nullptr)
        return RESULT_NO_MEMORY;
    greyRamp(palette, 0, PALETTE_SIZE);
    bitmap->palette = palette;
    markBitmapPaletteFallback(bitmap);
    return 1;
}
}
