// checkCutHeader and fltInfo through the test host core.
#include "src/filter/cut/cut.h"
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"

#include <gtest/gtest.h>

#include <string.h>

using fixtures::Bytes;
using fixtures::cutFile;

namespace {

// Tries checkCutHeader and fltInfo on small CUT files built in memory and compares the verdict,
// the reported fields and the file position afterwards. The path is the same throughout: cutFile
// builds the bytes, open puts them into testcore's file table and returns a handle, and the
// function under test works on that handle. testcore is shared state that also injects failures
// and counts calls, so SetUp resets it before a test and the loops reset it again before each
// case.
class HeaderTest : public ::testing::Test {
  protected:
    void SetUp() override { testcore::reset(); }

    // The bytes must be in the table before coreOpen looks for the name. The handle is not closed
    // here, which is why a test can expect one handle to be open still after fltInfo.
    FileHandle open(const Bytes &bytes)
    {
        testcore::files()["image.cut"] = bytes;
        return coreOpen("image.cut", CORE_OPEN_READ, CORE_PERMISSION_READ);
    }
};

// walk goes to checkCutHeader as its third argument: false judges the six header bytes alone, true
// also steps through one record per row. The same bytes can therefore have two verdicts, as the
// header with no records shows.
struct HeaderCase {
    const char *name;
    Bytes file;
    bool walk;
    bool accepted;
};

TEST_F(HeaderTest, AcceptsAndRefusesAsTheLayoutSays)
{
    const Bytes twoRows = cutFile(3, 2, {{0x83, 0x01, 0x00}, {0x83, 0x02, 0x00}});
    Bytes cutInLastRecord = twoRows;
    // The whole file is 6 + 5 + 5 = 16 bytes. At 14 the second record's count is complete but just
    // one of its three bytes is left. The walk still accepts this, because it reads counts and
    // skips over the bytes they announce.
    cutInLastRecord.resize(cutInLastRecord.size() - 2);
    Bytes halfCount = cutFile(3, 2, {{0x83, 0x01, 0x00}});
    // One byte after the first record makes 12 bytes: half of the second row's two-byte count, so
    // the walk cannot read it.
    halfCount.push_back(0x03);
    const HeaderCase cases[] = {
        {"empty file", {}, false, false},
        {"five bytes", {3, 0, 2, 0, 0}, false, false},
        {"width 0", cutFile(0, 2, {}), false, false},
        {"height 0", cutFile(3, 0, {}), false, false},
        {"reserved word set", cutFile(3, 2, {}, 1), false, false},
        {"header alone, no walk", cutFile(3, 2, {}), false, true},
        {"header alone, walked", cutFile(3, 2, {}), true, false},
        {"two rows, walked", twoRows, true, true},
        {"fewer records than rows", cutFile(3, 3, {{0x83, 0x01, 0x00}}), true, false},
        {"last count 0", cutFile(3, 2, {{0x83, 0x01, 0x00}, {}}), true, false},
        {"last count 0, no walk", cutFile(3, 2, {{0x83, 0x01, 0x00}, {}}), false, true},
        {"cut inside the last record's bytes", cutInLastRecord, true, true},
        {"one byte of the last count", halfCount, true, false},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        testcore::reset();
        CutHeader header;
        EXPECT_EQ(checkCutHeader(open(c.file), &header, c.walk), c.accepted);
    }
}

TEST_F(HeaderTest, WithoutWalkLeavesTheFileAtTheFirstRecord)
{
    FileHandle file = open(cutFile(3, 2, {{0x83, 0x01, 0x00}, {0x83, 0x02, 0x00}}));
    coreSeek(file, 4, CORE_SEEK_START); // the check rewinds first
    CutHeader header;
    ASSERT_TRUE(checkCutHeader(file, &header, false));
    EXPECT_EQ(header.width, 3);
    EXPECT_EQ(header.height, 2);
    // 6 is the header's size. Starting from offset 4 without a rewind, the check would have read
    // the wrong bytes.
    EXPECT_EQ(coreSeek(file, 0, CORE_SEEK_CURRENT), 6);
}

TEST_F(HeaderTest, NullAndMinusOneHandlesFail)
{
    CutHeader header;
    EXPECT_FALSE(checkCutHeader(nullptr, &header, true));
    EXPECT_FALSE(checkCutHeader(reinterpret_cast<FileHandle>(intptr_t(-1)), &header, true));
    // Covers both calls above: the two handle values are turned away before a read is tried.
    EXPECT_EQ(testcore::calls(testcore::Op::Read), 0);
}

TEST_F(HeaderTest, AFailedSkipFailsTheWalk)
{
    FileHandle file = open(cutFile(3, 2, {{0x83, 0x01, 0x00}, {0x83, 0x02, 0x00}}));
    // The same bytes pass the walk in the table test, so the refusal can come from the injected
    // failure alone.
    testcore::failCall(testcore::Op::Seek, 3); // rewind, first skip, second skip
    CutHeader header;
    EXPECT_FALSE(checkCutHeader(file, &header, true));
}

InfoRequest infoRequest(FileHandle file, FileInfo *info)
{
    // Fields not set here are zero. The request holds just the pointer, so the FileInfo must
    // outlive it.
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = file;
    request.info = info;
    return request;
}

TEST_F(HeaderTest, FltInfoFillsTheFileInfo)
{
    const Bytes file = cutFile(3, 2, {{0x83, 0x01, 0x00}, {0x02, 0x07, 0x08, 0x00}});
    FileHandle handle = open(file);
    FileInfo info;
    // The fill pattern shows afterwards which fields fltInfo wrote and which it left alone.
    memset(&info, 0xAB, sizeof info);
    InfoRequest request = infoRequest(handle, &info);
    ASSERT_EQ(fltInfo(&request), RESULT_SUCCESS);
    EXPECT_EQ(info.format, 108u);
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    EXPECT_EQ(info.imageSize, 8u); // 4 bytes per padded row, 2 rows
    EXPECT_EQ(info.infoText[0], '\0');
    EXPECT_EQ(info.layout, 1u);
    EXPECT_EQ(info.extra, 0u);
    // The host's own fields and the rest of the text are untouched.
    EXPECT_EQ(info.hostField00, 0xABABABABu);
    EXPECT_EQ(info.hostField24, 0xABABABABu);
    EXPECT_EQ(static_cast<uint8_t>(info.infoText[1]), 0xAB);
    // Left after the last record walked, and not closed.
    EXPECT_EQ(coreSeek(handle, 0, CORE_SEEK_CURRENT), static_cast<int32_t>(file.size()));
    EXPECT_EQ(testcore::openHandles(), 1);
    EXPECT_EQ(testcore::calls(testcore::Op::Close), 0);
    EXPECT_EQ(testcore::liveBlocks(), 0);
}

TEST_F(HeaderTest, FltInfoImageSizePadsRowsToFourBytes)
{
    const struct {
        uint16_t width, height;
        // Width rounded up to a multiple of 4, times height: 5 becomes 8, and 65535 becomes 65536.
        // The largest product, 4294901760, still fits in 32 bits.
        uint32_t imageSize;
    } cases[] = {{1, 1, 4}, {4, 3, 12}, {5, 1, 8}, {65535, 65535, 65536u * 65535u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        testcore::reset();
        // One byte per record is enough, since the walk needs a count that is not 0 and does not
        // decode the row.
        std::vector<Bytes> records(c.height, Bytes{0x00});
        FileInfo info;
        InfoRequest request = infoRequest(open(cutFile(c.width, c.height, records)), &info);
        ASSERT_EQ(fltInfo(&request), RESULT_SUCCESS);
        EXPECT_EQ(info.imageSize, c.imageSize);
    }
}

TEST_F(HeaderTest, FltInfoWritesNothingOnFailure)
{
    // Three stages of failure: too short for a header, a reserved word that is not 0, and a second
    // row without a record.
    const Bytes bad[] = {{1, 0}, cutFile(3, 2, {}, 7), cutFile(3, 2, {{0x00}})};
    for (const Bytes &file : bad) {
        testcore::reset();
        FileInfo info;
        memset(&info, 0x5C, sizeof info);
        FileInfo before = info;
        InfoRequest request = infoRequest(open(file), &info);
        EXPECT_EQ(fltInfo(&request), RESULT_BAD_FORMAT);
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
        EXPECT_EQ(testcore::calls(testcore::Op::Close), 0);
    }
}

} // namespace
