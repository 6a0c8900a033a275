// A load of an arbitrary CUT file beside an arbitrary PAL file. The input's
// first two bytes give the CUT file's length; what follows the CUT file is
// the PAL file. The load runs without the access-fault guard, so that a fault is
// found rather than reported as a bad file.
#include "src/filter/cut/cut.h"
#include "tests/support/testcore.h"

#include <stdlib.h>

namespace {

struct Seen {
    uint32_t width;
    int32_t nextRow;
    uint32_t checksum;
};

int32_t FLT_CALL checkRow(void *hostContext, Bitmap *, const uint8_t *row, uint32_t flags,
                          int32_t rowIndex, int32_t rowCount, void *)
{
    Seen *seen = static_cast<Seen *>(hostContext);
    if (rowIndex != seen->nextRow++ || rowCount != 1 ||
        (flags & ROWFLAG_ALWAYS) != ROWFLAG_ALWAYS ||
        ((flags & ROWFLAG_FIRST) != 0) != (rowIndex == 0))
        abort();
    for (uint32_t x = 0; x < seen->width; ++x) // every pixel is readable
        seen->checksum += row[x];
    return RESULT_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    testcore::reset();
    size_t cutSize = size >= 2 ? data[0] | data[1] << 8 : 0;
    const uint8_t *cut = data + (size >= 2 ? 2 : size);
    const size_t rest = size >= 2 ? size - 2 : 0;
    cutSize = cutSize < rest ? cutSize : rest;
    testcore::files()["in.cut"].assign(cut, cut + cutSize);
    if (rest > cutSize) // no PAL file at all when nothing is left for it
        testcore::files()["in.PAL"].assign(cut + cutSize, cut + rest);

    Seen seen = {cutSize >= 2 ? uint32_t(cut[0] | cut[1] << 8) : 0, 0, 0};
    Bitmap bitmap = {};
    LoadRequest request = {};
    request.fileName = "in.cut";
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.hostContext = &seen;
    const int32_t result = loadCut(&request);
    if (result != RESULT_SUCCESS && result != RESULT_BAD_LINE && result != RESULT_BAD_FORMAT)
        abort();
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette);
    // Every orderly exit releases everything it took.
    if (testcore::openHandles() != 0 || testcore::liveBlocks() != 0 || testcore::misuses() != 0)
        abort();
    return 0;
}
