// The system interpreter as a backend of the PC platform: a machine's
// processor and devices created with it, its run loop, and the interrupt
// line the serial port raises from any thread.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// Allocates vm->system_cpu for a record set up by boot_setup_linux on the
// PC platform and loads the boot CPU state (entry with interrupts off).
// 0, or -1 with "System interpreter allocation failed" in vm->error.
int system_cpu_init(vm_instance *vm);

// Runs the guest until a stop, a power-off, or a triple fault (after which
// every later run ends at once, as a reset machine would need a reset).
void system_cpu_run(vm_instance *vm);

// Wakes a worker that sleeps in hlt, after a stop was requested.
void system_cpu_stop(vm_instance *vm);

// Frees vm->system_cpu.
void system_cpu_cleanup(vm_instance *vm);

// Any thread: the level of interrupt line `irq` (0-15); a worker that
// sleeps in hlt wakes to look.
void system_cpu_set_irq_line(vm_instance *vm, uint32_t irq, int level);

// The interpreter's own 8259A pair and 8254 (port 0x61 included), for the
// PC platform's port map: false, and nothing done, on a machine that does
// not run on the interpreter (under KVM the kernel serves these ports).
bool system_cpu_pic_read(vm_instance *vm, uint16_t port, uint8_t *value);
bool system_cpu_pic_write(vm_instance *vm, uint16_t port, uint8_t value);
bool system_cpu_pit_read(vm_instance *vm, uint16_t port, uint8_t *value);
bool system_cpu_pit_write(vm_instance *vm, uint16_t port, uint8_t value);

// A device wrote `len` bytes of guest RAM at `host` behind the processor
// (DMA): what the interpreter decoded from those pages is retired.  Does
// nothing on a machine that does not run on the interpreter.
void system_cpu_ram_written(vm_instance *vm, const uint8_t *host, uint64_t len);
