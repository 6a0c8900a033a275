// loadCut: reads a CUT file and hands it to the host one decoded row at a
// time, after giving the bitmap its palette. It holds one row of pixels and
// one line record at a time; the host assembles the image.
#include "src/filter/cut/cut.h"
#include "src/filter/le16.h"
#include "src/filter/pal/pal.h"

#include <string.h>

namespace {

// The bitmap is the host's promise of what it can hold, sized from the file's
// description: a file that no longer has that size (replaced since it was
// described) is refused like a bad header. A bitmap whose width or height is
// not yet set takes the file's size.
bool fitsBitmap(const CutHeader &header, const Bitmap *bitmap)
{
    const uint16_t width = static_cast<uint16_t>(bitmap->width);
    if (width == 0 || bitmap->height == 0)
        return true;
    return width == header.width && bitmap->height == static_cast<int32_t>(header.height);
}

} // namespace

int32_t loadCut(LoadRequest *request)
{
    FileHandle file = coreOpen(request->fileName, CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    CutHeader header;
    if (!checkCutHeader(file, &header, false) || !fitsBitmap(header, request->bitmap))
        return closeAndReturn(file, RESULT_BAD_FORMAT);
    uint8_t *row = static_cast<uint8_t *>(coreAlloc(header.width));
    if (row == nullptr)
        return closeAndReturn(file, RESULT_NO_MEMORY);
    // Pixels that the first record does not reach are 0, never leftover heap
    // contents; later short rows keep the previous row's pixels.
    memset(row, 0, header.width);
    readPalFile(request->bitmap, request->fileName);

    for (uint32_t rowIndex = 0; rowIndex < header.height; ++rowIndex) {
        uint8_t countBytes[2];
        const uint16_t count =
            coreReadAll(file, countBytes, sizeof countBytes) ? readLe16(countBytes) : 0;
        if (count == 0) {
            coreFree(row);
            return closeAndReturn(file, RESULT_BAD_LINE);
        }
        uint8_t *line = static_cast<uint8_t *>(coreAlloc(count));
        if (line == nullptr) {
            coreFree(row);
            return closeAndReturn(file, RESULT_NO_MEMORY);
        }
        int32_t result = RESULT_BAD_LINE;
        if (coreReadAll(file, line, count) && decodeCutLine(line, count, row, header.width)) {
            uint32_t flags = ROWFLAG_ALWAYS;
            if (rowIndex == 0)
                flags |= ROWFLAG_FIRST;
            if (rowIndex + 1 == header.height)
                flags |= ROWFLAG_LAST;
            result = request->rowCallback(request->hostContext, request->bitmap, row, flags,
                                          static_cast<int32_t>(rowIndex), 1, request->userData);
        }
        if (result != RESULT_SUCCESS) {
            coreFree(row);
            coreFree(line);
            return closeAndReturn(file, result);
        }
        coreFree(line);
    }
    coreFree(row);
    coreClose(file);
    return RESULT_SUCCESS;
}
