// The hold of a guest that polls an empty console, one for every backend
// (the KVM run loop and the system interpreter).  A polling console reads
// the line status in a loop while no input waits; from kIdlePollReads
// consecutive empty reads on, each further one is held: the worker waits
// on kvm_idle_parked (idle_wait.h) until the line status changes (input
// arrives, or on "pc" the host's read frees a busy transmitter), a stop is
// requested or kIdleHoldUs pass, and only then answers the read.
// vm_write_stdin, vm_read_stdout on "pc" and the stop wake it at once.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

constexpr uint32_t kIdlePollReads = 64;
// A held read is answered after at most this long even when nothing came,
// so a guest that counts its polls sees them advance, and a machine whose
// input is queued without a wake (a host that writes stdin_rb itself) still
// takes it.
constexpr unsigned kIdleHoldUs = 10000;

// Counts one port access in `empty_reads`, the run of consecutive
// line-status reads (port 0x3FD) that found no input with no other port
// access between them (`value` is the IN result; ignored for an OUT).
// True when this read is to be held: from the kIdlePollReads-th on.
bool idle_poll_note(uint32_t *empty_reads, bool is_in, uint16_t port, uint32_t value);

// Holds a line-status read of `size` bytes that answered `seen` (defined
// in idle_sleep.cpp with the other idle waits).  Stores
// the line status to answer with in *status (`seen` when nothing changed)
// and returns true, or returns false when a stop ended the wait.
bool idle_poll_hold(vm_instance *vm, int size, uint32_t seen, unsigned hold_us, uint32_t *status);
