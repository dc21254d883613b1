// The descriptor vm_event_fd hands out: one eventfd per machine of the
// table, made at the first request, and signalled only on edges: output
// arriving in a ring the host had drained, room in an input ring the host
// had found full, and the worker's changes of status.  A record that a
// caller made for the building blocks is in no table and signals nothing.
#pragma once

#include "nimbrava-vm.h"

// The machine's eventfd (close-on-exec, non-blocking), made at the first
// call with a count of 1, so that a new waiter looks once; the same number
// for the rest of the process.  -1 when no descriptor can be made.
int console_events_fd(vm_instance *vm);

// vm_read_stdout's transfer: a read that leaves stdout_rb empty makes the
// next byte the guest sends signal.
int console_events_read_output(vm_instance *vm, void *buf, int size);

// vm_write_stdin's transfer: a write that finds stdin_rb full makes the next
// byte the guest takes signal.
int console_events_write_input(vm_instance *vm, const void *data, int len);

// Worker, after a byte went into stdout_rb: one atomic load unless the host
// drained the ring and waits for exactly this.
void console_events_output_queued(vm_instance *vm);

// Worker, after the guest took a byte from stdin_rb.
void console_events_input_taken(vm_instance *vm);

// Worker, after it changed the machine's status (running on entry, stopped
// when the run ends, however it ends).
void console_events_status_changed(vm_instance *vm);
