// encodeCutLine: one row of pixels into one line record. Its choices fix the
// bytes of every file the filter writes:
//
// - Two equal pixels at the start of a token make a run of 2 to 126 (0x82 to
//   0xFE). A single pixel left over at the end of a row after a run is a run
//   of 1 (0x81).
// - Otherwise a literal collects pixels until three equal ones begin or it
//   holds 126; when only the row's last pixel would remain, that pixel joins
//   it (so 127 at most). Pairs are absorbed into literals.
// - When a run reaches the last pixel, the count byte reserved after it stays
//   zero: the record ends 00 00, an empty literal and the terminator.
//
// A row of w >= 2 pixels takes at most w + 2 + (w - 2) / 126 bytes, reached
// when no two neighbours are equal; a one-pixel row takes 3. Positions are
// 32-bit so that every width up to 65535 works; a record that would not fit
// the caller's buffer is refused.
#include "cut/cut.h"

#include <string.h>

namespace {

constexpr uint32_t TOKEN_MAX = 126;

} // namespace

bool encodeCutLine(const uint8_t *pixels, uint16_t width, uint8_t *out, uint32_t capacity,
                   uint32_t *length)
{
    if (width == 1) {
        if (capacity < 3)
            return false;
        out[0] = 1;
        out[1] = pixels[0];
        out[2] = 0;
        *length = 3;
        return true;
    }
    const uint32_t last = width - 1u;
    uint32_t countPos = 0; // the byte reserved for the current token's count
    uint32_t outPos = 1;   // the next free byte
    uint32_t d = 0;        // the next pixel to encode
    while (d < last) {
        if (pixels[d] == pixels[d + 1]) {
            uint32_t k = 2;
            for (uint32_t p = d + 1; p < last && k < TOKEN_MAX && pixels[p] == pixels[p + 1]; ++p)
                ++k;
            // The value byte, then the next reserved count byte.
            if (outPos + 2 > capacity)
                return false;
            out[countPos] = static_cast<uint8_t>(0x80 + k);
            out[outPos] = pixels[d];
            d += k;
            countPos = outPos + 1;
            out[countPos] = 0;
            outPos += 2;
            if (d == last) {
                if (outPos + 1 > capacity)
                    return false;
                out[countPos] = 0x81;
                out[outPos++] = pixels[last];
                d = width;
            }
        } else {
            const uint32_t start = d;
            uint32_t k = 0;
            while (d < last) {
                if (d + 2 < width && pixels[d] == pixels[d + 1] && pixels[d + 1] == pixels[d + 2])
                    break;
                ++d;
                if (++k == TOKEN_MAX)
                    break;
            }
            // The literal's bytes, then either the absorbed last pixel or the
            // next reserved count byte.
            if (outPos + k + 1 > capacity)
                return false;
            const uint32_t taken = d == last ? k + 1 : k;
            memcpy(out + outPos, pixels + start, taken);
            out[countPos] = static_cast<uint8_t>(taken);
            outPos += taken;
            if (d == last) {
                d = width;
            } else {
                countPos = outPos;
                out[countPos] = 0;
                outPos += 1;
            }
        }
    }
    if (outPos + 1 > capacity)
        return false;
    out[outPos] = 0; // terminator
    *length = outPos + 1;
    return true;
}
