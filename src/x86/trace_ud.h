// A debugging aid, built only with -DNIMBRAVA_TRACE_UD=ON: every #UD the
// system interpreter raises is written to standard error with its rip,
// CPL and bytes, to find the instructions a guest reaches that are not
// implemented.  A normal build prints nothing.
#pragma once

#include "machine.h"

#ifdef NIMBRAVA_TRACE_UD
void x86_trace_undefined_opcode(x86_machine *m);
#else
inline void x86_trace_undefined_opcode(x86_machine *) {}
#endif
