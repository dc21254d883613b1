// Why a machine's run ended, kept with the machine (vm_instance::exit_reason)
// and reported as the statistics line's "exit_reason".  Every end of a run
// records its reason at the point where it is known; the first one after a
// start wins, so a later stop of a machine that powered off keeps
// "poweroff".
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

enum exit_reason : int32_t {
    kExitRunning = 0,        // before the first end, and while it runs
    kExitStopped = 1,        // vm_stop, or the kick signal from outside
    kExitPowerOff = 2,       // a power-off port
    kExitReset = 3,          // a triple fault, the keyboard controller's reset, KVM's shutdown
    kExitHalted = 4,         // hlt with interrupts off: nothing can wake the guest
    kExitInternalError = 5,  // KVM cannot run the vCPU; the text is in vm->error
    kExitLeftRam = 6,        // the console interpreter ran or jumped outside guest RAM
};

// The statistics line's word for a reason.
const char *exit_reason_word(int32_t reason);

// A start: the machine runs again.
void exit_reason_restart(vm_instance *vm);

// Records the end of the run, unless another end was recorded first.
// Release: a reader that sees the reason also sees what was written before.
void exit_reason_note(vm_instance *vm, exit_reason reason);

// An internal error: `text` goes to vm->error first, when this end is the
// first one recorded.
void exit_reason_note_error(vm_instance *vm, const char *text);

int32_t exit_reason_load(const vm_instance *vm);
