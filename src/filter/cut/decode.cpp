// decodeCutLine: one line record into one row of pixels. Strict about where
// the record ends and about overflowing the row; lenient about rows that come
// out short (their remaining pixels keep what the buffer held).
//
// Every token does the same work whatever its kind: its first byte b picks,
// without a branch, the next token's position (2 bytes on for a run, 1 + b
// for a literal) and a block of TOKEN_BLOCK bytes (the literal's bytes, or
// the run's value repeated), which is stored whole at the output position;
// the token's own pixels are the first b & 0x7F of it, and the next token
// overwrites the rest. Only tokens longer than the block take a branch,
// which is predictable for a given picture. Where the record is checked:
//
// - Reads: the block is read only while it lies inside the record; the
//   last tokens are decoded from a copy of the record's end, padded for
//   their blocks, so nothing is read past record[n - 1].
// - The terminator: a token that would consume it leaves the position past
//   it, where it stays; the record is accepted only when the tokens end
//   exactly at the terminator, which is checked once, at the end.
// - The width: pixels are counted without wrapping, and a record that gives
//   more than width pixels is refused before any of them reaches the row.
//
// The blocks overshoot the pixels they stand for, so they are stored in a
// window on the stack (WINDOW pixels with room for the longest overshoot),
// which is copied into the row each time it fills and at the end. Rows
// wider than the window decode window after window; nothing is ever written
// to row[] but decoded pixels, so a short row keeps what it held.
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif
#if CUTFILTER_HAVE_AVX2
#include <immintrin.h>
#endif

namespace {

// Pixels that one token stores without a branch, and the record bytes it
// may read after its first byte to do so.
constexpr uint32_t TOKEN_BLOCK = 64;
// Pixels a window holds before it is copied out: a few KiB of stack, safe
// on any thread of a 32-bit Windows host (whose stacks are at least 64 KiB
// and usually 1 MiB).
constexpr uint32_t WINDOW = 4096;
// A token starts below WINDOW and stores one block there; longer tokens go
// straight to the row.
constexpr uint32_t WINDOW_SLACK = TOKEN_BLOCK;

// Each byte value repeated 16 times, and the masks of the two token kinds
// (0x00 for a literal, 0xFF for a run): loading them is cheaper than
// building them in registers for every token.
struct TokenTables {
    alignas(16) uint8_t broadcast[256][16];
    alignas(16) uint8_t kindMask[2][16];
};
constexpr TokenTables makeTokenTables()
{
    TokenTables tables = {};
    for (uint32_t value = 0; value < 256; ++value)
        for (uint32_t at = 0; at < 16; ++at)
            tables.broadcast[value][at] = static_cast<uint8_t>(value);
    for (uint32_t at = 0; at < 16; ++at)
        tables.kindMask[1][at] = 0xFF;
    return tables;
}
constexpr TokenTables TOKEN_TABLES = makeTokenTables();

#if defined(__SSE2__)
// The block for token byte b: the run's value repeated, or the literal's
// bytes from `in` (record[j + 1]).
inline void storeTokenBlock(uint8_t *out, const uint8_t *in, uint32_t b)
{
    const __m128i isRun =
        _mm_load_si128(reinterpret_cast<const __m128i *>(TOKEN_TABLES.kindMask[b >> 7]));
    const __m128i value = _mm_and_si128(
        isRun, _mm_load_si128(reinterpret_cast<const __m128i *>(TOKEN_TABLES.broadcast[in[0]])));
    for (uint32_t at = 0; at < TOKEN_BLOCK; at += 16) {
        const __m128i literal = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at),
                         _mm_or_si128(value, _mm_andnot_si128(isRun, literal)));
    }
}

#elif defined(__wasm_simd128__)
// The same with WebAssembly's 128-bit vectors: the run's value where the
// mask is set, the literal's bytes elsewhere.
inline void storeTokenBlock(uint8_t *out, const uint8_t *in, uint32_t b)
{
    const v128_t isRun = wasm_v128_load(TOKEN_TABLES.kindMask[b >> 7]);
    const v128_t value = wasm_i8x16_splat(static_cast<int8_t>(in[0]));
    for (uint32_t at = 0; at < TOKEN_BLOCK; at += 16)
        wasm_v128_store(out + at, wasm_v128_bitselect(value, wasm_v128_load(in + at), isRun));
}

#else
inline void storeTokenBlock(uint8_t *out, const uint8_t *in, uint32_t b)
{
    uint64_t isRun, value;
    memcpy(&isRun, TOKEN_TABLES.kindMask[b >> 7], 8);
    memcpy(&value, TOKEN_TABLES.broadcast[in[0]], 8);
    value &= isRun;
    for (uint32_t at = 0; at < TOKEN_BLOCK; at += 8) {
        uint64_t literal;
        memcpy(&literal, in + at, 8);
        const uint64_t block = value | (~isRun & literal);
        memcpy(out + at, &block, 8);
    }
}

#endif

// Where a decode stands.
struct Cursor {
    uint32_t j;       // the next token's first byte
    uint32_t k;       // pixels in the window
    uint32_t flushed; // pixels already in row[]
};

// A cursor's j after a failure: the record is refused.
constexpr uint32_t REFUSED = 0xFFFFFFFFu;

// Copies a full window into the row and keeps what lies past it; false
// when the row cannot hold it.
inline bool flushWindow(uint8_t *window, uint8_t *row, uint32_t width, Cursor *at)
{
    if (WINDOW > width - at->flushed)
        return false;
    memcpy(row + at->flushed, window, WINDOW);
    at->flushed += WINDOW;
    at->k -= WINDOW;
    memmove(window, window + WINDOW, at->k);
    return true;
}

// A literal of 17 to 127 bytes, exactly: 16-byte pieces, the last one
// ending at the literal's end. (A fixed number of guarded moves, which
// compilers do not turn into a call.)
inline void copyLongLiteral(uint8_t *out, const uint8_t *in, uint32_t count)
{
    uint8_t piece[16];
    for (uint32_t at = 0; at < 112; at += 16) {
        if (at + 16 < count) {
            memcpy(piece, in + at, 16);
            memcpy(out + at, piece, 16);
        }
    }
    memcpy(piece, in + count - 16, 16);
    memcpy(out + count - 16, piece, 16);
}

// The next token's first byte: 2 bytes on for a run, 1 + count for a
// literal, chosen without a branch (the kinds' mix is unpredictable). The
// token chain is then a load and two single-cycle steps.
inline const uint8_t *nextToken(const uint8_t *p, uint32_t b)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Written out, because compilers tend to branch here, or to put more
    // steps in the chain.
    const uint8_t *next, *runNext;
    const uintptr_t byte = b;
    __asm__("lea 1(%2,%3), %0\n\t"
            "lea 2(%2), %1\n\t"
            "testb $0x80, %b3\n\t"
            "cmovnz %1, %0"
            : "=&r"(next), "=&r"(runNext)
            : "r"(p), "q"(byte)
            : "cc");
    return next;
#else
    return b & 0x80 ? p + 2 : p + 1 + b;
#endif
}

// A token longer than a block, at record[at.j]: the window's pixels go to
// the row, then the token's, exactly. A run takes the runs of its value that
// follow it along (a long run is written in pieces of 126) into one fill.
// Inlined into the token loops: a call for each long token would cost more
// than the token itself where most tokens are long (noise, long runs).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline Cursor
decodeLongToken(const uint8_t *record, uint32_t end, uint8_t *window, uint8_t *row, uint32_t width,
                Cursor at)
{
    const Cursor refused = {REFUSED, 0, 0};
    const uint8_t b = record[at.j++];
    uint32_t count = b & 0x7Fu;
    if (at.k != 0) {
        if (at.k > width - at.flushed)
            return refused;
        memcpy(row + at.flushed, window, at.k);
        at.flushed += at.k;
        at.k = 0;
    }
    if (b & 0x80) {
        if (at.j >= end)
            return refused; // the value would be the terminator
        const uint8_t value = record[at.j++];
        while (at.j + 1 < end && record[at.j] >= 0x80 && record[at.j + 1] == value) {
            count += record[at.j] - 0x80u;
            at.j += 2;
        }
        if (count > width - at.flushed)
            return refused;
        memset(row + at.flushed, value, count);
    } else {
        if (count > end - at.j || count > width - at.flushed)
            return refused; // the literal would consume the terminator, or overflow
        copyLongLiteral(row + at.flushed, record + at.j, count);
        at.j += count;
    }
    at.flushed += count;
    return at;
}

// The tokens that start below limit, each storing its block with
// storeBlock (the block, TOKEN_BLOCK bytes after the token's first, must lie
// in the buffer); the cursor travels in registers.
template <typename StoreBlock>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline Cursor
decodeBlocksWith(const uint8_t *record, uint32_t end, uint32_t limit, uint8_t *window, uint8_t *row,
                 uint32_t width, Cursor at, StoreBlock storeBlock)
{
    const Cursor refused = {REFUSED, 0, 0};
    const uint8_t *p = record + at.j;
    const uint8_t *const stop = record + limit;
    while (p < stop) {
        const uint32_t b = *p;
        const uint32_t count = b & 0x7Fu;
        if (count > TOKEN_BLOCK) {
            at.j = static_cast<uint32_t>(p - record);
            at = decodeLongToken(record, end, window, row, width, at);
            if (at.j == REFUSED)
                return refused;
            p = record + at.j;
            continue;
        }
        storeBlock(window + at.k, p + 1, b);
        p = nextToken(p, b);
        at.k += count;
        if (at.k >= WINDOW && !flushWindow(window, row, width, &at))
            return refused;
    }
    at.j = static_cast<uint32_t>(p - record);
    return at;
}

// A whole record with one kind of block: the tokens whose blocks lie in the
// record, then the last ones from a copy of the record's end with room for
// their blocks; nothing is read past record[n - 1], and every token takes
// the same path.
template <typename StoreBlock>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool
decodeRecordWith(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width,
                 StoreBlock storeBlock)
{
    const uint32_t end = n - 1u; // the terminator
    if (record[end] != 0x00 && record[end] != 0x80)
        return false;
    uint8_t window[WINDOW + WINDOW_SLACK];
    const uint32_t inRecord = n > TOKEN_BLOCK ? n - TOKEN_BLOCK : 0;
    Cursor at =
        decodeBlocksWith(record, end, inRecord, window, row, width, Cursor{0, 0, 0}, storeBlock);
    if (at.j == REFUSED)
        return false;
    if (at.j < end) {
        uint8_t tail[2 * TOKEN_BLOCK + 1] = {};
        const uint32_t start = at.j, tailEnd = end - start;
        memcpy(tail, record + start, tailEnd + 1);
        at.j = 0;
        at = decodeBlocksWith(tail, tailEnd, tailEnd, window, row, width, at, storeBlock);
        if (at.j == REFUSED)
            return false;
        at.j += start;
    }
    if (at.j != end || at.k > width - at.flushed)
        return false;
    memcpy(row + at.flushed, window, at.k);
    return true;
}

bool decodeRecordBaseline(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width)
{
    return decodeRecordWith(record, n, row, width, storeTokenBlock);
}

#if CUTFILTER_HAVE_AVX2
// The same with 32-byte blocks: a run's value broadcast, blended with the
// literal's bytes on the token byte's top bit.
__attribute__((target("avx2"))) inline void storeTokenBlockAvx2(uint8_t *out, const uint8_t *in,
                                                                uint32_t b)
{
    const __m256i isRun = _mm256_set1_epi8(static_cast<char>(b));
    const __m256i value = _mm256_set1_epi8(static_cast<char>(in[0]));
    for (uint32_t block = 0; block < TOKEN_BLOCK; block += 32) {
        const __m256i literal = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + block));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + block),
                            _mm256_blendv_epi8(literal, value, isRun));
    }
}

__attribute__((target("avx2"))) bool decodeRecordAvx2(const uint8_t *record, uint16_t n,
                                                      uint8_t *row, uint16_t width)
{
    return decodeRecordWith(
        record, n, row, width,
        [](uint8_t * out, const uint8_t *in, uint32_t b)
            __attribute__((target("avx2"))) { storeTokenBlockAvx2(out, in, b); });
}
#endif

} // namespace

bool decodeCutLine(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width)
{
#if CUTFILTER_HAVE_AVX2
    if (activeCodecVariant() == CodecVariant::Avx2)
        return decodeRecordAvx2(record, n, row, width);
#endif
    return decodeRecordBaseline(record, n, row, width);
}
