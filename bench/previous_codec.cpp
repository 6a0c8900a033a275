// The line codec as it was before its vector paths: the baseline that the
// benchmark measures the current codec against, in the same run. Not used
// by the filter.
#include "bench/previous_codec.h"
#include "src/filter/cut/bytes.h"

#include <stdint.h>
#include <string.h>

namespace {

// From this length on, the library's memset is faster than short moves.
constexpr uint32_t LONG_FILL = 128;

} // namespace

bool previousDecodeCutLine(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width)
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

namespace {

constexpr uint32_t TOKEN_MAX = 126;
// A short literal is moved as one block of this many bytes; what lands past
// it in `out` is overwritten or lies beyond the record.
constexpr uint32_t SHORT_COPY = 16;

// The scans compare eight neighbouring pixels at once: byte i of
// `x ^ (x shifted by one pixel)` is zero where pixel i equals pixel i + 1.
uint64_t load8(const uint8_t *pixels)
{
    uint64_t word;
    memcpy(&word, pixels, 8);
    return word;
}

// The lowest byte of `word` that is zero, or 8.
uint32_t firstZeroByte(uint64_t word)
{
    const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    return zeros == 0 ? 8 : static_cast<uint32_t>(__builtin_ctzll(zeros)) / 8;
}

// The lowest byte of `word` that is not zero, or 8.
uint32_t firstNonZeroByte(uint64_t word)
{
    return word == 0 ? 8 : static_cast<uint32_t>(__builtin_ctzll(word)) / 8;
}

// How many equal pixels start at d: neighbours p, p + 1 are compared for
// p < limit, where limit is at most the last pixel.
uint32_t runLength(const uint8_t *pixels, uint32_t d, uint32_t limit)
{
    uint32_t p = d;
    for (; p + 8 <= limit; p += 8) {
        const uint32_t equal = firstNonZeroByte(load8(pixels + p) ^ load8(pixels + p + 1));
        if (equal < 8)
            return p + equal - d + 1;
    }
    while (p < limit && pixels[p] == pixels[p + 1])
        ++p;
    return p - d + 1;
}

// The first t in [d, limit) where three equal pixels start (t + 2 < width),
// or limit.
uint32_t tripleStart(const uint8_t *pixels, uint32_t d, uint32_t limit, uint32_t width)
{
    uint32_t t = d;
    for (; t + 8 <= limit && t + 10 <= width; t += 8) {
        const uint64_t next = load8(pixels + t + 1);
        const uint32_t triple =
            firstZeroByte((load8(pixels + t) ^ next) | (next ^ load8(pixels + t + 2)));
        if (triple < 8)
            return t + triple;
    }
    for (; t < limit; ++t)
        if (t + 2 < width && pixels[t] == pixels[t + 1] && pixels[t + 1] == pixels[t + 2])
            return t;
    return limit;
}

} // namespace

bool previousEncodeCutLine(const uint8_t *pixels, uint16_t width, uint8_t *out, uint32_t capacity,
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
            const uint32_t runLimit = last < d + TOKEN_MAX - 1 ? last : d + TOKEN_MAX - 1;
            const uint32_t k = runLength(pixels, d, runLimit);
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
            // The literal ends where three equal pixels begin, after 126
            // pixels, or at the last pixel, which then joins it.
            const uint32_t start = d;
            const uint32_t literalLimit = last < start + TOKEN_MAX ? last : start + TOKEN_MAX;
            d = tripleStart(pixels, start + 1, literalLimit, width);
            const uint32_t k = d - start;
            // The literal's bytes, then either the absorbed last pixel or the
            // next reserved count byte.
            if (outPos + k + 1 > capacity)
                return false;
            const uint32_t taken = d == last ? k + 1 : k;
            if (taken <= SHORT_COPY && outPos + SHORT_COPY <= capacity &&
                start + SHORT_COPY <= width)
                memcpy(out + outPos, pixels + start, SHORT_COPY); // past the record: scratch
            else
                copyBytes(out + outPos, pixels + start, taken);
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
