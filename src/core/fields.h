// The stand-in host core's own use of the host fields of a Bitmap (bytes
// 0x18 to 0x2B in the 32-bit layout, which the filter never touches): where
// the pixels are, how far apart the rows lie, and whether the palette is the
// core's fallback rather than one a PAL file gave.
#ifndef CUTFILTER_HOST_FIELDS_H
#define CUTFILTER_HOST_FIELDS_H

#include <cutfilter/records.h>

#include <stdint.h>

inline uint8_t *bitmapPixels(const Bitmap *bitmap)
{
    return static_cast<uint8_t *>(bitmap->hostData18);
}
inline void setBitmapPixels(Bitmap *bitmap, uint8_t *pixels)
{
    bitmap->hostData18 = pixels;
}

inline int32_t bitmapStride(const Bitmap *bitmap)
{
    return static_cast<int32_t>(bitmap->hostField1C[0]);
}
inline void setBitmapStride(Bitmap *bitmap, int32_t stride)
{
    bitmap->hostField1C[0] = static_cast<uint32_t>(stride);
}

// Set by corePaletteFallback on the bitmap it gives the grey ramp; cleared
// by nobody else, so a host that reuses a bitmap record starts from zero.
constexpr uint32_t PALETTE_FROM_FALLBACK = 0x4C4C4146u; // "FALL"
inline bool bitmapPaletteIsFallback(const Bitmap *bitmap)
{
    return bitmap->hostField1C[1] == PALETTE_FROM_FALLBACK;
}
inline void markBitmapPaletteFallback(Bitmap *bitmap)
{
    bitmap->hostField1C[1] = PALETTE_FROM_FALLBACK;
}

#endif
