// decodeCutLine: one line record into one row of pixels. Strict about where
// the record ends and about overflowing the row; lenient about rows that come
// out short (their remaining pixels keep what the buffer held).
#include "cut/bytes.h"
#include "cut/cut.h"

namespace {

// From this length on, the library's memset is faster than short moves.
constexpr uint32_t LONG_FILL = 128;

} // namespace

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
            uint32_t count = b - 0x80;
            if (in >= end || count > width - written)
                return false;
            const uint8_t value = record[in++];
            // Runs of one value that follow each other (a long run is
            // written in pieces of 126) make one fill.
            while (in + 1 < end && record[in] >= 0x80 && record[in + 1] == value) {
                const uint32_t more = record[in] - 0x80u;
                if (more > width - written - count)
                    return false;
                count += more;
                in += 2;
            }
            if (count >= LONG_FILL)
                memset(row + written, value, count);
            else
                fillBytes(row + written, value, count);
            written += count;
        } else {
            if (b > end - in || b > width - written)
                return false;
            copyBytes(row + written, record + in, b);
            written += b;
            in += b;
        }
    }
    return true;
}
