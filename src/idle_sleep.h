// The backends' idle waits: a pause, hlt, and the hold of a guest polling
// an empty console (idle_poll_hold, declared in idle_poll.h).  Kept in a
// unit of its own so that a fuzzing binary can link its own definitions and
// run guest code without sleeping.
#pragma once

#include "nimbrava-vm.h"

// A pause: sleeps `microseconds`; nothing ends it early.
void idle_sleep_us(unsigned microseconds);

// hlt, the one wait every backend uses for it: sleeps at most `max_us`, and
// less when a stop is requested or a waker gives a reason to go on (input
// queued, a raised interrupt line, output taken on "pc"; idle_wait.h).
// `reason`, when not null, is the caller's own look for a reason that came
// before the wait was announced (`arg` is passed to it).  False when a stop
// is requested.
bool idle_halt(vm_instance *vm, unsigned max_us, bool (*reason)(void *arg), void *arg);
