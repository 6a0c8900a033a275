// The filter library through the stand-in host core, on real files.
#include "src/core/bitmap.h"
#include "src/core/fields.h"
#include "tests/support/fixtures.h"
#include "tests/support/small_disk.h"
#include "tests/support/tempdir.h"
#include <cutfilter/core.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

using fixtures::Bytes;
using fixtures::cutFile;

namespace {

// The handle is opened by the test and lent to fltInfo, so the test can check where the call
// leaves the file position as well as what it reports.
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
    // Not 5 * 2 = 10: the 16 bytes are two rows of 8, the width of 5 rounded up to a multiple of
    // four.
    EXPECT_EQ(info.imageSize, 16u);
    EXPECT_EQ(info.format, FORMAT_CODE_CUT);
    // A seek by 0 from the current position moves nothing and answers the offset, which must be
    // the length of the file.
    EXPECT_EQ(coreSeek(file, 0, CORE_SEEK_CURRENT), static_cast<int32_t>(bytes.size()));
    // Still open: the host closes it.
    EXPECT_EQ(coreClose(file), 1);
}

TEST(RealCoreInfo, RefusesAFileThatIsNotCut)
{
    TempDir dir;
    // Eight bytes are more than the six-byte CUT header, so it is the content that gets refused
    // and not a file too short to hold a header.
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
    // Opening for reading must not create: the path does not exist yet, and the answer is a null
    // handle.
    EXPECT_EQ(coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ), nullptr);
    // These flags create a missing file, as here, and empty an existing one, as the end of the
    // test shows.
    FileHandle created = coreOpen(path.c_str(), 0x302, 0x80);
    ASSERT_NE(created, nullptr);
    // A text-mode stream could change 0x0A or 0x0D and so the length; the file has to hold exactly
    // these four bytes.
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
    // Asking for more than is left gives a short count, 4 of 8, and the next read answers 0 for
    // the end of the file.
    EXPECT_EQ(coreRead(reading, back, 8), 4u);
    EXPECT_EQ(coreRead(reading, back, 8), 0u);
    EXPECT_EQ(coreSeek(reading, 1, CORE_SEEK_START), 1);
    EXPECT_EQ(coreSeek(reading, 2, CORE_SEEK_CURRENT), 3);
    // From offset 3 this would land on -6, before the start of the file, so the seek fails with
    // -1.
    EXPECT_EQ(coreSeek(reading, -9, CORE_SEEK_CURRENT), -1);
    coreClose(reading);

    // Truncated when created again.
    coreClose(coreOpen(path.c_str(), 0x302, 0x80));
    EXPECT_TRUE(readBytes(path).empty());
}

TEST(RealCore, WritesReachTheFileA64KiBBufferAtATime)
{
    TempDir dir;
    const std::string path = dir.file("buffered.bin");
    FileHandle file = coreOpen(path.c_str(), 0x302, 0x80);
    ASSERT_NE(file, nullptr);
    const uint8_t chunk[100] = {7};
    // 600 * 100 = 60,000 bytes stay below the 65,536 of the buffer. The writes report full success
    // although nothing has reached the disk, so a disk error may first show at the close.
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(coreWrite(file, chunk, sizeof chunk), sizeof chunk);
    // 60,000 bytes fit the buffer: none has been written yet.
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    // The close writes out what is buffered, and its answer of 1 covers that write as well.
    EXPECT_EQ(coreClose(file), 1);
    EXPECT_EQ(readBytes(path).size(), 60000u);
}

TEST(RealCore, PaletteServices)
{
    Bitmap bitmap = {};
    PaletteColor colors[256];
    // The bitmap has no palette yet, so the colours come from a grey ramp in which entry i is (i,
    // i, i).
    coreGetColors(&bitmap, 0, 256, colors);
    EXPECT_EQ(colors[200].red, 200);
    EXPECT_EQ(colors[200].blue, 200);
    // Unlike coreGetColors, this gives the bitmap a palette of its own, which the test has to
    // release with coreFree.
    ASSERT_EQ(corePaletteFallback(&bitmap), 1);
    ASSERT_NE(bitmap.palette, nullptr);
    EXPECT_EQ(bitmap.palette[7].green, 7);
    EXPECT_EQ(bitmap.palette[7].zero, 0);
    // The members run blue, green, red, zero: {1, 2, 3, 0} must come back as red 3 and blue 1, now
    // from the palette and not from the ramp.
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
    setBitmapStride(&bitmap, 4);
    setBitmapPixels(&bitmap, pixels);
    bitmap.layout = 0; // last row first
    // The last argument is the layout wanted. Rows are swapped within the caller's own buffer, so
    // 1, 2, 3 becomes 3, 2, 1 with the middle row in place.
    coreChangeLayout(nullptr, &bitmap, bitmap.firstField, 1);
    EXPECT_EQ(bitmap.layout, 1u);
    EXPECT_EQ(pixels[0], 3);
    EXPECT_EQ(pixels[4], 2);
    EXPECT_EQ(pixels[8], 1);
    // A second flip would put 1 back in front; a bitmap already in the wanted layout must be left
    // as it is.
    coreChangeLayout(nullptr, &bitmap, bitmap.firstField, 1); // already there
    EXPECT_EQ(pixels[0], 3);
}

} // namespace

namespace {

// A FIFO never delivers end-of-file and opening one for reading waits for a
// writer: a PAL file (or a CUT file) that is one must not hang a load.
TEST(RealCore, SpecialFilesAreNotOpenedForReading)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
    TempDir dir;
    const std::string image = dir.file("a.cut");
    writeBytes(image, cutFile(2, 1, {{0x82, 0x07, 0x00}}));
    // This FIFO has the name under which the load of a.cut looks for its palette; b.cut below
    // takes the place of the picture itself.
    ASSERT_EQ(mkfifo(dir.file("a.PAL").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("b.cut").c_str(), 0600), 0);
    alarm(20); // a hang ends the test program rather than the suite's time

    // Cleared so that the EINVAL checked below can come only from this open.
    errno = 0;
    EXPECT_EQ(coreOpen(dir.file("a.PAL").c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A character device is refused too: reading /dev/zero would not reach an end either.
    EXPECT_EQ(coreOpen("/dev/zero", CORE_OPEN_READ, CORE_PERMISSION_READ), nullptr);

    Bitmap loaded = {};
    ASSERT_EQ(hostBitmapCreate(&loaded, 2, 1, 8), RESULT_SUCCESS);
    LoadRequest load;
    hostLoadRequest(&load, image.c_str(), &loaded, hostStoreRow, nullptr);
    // A palette file that cannot be opened does not fail the load; the picture arrives with the
    // fallback palette.
    EXPECT_EQ(fltLoad(&load), RESULT_SUCCESS);
    EXPECT_TRUE(bitmapPaletteIsFallback(&loaded));
    EXPECT_EQ(hostBitmapRow(&loaded, 0)[1], 7);
    const std::string missing = dir.file("b.cut");
    hostLoadRequest(&load, missing.c_str(), &loaded, hostStoreRow, nullptr);
    // For the picture itself there is no fallback, so the same refusal to open ends the load.
    EXPECT_EQ(fltLoad(&load), RESULT_OPEN_FAILED);
    // Cancels the pending alarm, which would otherwise kill the program during a later test.
    alarm(0);
    hostBitmapRelease(&loaded);
#endif
}

TEST(RealSave, APictureLoadsBackIdentical)
{
    TempDir dir;
    const std::string path = dir.file("saved.cut");
    Bitmap picture = {};
    ASSERT_EQ(hostBitmapCreate(&picture, 301, 77, 8), RESULT_SUCCESS);
    // The left part varies and its values wrap at 256: x = 149, r = 76 gives 707, stored as 195.
    // The right part is at least 151 equal pixels, more than the seven-bit length of one run can
    // express, so the row needs several records.
    for (int r = 0; r < 77; ++r)
        for (int x = 0; x < 301; ++x)
            hostBitmapRow(&picture, r)[x] = static_cast<uint8_t>(x < 150 ? (x * r) >> 4 : r);
    picture.palette = static_cast<PaletteColor *>(coreAlloc(1024));
    for (int i = 0; i < 256; ++i)
        picture.palette[i] = PaletteColor{uint8_t(i), uint8_t(i / 2), uint8_t(255 - i), 0};

    SaveRequest save;
    hostSaveRequest(&save, path.c_str(), &picture);
    ASSERT_EQ(fltSave(&save), RESULT_SUCCESS);
    EXPECT_EQ(readBytes(dir.file("saved.PAL")).size(), 2048u);

    Bitmap loaded = {};
    ASSERT_EQ(hostBitmapCreate(&loaded, 301, 77, 8), RESULT_SUCCESS);
    LoadRequest load;
    hostLoadRequest(&load, path.c_str(), &loaded, hostStoreRow, nullptr);
    ASSERT_EQ(fltLoad(&load), RESULT_SUCCESS);
    // Compares the 301 pixels of a row and leaves out padding, whose content is not part of the
    // picture.
    for (int r = 0; r < 77; ++r)
        ASSERT_EQ(memcmp(hostBitmapRow(&loaded, r), hostBitmapRow(&picture, r), 301), 0) << r;
    ASSERT_NE(loaded.palette, nullptr);
    EXPECT_EQ(memcmp(loaded.palette, picture.palette, 1024), 0);
    hostBitmapRelease(&picture);
    hostBitmapRelease(&loaded);
}

TEST(RealSave, AFullDiskFailsTheSave)
{
    Bitmap picture = {};
    SaveRequest save;
    {
        // Two free pages; the CUT file needs five, all of them still in the
        // stream's buffer until the close.
        SmallDisk disk(8192);
        if (!disk.available())
            GTEST_SKIP() << disk.reason();
        ASSERT_EQ(hostBitmapCreate(&picture, 200, 100, 8), RESULT_SUCCESS);
        // Neighbouring pixels differ by 7, so there are no runs to shorten and the 20,000 pixels
        // alone exceed the 8192 bytes of the disk.
        for (int r = 0; r < 100; ++r)
            for (int x = 0; x < 200; ++x)
                hostBitmapRow(&picture, r)[x] = static_cast<uint8_t>(x * 7 + r);
        const std::string path = disk.file("full.cut");
        hostSaveRequest(&save, path.c_str(), &picture);
        EXPECT_EQ(fltSave(&save), RESULT_OPEN_FAILED);
        hostBitmapRelease(&picture);
    }

    // Room for the CUT file, none for its PAL file.
    SmallDisk nearly(8192);
    if (!nearly.available())
        GTEST_SKIP() << nearly.reason();
    ASSERT_EQ(hostBitmapCreate(&picture, 40, 40, 8), RESULT_SUCCESS);
    // One call can fill the 40 rows because a width of 40 is a multiple of four and leaves no
    // padding between them.
    memset(hostBitmapRow(&picture, 0), 1, 40 * 40);
    const std::string smallPath = nearly.file("small.cut");
    hostSaveRequest(&save, smallPath.c_str(), &picture);
    const std::string filler = nearly.file("more");
    // With equal pixels a row takes 2 + 4 bytes, so the CUT file is 6 + 40 * 6 = 246 bytes and
    // fits the remaining page. The 2048 bytes of the PAL file then find no room.
    writeBytes(filler, Bytes(4096, 1)); // leaves one page: the CUT file's
    EXPECT_EQ(fltSave(&save), RESULT_OPEN_FAILED);
    hostBitmapRelease(&picture);
}

TEST(RealSave, ABottomUpBitmapIsSavedRowZeroFirst)
{
    TempDir dir;
    const std::string path = dir.file("flip.cut");
    Bitmap picture = {};
    ASSERT_EQ(hostBitmapCreate(&picture, 3, 2, 8), RESULT_SUCCESS);
    memset(hostBitmapRow(&picture, 0), 1, 3); // stored first: the last row
    memset(hostBitmapRow(&picture, 1), 2, 3);
    // Set after the pixels are stored, so the same bytes now mean a picture whose row 0 holds the
    // 2s.
    picture.layout = 0;
    SaveRequest save;
    hostSaveRequest(&save, path.c_str(), &picture);
    ASSERT_EQ(fltSave(&save), RESULT_SUCCESS);
    // The header gives width 3 and height 2. The row of 2s comes first as 4 bytes: 0x83 for a run
    // of three, the value, and two zeros; the row of 1s follows.
    EXPECT_EQ(readBytes(path), (Bytes{3, 0, 2, 0, 0, 0, 4, 0, 0x83, 2, 0, 0, 4, 0, 0x83, 1, 0, 0}));
    hostBitmapRelease(&picture);
}

} // namespace
