// The line codec against the reference codec: for a table of row kinds at
// every interesting width, the encoder writes the reference's bytes exactly,
// fits a buffer of exactly that size and refuses one a byte shorter, and the
// decoder gives the row back. The sample picture's records re-encode to the
// file's own bytes.
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"
#include "tests/support/guarded.h"
#include "tests/support/reference_codec.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t WIDTHS[] = {1,   2,   3,   7,   8,   9,   15,   16,    17,    125,  126,
                           127, 128, 129, 252, 253, 254, 4096, 21844, 21845, 65535};

// Pixels that differ from both neighbours: a record as long as it gets.
Bytes noEqualNeighbours(uint32_t width)
{
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x)
        row[x] = static_cast<uint8_t>(x % 251);
    return row;
}

struct RowKind {
    std::string name;
    std::function<Bytes(uint32_t width)> make;
};

std::vector<RowKind> rowKinds(uint32_t width)
{
    std::vector<RowKind> kinds;
    kinds.push_back({"noise", [](uint32_t w) {
                         std::mt19937 random(w);
                         Bytes row(w);
                         for (uint8_t &pixel : row)
                             pixel = static_cast<uint8_t>(random() % 4 == 0 ? 9 : random());
                         return row;
                     }});
    kinds.push_back({"no equal neighbours", noEqualNeighbours});
    for (uint32_t length = 1; length <= 130; ++length)
        for (uint32_t offset : {0u, 1u, 2u})
            kinds.push_back(
                {"runs of " + std::to_string(length) + " after " + std::to_string(offset),
                 [length, offset](uint32_t w) {
                     Bytes row = noEqualNeighbours(w);
                     for (uint32_t x = offset; x < w; ++x)
                         row[x] = static_cast<uint8_t>(200 + ((x - offset) / length) % 2);
                     return row;
                 }});
    kinds.push_back({"pairs", [](uint32_t w) {
                         Bytes row(w);
                         for (uint32_t x = 0; x < w; ++x)
                             row[x] = static_cast<uint8_t>((x / 2) % 7);
                         return row;
                     }});
    kinds.push_back({"pairs and triples", [](uint32_t w) {
                         Bytes row(w);
                         for (uint32_t x = 0; x < w; ++x)
                             row[x] =
                                 static_cast<uint8_t>((x % 5 < 2 ? x / 5 * 2 : x / 5 * 2 + 1) % 9);
                         return row;
                     }});
    // A triple at every offset near either end of the row (all of them in
    // rows up to 300 pixels).
    for (uint32_t at = 0; at + 3 <= width; ++at) {
        if (width > 300 && at >= 130 && at + 3 + 130 < width)
            continue;
        kinds.push_back({"triple at " + std::to_string(at), [at](uint32_t w) {
                             Bytes row = noEqualNeighbours(w);
                             row[at] = row[at + 1] = row[at + 2] = 255;
                             return row;
                         }});
    }
    kinds.push_back({"last pixel alone after a run", [](uint32_t w) {
                         Bytes row(w, 4);
                         row[w - 1] = 5;
                         return row;
                     }});
    kinds.push_back({"last pixels in a run of 2", [](uint32_t w) {
                         Bytes row = noEqualNeighbours(w);
                         if (w >= 2)
                             row[w - 2] = row[w - 1] = 255;
                         return row;
                     }});
    kinds.push_back({"last pixels in a run of 3", [](uint32_t w) {
                         Bytes row = noEqualNeighbours(w);
                         for (uint32_t x = w >= 3 ? w - 3 : 0; x < w; ++x)
                             row[x] = 255;
                         return row;
                     }});
    return kinds;
}

// Encodes into a buffer of capacity bytes followed by a guard zone; a write
// into the zone counts as a failure of its own (*overran).
constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

bool encodeInto(const Bytes &row, uint32_t capacity, Bytes *record, bool *overran)
{
    Bytes out(capacity + GUARD, GUARD_BYTE);
    uint32_t length = 0;
    const bool encoded =
        encodeCutLine(row.data(), static_cast<uint16_t>(row.size()), out.data(), capacity, &length);
    for (size_t at = capacity; at < out.size(); ++at)
        *overran = *overran || out[at] != GUARD_BYTE;
    if (!encoded)
        return false;
    out.resize(length);
    *record = out;
    return true;
}

::testing::AssertionResult agreesWithReference(const Bytes &row)
{
    const uint32_t width = static_cast<uint32_t>(row.size());
    const Bytes expected = reference::encode(row.data(), width);
    Bytes record;
    bool overran = false;
    if (expected.size() > CUT_RECORD_MAX) {
        // More than a record's count holds: refused, whatever the buffer.
        if (encodeInto(row, CUT_RECORD_MAX, &record, &overran))
            return ::testing::AssertionFailure() << "a record too long for its count was accepted";
        if (overran)
            return ::testing::AssertionFailure() << "wrote past its buffer";
        return ::testing::AssertionSuccess();
    }
    const uint32_t exact = static_cast<uint32_t>(expected.size());
    if (!encodeInto(row, exact, &record, &overran))
        return ::testing::AssertionFailure() << "refused a buffer of exactly " << exact << " bytes";
    if (record != expected) {
        size_t at = 0;
        while (at < record.size() && at < expected.size() && record[at] == expected[at])
            ++at;
        return ::testing::AssertionFailure()
               << "bytes differ from the reference at " << at << " of " << expected.size()
               << " (length " << record.size() << ")";
    }
    // Short buffers are refused, wherever the record outgrows them; short
    // rows try every size.
    std::vector<uint32_t> shortSizes;
    for (uint32_t size = 1; size < exact; ++size)
        if (exact <= 400 || size + 3 >= exact || size % 997 == 0)
            shortSizes.push_back(size);
    for (uint32_t size : shortSizes) {
        Bytes ignored;
        if (encodeInto(row, size, &ignored, &overran))
            return ::testing::AssertionFailure()
                   << "accepted a buffer of " << size << " bytes, " << exact << " needed";
        if (overran)
            return ::testing::AssertionFailure() << "wrote past a buffer of " << size << " bytes";
    }
    Bytes decoded(width, 0xEE), byReference(width, 0xEE);
    if (!decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), decoded.data(),
                       static_cast<uint16_t>(width)) ||
        decoded != row)
        return ::testing::AssertionFailure() << "does not decode back to the row";
    if (!reference::decode(record.data(), exact, byReference.data(), width) || byReference != row)
        return ::testing::AssertionFailure() << "the reference does not decode its own record";
    return ::testing::AssertionSuccess();
}

// Runs the body on every variant of the codec that this processor supports,
// then goes back to the one the filter chose.
template <typename Body> void onEveryVariant(Body body)
{
    const CodecVariant chosen = activeCodecVariant();
    for (CodecVariant variant : CODEC_VARIANTS) {
        if (!codecVariantSupported(variant))
            continue;
        SCOPED_TRACE(codecVariantName(variant));
        useCodecVariant(variant);
        body();
    }
    useCodecVariant(chosen);
}

TEST(CodecOracle, EveryRowKindAtEveryWidth)
{
    onEveryVariant([] {
        for (uint32_t width : WIDTHS)
            for (const RowKind &kind : rowKinds(width))
                ASSERT_TRUE(agreesWithReference(kind.make(width)))
                    << kind.name << ", width " << width;
    });
}

// Rows wide enough for the encoder to find their tokens in several
// stretches: a triple or a pair at every offset, so that one falls at each
// place where a stretch begins or a literal is cut; and long runs whose cuts
// into 126 leave 0, 1 or 2 pixels, starting at every offset within a cut.
TEST(CodecOracle, TriplesPairsAndLongRunsAtEveryOffsetOfAWideRow)
{
    constexpr uint32_t WIDTH = 1500;
    onEveryVariant([] {
        for (uint32_t length : {2u, 3u}) {
            for (uint32_t at = 0; at + length <= WIDTH; ++at) {
                Bytes row = noEqualNeighbours(WIDTH);
                for (uint32_t x = at; x < at + length; ++x)
                    row[x] = 255;
                ASSERT_TRUE(agreesWithReference(row)) << length << " equal pixels at " << at;
            }
        }
        for (uint32_t length : {504u, 505u, 506u, 630u, 631u, 1009u, 1260u})
            for (uint32_t at = 0; at < 130; ++at) {
                Bytes row = noEqualNeighbours(WIDTH);
                for (uint32_t x = at; x < at + length; ++x)
                    row[x] = 255;
                ASSERT_TRUE(agreesWithReference(row)) << "a run of " << length << " at " << at;
            }
    });
}

TEST(CodecOracle, NothingIsReadPastTheRecordOrTheRow)
{
    // Records and rows that end where an inaccessible page begins: a read of
    // one byte past them faults.
    onEveryVariant([] {
        for (uint32_t width :
             {1u, 2u, 63u, 64u, 65u, 66u, 127u, 128u, 129u, 130u, 200u, 4096u, 9000u})
            for (const RowKind &kind : rowKinds(width)) {
                if (kind.name.rfind("triple at ", 0) == 0 && kind.name != "triple at 0")
                    continue;
                const Bytes row = kind.make(width);
                const Bytes expected = reference::encode(row.data(), width);
                if (expected.size() > CUT_RECORD_MAX)
                    continue;
                GuardedBytes guardedRow(row);
                Bytes out(expected.size());
                uint32_t length = 0;
                ASSERT_TRUE(encodeCutLine(guardedRow.data(), uint16_t(width), out.data(),
                                          uint32_t(out.size()), &length))
                    << kind.name << ", width " << width;
                GuardedBytes record(expected);
                Bytes decoded(width, 0xEE);
                ASSERT_TRUE(decodeCutLine(record.data(), uint16_t(expected.size()), decoded.data(),
                                          uint16_t(width)))
                    << kind.name << ", width " << width;
                ASSERT_EQ(decoded, row) << kind.name << ", width " << width;
            }
    });
}

TEST(CodecOracle, ShortRowsKeepTheirPixelsOnEveryVariant)
{
    // Records that stop short of the row, after tokens of every length the
    // fast paths treat differently; the rest of the row keeps its pixels.
    onEveryVariant([] {
        for (uint32_t width : {200u, 4096u, 9000u})
            for (uint32_t stop :
                 {1u, 63u, 64u, 65u, 127u, 128u, 150u, 4095u, 4096u, 4097u, 8191u}) {
                if (stop >= width)
                    continue;
                Bytes row = noEqualNeighbours(width);
                for (uint32_t x = 0; x < stop; ++x)
                    row[x] = static_cast<uint8_t>(x % 7 < 3 ? 200 : x % 13);
                // Encode only the first `stop` pixels, as a short record.
                const Bytes record = reference::encode(row.data(), stop);
                Bytes decoded(width, 0xEE), expected(width, 0xEE);
                ASSERT_TRUE(reference::decode(record.data(), uint32_t(record.size()),
                                              expected.data(), width));
                ASSERT_TRUE(decodeCutLine(record.data(), uint16_t(record.size()), decoded.data(),
                                          uint16_t(width)))
                    << "width " << width << ", stop " << stop;
                ASSERT_EQ(decoded, expected) << "width " << width << ", stop " << stop;
            }
    });
}

TEST(CodecOracle, TheSampleRecordsReencodeToTheirOwnBytes)
{
    const Bytes file = readBytes(CUTFILTER_SAMPLE_CUT);
    ASSERT_GE(file.size(), 6u) << "cannot read " << CUTFILTER_SAMPLE_CUT;
    const uint32_t width = file[0] | file[1] << 8, height = file[2] | file[3] << 8;
    size_t at = 6;
    Bytes row(width, 0);
    for (uint32_t r = 0; r < height; ++r) {
        ASSERT_LE(at + 2, file.size()) << "row " << r;
        const uint32_t n = file[at] | file[at + 1] << 8;
        ASSERT_LE(at + 2 + n, file.size()) << "row " << r;
        const Bytes record(file.begin() + at + 2, file.begin() + at + 2 + n);
        ASSERT_TRUE(decodeCutLine(record.data(), static_cast<uint16_t>(n), row.data(),
                                  static_cast<uint16_t>(width)))
            << "row " << r;
        ASSERT_EQ(reference::encode(row.data(), width), record) << "row " << r;
        ASSERT_TRUE(agreesWithReference(row)) << "row " << r;
        at += 2 + n;
    }
    EXPECT_EQ(at, file.size());
}

} // namespace
