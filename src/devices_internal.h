// Steps of devices_init that tests reach directly, so that a clock that could
// not be read and fixed dates can be checked without waiting for them, and
// the serial port's reset for the record's platform.
#pragma once

#include <time.h>

#include "nimbrava-vm.h"

// Clear the CMOS and its index, then fill it: the clock bytes and century from
// `utc` (left 0x00 when `utc` is null, i.e. the time could not be converted),
// the status registers, and the memory-size bytes from vm->memory_mb.
void devices_fill_cmos(vm_instance *vm, const struct tm *utc);

// The serial port's reset on the record's platform (vm->platform set):
// uart_init's values, with MCR 0 on VM_PLATFORM_PC as on a 16550 (the
// interrupt gate closed) and 0x08 on the default platform.
void uart_reset(vm_instance *vm);
