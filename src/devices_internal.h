// Steps of devices_init that tests reach directly, so that a clock that could
// not be read and fixed dates can be checked without waiting for them, and
// the serial port's reset for the record's platform.
#pragma once

#include <time.h>

#include "nimbrava-vm.h"
#include "platform.h"

// Clear the CMOS and its index, then fill it: the clock bytes and century from
// `utc` (left 0x00 when `utc` is null, i.e. the time could not be converted),
// the status registers, and the memory-size bytes from vm->memory_mb.
void devices_fill_cmos(vm_instance *vm, const struct tm *utc);

// The serial port's reset on the record's platform (vm->platform set):
// uart_init's values, with the platform's MCR: 0 on VM_PLATFORM_PC as on a
// 16550 (the interrupt gate closed), 0x08 on the default platform.
void uart_reset(vm_instance *vm);

// Any host thread, after bytes entered stdin_rb (vm_write_stdin): raises
// the serial line when the guest armed the receive interrupt.
void uart_host_queued_input(vm_instance *vm);

// Any host thread, after bytes left stdout_rb (vm_read_stdout): where the
// transmitter waits for room, the room ends a busy transmitter, raises the
// transmitter-empty interrupt the guest armed, and wakes a polling worker.
void uart_host_took_output(vm_instance *vm);
