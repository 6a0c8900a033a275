/* Prints the size of every record of records.h, the offset of every field
 * the filter uses, and the stand-in core's mark of a fallback palette, as
 * JSON, for the Python package's layout test. */
#include "boundary/records.h"
#include "host/fields.h"

#include <stddef.h>
#include <stdio.h>

#define FIELD(type, field) printf("  \"%s.%s\": %zu,\n", #type, #field, offsetof(type, field))
#define SIZE(type) printf("  \"%s\": %zu,\n", #type, sizeof(type))

int main(void)
{
    printf("{\n");
    SIZE(PaletteColor);
    SIZE(FileInfo);
    SIZE(Bitmap);
    SIZE(InfoRequest);
    SIZE(LoadRequest);
    SIZE(SaveRequest);
    FIELD(FileInfo, format);
    FIELD(FileInfo, width);
    FIELD(FileInfo, height);
    FIELD(FileInfo, bitsPerPixel);
    FIELD(FileInfo, imageSize);
    FIELD(FileInfo, infoText);
    FIELD(FileInfo, layout);
    FIELD(FileInfo, extra);
    FIELD(Bitmap, firstField);
    FIELD(Bitmap, width);
    FIELD(Bitmap, height);
    FIELD(Bitmap, bitsPerPixel);
    FIELD(Bitmap, hostData18);
    FIELD(Bitmap, hostField1C);
    FIELD(Bitmap, palette);
    FIELD(Bitmap, layout);
    FIELD(InfoRequest, file);
    FIELD(InfoRequest, info);
    FIELD(LoadRequest, fileName);
    FIELD(LoadRequest, bitmap);
    FIELD(LoadRequest, rowCallback);
    FIELD(LoadRequest, userData);
    FIELD(LoadRequest, hostContext);
    FIELD(SaveRequest, fileName);
    FIELD(SaveRequest, bitmap);
    FIELD(SaveRequest, userData);
    FIELD(SaveRequest, saveArgA);
    FIELD(SaveRequest, saveArgB);
    FIELD(SaveRequest, rowStart);
    FIELD(SaveRequest, rowFinish);
    FIELD(SaveRequest, rowFetch);
    printf("  \"PALETTE_FROM_FALLBACK\": %u\n}\n", PALETTE_FROM_FALLBACK);
    return 0;
}
