// The PAL path rule over arbitrary bytes, with and without a double-byte
// table (the first byte chooses). The path is allocated to its exact size,
// so a read past the terminator is seen; the result always fits its buffer
// or is refused.
#include "src/filter/pal/pal.h"
#include "tests/support/cp932.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const LeadBytes932 cp932;
    const LeadByteTable leadBytes = data[0] & 1 ? cp932.table : nullptr;
    std::vector<char> path(data + 1, data + size);
    path.push_back('\0');
    const size_t length = strlen(path.data()); // up to the first zero
    char out[PAL_PATH_SIZE + 16];
    memset(out, 0x5A, sizeof out);
    if (!palettePathFor(path.data(), leadBytes, out)) {
        if (out[0] != '\0')
            abort();
        return 0;
    }
    const size_t outLength = strnlen(out, PAL_PATH_SIZE);
    if (outLength >= PAL_PATH_SIZE || out[PAL_PATH_SIZE] != 0x5A)
        abort();
    // The image path up to its extension, then ".PAL".
    if (outLength < 4 || memcmp(out + outLength - 4, ".PAL", 4) != 0 || outLength - 4 > length ||
        memcmp(out, path.data(), outLength - 4) != 0)
        abort();
    return 0;
}
