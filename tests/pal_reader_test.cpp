// readPalFile through the test host core.
#include "src/filter/pal/pal.h"
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"

#include <gtest/gtest.h>

using fixtures::Bytes;
using testcore::Op;

namespace {

// Runs readPalFile on palette files built in memory and checks the three ways it can end. A
// complete file gives the bitmap a new 256-entry palette, a file that cannot be opened leads to
// the fallback, and a bad file or failed allocation leaves the bitmap's palette pointer as it was.
// The fixture's read() stores the PAL file and starts the reader, while fellBack() looks in the
// host core's ledger, so a reset between rounds is needed to forget an earlier fallback.
class PalReader : public ::testing::Test {
  protected:
    void SetUp() override
    {
        testcore::reset();
        bitmap.palette = nullptr;
    }
    void TearDown() override
    {
        if (bitmap.palette != nullptr)
            coreFree(bitmap.palette);
    }
    void read(const Bytes &pal)
    {
        // The reader is given the image's path and must find the palette by keeping the directory
        // and replacing the extension with PAL.
        testcore::files()["pics/cat.PAL"] = pal;
        readPalFile(&bitmap, "pics/cat.cut");
    }
    bool fellBack() const
    {
        for (const std::string &event : testcore::ledger())
            if (event == "fallback")
                return true;
        return false;
    }
    Bitmap bitmap = {};
};

TEST_F(PalReader, PlacesEntriesByTheBlockingRule)
{
    // Entries are 6 bytes long, start after a 40-byte header and do not cross a 512-byte block.
    // Entry 77 ends at 508, where only 4 bytes remain, so entry 78 moves to 512. Later blocks hold
    // 85 entries and leave 2 bytes of filler.
    EXPECT_EQ(fixtures::palEntryOffset(77), 502u);
    EXPECT_EQ(fixtures::palEntryOffset(78), 512u);
    EXPECT_EQ(fixtures::palEntryOffset(163), 1024u);
    EXPECT_EQ(fixtures::palEntryOffset(255), 1536u + 42u);
    Bytes pal = fixtures::palFile(fixtures::distinctColors());
    // Filler bytes and ignored header words carry junk.
    for (size_t at : {508, 509, 510, 511, 1022, 1023, 1534, 1535})
        pal[at] = 0x77;
    pal[2] = 0x12;
    pal[3] = 0x34;
    pal[12] = 0x0F;
    pal[20] = 0x99;
    read(pal);
    ASSERT_NE(bitmap.palette, nullptr);
    // The indices lie on both sides of each block boundary: 77 and 78, 162 and 163, 247 and 248.
    // An offset error after any filler would show up here.
    for (unsigned i : {0u, 77u, 78u, 162u, 163u, 247u, 248u, 255u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bitmap.palette[i].red, i);
        EXPECT_EQ(bitmap.palette[i].green, 255 - i);
        EXPECT_EQ(bitmap.palette[i].blue, i ^ 0x5A);
        EXPECT_EQ(bitmap.palette[i].zero, 0);
    }
    EXPECT_FALSE(fellBack());
    EXPECT_EQ(testcore::releases(), (std::vector<std::string>{"close pics/cat.PAL"}));
    EXPECT_EQ(testcore::liveBlocks(), 1); // the palette, now the host's
    // One read for the header, 256 for the entries, and one for each filler byte: 4 in the first
    // block and 2 in each of the next two.
    EXPECT_EQ(testcore::calls(Op::Read), 1 + 256 + 4 + 2 + 2);
}

TEST_F(PalReader, DropsHighBytesWithoutRescaling)
{
    // Only the low byte of each 16-bit value survives: 0x0120 becomes 0x20 and 0xFF40 becomes
    // 0x40.
    std::vector<fixtures::Rgb> colors(256, fixtures::Rgb{0x0120, 0xFF40, 0x0003});
    Bytes pal = fixtures::palFile(colors);
    pal[14] = 0x3F; // highest red 63: no rescaling either
    read(pal);
    ASSERT_NE(bitmap.palette, nullptr);
    EXPECT_EQ(bitmap.palette[9].red, 0x20);
    EXPECT_EQ(bitmap.palette[9].green, 0x40);
    EXPECT_EQ(bitmap.palette[9].blue, 0x03);
}

TEST_F(PalReader, RefusesWhatIsNotACompletePaletteFile)
{
    const Bytes good = fixtures::palFile(fixtures::distinctColors());
    Bytes badMagic = good;
    badMagic[1] = 'X';
    Bytes header39(good.begin(), good.begin() + 39);
    // The last entry ends at 1536 + 48; one byte less is a short file.
    Bytes lastEntryShort(good.begin(), good.begin() + 1583);
    // All 78 entries of the first block are present, but two of its four filler bytes are missing.
    // Filler between blocks has to be there, even though its content is ignored.
    Bytes fillerShort(good.begin(), good.begin() + 510);
    const struct {
        const char *name;
        Bytes pal;
    } cases[] = {
        {"wrong magic", badMagic},
        {"file type 0x0B", fixtures::palFile(fixtures::distinctColors(), 0x0B)},
        {"subtype 1", fixtures::palFile(fixtures::distinctColors(), 0x0A, 1)},
        {"empty", {}},
        {"shorter than the header", header39},
        {"cut inside the last entry", lastEntryShort},
        {"cut inside filler", fillerShort},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testcore::reset();
        PaletteColor kept[256] = {};
        // A palette already in place shows that a refused file leaves the pointer untouched, which
        // a null pointer could not tell from one that was cleared.
        bitmap.palette = kept;
        read(c.pal);
        EXPECT_EQ(bitmap.palette, kept);
        EXPECT_FALSE(fellBack());
        EXPECT_EQ(testcore::releases(), (std::vector<std::string>{"close pics/cat.PAL"}));
        EXPECT_EQ(testcore::liveBlocks(), 0);
    }
    // The pointer still refers to an array local to the loop, which TearDown would otherwise pass
    // to coreFree.
    bitmap.palette = nullptr;
    // Exactly up to the last entry is enough: what follows is filler.
    testcore::reset();
    read(Bytes(good.begin(), good.begin() + 1584));
    EXPECT_NE(bitmap.palette, nullptr);
}

TEST_F(PalReader, FallsBackWhenThereIsNoFileToOpen)
{
    for (bool minusOne : {false, true}) {
        testcore::reset();
        testcore::openFailsWithMinusOne(minusOne);
        readPalFile(&bitmap, "pics/cat.cut");
        EXPECT_TRUE(fellBack());
        EXPECT_EQ(testcore::openHandles(), 0);
        // No handle was obtained, so nothing may be closed, whichever failure value the open
        // returned.
        EXPECT_EQ(testcore::calls(Op::Close), 0);
    }
}

TEST_F(PalReader, APathTooLongToComposeIsNoFile)
{
    // The path has 308 characters. The reader gives up before any open, yet still takes the
    // fallback, just as for an absent file.
    const std::string image = std::string(300, 'd') + "/cat.cut";
    readPalFile(&bitmap, image.c_str());
    EXPECT_TRUE(fellBack());
    EXPECT_EQ(testcore::calls(Op::Open), 0);
}

TEST_F(PalReader, AllocationFailureLeavesTheBitmapAlone)
{
    // The first allocation is the palette block. The file was good, so its failure neither counts
    // as a missing file nor triggers the fallback.
    testcore::failCall(Op::Alloc, 1);
    read(fixtures::palFile(fixtures::distinctColors()));
    EXPECT_EQ(bitmap.palette, nullptr);
    EXPECT_FALSE(fellBack());
    EXPECT_EQ(testcore::releases(), (std::vector<std::string>{"close pics/cat.PAL"}));
    // Closed before the block is asked for.
    EXPECT_EQ(testcore::ledger().back(), "close pics/cat.PAL");
}

} // namespace
