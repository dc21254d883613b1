// Pieces of the KVM run loop that tests reach directly: serving one port I/O
// exit from a run area, the idle-poll counter that prices a guest's busy
// polling of the serial line status, and the signal that kicks a worker out
// of KVM_RUN.
#pragma once

#include <stdint.h>

#include "idle_poll.h"
#include "nimbrava-vm.h"

// The idle-poll hold (idle_poll.h) as the run loop keeps it: the run of
// consecutive empty line-status reads, on the worker's stack for one run.
struct kvm_idle_poll {
    uint32_t empty_line_status_reads;
};

// Counts one served port access (`value` is the IN result; ignored for an
// OUT).  Returns true when the worker should sleep before entering the guest
// again: from the kIdlePollReads-th consecutive empty line-status read on.
bool kvm_note_port_access(kvm_idle_poll *idle, bool is_in, uint16_t port, uint32_t value);

// Serves the port I/O exit described in `run` (a run area of `run_size`
// bytes): all of its `count` elements of 1, 2 or 4 bytes, little-endian and
// in order, between the area's data and the devices, as a string
// instruction moves them.  An exit of any other size, of no element, or
// whose data would lie outside the area, transfers nothing and counts as a
// non-idle access.  Returns kvm_note_port_access's answer for a
// one-element exit, false for more.
bool kvm_serve_port_io(vm_instance *vm, struct kvm_run *run, uint64_t run_size, kvm_idle_poll *idle);

// Called when the guest only polls an empty line status: the IN exit in
// `run` is still pending (its data is taken at the next KVM_RUN), so wait on
// kvm_idle_parked until the line status changes (input arrives, or on "pc"
// the host's read frees a busy transmitter), a stop is requested or
// `hold_us` have passed (the run loop passes kIdleHoldUs), then put the
// latest line status into the pending read.  vm_write_stdin, vm_read_stdout
// on "pc" and the stop wake the wait at once.  Returns false when the run
// must end for a stop.
bool kvm_hold_idle_poll(vm_instance *vm, struct kvm_run *run, kvm_idle_poll *idle, unsigned hold_us);

// The real-time signal that brings a worker out of KVM_RUN: SIGRTMAX - 2.
int kvm_kick_signal(void);
