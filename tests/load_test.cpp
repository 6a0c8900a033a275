// loadCut and fltLoad through the test host core: rows, palette, and every
// failure exit with what it releases.
#include "src/core/bitmap.h"
#include "src/filter/cut/cut.h"
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

using fixtures::Bytes;
using fixtures::cutFile;
using testcore::Op;

namespace {

// Runs fltLoad against files held in the test host core and checks both what it delivers and what
// it gives back. The fixture's load() stores the files, fills a LoadRequest and calls fltLoad;
// collectRow then copies the rows into the Delivered record that travels through userData. The
// host core's ledger supplies the order of frees and closes. The bitmap and the record last for a
// whole test, so a loop that loads repeatedly has to reset the host core, palette and rows itself.
struct Delivered {
    std::vector<Bytes> rows;
    std::vector<uint32_t> flags;
    std::vector<int32_t> indices;
    bool paletteBeforeFirstRow = false;
    int stopAt = -1; // row whose call answers `answer`
    int32_t answer = 0;
};

int32_t FLT_CALL collectRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t flags,
                            int32_t rowIndex, int32_t rowCount, void *userData)
{
    Delivered *delivered = static_cast<Delivered *>(userData);
    // The request's hostContext must reach the callback unchanged; the address of rows serves only
    // as a known pointer value to compare.
    EXPECT_EQ(hostContext, &delivered->rows);
    EXPECT_EQ(rowCount, 1);
    if (rowIndex == 0)
        delivered->paletteBeforeFirstRow = bitmap->palette != nullptr;
    // The pixels are copied because the loader keeps one row buffer for the whole image, so a
    // stored pointer would later show another row's pixels.
    delivered->rows.emplace_back(row,
                                 row + static_cast<uint16_t>(bitmap->width)); // the low 16 bits
    delivered->flags.push_back(flags);
    delivered->indices.push_back(rowIndex);
    // Rows go into the same ledger as the host core's own events, which lets a test compare the
    // order of a row and a palette fallback.
    testcore::record("row " + std::to_string(rowIndex));
    // With stopAt left at -1 no row index matches, so the load runs to its end.
    return rowIndex == delivered->stopAt ? delivered->answer : RESULT_SUCCESS;
}

class Load : public ::testing::Test {
  protected:
    void SetUp() override { testcore::reset(); }
    void TearDown() override
    {
        // A loaded palette belongs to the host, so the fixture frees it before counting; otherwise
        // one live block would remain and the check below would fail.
        if (bitmap.palette != nullptr)
            coreFree(bitmap.palette);
        EXPECT_EQ(testcore::liveBlocks(), 0);
        EXPECT_EQ(testcore::openHandles(), 0);
        EXPECT_EQ(testcore::misuses(), 0);
    }

    // Leaving out the PAL file is how a test reaches the fallback palette. The host core is not
    // reset here, so a failure injected beforehand still applies to this load.
    int32_t load(const Bytes &cut, bool withPal = true)
    {
        testcore::files()["img.cut"] = cut;
        if (withPal)
            testcore::files()["img.PAL"] = fixtures::palFile(fixtures::distinctColors());
        // The width is rebuilt from the low and high header bytes, so the loader's size check
        // passes: 4, 0 gives 4. A file under two bytes gives 0. The height is not set here; a zero
        // in either field means there is no size to compare with.
        bitmap.width = cut.size() >= 2 ? cut[0] | cut[1] << 8 : 0;
        LoadRequest request;
        memset(&request, 0, sizeof request);
        request.fileName = "img.cut";
        request.bitmap = &bitmap;
        request.rowCallback = collectRow;
        request.userData = &delivered;
        request.hostContext = &delivered.rows;
        return fltLoad(&request);
    }

    Bitmap bitmap = {};
    Delivered delivered;
};

// 4 x 3: a run, a literal with a run, and a short row.
const Bytes threeRows =
    cutFile(4, 3, {{0x84, 0x05, 0x00}, {0x02, 0x01, 0x02, 0x82, 0x03, 0x00}, {0x81, 0x09, 0x00}});

TEST_F(Load, DeliversEveryRowInOrderWithItsPalette)
{
    ASSERT_EQ(load(threeRows), RESULT_SUCCESS);
    // The third record sets only one pixel to 9. The other three keep what the row buffer held
    // from the row before, so 1, 2, 3, 3 becomes 9, 2, 3, 3.
    EXPECT_EQ(delivered.rows, (std::vector<Bytes>{{5, 5, 5, 5}, {1, 2, 3, 3}, {9, 2, 3, 3}}));
    // All rows carry 3; the first adds 4 and the last adds 8, giving 7, 3 and 11.
    EXPECT_EQ(delivered.flags, (std::vector<uint32_t>{7, 3, 11}));
    EXPECT_EQ(delivered.indices, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(delivered.paletteBeforeFirstRow);
    ASSERT_NE(bitmap.palette, nullptr);
    EXPECT_EQ(bitmap.palette[200].red, 200);
    // The frees of 3, 6 and 3 bytes are the line buffers, one per record and as long as it. The 4
    // is the row buffer, one byte per pixel, which lives until the rows are done.
    EXPECT_EQ(testcore::releases(),
              (std::vector<std::string>{"close img.PAL", "free 3", "free 6", "free 3", "free 4",
                                        "close img.cut"}));
}

TEST_F(Load, OneRowImageGetsAllFlags)
{
    ASSERT_EQ(load(cutFile(2, 1, {{0x82, 0x01, 0x00}})), RESULT_SUCCESS);
    // A single row is both first and last, so it gets 3 + 4 + 8 = 15.
    EXPECT_EQ(delivered.flags, (std::vector<uint32_t>{15}));
    EXPECT_EQ(delivered.indices, (std::vector<int32_t>{0}));
}

TEST_F(Load, PixelsTheFirstRecordMissesAreZero)
{
    // The first record fills two of four pixels, and the others show that the row buffer starts
    // zeroed. The second row then takes 7, 0, 0 over from the first.
    ASSERT_EQ(load(cutFile(4, 2, {{0x82, 0x07, 0x00}, {0x81, 0x01, 0x00}})), RESULT_SUCCESS);
    EXPECT_EQ(delivered.rows, (std::vector<Bytes>{{7, 7, 0, 0}, {1, 7, 0, 0}}));
}

TEST_F(Load, WithoutAPalFileTheFallbackApplies)
{
    ASSERT_EQ(load(threeRows, false), RESULT_SUCCESS);
    const auto &ledger = testcore::ledger();
    const auto fallback = std::find(ledger.begin(), ledger.end(), "fallback");
    const auto firstRow = std::find(ledger.begin(), ledger.end(), "row 0");
    // One comparison proves presence and order: if no fallback was recorded, find returns the end,
    // which is not less than any position.
    EXPECT_LT(fallback, firstRow);
}

// Any answer other than RESULT_SUCCESS stops the load and becomes fltLoad's result unchanged, 0
// and positive values included. Stopping at index 5 of 8 rows means six were delivered.
TEST_F(Load, CallbackAnswerEndsTheLoad)
{
    std::vector<Bytes> records(8, Bytes{0x82, 0x01, 0x00});
    delivered.stopAt = 5;
    for (int32_t answer : {0, -3, 2}) {
        SCOPED_TRACE(answer);
        testcore::reset();
        if (bitmap.palette != nullptr)
            free(bitmap.palette); // the last round's block, from a forgotten ledger
        bitmap.palette = nullptr;
        delivered.rows.clear();
        delivered.answer = answer;
        EXPECT_EQ(load(cutFile(2, 8, records)), answer);
        EXPECT_EQ(delivered.rows.size(), 6u);
        const auto releases = testcore::releases();
        // On an early stop the 2-byte row buffer goes first, then the 3-byte line buffer of the
        // current record. After a complete load the order is the other way round, since each line
        // buffer is freed before the next row.
        EXPECT_EQ(std::vector<std::string>(releases.end() - 3, releases.end()),
                  (std::vector<std::string>{"free 2", "free 3", "close img.cut"}));
    }
}

// One way for a load to fail. With k at 0 the operation in failing is ignored and the file's own
// bytes cause the failure; otherwise the k-th call of that operation fails.
struct FailureCase {
    const char *name;
    Bytes cut;
    Op failing;
    int k; // 0: nothing injected
    int32_t result;
    size_t rowsDelivered;
    std::vector<std::string> releases; // the last releases, in order
};

TEST_F(Load, EveryFailureExitReleasesInOrder)
{
    // The last record still announces three bytes but only two follow, so two rows arrive before
    // the load fails.
    Bytes cutInsideRecord = threeRows;
    cutInsideRecord.resize(cutInsideRecord.size() - 1);
    // A single byte follows the first record, half of the two-byte count that should start the
    // second.
    Bytes halfCount = cutFile(4, 2, {{0x84, 0x05, 0x00}});
    halfCount.push_back(0x03);
    // Allocations come in the order row buffer, palette, line buffer, hence k of 1 and 3. The
    // unreadable count is read 267: one for the CUT header, one for the PAL header, 256 for
    // entries, 8 for filler, then the count itself. In the rejected row, 0x85 asks for a run of
    // five pixels in a row of four.
    const FailureCase cases[] = {
        {"header check fails",
         cutFile(4, 3, {}, 1),
         Op::Open,
         0,
         RESULT_BAD_FORMAT,
         0,
         {"close img.cut"}},
        {"short header", {4, 0, 3}, Op::Open, 0, RESULT_BAD_FORMAT, 0, {"close img.cut"}},
        {"row buffer not allocated",
         threeRows,
         Op::Alloc,
         1,
         RESULT_NO_MEMORY,
         0,
         {"close img.cut"}},
        {"count missing",
         cutFile(4, 3, {{0x84, 0x05, 0x00}}),
         Op::Open,
         0,
         RESULT_BAD_LINE,
         1,
         {"free 4", "close img.cut"}},
        {"count half there",
         halfCount,
         Op::Open,
         0,
         RESULT_BAD_LINE,
         1,
         {"free 4", "close img.cut"}},
        {"count 0",
         cutFile(4, 2, {{0x84, 0x05, 0x00}, {}}),
         Op::Open,
         0,
         RESULT_BAD_LINE,
         1,
         {"free 4", "close img.cut"}},
        {"count unreadable",
         threeRows,
         Op::Read,
         1 + 1 + 256 + 8 + 1,
         RESULT_BAD_LINE,
         0,
         {"free 4", "close img.cut"}},
        {"line buffer not allocated",
         threeRows,
         Op::Alloc,
         3,
         RESULT_NO_MEMORY,
         0,
         {"free 4", "close img.cut"}},
        {"encoded bytes cut short",
         cutInsideRecord,
         Op::Open,
         0,
         RESULT_BAD_LINE,
         2,
         {"free 4", "free 3", "close img.cut"}},
        {"row rejected",
         cutFile(4, 2, {{0x85, 0x05, 0x00}, {0x00}}),
         Op::Open,
         0,
         RESULT_BAD_LINE,
         0,
         {"free 4", "free 3", "close img.cut"}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        testcore::reset();
        if (bitmap.palette != nullptr)
            free(bitmap.palette);
        bitmap.palette = nullptr;
        delivered.rows.clear();
        // The injection has to come after the reset and before load(), which makes the calls being
        // counted.
        if (c.k != 0)
            testcore::failCall(c.failing, c.k);
        EXPECT_EQ(load(c.cut), c.result);
        EXPECT_EQ(delivered.rows.size(), c.rowsDelivered);
        const std::vector<std::string> releases = testcore::releases();
        ASSERT_GE(releases.size(), c.releases.size());
        EXPECT_EQ(std::vector<std::string>(releases.end() - c.releases.size(), releases.end()),
                  c.releases);
        // Before that, only the PAL file and each delivered row's line buffer.
        const auto palCloses = std::count(releases.begin(), releases.end(), "close img.PAL");
        // For the file cut inside its last record this is 3: one PAL close and two line buffers.
        // The count of PAL closes is 0 when the load fails before the palette is read.
        EXPECT_EQ(releases.size() - c.releases.size(), c.rowsDelivered + palCloses);
        // Only the palette handed to the host is still allocated.
        EXPECT_EQ(testcore::liveBlocks(), bitmap.palette != nullptr ? 1 : 0);
        EXPECT_EQ(testcore::openHandles(), 0);
    }
}

TEST_F(Load, NotACutFileReadsNoPalette)
{
    EXPECT_EQ(load(cutFile(4, 3, {}, 1)), RESULT_BAD_FORMAT);
    EXPECT_TRUE(delivered.rows.empty());
    // The single open is the CUT file itself, so the header was refused before the PAL file was
    // looked for.
    EXPECT_EQ(testcore::calls(Op::Open), 1);
    EXPECT_EQ(bitmap.palette, nullptr);
}

// The host sizes its bitmap from fltInfo and loads later; a file replaced in
// between by one of another size is refused before its PAL file is read.
TEST_F(Load, AFileReplacedSinceItWasDescribedMustStillFitTheBitmap)
{
    const Bytes described =
        cutFile(4, 3, {{0x84, 0x05, 0x00}, {0x84, 0x06, 0x00}, {0x84, 0x07, 0x00}});
    const Bytes wider = cutFile(9, 3, {{0x89, 0x05, 0x00}, {0x89, 0x06, 0x00}, {0x89, 0x07, 0x00}});
    const Bytes taller = cutFile(4, 4, std::vector<Bytes>(4, Bytes{0x84, 0x05, 0x00}));
    const Bytes sameSize = cutFile(4, 3, std::vector<Bytes>(3, Bytes{0x84, 0x09, 0x00}));
    // Each case pairs the size the host has set with the file found at load time. 0x10004 has 4 in
    // its low 16 bits and so matches a width of 4. A zero width or height switches off that
    // comparison only.
    const struct {
        const char *name;
        uint32_t bitmapWidth;
        int32_t bitmapHeight;
        Bytes replacement;
        int32_t result;
        size_t rows;
    } cases[] = {
        {"wider", 4, 3, wider, RESULT_BAD_FORMAT, 0},
        {"taller", 4, 3, taller, RESULT_BAD_FORMAT, 0},
        {"the same size", 4, 3, sameSize, RESULT_SUCCESS, 3},
        {"only the low 16 bits of the width count", 0x10004, 3, sameSize, RESULT_SUCCESS, 3},
        {"width not set", 0, 3, wider, RESULT_SUCCESS, 3},
        {"height not set", 4, 0, taller, RESULT_SUCCESS, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testcore::reset();
        bitmap = Bitmap{};
        delivered.rows.clear();
        testcore::files()["img.cut"] = described;
        testcore::files()["img.PAL"] = fixtures::palFile(fixtures::distinctColors());
        FileInfo info = {};
        InfoRequest describe = {};
        describe.file = coreOpen("img.cut", CORE_OPEN_READ, CORE_PERMISSION_READ);
        describe.info = &info;
        ASSERT_EQ(fltInfo(&describe), RESULT_SUCCESS);
        coreClose(describe.file);
        ASSERT_EQ(info.width, 4u);

        testcore::files()["img.cut"] = c.replacement;
        bitmap.width = c.bitmapWidth;
        bitmap.height = c.bitmapHeight;
        LoadRequest request;
        hostLoadRequest(&request, "img.cut", &bitmap, collectRow, &delivered.rows);
        request.userData = &delivered;
        EXPECT_EQ(fltLoad(&request), c.result);
        EXPECT_EQ(delivered.rows.size(), c.rows);
        if (c.result != RESULT_SUCCESS) {
            // One open was made for fltInfo and one by fltLoad for the CUT file; reading the
            // palette would have made a third.
            EXPECT_EQ(testcore::calls(Op::Open), 2); // the PAL file was not read
            EXPECT_EQ(testcore::releases().back(), "close img.cut");
            EXPECT_EQ(bitmap.palette, nullptr);
        }
        // The palette is freed inside the round, while the host core still knows the block; the
        // next round resets the core and overwrites the pointer.
        if (bitmap.palette != nullptr)
            coreFree(bitmap.palette);
        bitmap.palette = nullptr;
    }
}

TEST_F(Load, MissingFileIsAnOpenFailure)
{
    // A failed open is reported in two ways, one of them -1. Both must be recognised, and neither
    // may be closed as if it were a handle.
    for (bool minusOne : {false, true}) {
        testcore::reset();
        testcore::openFailsWithMinusOne(minusOne);
        LoadRequest request;
        hostLoadRequest(&request, "absent.cut", &bitmap, collectRow, nullptr);
        EXPECT_EQ(fltLoad(&request), RESULT_OPEN_FAILED);
        EXPECT_TRUE(testcore::releases().empty());
    }
}

} // namespace
