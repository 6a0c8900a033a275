// An in-memory host bitmap: what a host does with the filter's rows. Loads
// store each row into the bitmap's pixels; saves hand them out row by row.
// Its palette block, once set, is released with coreFree.
#ifndef CUTFILTER_HOST_BITMAP_H
#define CUTFILTER_HOST_BITMAP_H

#include <cutfilter/records.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the bitmap width x height pixels of bitsPerPixel bits, zeroed, in
 * layout 1, rows padded to 4 bytes. Returns 1, or RESULT_NO_MEMORY. */
int32_t hostBitmapCreate(Bitmap *bitmap, uint32_t width, int32_t height, uint32_t bitsPerPixel);
/* Releases the pixels and the palette. */
void hostBitmapRelease(Bitmap *bitmap);
/* Pixel row rowIndex as stored, whatever the layout. */
uint8_t *hostBitmapRow(Bitmap *bitmap, int32_t rowIndex);

/* A rowCallback that copies each row into the bitmap (layout 1). */
int32_t FLT_CALL hostStoreRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t flags,
                              int32_t rowIndex, int32_t rowCount, void *userData);

/* Row routines that hand out an 8-bit bitmap's rows for a save. */
int32_t FLT_CALL hostRowStart(Bitmap *bitmap, void **rowState, int32_t bitsPerPixel,
                              void **userData, uint8_t **rowBuffer, int32_t one, void *saveArgA,
                              void *saveArgB, void **rowExtra);
int32_t FLT_CALL hostRowFetch(Bitmap *bitmap, void *rowState, uint8_t *rowBuffer, int32_t rowIndex,
                              int32_t one, void *userData, void *saveArgA, void *saveArgB,
                              void *rowExtra);
int32_t FLT_CALL hostRowFinish(Bitmap *bitmap, void **rowState, void **userData,
                               uint8_t **rowBuffer, void **rowExtra);

/* A load request for fileName into bitmap, with the given row callback and
 * host context; every other field zero. */
void hostLoadRequest(LoadRequest *request, const char *fileName, Bitmap *bitmap,
                     RowCallback rowCallback, void *hostContext);
/* A save request for bitmap to fileName through the row routines above;
 * every other field zero. */
void hostSaveRequest(SaveRequest *request, const char *fileName, Bitmap *bitmap);

#ifdef __cplusplus
}
#endif

#endif
