// decodeCutLine: one line record into one row of pixels. Strict about where
// the record ends and about overflowing the row; lenient about rows that come
// out short (their remaining pixels keep what the buffer held).
#include "cut/cut.h"

#include <string.h>

bool decodeCutLine(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width)
{
    // The terminator may not be consumed as data, so every token, with its
    // value or literal bytes, ends before position `end`.
    const uint32_t end = n - 1u;
    if (record[end] != 0x00 && record[end] != 0x80)
        return false;
    uint32_t in = 0;
    uint32_t written = 0; // pixels so far; never wraps, never exceeds width
    while (in < end) {
        const uint32_t b = record[in++];
        if (b >= 0x80) {
            const uint32_t count = b - 0x80;
            if (in >= end || count > width - written)
                return false;
            memset(row + written, record[in], count);
            written += count;
            in += 1;
        } else {
            if (b > end - in || b > width - written)
                return false;
            memcpy(row + written, record + in, b);
            written += b;
            in += b;
        }
    }
    return true;
}
