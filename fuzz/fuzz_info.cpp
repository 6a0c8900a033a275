// fltInfo over arbitrary file bytes.
#include "src/filter/cut/cut.h"
#include "tests/support/testcore.h"

#include <stdlib.h>
#include <string.h>

// Puts the input into the test core as in.cut, runs fltInfo on an open handle and aborts unless it
// either reports consistent 8-bit dimensions or returns RESULT_BAD_FORMAT with the info untouched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    testcore::reset();
    testcore::files()["in.cut"].assign(data, data + size);
    FileHandle file = coreOpen("in.cut", CORE_OPEN_READ, CORE_PERMISSION_READ);
    FileInfo info;
    // A known pattern lets the comparison below reveal a write made before a refusal.
    memset(&info, 0xA5, sizeof info);
    const FileInfo before = info;
    InfoRequest request = {};
    request.file = file;
    request.info = &info;
    const int32_t result = fltInfo(&request);
    if (result == RESULT_SUCCESS) {
        // Rows count as padded to four bytes: width 5 takes 8.
        if (info.width == 0 || info.width > 0xFFFF || info.height == 0 || info.bitsPerPixel != 8 ||
            info.imageSize != ((info.width + 3) & ~3u) * info.height)
            abort();
    } else if (result != RESULT_BAD_FORMAT || memcmp(&info, &before, sizeof info) != 0) {
        abort();
    }
    // fltInfo never closes the host's file, and allocates nothing.
    if (testcore::openHandles() != 1 || testcore::liveBlocks() != 0 || testcore::misuses() != 0)
        abort();
    coreClose(file);
    return 0;
}
