// One step of the system interpreter, for the run loop and for tests that
// drive the processor directly.
#pragma once

#include "machine.h"

enum x86_step_result {
    X86_STEP_DONE,    // an instruction ran, or an event was delivered
    X86_STEP_HALTED,  // the processor is halted (hlt) and no interrupt is due
    X86_STEP_END,     // the run must end: a power-off, a reset or a triple fault
};

// An interrupt if one is due and allowed, else the next instruction; a
// fault it raises is delivered before returning.  The devices are not
// brought up to date here (the run loop does that).
x86_step_result x86_step(x86_machine *m);

// Moves the interrupt lines other threads (or the devices, from inside an
// instruction) raised or lowered into the PIC.
void x86_sample_irq_lines(x86_machine *m);
