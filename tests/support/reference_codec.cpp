// The line record rules of doc/format.md ("Tokens", "What a decoder
// accepts", "What the writer makes"), written out token by token, as the
// check that the filter's codec is held to.
#include "tests/support/reference_codec.h"

#include <stddef.h>

namespace reference {

std::vector<uint8_t> encode(const uint8_t *pixels, uint32_t width)
{
    std::vector<uint8_t> out;
    if (width == 1)
        return {1, pixels[0], 0};
    const uint32_t last = width - 1;
    size_t countAt = 0;
    out.push_back(0); // the first token's count byte
    uint32_t d = 0;
    while (d < last) {
        if (pixels[d] == pixels[d + 1]) {
            uint32_t run = 1;
            while (d + run - 1 < last && pixels[d + run - 1] == pixels[d + run] && run < 126)
                ++run;
            out[countAt] = static_cast<uint8_t>(0x80 + run);
            out.push_back(pixels[d]);
            d += run;
            countAt = out.size();
            out.push_back(0);
            if (d == last) {
                out[countAt] = 0x81;
                out.push_back(pixels[last]);
                d += 1;
            }
        } else {
            uint32_t count = 0;
            while (d < last && count < 126) {
                if (d + 2 < width && pixels[d] == pixels[d + 1] && pixels[d + 1] == pixels[d + 2])
                    break;
                out.push_back(pixels[d]);
                ++d;
                ++count;
            }
            if (d == last) {
                out[countAt] = static_cast<uint8_t>(count + 1);
                out.push_back(pixels[last]);
                d += 1;
            } else {
                out[countAt] = static_cast<uint8_t>(count);
                countAt = out.size();
                out.push_back(0);
            }
        }
    }
    // A count byte reserved after a run that reached the row's end stays
    // zero: an empty literal before the terminator.
    out.push_back(0);
    return out;
}

bool decode(const uint8_t *record, uint32_t n, uint8_t *row, uint32_t width)
{
    const uint32_t end = n - 1; // the terminator
    if (record[end] != 0x00 && record[end] != 0x80)
        return false;
    uint32_t j = 0, k = 0;
    while (j != end) {
        const uint8_t b = record[j++];
        if (b >= 0x80) {
            if (j >= end)
                return false; // the value would be the terminator
            for (uint32_t i = 0; i < uint32_t(b - 0x80u); ++i) {
                if (k >= width)
                    return false;
                row[k++] = record[j];
            }
            ++j;
        } else {
            if (j + b > end)
                return false; // the literal would run into the terminator
            for (uint32_t i = 0; i < b; ++i) {
                if (k >= width)
                    return false;
                row[k++] = record[j++];
            }
        }
    }
    return true;
}

} // namespace reference
