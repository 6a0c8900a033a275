// checkCutHeader and fltInfo: the CUT header and the walk over the line
// records' counts. The CUT file's layout, its tokens and what is accepted
// are described in doc/format.md.
#include "src/filter/cut/cut.h"
#include "src/filter/le16.h"

bool checkCutHeader(FileHandle file, CutHeader *header, bool walkLines)
{
    if (coreOpenFailed(file))
        return false;
    coreSeek(file, 0, CORE_SEEK_START);
    uint8_t bytes[6];
    if (coreRead(file, bytes, sizeof bytes) < sizeof bytes)
        return false;
    header->width = readLe16(bytes);
    header->height = readLe16(bytes + 2);
    header->reserved = readLe16(bytes + 4);
    if (header->width == 0 || header->height == 0 || header->reserved != 0)
        return false;
    if (!walkLines)
        return true;
    for (uint32_t row = 0; row < header->height; ++row) {
        uint8_t countBytes[2];
        // A count cut short by the end of the file is as unreadable as a
        // missing one: its value is not in the file.
        if (coreRead(file, countBytes, sizeof countBytes) < sizeof countBytes)
            return false;
        uint16_t count = readLe16(countBytes);
        if (count == 0 || coreSeek(file, count, CORE_SEEK_CURRENT) <= 0)
            return false;
    }
    return true;
}

// Fills the host's FileInfo from the header of a CUT file, after walking its
// line records. Nothing is written when the file is not acceptable.
int32_t describeCut(InfoRequest *request)
{
    CutHeader header;
    if (!checkCutHeader(request->file, &header, true))
        return RESULT_BAD_FORMAT;
    FileInfo *info = request->info;
    info->format = FORMAT_CODE_CUT;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = 8;
    info->extra = 0;
    info->layout = LAYOUT_ROW0_FIRST;
    // Rows padded to a multiple of 4 bytes, in unsigned 32-bit arithmetic.
    info->imageSize = (((info->bitsPerPixel * info->width + 31) >> 3) & ~3u) * info->height;
    info->infoText[0] = '\0';
    return RESULT_SUCCESS;
}
