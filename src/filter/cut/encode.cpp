// encodeCutLine: one row of pixels into one line record, with exactly the
// bytes that doc/format.md ("What the writer makes") fixes for every file
// the filter writes: runs of 2 to 126, literals ended before three equal
// pixels, a lone last pixel after a run as a run of 1, and 00 00 at the end
// of a row whose last run reaches its last pixel.
//
// A row of w >= 2 pixels takes at most w + 2 + (w - 2) / 126 bytes, reached
// when no two neighbours are equal; a one-pixel row takes 3. Positions are
// 32-bit so that every width up to 65535 works; a record that would not fit
// the caller's buffer is refused.
#include "src/filter/cut/bytes.h"
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"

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
        const __m128i next =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 16 * i + 1));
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
__attribute__((target("avx2"))) inline void fillMasksAvx2(const uint8_t *pixels, uint32_t words,
                                                          uint64_t *masks)
{
    for (uint32_t i = 0; i < words; ++i) {
        const uint8_t *at = pixels + 64 * i;
        uint64_t mask = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256i here =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32 * half));
            const __m256i next =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32 * half + 1));
            const uint32_t equal =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, next)));
            mask |= static_cast<uint64_t>(equal) << (32 * half);
        }
        masks[i] = mask;
    }
}
#endif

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
    if (p < limit && width >= MASK_READ) {
        // The row's last 65 pixels hold p and p + 1 (p < limit < width - 1).
        const uint32_t base = width - MASK_READ;
        p += lowestBit(~(equalNeighbours(pixels + base) >> (p - base)));
        if (p > limit)
            p = limit;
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
    if (t < limit && width >= MASK_READ) {
        // From the row's last 65 pixels: bit i, a triple at width - 65 + i,
        // up to the last one that fits the row.
        const uint32_t base = width - MASK_READ;
        const uint64_t equal = equalNeighbours(pixels + base);
        const uint64_t triples = (equal & (equal >> 1)) >> (t - base);
        if (triples == 0)
            return limit;
        t += lowestBit(triples);
        return t < limit ? t : limit;
    }
    for (; t < limit; ++t)
        if (t + 2 < width && pixels[t] == pixels[t + 1] && pixels[t + 1] == pixels[t + 2])
            return t;
    return limit;
}

// Where an encode stands between tokens: the byte reserved for the next
// token's count is then always the one just before outPos.
struct Cursor {
    uint32_t d;      // the next pixel to encode: always a token's first
    uint32_t outPos; // the next free byte
};

// Away from the row's end, tokens are found a chunk of the row at a time,
// without walking them one by one. In terms of segments (the longest
// stretches of equal pixels):
//
// - a segment of three or more pixels always starts a token, a run: a
//   literal stops where three equal pixels begin;
// - a segment of one or two pixels starts a token (a literal or a run) only
//   when a run ends just before it; otherwise the literal takes it in;
// - so whether a run ends before a segment is told by the last segment
//   before it that is not a pair: one of three or more (yes) or a single
//   pixel (no), pairs passing on what they found. An addition carries that
//   along the chunk's bits, as a carry ripples through ones.
//
// Caps break this rule: a run or a literal of more than 126 pixels is cut,
// and a new token starts where it was cut. Where that changes what follows
// (the cut leaves a single pixel of a run, or a pair just after a literal),
// the chunk is found again from there: whatever precedes a token's first
// pixel, what follows depends on that pixel on, so any token start is a
// place to begin. A run that starts a chunk is first measured by comparing
// the pixels against its value, 128 at a time with AVX2, and when it is
// longer than a token it is cut at once; a literal that fills a chunk is cut
// into 126s while no three equal pixels start within the next one.
//
// Each token is stored without a branch on its kind: its first 16 pixels as
// a block (a run's value is its first pixel), then its count byte. Only a
// literal longer than the block, or a cap, takes a branch, predictable for a
// given picture.
constexpr uint32_t CHUNK_WORDS = 8;
constexpr uint32_t CHUNK_SPAN = CHUNK_WORDS * MASK_SPAN;
// Fast tokens end this far before the row's end: no cap or end-of-row rule
// involves them, and all they read (the masks' last neighbours, a long
// literal's block, a long run's compares) stays inside the row.
constexpr uint32_t FAST_ROW_MARGIN = 2 * MASK_SPAN;
constexpr uint32_t FAST_BLOCK = 2 * MASK_SPAN; // a literal's longest, stored whole

// Set bits: the processor's count where the wide path may use it.
template <bool Wide> inline uint32_t bitCount(uint64_t word)
{
    if (Wide)
        return static_cast<uint32_t>(__builtin_popcountll(word));
    word = word - ((word >> 1) & 0x5555555555555555ull);
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((word * 0x0101010101010101ull) >> 56);
}

#if defined(__GNUC__)
#define CODEC_INLINE inline __attribute__((always_inline))
#else
#define CODEC_INLINE inline
#endif

// The token starts in [d, d + span) for a token starting at d, as offsets
// from d in order (the first is 0); returns how many. equal[i] holds the
// equal-neighbour bits of pixels d + 64 i on, for each word the span
// covers and one more.
template <bool Wide>
CODEC_INLINE uint32_t findTokenStarts(const uint64_t *equal, uint32_t span, uint16_t *starts)
{
    const uint32_t words = (span + MASK_SPAN - 1) / MASK_SPAN;
    uint32_t count = 0;
    uint64_t carry = 1;       // as if a run ended before d
    uint64_t previousTop = 0; // d starts a segment
    for (uint32_t i = 0; i < words; ++i) {
        const uint64_t here = equal[i];
        const uint64_t triple = here & ((here >> 1) | (equal[i + 1] << 63));
        const uint64_t segment = ~((here << 1) | previousTop);
        previousTop = here >> 63;
        const uint64_t longOne = segment & triple; // a run ends after it
        const uint64_t single = segment & ~here;   // no run ends after it
        const uint64_t passes = ~single;
        const uint64_t partial = passes + longOne;
        const uint64_t sum = partial + carry;
        carry = static_cast<uint64_t>(partial < passes) | static_cast<uint64_t>(sum < partial);
        // Bit j: a run ends just before pixel j.
        const uint64_t runBefore = sum ^ passes ^ longOne;
        uint64_t found = segment & (triple | runBefore);
        const uint32_t inWord = span - MASK_SPAN * i;
        if (inWord < MASK_SPAN)
            found &= (1ull << inWord) - 1;
        // Offsets are written four at a time whatever the word holds, so
        // that the common case takes few branches; those past its count are
        // rewritten.
        if (found == 0)
            continue;
        const uint32_t n = bitCount<Wide>(found);
        const uint32_t at = MASK_SPAN * i;
#pragma GCC unroll 4
        for (uint32_t j = 0; j < 4; ++j) {
            starts[count + j] = static_cast<uint16_t>(at + lowestBit(found | (1ull << 63)));
            found &= found - 1;
        }
        if (n > 4) {
#pragma GCC unroll 4
            for (uint32_t j = 4; j < 8; ++j) {
                starts[count + j] = static_cast<uint16_t>(at + lowestBit(found | (1ull << 63)));
                found &= found - 1;
            }
            for (uint32_t j = 8; j < n; ++j) {
                starts[count + j] = static_cast<uint16_t>(at + lowestBit(found));
                found &= found - 1;
            }
        }
        count += n;
    }
    return count;
}

// The first pixel in [from, bound) that differs from value, or bound;
// bound + 128 <= the row's width.
#if CUTFILTER_HAVE_AVX2
__attribute__((target("avx2"))) inline uint32_t runEndAvx2(const uint8_t *pixels, uint32_t from,
                                                           uint32_t bound, uint8_t value)
{
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
    uint32_t p = from;
    for (; p < bound; p += 2 * MASK_SPAN) {
        const __m256i *at = reinterpret_cast<const __m256i *>(pixels + p);
        const __m256i same0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(at), wanted);
        const __m256i same1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), wanted);
        const __m256i same2 = _mm256_cmpeq_epi8(_mm256_loadu_si256(at + 2), wanted);
        const __m256i same3 = _mm256_cmpeq_epi8(_mm256_loadu_si256(at + 3), wanted);
        const __m256i all =
            _mm256_and_si256(_mm256_and_si256(same0, same1), _mm256_and_si256(same2, same3));
        if (static_cast<uint32_t>(_mm256_movemask_epi8(all)) == 0xFFFFFFFFu)
            continue;
        // The first of these 128 that differs.
        const uint64_t low =
            static_cast<uint32_t>(_mm256_movemask_epi8(same0)) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(same1))) << 32;
        const uint64_t high =
            static_cast<uint32_t>(_mm256_movemask_epi8(same2)) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(same3))) << 32;
        p += ~low != 0 ? lowestBit(~low) : MASK_SPAN + lowestBit(~high);
        break;
    }
    return p < bound ? p : bound;
}
#endif

template <bool Wide>
CODEC_INLINE uint32_t runEnd(const uint8_t *pixels, uint32_t from, uint32_t bound, uint8_t value)
{
#if CUTFILTER_HAVE_AVX2
    if (Wide)
        return runEndAvx2(pixels, from, bound, value);
#endif
    uint32_t p = from;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    // 64 at a time while the run lasts (the reads stay below bound + 32),
    // then 32 at a time to the pixel where it ends.
    for (; p + 32 < bound; p += 64) {
        const __m128i *at = reinterpret_cast<const __m128i *>(pixels + p);
        const __m128i all =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at), wanted),
                                        _mm_cmpeq_epi8(_mm_loadu_si128(at + 1), wanted)),
                          _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at + 2), wanted),
                                        _mm_cmpeq_epi8(_mm_loadu_si128(at + 3), wanted)));
        if (_mm_movemask_epi8(all) != 0xFFFF)
            break;
    }
    for (; p < bound; p += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + p + 16));
        const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, wanted))) |
                              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, wanted)))
                                  << 16;
        if (same != 0xFFFFFFFFu) {
            p += static_cast<uint32_t>(__builtin_ctz(~same));
            break;
        }
    }
#else
    while (p < bound && pixels[p] == value)
        ++p;
#endif
    return p < bound ? p : bound;
}

// The output of the fast tokens, kept as a pointer so that a token costs no
// address arithmetic. The byte reserved for the current token's count is
// always the one just before it.
struct TokenWriter {
    const uint8_t *pixels;
    uint8_t *roomLimit; // while next is at most this, a token and its block fit
    uint8_t *next;      // the next free byte

    bool roomForOne() const { return next <= roomLimit; }
    // A token of k pixels from s whose payload fits SHORT_COPY bytes: its
    // first pixels as one block (a run's value is its first pixel), then its
    // count byte.
    CODEC_INLINE void storeShort(const uint8_t *from, uint32_t k, uint32_t isRun)
    {
        memcpy(next, from, SHORT_COPY); // past the token: overwritten later
        finish(k, isRun);
    }
    // Any token of at most 126 pixels.
    CODEC_INLINE void store(uint32_t s, uint32_t k, uint32_t isRun)
    {
        memcpy(next, pixels + s, SHORT_COPY);
        if (k > SHORT_COPY && !isRun)
            memcpy(next + SHORT_COPY, pixels + s + SHORT_COPY, FAST_BLOCK - SHORT_COPY);
        finish(k, isRun);
    }
    // A run of k pixels of value.
    CODEC_INLINE void storeRun(uint32_t k, uint8_t value)
    {
        next[-1] = static_cast<uint8_t>(0x80 | k);
        next[0] = value;
        next += 2;
    }
    CODEC_INLINE void finish(uint32_t k, uint32_t isRun)
    {
        next[-1] = static_cast<uint8_t>(k | (isRun << 7));
        next += (isRun ? 1 : k) + 1;
    }
};

// The tokens away from the row's end; stops at a token's first pixel.
template <bool Wide>
CODEC_INLINE void encodeTokensWith(const uint8_t *pixels, uint32_t width, uint8_t *out,
                                   uint32_t capacity, Cursor *cursor)
{
    if (width < FAST_ROW_MARGIN || capacity < FAST_BLOCK + 2)
        return;
    const uint32_t limit = width - FAST_ROW_MARGIN;
    uint32_t d = cursor->d;
    TokenWriter w = {pixels, out + capacity - FAST_BLOCK - 2, out + cursor->outPos};
    uint64_t equal[CHUNK_WORDS + 1];
    uint16_t starts[CHUNK_SPAN + 8];
    while (d < limit && w.roomForOne()) {
        if (pixels[d] == pixels[d + 1]) {
            // A run longer than a token is found by comparing against its
            // value, and cut into runs of 126 straight away.
            const uint8_t value = pixels[d];
            const uint32_t e = runEnd<Wide>(pixels, d, limit, value);
            if (e - d > TOKEN_MAX) {
                uint32_t s = d, k = e - d;
                // Runs of 126 up to sixteen at a time: their bytes, from the
                // reserved count byte on, repeat FE and the value.
                const uint64_t pairs =
                    ((uint64_t{value} << 8) | (0x80 | TOKEN_MAX)) * 0x0001000100010001ull;
                uint8_t pattern[32];
                for (uint32_t at = 0; at < sizeof pattern; at += 8)
                    memcpy(pattern + at, &pairs, 8);
                for (uint32_t whole = (k - 1) / TOKEN_MAX; whole > 0 && w.roomForOne();) {
                    const uint32_t n = whole < 16 ? whole : 16;
                    memcpy(w.next - 1, pattern, sizeof pattern); // past them: overwritten later
                    w.next += 2 * n;
                    whole -= n;
                    s += n * TOKEN_MAX;
                    k -= n * TOKEN_MAX;
                }
                // The rest: a run of its own, a single pixel that starts
                // what follows, or, at the limit, for the exact loop.
                if (e < limit && k >= 2 && k <= TOKEN_MAX && w.roomForOne()) {
                    w.storeRun(k, value);
                    s = e;
                }
                d = s; // past d: at least one block of runs was written
                continue;
            }
        }
        // The chunk's tokens give at most two bytes a pixel, and the last
        // one's block may pass them: when that may not fit, the exact loop
        // finishes the row.
        if (static_cast<uint32_t>(w.next - out) + 2 * CHUNK_SPAN + FAST_BLOCK + 2 > capacity)
            break;
        const uint32_t span = limit - d < CHUNK_SPAN ? limit - d : CHUNK_SPAN;
        const uint32_t words = (span + MASK_SPAN - 1) / MASK_SPAN + 1;
#if CUTFILTER_HAVE_AVX2
        if (Wide)
            fillMasksAvx2(pixels + d, words, equal);
        else
#endif
            fillMasksBaseline(pixels + d, words, equal);
        const uint32_t count = findTokenStarts<Wide>(equal, span, starts);
        uint32_t next = 0; // a token start: where the next chunk begins
        const uint8_t *const chunk = pixels + d;
        const uint16_t *at = starts, *const lastStart = starts + count - 1;
        uint32_t here = at[0];
        for (; at < lastStart; ++at) {
            const uint32_t following = at[1];
            uint32_t k = following - here;
            const uint32_t isRun =
                static_cast<uint32_t>(equal[here / MASK_SPAN] >> (here % MASK_SPAN)) & 1;
            // Without a branch on the kind: runs of up to 126, literals of
            // up to SHORT_COPY.
            if (__builtin_expect(k <= SHORT_COPY + isRun * (TOKEN_MAX - SHORT_COPY), 1)) {
                w.storeShort(chunk + here, k, isRun);
                here = following;
                continue;
            }
            uint32_t s = d + here;
            here = following;
            if (k > TOKEN_MAX) {
                // Cut into tokens of 126, up to a cut that changes what
                // follows.
                bool changed = false;
                while (k > TOKEN_MAX && !changed) {
                    w.store(s, TOKEN_MAX, isRun);
                    s += TOKEN_MAX;
                    k -= TOKEN_MAX;
                    changed = isRun ? k == 1 : pixels[s] == pixels[s + 1];
                }
                if (changed) {
                    next = s;
                    break;
                }
            }
            w.store(s, k, isRun);
        }
        if (next == 0)
            next = d + here; // not cut short
        if (count == 1) {
            // One token covers the chunk: a literal (a run that long was
            // cut above). It is cut into literals of 126 wherever no three
            // equal pixels start within them, up to a cut that leaves a
            // pair.
            if (span < CHUNK_SPAN)
                break;
            uint32_t s = d;
            while (s + TOKEN_MAX <= limit && w.roomForOne()) {
                if (s + TOKEN_MAX > d + span) {
                    uint64_t ahead[2];
#if CUTFILTER_HAVE_AVX2
                    if (Wide)
                        fillMasksAvx2(pixels + s, 2, ahead);
                    else
#endif
                        fillMasksBaseline(pixels + s, 2, ahead);
                    // Bit i: three equal pixels start at s + i.
                    const uint64_t triples0 = ahead[0] & ((ahead[0] >> 1) | (ahead[1] << 63));
                    const uint64_t triples1 = ahead[1] & (ahead[1] >> 1);
                    if ((triples0 & ~1ull) != 0 ||
                        (triples1 & ((1ull << (TOKEN_MAX - MASK_SPAN)) - 1)) != 0)
                        break;
                }
                w.store(s, TOKEN_MAX, 0);
                s += TOKEN_MAX;
                if (pixels[s] == pixels[s + 1])
                    break;
            }
            if (s == d)
                break; // nothing more fits the fast path
            next = s;
        }
        d = next;
    }
    *cursor = Cursor{d, static_cast<uint32_t>(w.next - out)};
}

void encodeTokensBaseline(const uint8_t *pixels, uint32_t width, uint8_t *out, uint32_t capacity,
                          Cursor *cursor)
{
    encodeTokensWith<false>(pixels, width, out, capacity, cursor);
}

#if CUTFILTER_HAVE_AVX2
__attribute__((target("avx2,bmi,bmi2,popcnt"))) void encodeTokensAvx2(const uint8_t *pixels,
                                                                      uint32_t width, uint8_t *out,
                                                                      uint32_t capacity,
                                                                      Cursor *cursor)
{
    encodeTokensWith<true>(pixels, width, out, capacity, cursor);
}
#endif

void encodeTokens(const uint8_t *pixels, uint32_t width, uint8_t *out, uint32_t capacity,
                  Cursor *cursor)
{
#if CUTFILTER_HAVE_AVX2
    if (activeCodecVariant() == CodecVariant::Avx2) {
        encodeTokensAvx2(pixels, width, out, capacity, cursor);
        return;
    }
#endif
    encodeTokensBaseline(pixels, width, out, capacity, cursor);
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
    // Where the fast tokens may start: rows narrower than their margin, and
    // each row's last pixels, are encoded by the exact loop alone.
    const uint32_t fastLimit = width > FAST_ROW_MARGIN ? width - FAST_ROW_MARGIN : 0;
    while (d < last) {
        if (d < fastLimit) {
            Cursor cursor = {d, outPos};
            encodeTokens(pixels, width, out, capacity, &cursor);
            d = cursor.d;
            outPos = cursor.outPos;
            countPos = outPos - 1;
        }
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
