// Steps of devices_init that tests reach directly, so that a clock that could
// not be read and fixed dates can be checked without waiting for them.
#pragma once

#include <time.h>

#include "nimbrava-vm.h"

// Clear the CMOS and its index, then fill it: the clock bytes and century from
// `utc` (left 0x00 when `utc` is null, i.e. the time could not be converted),
// the status registers, and the memory-size bytes from vm->memory_mb.
void devices_fill_cmos(vm_instance *vm, const struct tm *utc);
