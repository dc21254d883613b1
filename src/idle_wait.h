// The KVM worker's idle wait: while its guest only polls an empty console,
// the worker sleeps on a futex in the machine's record (kvm_idle_parked)
// until someone gives it a reason to go on or a deadline passes.  A waker
// that finds nobody waiting pays one atomic load.
#pragma once

#include <time.h>

#include "nimbrava-vm.h"

// `after_us` microseconds from now on CLOCK_MONOTONIC.
struct timespec idle_wait_deadline(unsigned after_us);

// Worker side, after announce_idle_wait and a look at the reasons that
// found none: sleeps while the announcement stands, until a waker takes it,
// a signal arrives or `deadline` passes.  Returns at once when a waker took
// the announcement already.  False once the deadline has passed.
bool idle_wait_sleep_until(vm_instance *vm, const struct timespec *deadline);

// Waker side, after the reason is visible (input queued in stdin_rb, output
// taken from stdout_rb on "pc", or a sequenced stop request): wakes the
// worker if it announced a wait.
void idle_wait_wake(vm_instance *vm);
