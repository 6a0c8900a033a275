// A host of cutfilter.dll as the toolkit is one: it loads the DLL, resolves
// the entry points by ordinal, and describes, loads and saves a picture.
#include "src/core/bitmap.h"
#include "tests/support/fixtures.h"
#include "tests/support/tempdir.h"
#include <cutfilter/core.h>

#include <gtest/gtest.h>

#include <string.h>
#include <windows.h>

namespace {

using EntryPoint = int32_t(FLT_CALL *)(void *);

// Each entry point takes one pointer to its request structure, so a single template serves all
// three request types used here.
struct Filter {
    HMODULE module = LoadLibraryA("cutfilter.dll");
    template <typename Request> int32_t call(int ordinal, Request *request) const
    {
        // MAKEINTRESOURCEA puts the ordinal where the name pointer would go, which makes
        // GetProcAddress look it up by number and not by name.
        FARPROC entry = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(entry, nullptr) << ordinal;
        return reinterpret_cast<EntryPoint>(reinterpret_cast<void *>(entry))(request);
    }
};

const Filter &filter()
{
    // Loaded on first use and shared by the tests. It is not unloaded between them, so whatever
    // state the DLL has set up carries over from one test to the next.
    static Filter loaded;
    return loaded;
}

struct Host {
    Bitmap bitmap = {};
    // -1 matches no row index, so by default no row faults.
    int faultAt = -1;
    bool raiseAt0 = false;
    int rows = 0;
};

// It differs from EXCEPTION_ACCESS_VIOLATION, so the guard can tell it from the fault that
// storeRow provokes at faultAt.
constexpr DWORD HOST_EXCEPTION = 0xE0000001;

// The raise and the fault both come before the row is counted, so host->rows holds the number of
// rows that were completed.
int32_t FLT_CALL storeRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t flags,
                          int32_t rowIndex, int32_t rowCount, void *userData)
{
    Host *host = static_cast<Host *>(hostContext);
    if (host->raiseAt0)
        RaiseException(HOST_EXCEPTION, 0, 0, nullptr);
    if (rowIndex == host->faultAt) {
        // The page is committed but allows no access, so the store below raises an access
        // violation. The volatile type keeps the compiler from dropping a store whose result
        // nobody reads.
        static volatile uint8_t *forbidden = static_cast<volatile uint8_t *>(
            VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
        forbidden[0] = row[0];
    }
    ++host->rows;
    return hostStoreRow(nullptr, bitmap, row, flags, rowIndex, rowCount, userData);
}

TEST(DllHost, ExportsResolveByOrdinal)
{
    ASSERT_NE(filter().module, nullptr);
    EXPECT_NE(GetProcAddress(filter().module, MAKEINTRESOURCEA(1)), nullptr);
    // The same address by ordinal and by name shows that 100 really is fltInfo, and not merely
    // that some function has that number.
    EXPECT_EQ(GetProcAddress(filter().module, MAKEINTRESOURCEA(100)),
              GetProcAddress(filter().module, "fltInfo"));
    // Ordinals on either side of the ones in use must stay empty: 2 follows 1, and 103 follows the
    // save entry at 102.
    EXPECT_EQ(GetProcAddress(filter().module, MAKEINTRESOURCEA(2)), nullptr);
    EXPECT_EQ(GetProcAddress(filter().module, MAKEINTRESOURCEA(103)), nullptr);
}

TEST(DllHost, DescribesSavesAndLoadsAPicture)
{
    TempDir dir;
    const std::string path = dir.file("pic.cut");
    Bitmap picture = {};
    ASSERT_EQ(hostBitmapCreate(&picture, 37, 12, 8), RESULT_SUCCESS);
    // The first 20 pixels of a row are equal and the rest step by r, so both runs and literals get
    // saved. Row 3 is twenty 3s, then 60, 63, 66 and so on. Products above 255 wrap.
    for (int r = 0; r < 12; ++r)
        for (int x = 0; x < 37; ++x)
            hostBitmapRow(&picture, r)[x] = static_cast<uint8_t>(x < 20 ? r : x * r);
    picture.palette = static_cast<PaletteColor *>(coreAlloc(1024));
    // The three channels differ for nearly every index, so swapped channels would show up in the
    // comparison after the load. Entry 10 holds 10, 245 and 30.
    for (int i = 0; i < 256; ++i)
        picture.palette[i] = PaletteColor{uint8_t(i), uint8_t(~i), uint8_t(i * 3), 0};
    SaveRequest save;
    hostSaveRequest(&save, path.c_str(), &picture);
    ASSERT_EQ(filter().call(102, &save), RESULT_SUCCESS);

    // The info call works on a handle that the host opened, and the host closes it afterwards.
    FileHandle file = coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    ASSERT_NE(file, nullptr);
    FileInfo info = {};
    InfoRequest describe = {};
    describe.file = file;
    describe.info = &info;
    EXPECT_EQ(filter().call(100, &describe), RESULT_SUCCESS);
    coreClose(file);
    EXPECT_EQ(info.width, 37u);
    EXPECT_EQ(info.height, 12u);
    // Rows are padded to a multiple of 4 bytes: 37 pixels take 40.
    EXPECT_EQ(info.imageSize, 40u * 12u);

    // One load faults in its callback; the next one works.
    for (int faultAt : {4, -1}) {
        // Each round has its own Host and bitmap, so rows stored before the fault cannot make the
        // second load look right.
        Host host;
        host.faultAt = faultAt;
        ASSERT_EQ(hostBitmapCreate(&host.bitmap, 37, 12, 8), RESULT_SUCCESS);
        LoadRequest load;
        hostLoadRequest(&load, path.c_str(), &host.bitmap, storeRow, &host);
        const int32_t result = filter().call(101, &load);
        if (faultAt >= 0) {
            EXPECT_EQ(result, RESULT_BAD_FORMAT);
            // The fault at row 4 comes before the count, which leaves rows 0 to 3: four rows.
            EXPECT_EQ(host.rows, faultAt);
        } else {
            EXPECT_EQ(result, RESULT_SUCCESS);
            // Only the 37 pixels are compared, not the 3 padding bytes after them.
            for (int r = 0; r < 12; ++r)
                EXPECT_EQ(memcmp(hostBitmapRow(&host.bitmap, r), hostBitmapRow(&picture, r), 37),
                          0);
            ASSERT_NE(host.bitmap.palette, nullptr);
            EXPECT_EQ(memcmp(host.bitmap.palette, picture.palette, 1024), 0);
        }
        hostBitmapRelease(&host.bitmap);
    }
    hostBitmapRelease(&picture);
}

// A load of a one-row picture whose host raises an exception of its own at
// row 0, or not.
struct SmallLoad {
    // dir must be declared before path, which is built from it. The request is built from path's
    // characters and from the addresses of bitmap and host, so the object has to stay in place and
    // outlive the load.
    TempDir dir;
    std::string path = dir.file("small.cut");
    Host host;
    LoadRequest load;
    bool ready = false;

    explicit SmallLoad(bool raise)
    {
        // The record is a run of two pixels of value 1, then the terminator.
        writeBytes(path, fixtures::cutFile(2, 1, {{0x82, 0x01, 0x00}}));
        host.raiseAt0 = raise;
        // A constructor cannot use ASSERT_TRUE, which returns from the function, so the result is
        // kept for the test to check.
        ready = hostBitmapCreate(&host.bitmap, 2, 1, 8) == RESULT_SUCCESS;
        hostLoadRequest(&load, path.c_str(), &host.bitmap, storeRow, &host);
    }
    ~SmallLoad() { hostBitmapRelease(&host.bitmap); }
};

#if defined(_WIN64)
// A handler of the host's own, after every other: it sees what the filter's
// guard passes on, and leaves the load for the test.
struct Outer {
    // Five words is the buffer size that __builtin_setjmp requires.
    void *resume[5];
    DWORD wanted;
    DWORD seen;
};
// A vectored handler gets no argument of its own, so it finds the waiting test through this
// pointer. While it is null, outerHandler lets every exception go by.
Outer *outer = nullptr;

// outerHandler does not jump itself. It points the thread here, so the jump runs as ordinary code
// after exception dispatch has ended. The function needs an address of its own, hence noinline.
[[noreturn]] __attribute__((noinline)) void resumeOuter()
{
    __builtin_longjmp(outer->resume, 1);
}

LONG CALLBACK outerHandler(EXCEPTION_POINTERS *exception)
{
    if (outer == nullptr || exception->ExceptionRecord->ExceptionCode != outer->wanted)
        return EXCEPTION_CONTINUE_SEARCH;
    outer->seen = exception->ExceptionRecord->ExceptionCode;
    CONTEXT *context = exception->ContextRecord;
    // Moving down 512 bytes keeps clear of the interrupted function's stack data. Rounding to 16
    // and subtracting 8 gives the alignment a function sees just after a call instruction. For
    // example, 0x1000F8 becomes 0xFFEF8, then 0xFFEF0, then 0xFFEE8.
    context->Rsp = ((context->Rsp - 512) & ~DWORD64{15}) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&resumeOuter);
    // The system reloads the edited context, so the thread goes on in resumeOuter and not at the
    // instruction that raised.
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(DllHost, OtherExceptionsPassThroughTheGuard)
{
    SmallLoad small(true);
    ASSERT_TRUE(small.ready);
    LoadRequest &load = small.load;

    Outer frame;
    frame.wanted = HOST_EXCEPTION;
    frame.seen = 0;
    outer = &frame;
    void *handler = AddVectoredExceptionHandler(0, outerHandler);
    ASSERT_NE(handler, nullptr);
    // Volatile, because an ordinary local that changes after the setjmp may hold a stale value
    // once the jump comes back.
    volatile int32_t result;
    result = 12345;
    // The first return is 0 and starts the load. The jump from resumeOuter returns here with 1,
    // which skips the call and leaves result at 12345.
    if (__builtin_setjmp(frame.resume) == 0)
        result = filter().call(101, &load);
    // The handler goes first and the pointer after it, both before any check: frame lives on this
    // test's stack and must not be reachable once the test returns.
    RemoveVectoredExceptionHandler(handler);
    outer = nullptr;
    EXPECT_EQ(frame.seen, HOST_EXCEPTION);
    EXPECT_EQ(result, 12345); // the load never returned
}

TEST(DllHost, AFaultOutsideALoadPassesThroughTheGuard)
{
    // A load first, so that the guard's handler is in place.
    {
        SmallLoad small(false);
        ASSERT_TRUE(small.ready);
        ASSERT_EQ(filter().call(101, &small.load), RESULT_SUCCESS);
    }

    Outer frame;
    frame.wanted = EXCEPTION_ACCESS_VIOLATION;
    frame.seen = 0;
    outer = &frame;
    void *handler = AddVectoredExceptionHandler(0, outerHandler);
    ASSERT_NE(handler, nullptr);
    volatile int reached = 0;
    static volatile uintptr_t unmapped = 8; // read at run time: a real store, not a trap
    // Address 8 lies in the first page, which Windows keeps unmapped, so the store faults. The
    // jump then comes back with 1, and reached stays 0.
    if (__builtin_setjmp(frame.resume) == 0) {
        *reinterpret_cast<volatile int *>(unmapped) = 1;
        reached = 1;
    }
    RemoveVectoredExceptionHandler(handler);
    outer = nullptr;
    EXPECT_EQ(frame.seen, DWORD{EXCEPTION_ACCESS_VIOLATION});
    EXPECT_EQ(reached, 0);
}
#else
// An exception frame of the host's own, around the whole load: it sees what
// the filter's guard passes on.
struct OuterFrame {
    // Must stay the first member: the system passes the handler the address of this record, and
    // outerHandler casts it to the whole OuterFrame.
    EXCEPTION_REGISTRATION_RECORD record;
    void *resume[5];
    DWORD seen;
};

NT_TIB *threadInformation()
{
    NT_TIB *tib;
    // On 32-bit Windows fs:0x18 holds the linear address of the thread's own information block,
    // whose ExceptionList is the head of the chain of exception frames.
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

EXCEPTION_DISPOSITION NTAPI outerHandler(EXCEPTION_RECORD *exception, void *establisherFrame,
                                         CONTEXT *, void *)
{
    // Handlers are called a second time while the stack is unwound. That pass is only for cleanup,
    // so it must not record or resume again.
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    OuterFrame *frame = static_cast<OuterFrame *>(establisherFrame);
    frame->seen = exception->ExceptionCode;
    // Unwinding first lets the frames inside this one clean up and takes them off the chain. A
    // jump without it would leave the chain pointing into stack that has been abandoned.
    RtlUnwind(&frame->record, nullptr, exception, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

TEST(DllHost, OtherExceptionsPassThroughTheGuard)
{
    SmallLoad small(true);
    ASSERT_TRUE(small.ready);
    LoadRequest &load = small.load;

    OuterFrame frame; // on the stack, where the system looks for exception frames
    frame.seen = 0;
    frame.record.Next = threadInformation()->ExceptionList;
    frame.record.Handler = outerHandler;
    volatile int32_t result;
    result = 12345;
    if (__builtin_setjmp(frame.resume) == 0) {
        // Linked in only after the setjmp, so the handler cannot jump through a buffer that has
        // not been filled.
        threadInformation()->ExceptionList = &frame.record;
        result = filter().call(101, &load);
    }
    // Runs after a normal return and after a jump. The record is on this test's stack, so it has
    // to leave the chain before the test ends.
    threadInformation()->ExceptionList = frame.record.Next;
    EXPECT_EQ(frame.seen, HOST_EXCEPTION);
    EXPECT_EQ(result, 12345); // the load never returned
}

#endif

} // namespace
