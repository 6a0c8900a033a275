// decodeCutLine's accept and reject rules.
#include "src/filter/cut/cut.h"
#include "tests/support/reference_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// No record in the four-pixel cases carries this value, so a pixel that still equals OLD after a
// decode was not written.
constexpr uint8_t OLD = 0xEE; // what the row held before

struct DecodeCase {
    const char *name;
    Bytes record;
    bool accepted;
    // Pixels that the record does not reach are listed as OLD. A refused record has {} here,
    // because its partial output is not compared.
    Bytes row; // width 4, after an accepted decode
};

TEST(Decode, RecordsOfAFourPixelRow)
{
    // A control byte with the high bit set is a run of its low seven bits, followed by one value
    // byte; with the bit clear it counts literal bytes. A zero count ends the record only when it
    // is the last byte. So {0x82, 0x05, 0x81, 0x05, 0x00} gives 2 + 1 pixels and leaves the fourth
    // OLD, while {0x84, 0x00} is refused: its last byte would have to serve as the run's value.
    const DecodeCase cases[] = {
        {"run", {0x84, 0x05, 0x00}, true, {5, 5, 5, 5}},
        {"run, 0x80 terminator", {0x84, 0x05, 0x80}, true, {5, 5, 5, 5}},
        {"no terminator", {0x84, 0x05}, false, {}},
        {"run past the row", {0x85, 0x05, 0x00}, false, {}},
        {"empty run keeps its value byte", {0x80, 0x09, 0x82, 0x05, 0x00}, true, {5, 5, OLD, OLD}},
        {"empty literal", {0x00, 0x82, 0x05, 0x00}, true, {5, 5, OLD, OLD}},
        {"empty literal before terminator", {0x84, 0x05, 0x00, 0x00}, true, {5, 5, 5, 5}},
        {"literal without terminator", {0x02, 0x01, 0x02}, false, {}},
        {"literal consumes terminator", {0x02, 0x01, 0x00}, false, {}},
        {"terminator alone", {0x00}, true, {OLD, OLD, OLD, OLD}},
        {"0x80 terminator alone", {0x80}, true, {OLD, OLD, OLD, OLD}},
        {"run value is terminator", {0x84, 0x00}, false, {}},
        {"empty run value is terminator", {0x80, 0x00}, false, {}},
        {"literal and run", {0x02, 0x07, 0x08, 0x82, 0x09, 0x00}, true, {7, 8, 9, 9}},
        {"literal past the row", {0x05, 1, 2, 3, 4, 5, 0x00}, false, {}},
        {"run after a full row", {0x84, 0x05, 0x81, 0x01, 0x00}, false, {}},
        {"empty run after a full row", {0x84, 0x05, 0x80, 0x01, 0x00}, true, {5, 5, 5, 5}},
        {"literal longer than the record", {0x7F, 1, 2, 0x00}, false, {}},
        {"runs of one value in a row",
         {0x82, 0x05, 0x81, 0x05, 0x81, 0x05, 0x00},
         true,
         {5, 5, 5, 5}},
        {"runs of one value past the row", {0x82, 0x05, 0x83, 0x05, 0x00}, false, {}},
        {"runs of one value, the last short", {0x82, 0x05, 0x81, 0x05, 0x00}, true, {5, 5, 5, OLD}},
        {"run value then terminator-like run",
         {0x82, 0x05, 0x80, 0x05, 0x80},
         true,
         {5, 5, OLD, OLD}},
        {"second run's value is the terminator", {0x82, 0x00, 0x82, 0x00}, false, {}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A guard byte after the row shows that nothing is written past it.
        Bytes row(5, OLD);
        const bool accepted =
            decodeCutLine(c.record.data(), static_cast<uint16_t>(c.record.size()), row.data(), 4);
        EXPECT_EQ(accepted, c.accepted);
        // Checked for refused records too: a run or literal that is too long must not spill over
        // before the refusal.
        EXPECT_EQ(row[4], OLD);
        // A record that is wrongly refused has already failed above, so its half-written row is
        // not compared as well.
        if (c.accepted && accepted) {
            EXPECT_EQ(Bytes(row.begin(), row.begin() + 4), c.row);
        }
        // The oracle the other codec tests trust agrees too.
        Bytes byReference(4, OLD);
        EXPECT_EQ(
            reference::decode(c.record.data(), uint32_t(c.record.size()), byReference.data(), 4),
            c.accepted);
        if (c.accepted) {
            EXPECT_EQ(byReference, c.row);
        }
    }
}

TEST(Decode, WidestRowTakesExactlyItsPixels)
{
    // 65535 pixels: 520 full runs of 126, then 15. One more pixel is refused.
    Bytes record;
    // 520 * 126 = 65520, so pixels 0 to 65519 are 0x11 and the tail of 15 fills 65520 to 65534.
    // Index 65535 is the guard byte.
    for (int i = 0; i < 520; ++i)
        record.insert(record.end(), {0xFE, 0x11});
    record.insert(record.end(), {0x8F, 0x22, 0x00});
    Bytes row(65536, OLD);
    ASSERT_TRUE(
        decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), row.data(), 65535));
    EXPECT_EQ(row[65519], 0x11);
    EXPECT_EQ(row[65520], 0x22);
    EXPECT_EQ(row[65534], 0x22);
    EXPECT_EQ(row[65535], OLD);

    // The third byte from the end is the tail's control byte, and 0x90 is 0x80 + 16.
    record[record.size() - 3] = 0x90; // a 16-pixel tail: 65536 pixels
    // Refilled so that the guard check below speaks for the second decode alone.
    row.assign(65536, OLD);
    EXPECT_FALSE(
        decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), row.data(), 65535));
    EXPECT_EQ(row[65535], OLD);
}

} // namespace
