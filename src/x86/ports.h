// Port I/O of the system interpreter, through the PC platform's port map.
#pragma once

#include <stdint.h>

#include "machine.h"

uint32_t x86_port_in(x86_machine *m, uint16_t port, unsigned size);
void x86_port_out(x86_machine *m, uint16_t port, unsigned size, uint32_t value);

// Whether the current privilege may use ports at all (CPL <= IOPL); the
// TSS's permission bitmap is not consulted: every port is refused above it.
inline bool x86_io_allowed(const x86_cpu *cpu) {
    return cpu->cpl <= ((cpu->rflags >> 12) & 3);
}
