// Failure and truncation sweeps through the test host core: every call of
// every core operation fails in turn, and every prefix of a picture's files
// is loaded.
#include "src/core/bitmap.h"
#include "src/filter/cut/cut.h"
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

using fixtures::Bytes;
using testcore::Op;

namespace {

// 4 x 2: rows 05 05 05 05 and 01 02 03 04, with the distinct colours.
const Bytes picturePixels = {5, 5, 5, 5, 1, 2, 3, 4};
// The header gives width 4 and height 2 in little-endian order, then two zero bytes. Each record
// follows its own 16-bit count: 4 bytes with a run of four 5s (84 05), then 6 bytes with four
// literals (04 01 02 03 04) and a closing zero. That makes 6 + 2 + 4 + 2 + 6 = 20 bytes.
const Bytes pictureCut = {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x84, 0x05,
                          0x00, 0x00, 0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00};

struct Rows {
    std::vector<Bytes> rows;
};

int32_t FLT_CALL keepRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t, int32_t,
                         int32_t, void *)
{
    // The row is copied, so the tests can compare it after the load has ended. Its length comes
    // from the bitmap's width, not from the arguments.
    static_cast<Rows *>(hostContext)->rows.emplace_back(row, row + bitmap->width);
    testcore::record("rowCallback");
    return RESULT_SUCCESS;
}

struct LoadOutcome {
    int32_t result;
    size_t rows;
    bool palette;
};

LoadOutcome loadPicture(Rows *rows)
{
    Bitmap bitmap = {};
    // keepRow takes the length of a row from this width, so it is set before the load starts.
    bitmap.width = 4;
    LoadRequest request;
    hostLoadRequest(&request, "pic.cut", &bitmap, keepRow, rows);
    const int32_t result = fltLoad(&request);
    // Only the palette handed to the host may still be allocated.
    EXPECT_EQ(testcore::liveBlocks(), bitmap.palette != nullptr ? 1 : 0);
    // The palette belongs to the host once the load returns, and goes back through coreFree so
    // that the ledger and block count balance.
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette);
    // The pointer is no longer valid here; it is compared with null to tell whether the load
    // delivered a palette.
    return LoadOutcome{result, rows->rows.size(), bitmap.palette != nullptr};
}

void putPicture()
{
    testcore::files()["pic.cut"] = pictureCut;
    testcore::files()["pic.PAL"] = fixtures::palFile(fixtures::distinctColors());
}

// What a failed k-th call does to the load of the 4 x 2 picture.
LoadOutcome expectedLoad(Op op, int k)
{
    constexpr int PAL_READS = 1 + 256 + 8; // header, entries, filler bytes
    switch (op) {
    case Op::Open:
        // The first open is the CUT file, without which nothing loads. The second is the PAL file,
        // whose absence costs the palette but not the picture.
        return k == 1 ? LoadOutcome{RESULT_OPEN_FAILED, 0, false} // the fallback is not a block
                      : LoadOutcome{RESULT_SUCCESS, 2, false};
    case Op::Seek: // the rewind's result is not examined
        return {RESULT_SUCCESS, 2, true};
    case Op::Read:
        if (k == 1)
            return {RESULT_BAD_FORMAT, 0, false};
        // Read 1 is the CUT header and reads 2 to 266 are the 265 of the PAL file.
        if (k <= 1 + PAL_READS) // a PAL file that cannot be read in full is refused
            return {RESULT_SUCCESS, 2, false};
        // Past the PAL file each row takes two reads, its count and its record. Reads 267 and 268
        // therefore fail with 0 rows delivered, and 269 and 270 with 1.
        return {RESULT_BAD_LINE, size_t(k - 2 - PAL_READS) / 2, true};
    case Op::Alloc:
        if (k == 1)
            return {RESULT_NO_MEMORY, 0, false};
        // The second block is the palette; the load goes on without it.
        if (k == 2)
            return {RESULT_SUCCESS, 2, false};
        // From the third on there is one block for each row: k = 3 fails before any row is
        // delivered, k = 4 after the first.
        return {RESULT_NO_MEMORY, size_t(k - 3), true};
    default:
        return {RESULT_SUCCESS, 2, true};
    }
}

TEST(FailureSweep, Load)
{
    testcore::reset();
    putPicture();
    Rows clean;
    // This undisturbed load measures how many calls of each operation there are to fail. The
    // counts are copied out before the loop, where reset would clear them.
    ASSERT_EQ(loadPicture(&clean).result, RESULT_SUCCESS);
    std::map<Op, int> counts;
    for (Op op : {Op::Alloc, Op::Open, Op::Read, Op::Write, Op::Seek})
        counts[op] = testcore::calls(op);
    EXPECT_EQ(counts[Op::Write], 0);

    for (const auto &[op, count] : counts) {
        for (int k = 1; k <= count; ++k) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " call " << k);
            testcore::reset();
            putPicture();
            // The reset above forgets files and scheduled failures alike, so both are set up again
            // for every k.
            testcore::failCall(op, k);
            Rows rows;
            const LoadOutcome outcome = loadPicture(&rows);
            const LoadOutcome expected = expectedLoad(op, k);
            EXPECT_EQ(outcome.result, expected.result);
            EXPECT_EQ(outcome.rows, expected.rows);
            EXPECT_EQ(outcome.palette, expected.palette);
            // Rows delivered are a correct prefix, and none after the failure.
            for (size_t r = 0; r < rows.rows.size(); ++r)
                EXPECT_EQ(rows.rows[r],
                          Bytes(picturePixels.begin() + 4 * r, picturePixels.begin() + 4 * r + 4));
            EXPECT_EQ(testcore::openHandles(), 0);
            EXPECT_EQ(testcore::misuses(), 0);
            // A failed load must leave its source file as it was.
            EXPECT_EQ(testcore::files()["pic.cut"], pictureCut);
        }
    }
}

// Row routines of a host bitmap that log their calls.
int32_t FLT_CALL logStart(Bitmap *b, void **s, int32_t d, void **u, uint8_t **r, int32_t o, void *a,
                          void *c, void **e)
{
    // Recorded before the kit's own routine runs, so the ledger shows the call whatever that
    // routine returns.
    testcore::record("rowStart");
    return hostRowStart(b, s, d, u, r, o, a, c, e);
}
int32_t FLT_CALL logFetch(Bitmap *b, void *s, uint8_t *r, int32_t i, int32_t o, void *u, void *a,
                          void *c, void *e)
{
    testcore::record("rowFetch");
    return hostRowFetch(b, s, r, i, o, u, a, c, e);
}
int32_t FLT_CALL logFinish(Bitmap *b, void **s, void **u, uint8_t **r, void **e)
{
    testcore::record("rowFinish");
    return hostRowFinish(b, s, u, r, e);
}

int32_t savePicture()
{
    Bitmap bitmap;
    hostBitmapCreate(&bitmap, 4, 2, 8);
    // Rows are reached through hostBitmapRow, so nothing here depends on how far apart the bitmap
    // keeps them.
    memcpy(hostBitmapRow(&bitmap, 0), picturePixels.data(), 4);
    memcpy(hostBitmapRow(&bitmap, 1), picturePixels.data() + 4, 4);
    SaveRequest request;
    // Fields that are not set below stay null or zero.
    memset(&request, 0, sizeof request);
    request.fileName = "pic.cut";
    request.bitmap = &bitmap;
    request.rowStart = logStart;
    request.rowFetch = logFetch;
    request.rowFinish = logFinish;
    const int32_t result = fltSave(&request);
    hostBitmapRelease(&bitmap);
    return result;
}

struct SaveOutcome {
    int32_t result;
    Bytes cut; // what pic.cut holds
    bool pal;  // whether pic.PAL exists
};

SaveOutcome expectedSave(Op op, int k)
{
    switch (op) {
    // The PAL file is the second to be opened, when the CUT file is already complete; failing
    // there still fails the save.
    case Op::Open:
        return k == 1 ? SaveOutcome{RESULT_OPEN_FAILED, {}, false}
                      : SaveOutcome{RESULT_OPEN_FAILED, pictureCut, false};
    case Op::Alloc:
        return {RESULT_NO_MEMORY, {}, false};
    case Op::Write: {
        // Header, then count and record of each row, then the PAL file.
        const size_t written[] = {0, 6, 8, 12, 14};
        // The k-th write leaves what the earlier ones put on file. For k = 4, the second row's
        // count, that is 6 + 2 + 4 = 12 bytes.
        if (k <= 5)
            return {RESULT_OPEN_FAILED,
                    Bytes(pictureCut.begin(), pictureCut.begin() + written[k - 1]), false};
        // Later writes belong to the PAL file, which by then exists, though perhaps in part,
        // beside a complete CUT file.
        return {RESULT_OPEN_FAILED, pictureCut, true};
    }
    default:
        return {RESULT_SUCCESS, pictureCut, true};
    }
}

TEST(FailureSweep, Save)
{
    testcore::reset();
    ASSERT_EQ(savePicture(), RESULT_SUCCESS);
    std::map<Op, int> counts;
    for (Op op : {Op::Alloc, Op::Open, Op::Read, Op::Write, Op::Seek})
        counts[op] = testcore::calls(op);
    // Five writes make the CUT file and 729 the PAL file, 734 in all, and the sweep below fails
    // each in turn.
    EXPECT_EQ(counts[Op::Write], 5 + 1 + 256 + 8 + 464);

    for (const auto &[op, count] : counts) {
        for (int k = 1; k <= count; ++k) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " call " << k);
            testcore::reset();
            testcore::failCall(op, k);
            const int32_t result = savePicture();
            const SaveOutcome expected = expectedSave(op, k);
            EXPECT_EQ(result, expected.result);
            // When the first open fails no file may appear. The map itself is checked, because
            // indexing it by name would insert an empty pic.cut.
            if (op == Op::Open && k == 1) {
                EXPECT_TRUE(testcore::files().empty());
            } else {
                EXPECT_EQ(testcore::files()["pic.cut"], expected.cut);
                EXPECT_EQ(testcore::exists("pic.PAL"), expected.pal);
            }
            EXPECT_EQ(testcore::liveBlocks(), 0);
            EXPECT_EQ(testcore::openHandles(), 0);
            EXPECT_EQ(testcore::misuses(), 0);
            // rowFinish ends every started save, once, and nothing follows it.
            const auto &ledger = testcore::ledger();
            // Counts are compared rather than expected to be 1, since a save that fails before
            // rowStart has neither event.
            const auto starts = std::count(ledger.begin(), ledger.end(), "rowStart");
            const auto finishes = std::count(ledger.begin(), ledger.end(), "rowFinish");
            EXPECT_EQ(finishes, starts);
            if (finishes == 1) {
                const auto finish = std::find(ledger.begin(), ledger.end(), "rowFinish");
                EXPECT_EQ(std::find(finish, ledger.end(), "rowFetch"), ledger.end());
            }
        }
    }
}

// A 37 x 9 picture of runs and literals, made by the filter's own encoder.
struct Sample {
    std::vector<Bytes> rows;
    Bytes cut;
    std::vector<size_t> recordEnds; // file offset after each record
};

Sample makeSample()
{
    Sample sample;
    std::vector<Bytes> records;
    for (int r = 0; r < 9; ++r) {
        Bytes row(37);
        // The first 12 pixels form one run. After them come groups of three equal pixels and two
        // differing ones: x = 12 to 14 hold 200 + r, and x = 15 and 16 hold 105 and 112.
        for (int x = 0; x < 37; ++x)
            row[x] = static_cast<uint8_t>(x < 12 ? r : (x % 5 < 2 ? x * 7 : 200 + r));
        // The buffer has room for three bytes a pixel and one more, and is then cut down to the
        // length the encoder reports.
        Bytes out(3 * 37 + 1);
        uint32_t length = 0;
        encodeCutLine(row.data(), 37, out.data(), uint32_t(out.size()), &length);
        out.resize(length);
        records.push_back(out);
        sample.rows.push_back(row);
    }
    sample.cut = fixtures::cutFile(37, 9, records);
    // The header takes 6 bytes and every record has a 2-byte count before it, so a first record of
    // n bytes ends at offset 8 + n.
    size_t at = 6;
    for (const Bytes &record : records)
        sample.recordEnds.push_back(at += 2 + record.size());
    return sample;
}

TEST(TruncationSweep, EveryPrefixOfTheCutFile)
{
    const Sample sample = makeSample();
    const Bytes pal = fixtures::palFile(fixtures::distinctColors());
    // The range runs from an empty file to the whole one, so the successful case is covered as
    // well.
    for (size_t length = 0; length <= sample.cut.size(); ++length) {
        SCOPED_TRACE(length);
        testcore::reset();
        const Bytes prefix(sample.cut.begin(), sample.cut.begin() + length);
        testcore::files()["pic.cut"] = prefix;
        testcore::files()["pic.PAL"] = pal;

        // fltInfo reads only the counts: it passes once the last count is there.
        FileHandle file = coreOpen("pic.cut", CORE_OPEN_READ, CORE_PERMISSION_READ);
        FileInfo info = {};
        InfoRequest describe = {};
        describe.file = file;
        describe.info = &info;
        // recordEnds[7] is the end of the eighth record, so two bytes more take in the ninth row's
        // count. The ninth record itself may still be cut off, and fltInfo is expected to pass
        // where the load below fails.
        const bool countsComplete = length >= sample.recordEnds[7] + 2;
        EXPECT_EQ(fltInfo(&describe), countsComplete ? RESULT_SUCCESS : RESULT_BAD_FORMAT);
        // The test opened this handle itself, so it must close it for the openHandles check below
        // to hold.
        coreClose(file);

        Rows rows;
        Bitmap bitmap = {};
        bitmap.width = 37;
        LoadRequest request;
        hostLoadRequest(&request, "pic.cut", &bitmap, keepRow, &rows);
        const int32_t result = fltLoad(&request);
        // A record counts as complete when the prefix reaches its end offset exactly or goes
        // beyond it.
        const size_t complete =
            static_cast<size_t>(std::count_if(sample.recordEnds.begin(), sample.recordEnds.end(),
                                              [&](size_t end) { return end <= length; }));
        EXPECT_EQ(result, length < 6      ? RESULT_BAD_FORMAT
                          : complete == 9 ? RESULT_SUCCESS
                                          : RESULT_BAD_LINE);
        // This stops the test on a wrong number of rows, so the loop below cannot index past the
        // sample's rows.
        ASSERT_EQ(rows.rows.size(), length < 6 ? 0 : complete);
        for (size_t r = 0; r < rows.rows.size(); ++r)
            EXPECT_EQ(rows.rows[r], sample.rows[r]);
        if (bitmap.palette != nullptr)
            coreFree(bitmap.palette);
        EXPECT_EQ(testcore::liveBlocks(), 0);
        EXPECT_EQ(testcore::openHandles(), 0);
    }
}

TEST(TruncationSweep, EveryPrefixOfThePalFile)
{
    const Sample sample = makeSample();
    const Bytes pal = fixtures::palFile(fixtures::distinctColors());
    for (size_t length = 0; length <= pal.size(); ++length) {
        SCOPED_TRACE(length);
        testcore::reset();
        testcore::files()["pic.cut"] = sample.cut;
        testcore::files()["pic.PAL"] = Bytes(pal.begin(), pal.begin() + length);
        Rows rows;
        Bitmap bitmap = {};
        bitmap.width = 37;
        LoadRequest request;
        hostLoadRequest(&request, "pic.cut", &bitmap, keepRow, &rows);
        // A short or even empty PAL file must not spoil the picture: the load succeeds with the
        // same rows, and only the palette is missing.
        EXPECT_EQ(fltLoad(&request), RESULT_SUCCESS);
        EXPECT_EQ(rows.rows, sample.rows);
        // The colours are taken only from a file that holds all 256 entries.
        const bool complete = length >= 1536 + 48;
        ASSERT_EQ(bitmap.palette != nullptr, complete);
        if (complete) {
            // The last entry is the one checked, as it is the first to suffer if the file were
            // taken too early.
            EXPECT_EQ(bitmap.palette[255].red, 255);
            EXPECT_EQ(bitmap.palette[255].green, 0);
            coreFree(bitmap.palette);
        }
        EXPECT_EQ(std::count(testcore::ledger().begin(), testcore::ledger().end(), "fallback"), 0);
        EXPECT_EQ(testcore::liveBlocks(), 0);
        EXPECT_EQ(testcore::openHandles(), 0);
    }
}

} // namespace
