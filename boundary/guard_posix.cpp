// The access-fault guard on POSIX systems. A SIGSEGV or SIGBUS raised by the
// hardware on a thread that is inside a guarded load jumps back to that
// load, which returns RESULT_BAD_FORMAT. A fault anywhere else goes to the
// disposition that was in place before the filter installed its handler, so
// the process fares as it would without the filter. Signals sent by a
// process (kill, raise) are never taken for faults.
#include "boundary/guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

namespace {

// The innermost guarded load of this thread. Initial-exec TLS can be read
// from a signal handler without allocating.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *activeGuard = nullptr;

struct sigaction previousSegv;
struct sigaction previousBus;
pthread_once_t installOnce = PTHREAD_ONCE_INIT;

void passOn(int signal, siginfo_t *info, void *context)
{
    const struct sigaction *previous = signal == SIGSEGV ? &previousSegv : &previousBus;
    if (previous->sa_flags & SA_SIGINFO) {
        previous->sa_sigaction(signal, info, context);
    } else if (previous->sa_handler == SIG_DFL || previous->sa_handler == SIG_IGN) {
        // Put the old disposition back; the faulting instruction runs again
        // and meets it.
        sigaction(signal, previous, nullptr);
    } else {
        previous->sa_handler(signal);
    }
}

void onFault(int signal, siginfo_t *info, void *context)
{
    const bool raisedByHardware = info != nullptr && info->si_code > 0;
    sigjmp_buf *guard = activeGuard;
    if (guard != nullptr && raisedByHardware)
        siglongjmp(*guard, 1);
    passOn(signal, info, context);
}

void installHandler()
{
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
}

} // namespace

int32_t runGuarded(int32_t (*load)(LoadRequest *), LoadRequest *request)
{
    pthread_once(&installOnce, installHandler);
    sigjmp_buf guard;
    sigjmp_buf *const outer = activeGuard;
    volatile int32_t result = RESULT_BAD_FORMAT;
    if (sigsetjmp(guard, 1) == 0) {
        activeGuard = &guard;
        result = load(request);
    }
    activeGuard = outer;
    return result;
}
