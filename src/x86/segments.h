// Segment registers and descriptor tables as long mode still uses them: the
// code segment's privilege and mode, SS for privilege changes, FS and GS
// bases, the TSS for the stacks of an event.  Compatibility mode (a code
// segment without L) is not run: loading one raises #GP.
#pragma once

#include <stdint.h>

#include "machine.h"

// The 8-byte descriptor `selector` names in the GDT or LDT.  False with #GP
// (selector) when it lies beyond the table's limit; `error_code` is the
// error code to raise with (the selector, or 0 for a null one).
bool x86_read_descriptor(x86_machine *m, uint16_t selector, uint64_t *descriptor);

// The register form of a descriptor: base (low 32 bits), limit (scaled by
// G), attributes.
x86_segment x86_segment_from_descriptor(uint16_t selector, uint64_t descriptor);

// mov to DS, ES, FS, GS or SS (and pop): checks as the processor makes them
// in 64-bit mode; a null selector is allowed for all but SS above CPL 0.
bool x86_load_data_segment(x86_machine *m, uint8_t index, uint16_t selector);

// A far transfer's new code segment at privilege `cpl` (the selector's RPL
// for returns): must be a present 64-bit code segment.  False with #GP or
// #NP raised.  Does not change CS; *segment is what to load.
bool x86_check_code_segment(x86_machine *m, uint16_t selector, uint8_t cpl, x86_segment *segment);

// The stack pointer the TSS holds for privilege `level` (0-2) or IST slot
// `ist` (1-7, taking precedence when nonzero).
bool x86_tss_stack(x86_machine *m, unsigned level, unsigned ist, uint64_t *rsp);

// The flat 64-bit code and data segments that syscall and sysret load.
x86_segment x86_flat_code(uint16_t selector, uint8_t dpl);
x86_segment x86_flat_data(uint16_t selector, uint8_t dpl);
