// The access-fault guard on POSIX systems. A SIGSEGV or SIGBUS raised by the
// hardware on a thread that is inside a guarded load jumps back to that
// load, which returns RESULT_BAD_FORMAT. A fault anywhere else goes to the
// disposition that was in place before the filter installed its handler, so
// the process fares as it would without the filter. Signals sent by a
// process (kill, raise) are never taken for faults.
#include "src/filter/platform/guard.h"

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

// Ends the process by the signal's default action, as it would have ended
// without the filter. The signal is blocked while its handler runs, so it is
// unblocked for the re-raise to take effect.
void dieByDefault(int signal)
{
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

// Gives the signal to what handled it before. Our handler stays installed,
// so later loads are still guarded.
void passOn(int signal, siginfo_t *info, void *context, bool raisedByHardware)
{
    const struct sigaction *previous = signal == SIGSEGV ? &previousSegv : &previousBus;
    if (previous->sa_flags & SA_SIGINFO) {
        previous->sa_sigaction(signal, info, context);
    } else if (previous->sa_handler == SIG_DFL) {
        dieByDefault(signal);
    } else if (previous->sa_handler == SIG_IGN) {
        // A sent signal is ignored. A fault cannot be: returning would run
        // the faulting instruction again, and the kernel itself ends a
        // process whose fault signal is ignored.
        if (raisedByHardware)
            dieByDefault(signal);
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
    passOn(signal, info, context, raisedByHardware);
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
