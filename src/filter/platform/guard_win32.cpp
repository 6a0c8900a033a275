// The access-fault guard on 32-bit Windows: a structured-exception frame
// around the load. Its handler takes only EXCEPTION_ACCESS_VIOLATION: it
// unwinds the frames registered beneath it (those of a host routine, say)
// and resumes at the guarded call, which returns RESULT_BAD_FORMAT. Every
// other exception passes on untouched. The frame lives on the stack of the
// load: the guard holds no global state.
#include "src/filter/platform/guard.h"

#include <windows.h>

namespace {

struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD record; // first: the handler gets its address
    void *resume[5];                      // for __builtin_setjmp
};

// The thread's information block, whose first word heads its chain of
// exception frames (fs:[0]); fs:[0x18] holds its own address.
NT_TIB *threadInformation()
{
    NT_TIB *tib;
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

EXCEPTION_DISPOSITION NTAPI onException(EXCEPTION_RECORD *exception, void *establisherFrame,
                                        CONTEXT *, void *)
{
    if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        exception->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return ExceptionContinueSearch;
    GuardFrame *frame = static_cast<GuardFrame *>(establisherFrame);
    RtlUnwind(&frame->record, nullptr, exception, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

} // namespace

int32_t runGuarded(int32_t (*load)(LoadRequest *), LoadRequest *request)
{
    GuardFrame frame;
    NT_TIB *tib = threadInformation();
    frame.record.Next = tib->ExceptionList;
    frame.record.Handler = onException;
    volatile int32_t result = RESULT_BAD_FORMAT;
    if (__builtin_setjmp(frame.resume) == 0) {
        tib->ExceptionList = &frame.record;
        result = load(request);
    }
    threadInformation()->ExceptionList = frame.record.Next;
    return result;
}
