// encodeCutLine: the exact bytes of its worked examples, and encode then
// decode of random rows of every width.
#include "src/filter/cut/cut.h"
#include "tests/support/reference_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes &pixels, uint32_t capacity = 0)
{
    const uint16_t width = static_cast<uint16_t>(pixels.size());
    // Room to spare for the rows used here: one pixel needs 3 bytes and gets 4, and two equal
    // pixels need 4 and get 7.
    if (capacity == 0)
        capacity = 3 * width + 1;
    Bytes out(capacity + 1, 0xEE); // the extra byte must stay untouched
    uint32_t length = 0;
    // An empty result can only mean refusal, since even the shortest record has a terminator. The
    // callers rely on this.
    if (!encodeCutLine(pixels.data(), width, out.data(), capacity, &length))
        return {};
    EXPECT_EQ(out[capacity], 0xEE);
    out.resize(length);
    return out;
}

Bytes repeat(uint8_t value, size_t n)
{
    return Bytes(n, value);
}

Bytes distinct(size_t n)
{
    Bytes pixels(n);
    // The values repeat after 256 pixels; the cases below ask for at most 128.
    for (size_t i = 0; i < n; ++i)
        pixels[i] = static_cast<uint8_t>(i);
    return pixels;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(Encode, WorkedExamples)
{
    // A pair starts a run at the beginning of a row, but inside a literal only a triple ends it.
    // In "mixed", 1 1 is a run, 2 3 3 stays literal, 4 4 4 is a run, and the last 5 becomes a run
    // of one. A record whose last run is longer than one gets an empty literal before its
    // terminator, hence the two zeros. Runs stop at 126; a literal may reach 127, but 128 distinct
    // pixels split into 126 and 2.
    const struct {
        const char *name;
        Bytes pixels, record;
    } cases[] = {
        {"two different", {0x07, 0x08}, {0x02, 0x07, 0x08, 0x00}},
        {"two equal", {0x07, 0x07}, {0x82, 0x07, 0x00, 0x00}},
        {"four equal", {5, 5, 5, 5}, {0x84, 0x05, 0x00, 0x00}},
        {"trailing pair stays in the literal", {1, 2, 2}, {0x03, 1, 2, 2, 0x00}},
        {"triple ends a literal", {1, 2, 2, 2}, {0x01, 1, 0x83, 2, 0x00, 0x00}},
        {"inner pair absorbed", {1, 2, 2, 1}, {0x04, 1, 2, 2, 1, 0x00}},
        {"single pixel after a run", {9, 9, 5}, {0x82, 9, 0x81, 5, 0x00}},
        {"mixed", {1, 1, 2, 3, 3, 4, 4, 4, 5}, {0x82, 1, 0x03, 2, 3, 3, 0x83, 4, 0x81, 5, 0x00}},
        {"one pixel", {0x42}, {0x01, 0x42, 0x00}},
        {"126 equal", repeat(7, 126), {0xFE, 7, 0x00, 0x00}},
        {"127 equal", repeat(7, 127), {0xFE, 7, 0x81, 7, 0x00}},
        {"128 equal", repeat(7, 128), {0xFE, 7, 0x82, 7, 0x00, 0x00}},
        {"126 distinct", distinct(126), concat({{0x7E}, distinct(126), {0x00}})},
        {"127 distinct", distinct(127), concat({{0x7F}, distinct(127), {0x00}})},
        {"128 distinct", distinct(128), concat({{0x7E}, distinct(126), {0x02, 126, 127}, {0x00}})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.pixels), c.record) << c.name;
        // The oracle the other codec tests trust agrees too.
        EXPECT_EQ(reference::encode(c.pixels.data(), uint32_t(c.pixels.size())), c.record)
            << c.name;
    }
}

// The ASSERT macros return from this helper only, so a failing row does not stop the caller's
// loop.
void expectRoundTrip(const Bytes &pixels)
{
    const Bytes record = encode(pixels);
    ASSERT_FALSE(record.empty());
    ASSERT_LE(record.size(), cutRecordBound(static_cast<uint32_t>(pixels.size())));
    Bytes row(pixels.size() + 1, 0xEE);
    ASSERT_TRUE(decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), row.data(),
                              static_cast<uint16_t>(pixels.size())));
    // Drops the spare byte, so that both vectors have the same length for the comparison.
    row.pop_back();
    ASSERT_EQ(row, pixels);
}

// Rows of runs of random lengths from a few values, so that runs, pairs,
// triples and literals of every length meet.
Bytes randomRow(std::mt19937 &random, size_t width)
{
    Bytes pixels;
    // Lengths go up to 140, past the 126 limit of a run, so long runs must be split. With only
    // four values, neighbouring pieces are often equal and join into longer runs.
    std::uniform_int_distribution<int> length(1, 140), value(0, 3), kind(0, 3);
    while (pixels.size() < width) {
        // The last piece is cut to what is left, so the row has exactly the width asked for.
        const size_t n = std::min<size_t>(length(random), width - pixels.size());
        if (kind(random) == 0)
            for (size_t i = 0; i < n; ++i)
                pixels.push_back(static_cast<uint8_t>(random()));
        else
            pixels.insert(pixels.end(), n, static_cast<uint8_t>(value(random)));
    }
    return pixels;
}

TEST(Encode, RandomRowsRoundTripWithinTheBound)
{
    // A fixed seed gives the same rows on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (size_t width = 1; width <= 300; ++width)
        for (int round = 0; round < 20; ++round)
            expectRoundTrip(randomRow(random, width));
    // The default capacity in encode is 65533 for width 21844 and 65536 for 21845, the first that
    // no longer fits in 16 bits. 65535 is the widest row a 16-bit width can name.
    for (size_t width : {1000, 4096, 21844, 21845, 40000, 65535})
        for (int round = 0; round < 3; ++round)
            expectRoundTrip(randomRow(random, width));
}

TEST(Encode, RowsWithNoEqualNeighboursReachTheBound)
{
    // With 126 pixels per literal and up to 127 in the last, 127 pixels need one literal and 129
    // bytes, while 128 need two and 131 bytes. 253 and 254 straddle the next such step.
    for (size_t width : {2, 3, 127, 128, 253, 254, 1000, 21844}) {
        Bytes pixels(width);
        for (size_t i = 0; i < width; ++i)
            pixels[i] = static_cast<uint8_t>(i % 2);
        EXPECT_EQ(encode(pixels).size(), cutRecordBound(static_cast<uint32_t>(width))) << width;
    }
}

TEST(Encode, RefusesARecordLongerThanItsBuffer)
{
    // 65535 alternating pixels need 66057 bytes: more than a count holds.
    Bytes noise(65535);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i % 2);
    // 65535 pixels make 520 literals of 126 and one of 15: 65535 bytes, 521 counts and a
    // terminator.
    EXPECT_TRUE(encode(noise, CUT_RECORD_MAX).empty());
    // The same width flat: 521 runs and the empty literal.
    EXPECT_EQ(encode(repeat(3, 65535), CUT_RECORD_MAX).size(), 1044u);
    // The widest noise that still fits a count, and the first that does not.
    ASSERT_EQ(cutRecordBound(65017), 65534u);
    ASSERT_EQ(cutRecordBound(65018), 65536u);
    const Bytes widestFitting(noise.begin(), noise.begin() + 65017);
    EXPECT_EQ(encode(widestFitting, CUT_RECORD_MAX).size(), 65534u);
    // A buffer of exactly the record's size is enough, and one byte less is refused.
    EXPECT_EQ(encode(widestFitting, 65534).size(), 65534u);
    EXPECT_TRUE(encode(widestFitting, 65533).empty());
    EXPECT_TRUE(encode(Bytes(noise.begin(), noise.begin() + 65018), CUT_RECORD_MAX).empty());
    // These records take 3 and 4 bytes, so each buffer is one byte short.
    EXPECT_TRUE(encode({1}, 2).empty());
    EXPECT_TRUE(encode({1, 1}, 3).empty());
}

} // namespace
