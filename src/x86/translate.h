// The translator: a block that has run often enough becomes host code.
// The guest and the host share an instruction set, so an integer
// instruction runs as itself, on host registers that hold the guest's for
// the length of the block, and leaves the status flags exactly as the
// reference computes them (it runs the same host instruction).  Its memory
// operands (64-bit code) go through an inline look into the translation
// cache, and anything the look does not answer is a side exit to the block
// engine at that instruction.  A block is translated from its first record
// up to the first one the translator does not take; the block engine runs
// the rest from there, so coverage grows form by form.  Translated code
// touches only the processor record it is given (with the machine's
// translation cache beside it), its own stack, and guest RAM at host
// addresses the translation cache gave; it jumps only within itself, into
// the code of other blocks of its page where the run loop patched it to,
// and to code the jump cache names (translate_link.h), which only the run
// loop fills: no guest input can make it reach other host memory.  Its
// translations live and die with their blocks (block.h), so a write to
// their page retires them with the block (and every block of the page,
// which alone its patched jumps lead into, and every jump cache entry),
// before anything from that page runs again.
#pragma once

#include <stdint.h>

#include "block.h"

// How many runs of a block make it hot (8 and 128 measured no better on
// the test kernel's boot, within this shared machine's noise).
constexpr uint32_t kTranslateThreshold = 32;
// The fewest instructions worth a translation that does not loop: any,
// since hot blocks jump into each other's code (the call in and out is
// paid once for a run of them); 8, before that, left half the boot's
// instructions to the block engine.
constexpr uint32_t kTranslateShortest = 1;

// What build() keeps beside each record: the form the translator knows it
// by, or 0 when it takes no such record.
uint8_t x86_translate_form(const x86_insn *in);

// The form of a compare record the block engine fused with the jcc after
// it (x86_block_fuse), from the compare's own form.
uint8_t x86_translate_fused_form(uint8_t compare_form, const x86_insn *jcc);

enum x86_translate_result : uint8_t {
    X86_TRANSLATED,
    X86_UNTRANSLATABLE,    // not even its first record is taken; not tried again
    X86_CODE_CACHE_FULL,   // the caller drops every block, recycles the cache and goes on
    X86_NO_CODE_CACHE,     // the host gives no executable memory: the translator stays off
};

// Translates `b`, whose first record is at the linear address `rip`.
x86_translate_result x86_translate(x86_machine *m, x86_block *b, uint64_t rip);

// Empties the code cache: only after every block pointing into it is gone.
void x86_translate_recycle(x86_machine *m);
void x86_translate_free(x86_machine *m);
