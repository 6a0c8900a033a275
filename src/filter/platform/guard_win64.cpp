// The access-fault guard on 64-bit Windows, where exception frames are not
// chained on the stack but described by tables: a vectored exception
// handler, added once per process. It takes only EXCEPTION_ACCESS_VIOLATION
// raised on a thread that is inside a guarded load; it then has the thread
// resume at the guard's recovery point, and the guarded call returns
// RESULT_BAD_FORMAT. The frames between are not unwound (as on POSIX
// systems, where the guard jumps out of a signal handler). Every other
// exception, and a fault on a thread outside a load, passes on untouched.
#include "src/filter/platform/guard.h"

#include <windows.h>

namespace {

struct Guard {
    void *resume[5]; // for __builtin_setjmp
};

// The innermost guarded load of each thread, in a TLS slot of the process:
// the handler reads it without allocating.
DWORD slot = TLS_OUT_OF_INDEXES;
INIT_ONCE installed = INIT_ONCE_STATIC_INIT;

// Where a thread resumes after a fault: it leaves the frames of the load for
// the guard's own.
[[noreturn]] __attribute__((noinline)) void resumeAtGuard(Guard *guard)
{
    __builtin_longjmp(guard->resume, 1);
}

LONG CALLBACK onException(EXCEPTION_POINTERS *exception)
{
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    Guard *guard = static_cast<Guard *>(TlsGetValue(slot));
    if (guard == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    // Resume in resumeAtGuard as if the faulting code had called it: below
    // the faulting frame, with the stack aligned as at a call (16 bytes, less
    // the return address) and room for its home area.
    CONTEXT *context = exception->ContextRecord;
    DWORD64 stack = (context->Rsp - 512) & ~DWORD64{15};
    stack -= 8;
    *reinterpret_cast<DWORD64 *>(stack) = context->Rip;
    context->Rsp = stack;
    context->Rcx = reinterpret_cast<DWORD64>(guard);
    context->Rip = reinterpret_cast<DWORD64>(&resumeAtGuard);
    return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK install(INIT_ONCE *, void *, void **)
{
    slot = TlsAlloc();
    return slot != TLS_OUT_OF_INDEXES && AddVectoredExceptionHandler(1, onException) != nullptr;
}

} // namespace

int32_t runGuarded(int32_t (*load)(LoadRequest *), LoadRequest *request)
{
    // Without its handler the load runs unguarded, as it would elsewhere.
    if (!InitOnceExecuteOnce(&installed, install, nullptr, nullptr))
        return load(request);
    Guard guard;
    void *outer = TlsGetValue(slot);
    volatile int32_t result = RESULT_BAD_FORMAT;
    if (__builtin_setjmp(guard.resume) == 0) {
        TlsSetValue(slot, &guard);
        result = load(request);
    }
    TlsSetValue(slot, outer);
    return result;
}
