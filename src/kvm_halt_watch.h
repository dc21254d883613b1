// Noticing a "pc" guest that halted for good under KVM.  With the interrupt
// controllers in the kernel, hlt sleeps inside KVM_RUN and never exits to
// the run loop; with interrupts disabled nothing wakes it (these platforms
// have no NMI source).  So a timer of the worker's brings it out of KVM_RUN
// every kKvmHaltWatchPeriodMs, and the run loop then asks KVM whether the
// vCPU is halted with IF clear: two system calls and one exit per period,
// whatever the guest does.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "nimbrava-vm.h"

constexpr unsigned kKvmHaltWatchPeriodMs = 250;

struct kvm_halt_watch {
    bool armed;
    timer_t timer;
};

// Arms the worker's timer, which sends `signal` (the kick signal, whose
// handler is the library's) to the calling thread.  Nothing is armed when
// the timer cannot be created; the run goes on without the watch.
void kvm_halt_watch_arm(kvm_halt_watch *watch, int signal);

// Deletes the timer of an armed watch.
void kvm_halt_watch_disarm(kvm_halt_watch *watch);

// Whether a caught signal is the watch's tick (and not a stop's kick).
bool kvm_halt_watch_is_tick(const siginfo_t *info);

// Whether the vCPU is halted with interrupts disabled.
bool kvm_vcpu_halted_for_good(const vm_instance *vm);

// The watch for one run of the loop: armed when `wanted`, disarmed when the
// run ends, by whichever return.
struct kvm_halt_watch_for_run {
    kvm_halt_watch watch = {};
    kvm_halt_watch_for_run(bool wanted, int signal) {
        if (wanted) kvm_halt_watch_arm(&watch, signal);
    }
    ~kvm_halt_watch_for_run() { kvm_halt_watch_disarm(&watch); }
    kvm_halt_watch_for_run(const kvm_halt_watch_for_run &) = delete;
    kvm_halt_watch_for_run &operator=(const kvm_halt_watch_for_run &) = delete;
};
