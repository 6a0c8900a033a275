// The filter library through the stand-in host core, on real files.
#include "boundary/core.h"
#include "tests/support/fixtures.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

using fixtures::Bytes;
using fixtures::cutFile;

namespace {

TEST(RealCoreInfo, DescribesAFileAndLeavesItAfterTheLastRecord)
{
    TempDir dir;
    const Bytes bytes = cutFile(5, 2, {{0x85, 0x01, 0x00}, {0x83, 0x02, 0x00}});
    writeBytes(dir.file("a.cut"), bytes);
    FileHandle file = coreOpen(dir.file("a.cut").c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    ASSERT_NE(file, nullptr);
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest request = {};
    request.file = file;
    request.info = &info;
    ASSERT_EQ(fltInfo(&request), RESULT_SUCCESS);
    EXPECT_EQ(info.width, 5u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.imageSize, 16u);
    EXPECT_EQ(info.format, FORMAT_CODE_CUT);
    EXPECT_EQ(coreSeek(file, 0, CORE_SEEK_CURRENT), static_cast<int32_t>(bytes.size()));
    // Still open: the host closes it.
    EXPECT_EQ(coreClose(file), 1);
}

TEST(RealCoreInfo, RefusesAFileThatIsNotCut)
{
    TempDir dir;
    writeBytes(dir.file("a.cut"), {'G', 'I', 'F', '8', '9', 'a', 0, 0});
    FileHandle file = coreOpen(dir.file("a.cut").c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    FileInfo info = {};
    InfoRequest request = {};
    request.file = file;
    request.info = &info;
    EXPECT_EQ(fltInfo(&request), RESULT_BAD_FORMAT);
    EXPECT_EQ(info.format, 0u);
    coreClose(file);
}

TEST(RealCore, OpenMapsTheInterfaceFlags)
{
    TempDir dir;
    const std::string path = dir.file("new.bin");
    EXPECT_EQ(coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ), nullptr);
    FileHandle created = coreOpen(path.c_str(), 0x302, 0x80);
    ASSERT_NE(created, nullptr);
    const uint8_t bytes[] = {0x41, 0x0A, 0x0D, 0x00};
    EXPECT_EQ(coreWrite(created, bytes, 4), 4u);
    coreClose(created);
    // Created readable and writable for the user, whatever the umask hides.
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0600, 0600u);
    EXPECT_EQ(readBytes(path), Bytes(bytes, bytes + 4)); // no line-end translation

    FileHandle reading = coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    uint8_t back[8];
    EXPECT_EQ(coreRead(reading, back, 8), 4u);
    EXPECT_EQ(coreRead(reading, back, 8), 0u);
    EXPECT_EQ(coreSeek(reading, 1, CORE_SEEK_START), 1);
    EXPECT_EQ(coreSeek(reading, 2, CORE_SEEK_CURRENT), 3);
    EXPECT_EQ(coreSeek(reading, -9, CORE_SEEK_CURRENT), -1);
    coreClose(reading);

    // Truncated when created again.
    coreClose(coreOpen(path.c_str(), 0x302, 0x80));
    EXPECT_TRUE(readBytes(path).empty());
}

TEST(RealCore, PaletteServices)
{
    Bitmap bitmap = {};
    PaletteColor colors[256];
    coreGetColors(&bitmap, 0, 256, colors);
    EXPECT_EQ(colors[200].red, 200);
    EXPECT_EQ(colors[200].blue, 200);
    ASSERT_EQ(corePaletteFallback(&bitmap), 1);
    ASSERT_NE(bitmap.palette, nullptr);
    EXPECT_EQ(bitmap.palette[7].green, 7);
    EXPECT_EQ(bitmap.palette[7].zero, 0);
    bitmap.palette[3] = PaletteColor{1, 2, 3, 0};
    coreGetColors(&bitmap, 0, 256, colors);
    EXPECT_EQ(colors[3].red, 3);
    EXPECT_EQ(colors[3].blue, 1);
    coreFree(bitmap.palette);
}

TEST(RealCore, ChangeLayoutPutsRowZeroFirst)
{
    uint8_t pixels[3 * 4] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    Bitmap bitmap = {};
    bitmap.width = 4;
    bitmap.height = 3;
    bitmap.stride = 4;
    bitmap.pixels = pixels;
    bitmap.layout = 0; // last row first
    coreChangeLayout(nullptr, &bitmap, bitmap.firstField, 1);
    EXPECT_EQ(bitmap.layout, 1u);
    EXPECT_EQ(pixels[0], 3);
    EXPECT_EQ(pixels[4], 2);
    EXPECT_EQ(pixels[8], 1);
    coreChangeLayout(nullptr, &bitmap, bitmap.firstField, 1); // already there
    EXPECT_EQ(pixels[0], 3);
}

} // namespace
