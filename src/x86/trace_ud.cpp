#include "trace_ud.h"

#ifdef NIMBRAVA_TRACE_UD
#include <stdio.h>

#include "mmu.h"

void x86_trace_undefined_opcode(x86_machine *m) {
    const x86_cpu &cpu = m->cpu;
    // The bytes are read with the fault state saved: the trace changes nothing.
    const x86_cpu saved = cpu;
    uint8_t bytes[15];
    const unsigned n = x86_fetch(m, cpu.rip, bytes, sizeof bytes);
    m->cpu = saved;
    fprintf(stderr, "x86 #UD at cpl %u rip %#llx:", cpu.cpl, static_cast<unsigned long long>(cpu.rip));
    for (unsigned i = 0; i < n; i++) fprintf(stderr, " %02x", bytes[i]);
    fprintf(stderr, "\n");
}
#endif
