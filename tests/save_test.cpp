// saveCut, fltSave and writePalFile through the test host core: the bytes
// written, the order of the host calls, and every failure exit.
#include "src/core/bitmap.h"
#include "src/filter/cut/cut.h"
#include "src/filter/pal/pal.h"
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

using fixtures::Bytes;
using testcore::Op;

namespace {

// Row routines that log their calls and can be made to fail.
struct RowControl {
    // What loggedRowStart answers. RESULT_SUCCESS passes the call on to the host routine; another
    // value, 0 included, is returned as a refusal.
    int32_t startAnswer = RESULT_SUCCESS;
    // Row index at which loggedRowFetch fails; -1 matches no row.
    int fetchFailsAt = -1;
    // Row indices in the order they were asked for, with a failing one included.
    std::vector<int32_t> fetched;
};
RowControl control;

int32_t FLT_CALL loggedRowStart(Bitmap *bitmap, void **rowState, int32_t bitsPerPixel,
                                void **userData, uint8_t **rowBuffer, int32_t one, void *saveArgA,
                                void *saveArgB, void **rowExtra)
{
    testcore::record("rowStart");
    EXPECT_EQ(bitsPerPixel, 8);
    EXPECT_EQ(one, 1);
    // userData arrives by address here but by value in loggedRowFetch, so this check dereferences
    // it.
    EXPECT_EQ(*userData, &control);
    EXPECT_EQ(saveArgA, &control.fetched);
    EXPECT_EQ(saveArgB, &control.startAnswer);
    // Refusing before hostRowStart runs means no row state has been set up, which is why a refused
    // save must not call rowFinish.
    if (control.startAnswer != RESULT_SUCCESS)
        return control.startAnswer;
    return hostRowStart(bitmap, rowState, bitsPerPixel, userData, rowBuffer, one, saveArgA,
                        saveArgB, rowExtra);
}

int32_t FLT_CALL loggedRowFetch(Bitmap *bitmap, void *rowState, uint8_t *rowBuffer,
                                int32_t rowIndex, int32_t one, void *userData, void *saveArgA,
                                void *saveArgB, void *rowExtra)
{
    testcore::record("rowFetch " + std::to_string(rowIndex));
    EXPECT_EQ(rowState, bitmap);
    EXPECT_EQ(userData, &control);
    // Noted before the failure check, so after a failed fetch the last entry is the row that
    // failed.
    control.fetched.push_back(rowIndex);
    if (rowIndex == control.fetchFailsAt)
        return 0;
    return hostRowFetch(bitmap, rowState, rowBuffer, rowIndex, one, userData, saveArgA, saveArgB,
                        rowExtra);
}

int32_t FLT_CALL loggedRowFinish(Bitmap *bitmap, void **rowState, void **userData,
                                 uint8_t **rowBuffer, void **rowExtra)
{
    testcore::record("rowFinish");
    // rowFinish must get the same row state that rowStart handed out, which for the host routines
    // is the bitmap itself.
    EXPECT_EQ(*rowState, bitmap);
    return hostRowFinish(bitmap, rowState, userData, rowBuffer, rowExtra);
}

class Save : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The ledger, files and planned failures are shared by the whole test program, so they are
        // cleared before this test records anything.
        testcore::reset();
        control = RowControl{};
        memset(&request, 0, sizeof request);
        request.fileName = "out/pic.cut";
        request.bitmap = &bitmap;
        request.userData = &control;
        // The two addresses serve as recognisable marks: the row routines check that fltSave hands
        // them through unchanged and in the right order.
        request.saveArgA = &control.fetched;
        request.saveArgB = &control.startAnswer;
        request.rowStart = loggedRowStart;
        request.rowFetch = loggedRowFetch;
        request.rowFinish = loggedRowFinish;
    }
    void TearDown() override
    {
        hostBitmapRelease(&bitmap);
        // Checked after each test of the fixture, so a save that ends early must also have
        // released its buffer and closed its files.
        EXPECT_EQ(testcore::liveBlocks(), 0);
        EXPECT_EQ(testcore::openHandles(), 0);
        EXPECT_EQ(testcore::misuses(), 0);
    }

    // 4 x 2: rows 05 05 05 05 and 01 02 03 04.
    void makeFourByTwo()
    {
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_EQ(hostBitmapCreate(&bitmap, 4, 2, 8), RESULT_SUCCESS);
        memset(hostBitmapRow(&bitmap, 0), 5, 4);
        memcpy(hostBitmapRow(&bitmap, 1), "\x01\x02\x03\x04", 4);
    }
    size_t count(const std::string &event) const
    {
        // Whole entries are compared: "rowFetch" alone matches nothing, as the ledger holds
        // "rowFetch 0" and the like.
        const auto &ledger = testcore::ledger();
        return static_cast<size_t>(std::count(ledger.begin(), ledger.end(), event));
    }
    size_t position(const std::string &event) const
    {
        const auto &ledger = testcore::ledger();
        // An event that is absent gives the size of the ledger, so a position means something only
        // once count has shown the event to be there.
        return static_cast<size_t>(std::find(ledger.begin(), ledger.end(), event) - ledger.begin());
    }

    Bitmap bitmap = {};
    SaveRequest request;
};

// Header: width 4, height 2, two zero bytes. Row 0 has a count of 4, then 0x84 for a run of four,
// the value 5 and two zeros. Row 1 has a count of 6, then 0x04 for four literal pixels, the pixels
// and one zero.
const Bytes fourByTwoCut = {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x84, 0x05,
                            0x00, 0x00, 0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00};

TEST_F(Save, WritesTheCutAndPalFiles)
{
    makeFourByTwo();
    ASSERT_EQ(fltSave(&request), RESULT_SUCCESS);
    EXPECT_EQ(testcore::files()["out/pic.cut"], fourByTwoCut);
    EXPECT_EQ(testcore::files()["out/pic.PAL"].size(), 2048u);
    EXPECT_EQ(control.fetched, (std::vector<int32_t>{0, 1}));
    // The order matters as much as the set: the rows are finished before the PAL file is opened,
    // and the CUT file stays open until the PAL file is closed and the buffer freed.
    EXPECT_EQ(testcore::ledger(),
              (std::vector<std::string>{"open out/pic.cut", "rowStart", "alloc 13", "rowFetch 0",
                                        "rowFetch 1", "rowFinish", "open out/pic.PAL", "getColors",
                                        "close out/pic.PAL", "free 13", "close out/pic.cut"}));
}

TEST_F(Save, ConvertsOnlyABitmapInAnotherLayout)
{
    makeFourByTwo();
    ASSERT_EQ(fltSave(&request), RESULT_SUCCESS);
    EXPECT_EQ(count("changeLayout"), 0u);
    for (uint32_t layout : {0u, 2u}) {
        testcore::reset();
        // Set again for each round, because a save leaves the bitmap in layout 1.
        bitmap.layout = layout;
        ASSERT_EQ(fltSave(&request), RESULT_SUCCESS);
        EXPECT_EQ(count("changeLayout"), 1u);
        // The conversion comes directly after rowStart, before the output buffer is allocated and
        // before a row is fetched.
        EXPECT_EQ(position("changeLayout"), position("rowStart") + 1);
        // The caller's own bitmap is converted, not a copy, so it stays changed after the save.
        EXPECT_EQ(bitmap.layout, 1u);
    }
}

TEST_F(Save, RefusesWhatCutCannotHoldBeforeTouchingAFile)
{
    // The header keeps each dimension in 16 bits. Cut to that size, 65536 would become 0 and
    // 0x10004 would pass for a width of 4, so the full values have to be checked.
    const struct {
        uint32_t width;
        int32_t height;
        uint32_t bitsPerPixel;
        int32_t result;
    } cases[] = {
        {4, 2, 24, RESULT_BAD_DEPTH},       {4, 2, 1, RESULT_BAD_DEPTH},
        {0, 2, 8, RESULT_BAD_FORMAT},       {65536, 2, 8, RESULT_BAD_FORMAT},
        {0x10004, 2, 8, RESULT_BAD_FORMAT}, {4, 0, 8, RESULT_BAD_FORMAT},
        {4, -1, 8, RESULT_BAD_FORMAT},      {4, 65536, 8, RESULT_BAD_FORMAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bitsPerPixel);
        testcore::reset();
        // It has no pixels at all: the refusal must come from the dimensions and depth before a
        // row is looked at.
        Bitmap odd = {};
        odd.width = c.width;
        odd.height = c.height;
        odd.bitsPerPixel = c.bitsPerPixel;
        odd.layout = 1;
        request.bitmap = &odd;
        EXPECT_EQ(fltSave(&request), c.result);
        EXPECT_TRUE(testcore::ledger().empty());
        EXPECT_TRUE(testcore::files().empty());
    }
}

// One way for a save to fail and what must remain afterwards. Failures come from the host core
// through failing and k, or from the row routines through startAnswer and fetchFailsAt.
struct SaveFailure {
    const char *name;
    Op failing;
    // Which call of that kind fails, counted from 1; 0 plans no failure, and failing is then
    // ignored.
    int k;
    int32_t startAnswer;
    int fetchFailsAt;
    int32_t result;
    Bytes cutOnDisk; // what out/pic.cut holds afterwards
    bool palOnDisk;
    // True once rowStart has succeeded, whatever goes wrong after it.
    bool rowFinished;
};

TEST_F(Save, EveryFailureExitReleasesAndLeavesWhatItShould)
{
    // The expected contents are prefixes of the full file: 6 bytes of header, 6 + 2 + 4 = 12 with
    // row 0, and 14 with the count of row 1. The writes go in that order: 1 is the header, 2 and 3
    // are row 0, 4 and 5 are row 1, and 6 starts the PAL file.
    const Bytes header(fourByTwoCut.begin(), fourByTwoCut.begin() + 6);
    const Bytes firstRow(fourByTwoCut.begin(), fourByTwoCut.begin() + 12);
    const SaveFailure cases[] = {
        {"rowStart refuses", Op::Open, 0, -5, -1, -5, {}, false, false},
        {"rowStart answers 0", Op::Open, 0, 0, -1, 0, {}, false, false},
        {"output buffer not allocated", Op::Alloc, 1, 1, -1, RESULT_NO_MEMORY, {}, false, true},
        {"rowFetch fails on row 0", Op::Open, 0, 1, 0, RESULT_BAD_FORMAT, header, false, true},
        {"rowFetch fails on row 1", Op::Open, 0, 1, 1, RESULT_BAD_FORMAT, firstRow, false, true},
        {"header write short", Op::Write, 1, 1, -1, RESULT_OPEN_FAILED, {}, false, true},
        {"count write short", Op::Write, 4, 1, -1, RESULT_OPEN_FAILED, firstRow, false, true},
        {"record write short", Op::Write, 5, 1, -1, RESULT_OPEN_FAILED,
         Bytes(fourByTwoCut.begin(), fourByTwoCut.begin() + 14), false, true},
        {"PAL file not created", Op::Open, 2, 1, -1, RESULT_OPEN_FAILED, fourByTwoCut, false, true},
        {"PAL header write short", Op::Write, 6, 1, -1, RESULT_OPEN_FAILED, fourByTwoCut, true,
         true},
        {"PAL filler write short", Op::Write, 6 + 1 + 78 + 2, 1, -1, RESULT_OPEN_FAILED,
         fourByTwoCut, true, true},
        // A close flushes what is buffered: when it fails, the file is short.
        {"PAL close fails", Op::Close, 1, 1, -1, RESULT_OPEN_FAILED, fourByTwoCut, true, true},
        {"CUT close fails", Op::Close, 2, 1, -1, RESULT_OPEN_FAILED, fourByTwoCut, true, true},
    };
    makeFourByTwo();
    for (const SaveFailure &c : cases) {
        SCOPED_TRACE(c.name);
        testcore::reset();
        control = RowControl{};
        control.startAnswer = c.startAnswer;
        control.fetchFailsAt = c.fetchFailsAt;
        // Planned after the reset, which would otherwise clear it.
        if (c.k != 0)
            testcore::failCall(c.failing, c.k);
        EXPECT_EQ(fltSave(&request), c.result);
        // Checked on its own, because some cases expect empty content, which would not tell an
        // empty file from an absent one.
        ASSERT_TRUE(testcore::exists("out/pic.cut"));
        EXPECT_EQ(testcore::files()["out/pic.cut"], c.cutOnDisk);
        EXPECT_EQ(testcore::exists("out/pic.PAL"), c.palOnDisk);
        EXPECT_EQ(count("rowFinish"), c.rowFinished ? 1u : 0u);
        // Nothing of the host's is touched after rowFinish but the PAL file.
        if (c.rowFinished) {
            const auto &ledger = testcore::ledger();
            // rfind with position 0 tests for a prefix, so this catches rowStart, rowFetch and
            // rowFinish alike.
            for (size_t at = position("rowFinish") + 1; at < ledger.size(); ++at)
                EXPECT_EQ(ledger[at].rfind("row", 0), std::string::npos) << ledger[at];
        }
        EXPECT_EQ(testcore::ledger().back(), "close out/pic.cut");
        // Checked inside the loop because the next reset starts the counts afresh, and TearDown
        // would see just the last case.
        EXPECT_EQ(testcore::liveBlocks(), 0);
        EXPECT_EQ(testcore::openHandles(), 0);
        if (c.fetchFailsAt >= 0) {
            // The failing row is the last one asked for; the save does not go on to later rows.
            EXPECT_EQ(control.fetched.back(), c.fetchFailsAt);
        }
    }
}

TEST_F(Save, CreateFailureTouchesNothing)
{
    makeFourByTwo();
    // A failed open is tried with both settings of the failure answer, and the save has to
    // recognise either one.
    for (bool minusOne : {false, true}) {
        testcore::reset();
        testcore::openFailsWithMinusOne(minusOne);
        testcore::failCall(Op::Open, 1);
        EXPECT_EQ(fltSave(&request), RESULT_OPEN_FAILED);
        EXPECT_TRUE(testcore::files().empty());
        EXPECT_EQ(count("rowStart"), 0u);
    }
}

TEST_F(Save, ARowTooLongForItsCountIsRefused)
{
    // 65535 alternating pixels would need a 66057-byte record.
    ASSERT_EQ(hostBitmapCreate(&bitmap, 65535, 2, 8), RESULT_SUCCESS);
    // Row 0 stays flat and row 1 has no two equal neighbours, so the first row can be written
    // before the second is refused.
    for (int x = 0; x < 65535; ++x)
        hostBitmapRow(&bitmap, 1)[x] = static_cast<uint8_t>(x % 2);
    // The literal pixels go out in groups of at most 126: 65535 pixels, 521 length bytes and a
    // closing zero make 66057, above the 65535 that a 16-bit count can hold.
    EXPECT_EQ(fltSave(&request), RESULT_BAD_FORMAT);
    EXPECT_EQ(count("alloc 65535"), 1u);
    EXPECT_EQ(count("rowFinish"), 1u);
    EXPECT_EQ(control.fetched, (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(testcore::exists("out/pic.PAL"));
    // The header and the flat first row made it.
    EXPECT_EQ(testcore::files()["out/pic.cut"].size(), 6u + 2u + 1044u);
}

TEST_F(Save, APalPathTooLongFailsTheSaveBeforeAnyFileIsTouched)
{
    makeFourByTwo();
    const std::string name = std::string(300, 'x') + ".cut";
    const Bytes old = {1, 2, 3};
    // A file that already exists under this name would be emptied by the open, so the PAL path has
    // to be worked out before that.
    testcore::files()[name] = old;
    request.fileName = name.c_str();
    EXPECT_EQ(fltSave(&request), RESULT_OPEN_FAILED);
    EXPECT_EQ(testcore::files()[name], old); // the user's file as it was
    EXPECT_EQ(testcore::files().size(), 1u);
    EXPECT_EQ(count("rowStart"), 0u); // no row was asked for
    EXPECT_EQ(testcore::calls(Op::Open), 0);
}

// Leaves a large stretch of stack dirty, where a later call's locals will be.
__attribute__((noinline)) void dirtyTheStack()
{
    // Volatile keeps the compiler from dropping writes to an array that nobody reads.
    volatile uint8_t junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0xA5;
}

TEST(PalWriter, ColoursTheHostCoreFailsToGiveAreBlack)
{
    testcore::reset();
    testcore::failCall(Op::GetColors, 1);
    Bitmap bitmap = {};
    // Called directly before writePalFile, so that a colour table left unset there would probably
    // hold 0xA5 bytes and not happen to be zero.
    dirtyTheStack();
    // Failing to get the colours is not an error for the writer; the file still comes out at full
    // length.
    ASSERT_EQ(writePalFile("p/img.cut", &bitmap), RESULT_SUCCESS);
    const Bytes pal = testcore::files()["p/img.PAL"];
    ASSERT_EQ(pal.size(), 2048u);
    for (unsigned index = 0; index < 256; ++index) {
        const size_t at = fixtures::palEntryOffset(index);
        // An entry is three 16-bit values, so black is six zero bytes.
        ASSERT_EQ(Bytes(pal.begin() + at, pal.begin() + at + 6), Bytes(6, 0)) << index;
    }
}

TEST(PalWriter, WritesFourBlocksThatReadBack)
{
    testcore::reset();
    PaletteColor palette[256];
    // Each channel follows its own formula, so swapped channels or shifted entries would show; i *
    // 7 wraps at 256.
    for (int i = 0; i < 256; ++i)
        palette[i] = PaletteColor{uint8_t(i ^ 0x33), uint8_t(i * 7), uint8_t(255 - i), 0};
    palette[0] = PaletteColor{0x10, 0x20, 0x30, 0};
    Bitmap bitmap = {};
    bitmap.palette = palette;
    ASSERT_EQ(writePalFile("p/img.cut", &bitmap), RESULT_SUCCESS);
    const Bytes pal = testcore::files()["p/img.PAL"];
    ASSERT_EQ(pal.size(), 2048u);
    const Bytes header = {'A', 'H', 0xE3, 0, 0,   0, 0x0A, 0, 0,   0,
                          0,   0,   255,  0, 255, 0, 255,  0, 255, 0};
    EXPECT_EQ(Bytes(pal.begin(), pal.begin() + 20), header);
    EXPECT_EQ(Bytes(pal.begin() + 20, pal.begin() + 40), Bytes(20, 0));
    // Entries start after 40 bytes and are stored red, green, blue, low byte first, the reverse of
    // the order in PaletteColor.
    EXPECT_EQ(Bytes(pal.begin() + 40, pal.begin() + 46), (Bytes{0x30, 0, 0x20, 0, 0x10, 0}));
    // Entries do not cross a 512-byte block: 40 + 78 * 6 = 508, and the four bytes left are filled
    // with zeros.
    EXPECT_EQ(Bytes(pal.begin() + 508, pal.begin() + 512), Bytes(4, 0));
    // Entry 78 opens the second block: red 255 - 78 = 177, green 546 cut to 34, blue 78 ^ 0x33 =
    // 125.
    EXPECT_EQ(Bytes(pal.begin() + 512, pal.begin() + 518),
              (Bytes{255 - 78, 0, uint8_t(78 * 7), 0, 78 ^ 0x33, 0}));
    // A block without a header holds 85 entries, 510 bytes, which leaves two bytes of filler here
    // and in the third block.
    EXPECT_EQ(Bytes(pal.begin() + 1022, pal.begin() + 1024), Bytes(2, 0));
    EXPECT_EQ(Bytes(pal.begin() + 1534, pal.begin() + 1536), Bytes(2, 0));
    // 78 + 85 + 85 = 248 entries are in the first three blocks; the last 8 take 48 bytes and the
    // rest is zero.
    EXPECT_EQ(Bytes(pal.begin() + 1536 + 48, pal.end()), Bytes(2048 - 1536 - 48, 0));

    Bitmap back = {};
    // Takes the name of the picture, as writePalFile does, and finds the same PAL file from it.
    readPalFile(&back, "p/img.cut");
    ASSERT_NE(back.palette, nullptr);
    EXPECT_EQ(memcmp(back.palette, palette, sizeof palette), 0);
    // The palette that was read belongs to the bitmap's owner, while the one written above was a
    // local array that writePalFile left alone.
    coreFree(back.palette);
    EXPECT_EQ(testcore::liveBlocks(), 0);
}

} // namespace
