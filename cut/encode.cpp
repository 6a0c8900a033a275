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
#include "cut/bytes.h"
#include "cut/cut.h"
#include "cut/variants.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if CUTFILTER_HAVE_AVX2
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t TOKEN_MAX = 126;
// A short literal is moved as one block of this many bytes; what lands past
// it in `out` is overwritten or lies beyond the record.
constexpr uint32_t SHORT_COPY = 16;

// Bit i of equalNeighbours(pixels) tells whether pixels[i] equals
// pixels[i + 1], for i from 0 to 63; it reads pixels[0] to pixels[64].
#if defined(__SSE2__)
inline uint64_t equalNeighbours(const uint8_t *pixels)
{
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 16 * i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 16 * i + 1));
        const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
        mask |= static_cast<uint64_t>(equal) << (16 * i);
    }
    return mask;
}
#else
inline uint64_t equalNeighbours(const uint8_t *pixels)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        mask |= static_cast<uint64_t>(pixels[i] == pixels[i + 1]) << i;
    return mask;
}
#endif

// masks[i] = equalNeighbours(pixels + 64 i) for i < words, on the path the
// processor supports best.
void fillMasksBaseline(const uint8_t *pixels, uint32_t words, uint64_t *masks)
{
    for (uint32_t i = 0; i < words; ++i)
        masks[i] = equalNeighbours(pixels + 64 * i);
}

#if CUTFILTER_HAVE_AVX2
__attribute__((target("avx2"))) void fillMasksAvx2(const uint8_t *pixels, uint32_t words,
                                                   uint64_t *masks)
{
    for (uint32_t i = 0; i < words; ++i) {
        const uint8_t *at = pixels + 64 * i;
        uint64_t mask = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32 * half));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32 * half + 1));
            const uint32_t equal = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, next)));
            mask |= static_cast<uint64_t>(equal) << (32 * half);
        }
        masks[i] = mask;
    }
}
#endif

void fillMasks(const uint8_t *pixels, uint32_t words, uint64_t *masks)
{
#if CUTFILTER_HAVE_AVX2
    if (activeCodecVariant() == CodecVariant::Avx2) {
        fillMasksAvx2(pixels, words, masks);
        return;
    }
#endif
    fillMasksBaseline(pixels, words, masks);
}

// Positions covered by one mask, and the pixels it reads.
constexpr uint32_t MASK_SPAN = 64;
constexpr uint32_t MASK_READ = MASK_SPAN + 1;

inline uint32_t lowestBit(uint64_t word)
{
    return static_cast<uint32_t>(__builtin_ctzll(word));
}

// How many equal pixels start at d: neighbours p, p + 1 are compared for
// p < limit, where limit is at most the last pixel.
uint32_t runLength(const uint8_t *pixels, uint32_t d, uint32_t limit, uint32_t width)
{
    uint32_t p = d;
    while (p < limit && p + MASK_READ <= width) {
        const uint64_t unequal = ~equalNeighbours(pixels + p);
        if (unequal != 0) {
            p += lowestBit(unequal);
            return (p < limit ? p : limit) - d + 1;
        }
        p += MASK_SPAN;
    }
    if (p > limit)
        p = limit;
    while (p < limit && pixels[p] == pixels[p + 1])
        ++p;
    return p - d + 1;
}

// The first t in [d, limit) where three equal pixels start (t + 2 < width),
// or limit.
uint32_t tripleStart(const uint8_t *pixels, uint32_t d, uint32_t limit, uint32_t width)
{
    uint32_t t = d;
    while (t < limit && t + MASK_READ <= width) {
        // Bit i: a triple starts at t + i, for i up to 62.
        const uint64_t equal = equalNeighbours(pixels + t);
        const uint64_t triples = equal & (equal >> 1) & (~0ull >> 1);
        if (triples != 0) {
            t += lowestBit(triples);
            return t < limit ? t : limit;
        }
        t += MASK_SPAN - 1;
    }
    for (; t < limit; ++t)
        if (t + 2 < width && pixels[t] == pixels[t + 1] && pixels[t + 1] == pixels[t + 2])
            return t;
    return limit;
}

// Where an encode stands.
struct Cursor {
    uint32_t d;        // the next pixel to encode
    uint32_t countPos; // the byte reserved for the current token's count
    uint32_t outPos;   // the next free byte
};

// Tokens away from the row's end, each the same work whatever its kind: the
// masks of equal neighbours (computed ahead for a window of the row, so the
// token chain waits only on its own arithmetic) give both the run's and the
// literal's length by counting trailing bits, the pixels from d are stored
// as a block either way (a run's value is its first pixel), and the kind
// picks the count byte and how far to move. Only a token of more than 63
// pixels takes a branch, predictable for a given picture. Within 192 pixels
// of the row's end, or where the block could pass the buffer, the exact
// loop takes over.
constexpr uint32_t MASK_WINDOW_WORDS = 64; // masks computed at once: 4096 pixels
constexpr uint32_t FAST_ROW_MARGIN = 3 * MASK_SPAN; // no cap involves the last pixel
constexpr uint32_t FAST_BLOCK = 2 * MASK_SPAN;      // a literal's longest, stored whole

// The masks of a stretch of the row: word i covers pixels base + 64 i to
// base + 64 i + 63. A token at d reads the 128 bits from d, so it may start
// below end().
struct MaskWindow {
    uint32_t base = 0;
    uint32_t words = 0;
    uint64_t masks[MASK_WINDOW_WORDS + 2];

    uint32_t end() const { return words < 3 ? base : base + MASK_SPAN * (words - 2); }
    void fill(const uint8_t *pixels, uint32_t from, uint32_t width)
    {
        base = from;
        words = 0;
        while (words < MASK_WINDOW_WORDS + 2 && base + MASK_SPAN * words + MASK_READ <= width)
            ++words;
        fillMasks(pixels + base, words, masks);
    }
};

// The 64 mask bits from pixel at, of masks that start at pixel base.
inline uint64_t maskBitsFrom(const uint64_t *masks, uint32_t base, uint32_t at)
{
    const uint32_t offset = at - base, shift = offset % MASK_SPAN;
    const uint64_t low = masks[offset / MASK_SPAN], high = masks[offset / MASK_SPAN + 1];
    return (low >> shift) | ((high << 1) << (MASK_SPAN - 1 - shift));
}

void encodeTokens(const uint8_t *pixels, uint32_t width, uint8_t *out, uint32_t capacity,
                  Cursor *cursor, MaskWindow *window)
{
    uint32_t d = cursor->d, countPos = cursor->countPos, outPos = cursor->outPos;
    // The window's bounds in locals: stores to out could alias the window.
    uint32_t windowBase = window->base, windowEnd = window->end();
    // The mask bits from d and from d + 64, carried from token to token in
    // registers: a token's length then waits on arithmetic alone, while the
    // bits further on load beside it.
    uint64_t equal = 0, equalNext = 0;
    bool carried = false;
    while (d + FAST_ROW_MARGIN <= width && outPos + FAST_BLOCK <= capacity) {
        if (d < windowBase || d >= windowEnd) {
            window->fill(pixels, d, width);
            windowBase = window->base;
            windowEnd = window->end();
            carried = false;
            if (d >= windowEnd)
                break;
        }
        const uint64_t *masks = window->masks;
        if (!carried) {
            equal = maskBitsFrom(masks, windowBase, d);
            equalNext = maskBitsFrom(masks, windowBase, d + MASK_SPAN);
        }
        const uint32_t isRun = static_cast<uint32_t>(equal & 1);
        const uint32_t runMask = 0 - isRun;
        // A run ends at its first unequal neighbour, a literal before the
        // first triple after its start; bit 63 stands for "not within these
        // 64 bits".
        const uint64_t stop = 1ull << 63;
        const uint64_t triples = equal & (equal >> 1) & ~1ull;
        uint32_t k = lowestBit(triples | stop);
        k ^= (k ^ (lowestBit(~equal | stop) + 1)) & runMask;
        if (k >= MASK_SPAN - 1) {
            // A long token: the next 64 bits decide, within the cap of 126.
            const uint64_t cap = 1ull << (TOKEN_MAX - MASK_SPAN);
            if (isRun) {
                k = (~equal != 0 ? lowestBit(~equal) : MASK_SPAN + lowestBit(~equalNext | (cap >> 1))) + 1;
            } else {
                const uint64_t bothTriples = equal & ((equal >> 1) | (equalNext << 63)) & ~1ull;
                k = bothTriples != 0 ? lowestBit(bothTriples)
                                     : MASK_SPAN + lowestBit((equalNext & (equalNext >> 1)) | cap);
            }
        }
        const uint32_t payload = k ^ ((k ^ 1u) & runMask); // 1 for a run, k for a literal
        // Past the token: overwritten later.
        memcpy(out + outPos, pixels + d, MASK_SPAN);
        if (payload > MASK_SPAN)
            memcpy(out + outPos + MASK_SPAN, pixels + d + MASK_SPAN, MASK_SPAN);
        out[countPos] = static_cast<uint8_t>(k | (isRun << 7));
        countPos = outPos + payload;
        outPos = countPos + 1;
        d += k;
        carried = k < MASK_SPAN && d < windowEnd;
        if (carried) {
            const uint64_t further = maskBitsFrom(masks, windowBase, d + MASK_SPAN);
            equal = (equal >> k) | (equalNext << (MASK_SPAN - k));
            equalNext = further;
        }
    }
    *cursor = Cursor{d, countPos, outPos};
}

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
    MaskWindow window;
    while (d < last) {
        Cursor cursor = {d, countPos, outPos};
        encodeTokens(pixels, width, out, capacity, &cursor, &window);
        d = cursor.d;
        countPos = cursor.countPos;
        outPos = cursor.outPos;
        // One token exactly, whatever its length (the fast tokens stop well
        // before the last pixel).
        if (pixels[d] == pixels[d + 1]) {
            const uint32_t runLimit = last < d + TOKEN_MAX - 1 ? last : d + TOKEN_MAX - 1;
            const uint32_t k = runLength(pixels, d, runLimit, width);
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
            if (taken <= SHORT_COPY && outPos + SHORT_COPY <= capacity && start + SHORT_COPY <= width)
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
