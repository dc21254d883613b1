// Exceptions and interrupts through the 64-bit IDT: gates, error codes, IST
// stacks, privilege changes with their stack switch, and the double and
// triple fault.
#pragma once

#include <stdint.h>

#include "machine.h"

enum x86_event_kind : uint8_t {
    X86_EVENT_EXCEPTION,  // raised by an instruction; rip points at it
    X86_EVENT_EXTERNAL,   // an interrupt from the PIC; rip points at the next instruction
    X86_EVENT_SOFTWARE,   // int n, int3: the gate's DPL is checked against CPL
};

// Delivers the exception the last instruction raised (cpu.fault_*), with
// the double fault for a fault met on the way, and a triple fault ending
// the run.  False when the processor shut down (m->shutdown set).
bool x86_deliver_fault(x86_machine *m);

// One delivery of an interrupt or a software interrupt; false with the
// exception it met raised and not yet delivered.  int n uses it so that such
// a fault points at the int, as every fault points at its instruction.
bool x86_try_deliver_interrupt(x86_machine *m, uint8_t vector, x86_event_kind kind);

// The debug state at the start of an instruction, for a processor with TF
// or RF set: RF lasts one instruction (it is cleared now; an iretq may set it
// again for the next), and TF asks for a single-step trap after this one.
// Answers whether to take that trap.
bool x86_debug_before(x86_machine *m);

// The single-step trap after an instruction that completed (rip on the
// next): DR6.BS, then #DB, unless the instruction blocked it.  False on
// shutdown.
bool x86_single_step_trap(x86_machine *m);

// Delivers an interrupt or a software interrupt; an exception met on the
// way is then delivered as x86_deliver_fault does.  False on shutdown.
bool x86_deliver_interrupt(x86_machine *m, uint8_t vector, x86_event_kind kind);
