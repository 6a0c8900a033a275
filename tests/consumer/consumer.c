/* A host of the installed filter: it opens a CUT file with the host core,
 * describes it with fltInfo, then loads it row by row with fltLoad. */
#include <cutfilter/core.h>
#include <cutfilter/records.h>

#include <stdio.h>

/* Plays the host of the installed filter: main asks fltInfo for the size through an open handle,
   copies it into a Bitmap and calls fltLoad, which hands rows to countRow. The row function and
   main share the two sums through hostContext, pixels in the first and rows in the second. */
static int32_t FLT_CALL countRow(void *hostContext, Bitmap *bitmap, const uint8_t *row,
                                 uint32_t flags, int32_t rowIndex, int32_t rowCount, void *userData)
{
    unsigned long *sum = (unsigned long *)hostContext;
    uint32_t x;
    (void)flags;
    (void)rowIndex;
    (void)rowCount;
    (void)userData;
    for (x = 0; x < bitmap->width; ++x)
        *sum += row[x];
    ++sum[1];
    return RESULT_SUCCESS;
}

int main(int argc, char **argv)
{
    FileHandle file;
    FileInfo info;
    InfoRequest describe = {0};
    LoadRequest load = {0};
    Bitmap bitmap = {0};
    unsigned long sums[2] = {0, 0};
    int32_t result;
    if (argc != 2)
        return 2;
    file = coreOpen(argv[1], CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (file == NULL)
        return 1;
    describe.file = file;
    describe.info = &info;
    result = fltInfo(&describe);
    /* fltLoad gets the file's name, not this handle, so the handle can go before the load. */
    coreClose(file);
    if (result != RESULT_SUCCESS)
        return 1;
    bitmap.width = info.width;
    bitmap.height = (int32_t)info.height;
    bitmap.bitsPerPixel = 8;
    load.fileName = argv[1];
    load.bitmap = &bitmap;
    load.rowCallback = countRow;
    load.hostContext = sums;
    result = fltLoad(&load);
    printf("%u x %u, %lu rows, pixel sum %lu, palette %s, result %d\n", (unsigned)info.width,
           (unsigned)info.height, sums[1], sums[0], bitmap.palette ? "set" : "none", (int)result);
    /* The host frees the palette, also after a failed load; the zeroed Bitmap leaves an unset one
       NULL. */
    if (bitmap.palette != NULL)
        coreFree(bitmap.palette);
    return result == RESULT_SUCCESS ? 0 : 1;
}
