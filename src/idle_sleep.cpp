#include "idle_sleep.h"

#include <unistd.h>

#include "idle_poll.h"
#include "idle_wait.h"
#include "shared_state.h"

namespace {

constexpr uint16_t kLineStatusPortForHold = 0x3FD;

}  // namespace

void idle_sleep_us(unsigned microseconds) {
    // A handled signal may end this early, unreported.
    usleep(microseconds);
}

bool idle_halt(vm_instance *vm, unsigned max_us, bool (*reason)(void *arg), void *arg) {
    const struct timespec deadline = idle_wait_deadline(max_us);
    // Announced before looking, so that a reason or a stop that this look
    // misses wakes the sleep (idle_wait.cpp).
    announce_idle_wait(vm);
    if (stop_is_requested_sequenced(vm) || (reason != nullptr && reason(arg))) {
        retract_idle_wait(vm);
        return !stop_is_requested(vm);
    }
    idle_wait_sleep_until(vm, &deadline);
    retract_idle_wait(vm);
    return !stop_is_requested(vm);
}

bool idle_poll_hold(vm_instance *vm, int size, uint32_t seen, unsigned hold_us, uint32_t *status) {
    const struct timespec deadline = idle_wait_deadline(hold_us);
    *status = seen;
    for (;;) {
        // Announced before looking: input, output taken or a stop that this
        // look misses finds the announcement and wakes the sleep (idle_wait.cpp).
        announce_idle_wait(vm);
        if (stop_is_requested_sequenced(vm)) {
            retract_idle_wait(vm);
            return false;
        }
        // Reading the line status has no side effect, so the guest can be
        // handed a fresher answer to the read it made before the wait.
        const uint32_t now = devices_handle_in(vm, kLineStatusPortForHold, size);
        if (now != seen || !idle_wait_sleep_until(vm, &deadline)) {
            retract_idle_wait(vm);
            *status = now;
            return true;
        }
    }
}
