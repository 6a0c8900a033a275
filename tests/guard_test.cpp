// fltLoad through the shared library and the stand-in host core on real
// files: a whole picture, and the access-fault guard.
#include "src/core/bitmap.h"
#include "tests/support/fixtures.h"
#include "tests/support/tempdir.h"
#include <cutfilter/core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdio.h>
#include <string.h>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

using fixtures::Bytes;

namespace {

// 320 x 200: row r holds r + x / 7 (mod 256); the PAL file the distinct colours.
Bytes pictureRow(int r, int width = 320)
{
    Bytes row(width);
    // Each value lasts seven pixels: row 3 starts with seven 3s, then seven 4s.
    for (int x = 0; x < width; ++x)
        row[x] = static_cast<uint8_t>(r + x / 7);
    return row;
}

// The two files share a stem, which is how a load of the .cut file comes to use the palette. Rows
// are stored as literals, whatever their content.
void writePicture(const TempDir &dir, const std::string &name, int width, int height)
{
    std::vector<Bytes> records;
    for (int r = 0; r < height; ++r)
        records.push_back(fixtures::literalRecord(pictureRow(r, width)));
    writeBytes(dir.file(name + ".cut"),
               fixtures::cutFile(uint16_t(width), uint16_t(height), records));
    writeBytes(dir.file(name + ".PAL"), fixtures::palFile(fixtures::distinctColors()));
}

struct Host {
    Bitmap bitmap = {};
    std::vector<uint32_t> flags;
    std::vector<int32_t> indices;
    // A copy taken when row 0 arrives, since looking at the bitmap after the load could not show
    // when the palette was set.
    std::vector<PaletteColor> paletteAtRow0;
    // -1 matches no row, so by default the callback neither stops nor faults.
    int stopAt = -1;
    int faultAt = -1;
    volatile uint8_t *forbidden = nullptr;
};

// A fault strikes before the row is recorded, a stop after it. So faultAt 3 leaves three indices,
// while stopAt 5 leaves six.
int32_t FLT_CALL storeRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t flags,
                          int32_t rowIndex, int32_t rowCount, void *)
{
    Host *host = static_cast<Host *>(hostContext);
    if (rowIndex == host->faultAt)
        host->forbidden[0] = row[0]; // an access violation
    if (rowIndex == 0 && bitmap->palette != nullptr)
        host->paletteAtRow0.assign(bitmap->palette, bitmap->palette + 256);
    host->flags.push_back(flags);
    host->indices.push_back(rowIndex);
    hostStoreRow(nullptr, bitmap, row, flags, rowIndex, rowCount, nullptr);
    return rowIndex == host->stopAt ? 0 : RESULT_SUCCESS;
}

// A page that no access may touch.
volatile uint8_t *forbiddenPage()
{
#if defined(_WIN32)
    static void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
    // One mapping serves the whole process, and being static it is set up once even when several
    // threads ask together. PROT_NONE makes any read or write fault.
    static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    return static_cast<volatile uint8_t *>(page);
}

// The bitmap is created here but belongs to the caller, who releases it whatever the result, a
// fault included.
int32_t loadInto(Host *host, const std::string &path, int width, int height)
{
    EXPECT_EQ(hostBitmapCreate(&host->bitmap, width, height, 8), RESULT_SUCCESS);
    LoadRequest request;
    hostLoadRequest(&request, path.c_str(), &host->bitmap, storeRow, host);
    // Must be set before the load, because storeRow writes through it at the row given by faultAt.
    host->forbidden = forbiddenPage();
    return fltLoad(&request);
}

bool holdsPicture(Bitmap *bitmap)
{
    // Compares only the pixels, not any padding at the end of a row.
    for (int r = 0; r < bitmap->height; ++r)
        if (memcmp(hostBitmapRow(bitmap, r), pictureRow(r, bitmap->width).data(), bitmap->width))
            return false;
    return true;
}

TEST(RealLoad, APictureWithItsPalette)
{
    TempDir dir;
    writePicture(dir, "cat", 320, 200);
    Host host;
    ASSERT_EQ(loadInto(&host, dir.file("cat.cut"), 320, 200), RESULT_SUCCESS);
    EXPECT_TRUE(holdsPicture(&host.bitmap));
    ASSERT_EQ(host.flags.size(), 200u);
    // Each row carries 3. The first row adds 4 and the last adds 8, so a picture of a single row
    // carries 3 + 4 + 8 = 15.
    EXPECT_EQ(host.flags.front(), 7u);
    EXPECT_EQ(host.flags[100], 3u);
    EXPECT_EQ(host.flags.back(), 11u);
    for (int r = 0; r < 200; ++r)
        ASSERT_EQ(host.indices[r], r);
    // The palette, in blue, green, red, 0 order, was there before row 0.
    ASSERT_EQ(host.paletteAtRow0.size(), 256u);
    // For index 10 the bytes are 80, 245, 10 and 0. They differ from one another, so a wrong
    // channel order cannot pass.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(host.paletteAtRow0.data());
    EXPECT_EQ(bytes[4 * 10 + 0], 10 ^ 0x5A);
    EXPECT_EQ(bytes[4 * 10 + 1], 255 - 10);
    EXPECT_EQ(bytes[4 * 10 + 2], 10);
    EXPECT_EQ(bytes[4 * 10 + 3], 0);
    hostBitmapRelease(&host.bitmap);
}

TEST(RealLoad, OneRowAndAStoppingCallback)
{
    TempDir dir;
    writePicture(dir, "one", 9, 1);
    Host one;
    ASSERT_EQ(loadInto(&one, dir.file("one.cut"), 9, 1), RESULT_SUCCESS);
    EXPECT_EQ(one.flags, (std::vector<uint32_t>{15}));
    hostBitmapRelease(&one.bitmap);

    writePicture(dir, "cat", 320, 200);
    Host stopping;
    stopping.stopAt = 5;
    // The callback's own 0 comes back as the result of the load. Row 5 was still stored, which
    // makes six rows.
    EXPECT_EQ(loadInto(&stopping, dir.file("cat.cut"), 320, 200), 0);
    EXPECT_EQ(stopping.indices.size(), 6u);
    hostBitmapRelease(&stopping.bitmap);
}

TEST(RealLoad, WithoutPalFileTheBitmapGetsTheGreyRamp)
{
    TempDir dir;
    writePicture(dir, "cat", 16, 2);
    std::filesystem::remove(dir.file("cat.PAL"));
    Host host;
    ASSERT_EQ(loadInto(&host, dir.file("cat.cut"), 16, 2), RESULT_SUCCESS);
    ASSERT_NE(host.bitmap.palette, nullptr);
    // In the grey ramp each channel equals the index, so entry 77 is 77 throughout.
    EXPECT_EQ(host.bitmap.palette[77].red, 77);
    EXPECT_EQ(host.bitmap.palette[77].blue, 77);
    hostBitmapRelease(&host.bitmap);
}

// Eight threads at once, each on files of its own: each saves a picture,
// loads it back and compares. Thread 0 faults in its rowCallback every other
// round; every other result must be correct.
TEST(Guard, EightThreadsLoadAndSaveWhileOneFaults)
{
    TempDir dir;
    // Atomic because all eight threads add to it. It is checked once, after they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while threads run. dir and wrong are taken by
        // reference, which holds because every thread is joined before they go out of scope.
        threads.emplace_back([&, t] {
            // Widths run from 50 to 141 and heights from 40 to 47, so no two threads work on the
            // same size.
            const int width = 50 + 13 * t, height = 40 + t;
            for (int round = 0; round < 12; ++round) {
                char name[32];
                snprintf(name, sizeof name, "t%dr%d.cut", t, round);
                const std::string path = dir.file(name);
                Bitmap picture = {};
                hostBitmapCreate(&picture, width, height, 8);
                // Adding t + round shifts the pixel values, so a thread's picture changes from
                // round to round and a mix-up between its files would show.
                for (int r = 0; r < height; ++r)
                    memcpy(hostBitmapRow(&picture, r), pictureRow(r + t + round, width).data(),
                           width);
                SaveRequest save;
                hostSaveRequest(&save, path.c_str(), &picture);
                if (fltSave(&save) != RESULT_SUCCESS)
                    ++wrong;

                Host host;
                const bool faulting = t == 0 && round % 2 == 0;
                // Thread 0 faults in rounds 0, 2, 4, 6, 8 and 10, at the row of the same number.
                // Round 0 therefore faults before any row is stored.
                host.faultAt = faulting ? round % height : -1;
                const int32_t result = loadInto(&host, path, width, height);
                // A fault must come back as RESULT_BAD_FORMAT. The rows stored before it are not
                // compared.
                if (faulting) {
                    if (result != RESULT_BAD_FORMAT)
                        ++wrong;
                } else if (result != RESULT_SUCCESS) {
                    ++wrong;
                } else {
                    for (int r = 0; r < height; ++r)
                        if (memcmp(hostBitmapRow(&host.bitmap, r), hostBitmapRow(&picture, r),
                                   width))
                            ++wrong;
                }
                hostBitmapRelease(&host.bitmap);
                hostBitmapRelease(&picture);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Guard, ALoadAfterAFaultSucceeds)
{
    TempDir dir;
    writePicture(dir, "cat", 32, 8);
    Host faulting;
    faulting.faultAt = 3;
    EXPECT_EQ(loadInto(&faulting, dir.file("cat.cut"), 32, 8), RESULT_BAD_FORMAT);
    // Rows 0, 1 and 2 were recorded; row 3 faulted before its index was.
    EXPECT_EQ(faulting.indices.size(), 3u);
    hostBitmapRelease(&faulting.bitmap);
    Host next;
    EXPECT_EQ(loadInto(&next, dir.file("cat.cut"), 32, 8), RESULT_SUCCESS);
    EXPECT_TRUE(holdsPicture(&next.bitmap));
    hostBitmapRelease(&next.bitmap);
}

#if !defined(_WIN32)
class GuardDeath : public ::testing::Test {
  protected:
    // In this style the child runs the test binary afresh and does not just fork. It therefore
    // does not inherit a signal handler that an earlier test's load left in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs one guarded load so that the filter's handler is in place.
void loadOnce()
{
    TempDir dir;
    writePicture(dir, "cat", 8, 2);
    Host host;
    // No test below expects status 3, so a failed setup load cannot pass for the expected end.
    // _exit leaves without running destructors or exit handlers.
    if (loadInto(&host, dir.file("cat.cut"), 8, 2) != RESULT_SUCCESS)
        _exit(3);
    hostBitmapRelease(&host.bitmap);
}

TEST_F(GuardDeath, AFaultOutsideALoadKillsTheProcess)
{
    // The load is over when the write faults, so the guard must not swallow it. If the child
    // survives, it exits with 0 and the test fails.
    EXPECT_EXIT(
        {
            loadOnce();
            forbiddenPage()[0] = 1;
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

void exitWith42(int, siginfo_t *, void *)
{
    // _exit may be called from a signal handler, which exit may not.
    _exit(42);
}

TEST_F(GuardDeath, AFaultOutsideALoadReachesTheEarlierHandler)
{
    // The handler for 42 goes in before loadOnce, so it is the one the filter finds already
    // installed. The fault outside a load must be handed on to it, and status 42 shows that it
    // ran.
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_sigaction = exitWith42;
            action.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &action, nullptr);
            loadOnce();
            forbiddenPage()[0] = 1;
            _exit(0);
        },
        ::testing::ExitedWithCode(42), "");
}

// A signal sent after the handler is in place has the effect it would have
// had without the filter, and the guard stays armed afterwards.
TEST_F(GuardDeath, ASentSignalAfterALoadStillKills)
{
    // raise sends the signal without any faulting access. The default action applied before the
    // load, so the process must still die of SIGSEGV.
    EXPECT_EXIT(
        {
            loadOnce();
            raise(SIGSEGV);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(GuardDeath, AnIgnoredSentSignalLeavesTheGuardArmed)
{
    // With SIG_IGN set before the load, the sent signal must have no effect. The real fault at row
    // 2 must then still be caught and turned into RESULT_BAD_FORMAT, which gives status 7. Status
    // 8 means that the second load ended in some other way.
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_IGN);
            loadOnce();
            kill(getpid(), SIGSEGV);
            int status = 8;
            {
                TempDir dir; // gone before the child exits, which skips destructors
                writePicture(dir, "cat", 8, 4);
                Host faulting;
                faulting.faultAt = 2;
                if (loadInto(&faulting, dir.file("cat.cut"), 8, 4) == RESULT_BAD_FORMAT)
                    status = 7;
            }
            _exit(status);
        },
        ::testing::ExitedWithCode(7), "");
}

// The process ends here, so the scratch folder (userData) goes first.
int32_t FLT_CALL raiseInCallback(void *, Bitmap *, const uint8_t *, uint32_t, int32_t, int32_t,
                                 void *userData)
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so no exception can leave the
    // callback and the raise below is reached either way.
    std::filesystem::remove_all(*static_cast<const std::filesystem::path *>(userData), ignored);
    // Sent while a load is running, yet no access went wrong. The guard must let it kill the
    // process and not report a bad file.
    raise(SIGSEGV);
    return RESULT_SUCCESS;
}

TEST_F(GuardDeath, ASentSignalIsNotAFault)
{
    // userData carries the folder's path, since the signal ends the process before the TempDir
    // destructor can run. The _exit(0) after the load is reached only if the signal was swallowed,
    // and then the test fails.
    EXPECT_EXIT(
        {
            TempDir dir;
            writePicture(dir, "cat", 8, 2);
            Bitmap bitmap = {};
            hostBitmapCreate(&bitmap, 8, 2, 8);
            LoadRequest request = {};
            const std::string path = dir.file("cat.cut");
            request.fileName = path.c_str();
            request.bitmap = &bitmap;
            request.rowCallback = raiseInCallback;
            request.userData = const_cast<std::filesystem::path *>(&dir.path());
            fltLoad(&request);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

} // namespace
