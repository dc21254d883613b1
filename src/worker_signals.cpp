#include "worker_signals.h"

#include <signal.h>

#include "backend_kvm_internal.h"

namespace {

// Raised by the thread's own instruction: a bad access, an arithmetic fault,
// an undefined opcode, a breakpoint, a system call a seccomp filter traps.
// The kernel forces these on the thread that caused them, and one that
// thread blocks instead kills the process past the host's handler (a
// sanitizer's, a runtime's), so they stay open.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void worker_mask(sigset_t *mask) {
    sigfillset(mask);
    for (int sig : kSynchronousSignals) sigdelset(mask, sig);
    sigdelset(mask, kvm_kick_signal());
}

}  // namespace

// A new thread inherits its creator's mask, so the creator takes the
// worker's mask for the moment of the creation: the worker has no first
// instruction at which a host signal could still reach it.  Signals that
// come meanwhile wait for the creator's own mask to come back.
int create_worker_thread(pthread_t *thread, void *(*body)(void *), void *arg) {
    sigset_t mask, creator_mask;
    worker_mask(&mask);
    pthread_sigmask(SIG_SETMASK, &mask, &creator_mask);
    const int rc = pthread_create(thread, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &creator_mask, nullptr);
    return rc;
}
