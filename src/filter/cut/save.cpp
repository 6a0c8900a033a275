// saveCut: writes an 8-bit bitmap as a CUT file, taking its rows one at a
// time from the host's row routines, then writes its palette as the PAL file.
#include "src/filter/cut/cut.h"
#include "src/filter/le16.h"
#include "src/filter/pal/pal.h"

namespace {

constexpr uint32_t CUT_DIMENSION_MAX = 0xFFFF;

struct RowSource {
    void *rowState = nullptr;
    void *rowExtra = nullptr;
    uint8_t *rowBuffer = nullptr;
};

// The header and every line record. A short write means the file could not
// be written in full; a failed rowFetch or a record too long for its count
// means the bitmap cannot be saved as CUT.
int32_t writeCutRows(SaveRequest *request, FileHandle file, RowSource *source, uint8_t *out,
                     uint32_t capacity)
{
    Bitmap *bitmap = request->bitmap;
    const uint16_t width = static_cast<uint16_t>(bitmap->width);
    const uint16_t height = static_cast<uint16_t>(bitmap->height);
    uint8_t header[6] = {};
    writeLe16(header, width);
    writeLe16(header + 2, height);
    if (!coreWriteAll(file, header, sizeof header))
        return RESULT_OPEN_FAILED;
    for (int32_t rowIndex = 0; rowIndex < bitmap->height; ++rowIndex) {
        if (request->rowFetch(bitmap, source->rowState, source->rowBuffer, rowIndex, 1,
                              request->userData, request->saveArgA, request->saveArgB,
                              source->rowExtra) != RESULT_SUCCESS)
            return RESULT_BAD_FORMAT;
        uint32_t length;
        if (!encodeCutLine(source->rowBuffer, width, out, capacity, &length))
            return RESULT_BAD_FORMAT;
        uint8_t count[2];
        writeLe16(count, static_cast<uint16_t>(length));
        if (!coreWriteAll(file, count, sizeof count) || !coreWriteAll(file, out, length))
            return RESULT_OPEN_FAILED;
    }
    return RESULT_SUCCESS;
}

} // namespace

int32_t saveCut(SaveRequest *request)
{
    Bitmap *bitmap = request->bitmap;
    if (bitmap->bitsPerPixel != 8)
        return RESULT_BAD_DEPTH;
    // The header holds 16-bit sizes and a record needs at least one pixel:
    // anything else would give a file that does not read back.
    if (bitmap->width == 0 || bitmap->width > CUT_DIMENSION_MAX || bitmap->height <= 0 ||
        bitmap->height > static_cast<int32_t>(CUT_DIMENSION_MAX))
        return RESULT_BAD_FORMAT;
    // A save that could write no PAL file touches neither file: the PAL path
    // is worked out before the CUT file is created (and emptied).
    char palPath[PAL_PATH_SIZE];
    if (!palettePathFor(request->fileName, systemLeadBytes(), palPath))
        return RESULT_OPEN_FAILED;
    FileHandle file =
        coreOpen(request->fileName, CORE_OPEN_READWRITE | CORE_OPEN_CREATE | CORE_OPEN_TRUNCATE,
                 CORE_PERMISSION_WRITE);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    RowSource source;
    const int32_t started =
        request->rowStart(bitmap, &source.rowState, 8, &request->userData, &source.rowBuffer, 1,
                          request->saveArgA, request->saveArgB, &source.rowExtra);
    if (started != RESULT_SUCCESS)
        return closeAndReturn(file, started);
    if (bitmap->layout != LAYOUT_ROW0_FIRST)
        coreChangeLayout(nullptr, bitmap, bitmap->firstField, LAYOUT_ROW0_FIRST);

    // 3 x width + 1 bytes hold any record of the row; past 21844 pixels that
    // exceeds an allocation, and the encoder refuses what does not fit.
    const uint32_t wanted = 3 * bitmap->width + 1;
    const uint32_t capacity = wanted < CORE_ALLOC_MAX ? wanted : CORE_ALLOC_MAX;
    uint8_t *out = static_cast<uint8_t *>(coreAlloc(capacity));
    int32_t result =
        out != nullptr ? writeCutRows(request, file, &source, out, capacity) : RESULT_NO_MEMORY;
    // Every successful rowStart is ended, whatever came after it.
    request->rowFinish(bitmap, &source.rowState, &request->userData, &source.rowBuffer,
                       &source.rowExtra);
    if (result == RESULT_SUCCESS)
        result = writePalFile(request->fileName, bitmap);
    if (out != nullptr)
        coreFree(out);
    if (result != RESULT_SUCCESS)
        return closeAndReturn(file, result);
    // The last buffered bytes reach the file only when it is closed: a close
    // that fails leaves the file short, which is a failed save.
    return coreClose(file) >= 0 ? RESULT_SUCCESS : RESULT_OPEN_FAILED;
}
