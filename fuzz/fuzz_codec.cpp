// Encode then decode of an arbitrary row: the row comes back, the record
// stays within the encoder's bound, and a record is refused only when the
// bound passes the buffer.
#include "cut/cut.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0xFFFF)
        return 0;
    const uint16_t width = static_cast<uint16_t>(size);
    const std::vector<uint8_t> pixels(data, data + size);
    const uint32_t wanted = 3u * width + 1;
    const uint32_t capacity = wanted < CORE_ALLOC_MAX ? wanted : CORE_ALLOC_MAX;
    std::vector<uint8_t> out(capacity);
    uint32_t length = 0;
    if (!encodeCutLine(pixels.data(), width, out.data(), capacity, &length)) {
        if (cutRecordBound(width) <= capacity)
            abort();
        return 0;
    }
    if (length == 0 || length > cutRecordBound(width) || length > capacity || out[length - 1] != 0)
        abort();
    std::vector<uint8_t> record(out.begin(), out.begin() + length);
    std::vector<uint8_t> row(width, 0);
    if (!decodeCutLine(record.data(), static_cast<uint16_t>(length), row.data(), width) ||
        row != pixels)
        abort();
    return 0;
}
