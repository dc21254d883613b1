// The futex behind the KVM worker's idle wait.
//
// The handshake, with W the worker and H a host thread that queues input,
// takes output (on "pc", where a full output ring holds the guest back) or
// requests a stop:
//   W: announce (kvm_idle_parked = 1), look for input and a stop, and only if
//      there is none, FUTEX_WAIT while the word still holds 1.
//   H: make the reason visible, then if the word holds 1, exchange it for 0
//      and FUTEX_WAKE.
// A wake-up is lost only if W's look misses H's reason and H's load misses
// W's announcement.  For a stop both sides store and then load sequentially
// consistent atomics, which rules that out.  For input, W's look and H's
// write both take the input ring's mutex: if W's look came first, its
// announcement happened before H's load through the mutex.  Output is the
// same with the output ring's mutex, which W's look at the line status
// takes to see whether the transmitter has room.  The futex then
// closes the last gap: if H's exchange comes before W's FUTEX_WAIT, the
// kernel finds 0 instead of 1 and W does not sleep; if it comes after, W is
// queued and the wake finds it.
#include "idle_wait.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "idle_sleep.h"
#include "shared_state.h"

namespace {

constexpr long kNsPerSecond = 1000000000;
// Only if the futex itself fails: the old fixed step, so the wait still
// sleeps rather than spins.
constexpr unsigned kFallbackSleepUs = 500;

long futex(int32_t *word, int op, int32_t value, const struct timespec *deadline) {
    return syscall(SYS_futex, word, op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

bool has_passed(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

}  // namespace

struct timespec idle_wait_deadline(unsigned after_us) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    const long ns = at.tv_nsec + static_cast<long>(after_us % 1000000u) * 1000;
    at.tv_sec += static_cast<time_t>(after_us / 1000000u) + ns / kNsPerSecond;
    at.tv_nsec = ns % kNsPerSecond;
    return at;
}

bool idle_wait_sleep_until(vm_instance *vm, const struct timespec *deadline) {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so waking
    // early for nothing (a stale wake, another signal) does not extend the wait.
    if (futex(&vm->kvm_idle_parked, FUTEX_WAIT_BITSET_PRIVATE, 1, deadline) == 0) return true;
    switch (errno) {
        case ETIMEDOUT: return false;
        case EAGAIN:  // a waker took the announcement first
        case EINTR: return true;
        default:
            idle_sleep_us(kFallbackSleepUs);
            return !has_passed(deadline);
    }
}

void idle_wait_wake(vm_instance *vm) {
    if (!idle_wait_is_announced(vm)) return;
    if (take_idle_wait(vm)) futex(&vm->kvm_idle_parked, FUTEX_WAKE_PRIVATE, 1, nullptr);
}
