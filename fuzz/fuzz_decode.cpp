// decodeCutLine over an arbitrary record and width: the first two bytes give
// the width, the rest is the record. A guard zone after the row shows that
// nothing is written past it; the record is allocated to its exact size so
// that AddressSanitizer sees any read past it.
#include "cut/cut.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {
constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA7;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size - 2 > 0xFFFF)
        return 0;
    const uint16_t width = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (width == 0)
        return 0;
    const std::vector<uint8_t> record(data + 2, data + size);
    std::vector<uint8_t> row(width + GUARD, GUARD_BYTE);
    const bool accepted =
        decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), row.data(), width);
    for (size_t i = width; i < row.size(); ++i)
        if (row[i] != GUARD_BYTE)
            abort();
    // A record must end in a terminator to be accepted.
    if (accepted && record.back() != 0x00 && record.back() != 0x80)
        abort();
    return 0;
}
