// How translated code goes on into the code of the block after it without
// the run loop, where that block's address is not known when the code is
// emitted: a ret's return address, or a jump whose target lies in another
// page (whose mapping, and so whose block, the code cannot know).  Such an
// exit looks its target's linear address up in the jump cache, a small
// table the run loop fills as it enters translated code, and goes on into
// the block noted there only while the block cache's chain epoch is the one
// noted with it: the epoch moves with every fetch translation cached or
// dropped, a change of ring, a decode, a translation, a write that retires
// code and a flush, so an entry that still matches names the block the run
// loop would find at that address, current, and translated for this ring.
// A jump in the same page is patched straight into the next block's code
// instead (block.cpp), which no mapping can change.
//
// Translated code runs only at addresses at least 4 GiB from the
// non-canonical hole (every rip a jump of its code reaches is then
// canonical, whichever block of a page it went on into), and never where an
// alignment check could apply: neither can change while translated code
// runs, so the run loop's look before entering holds for every block the
// code goes on into.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mmu.h"
#include "translate_emit.h"

struct x86_machine;
struct x86_block;

constexpr unsigned kJumpCacheBits = 11;
constexpr unsigned kJumpCacheEntries = 1u << kJumpCacheBits;
constexpr uint32_t kJumpCacheHash = 0x9E3779B1u;

struct x86_jump_entry {
    uint64_t rip;          // the linear address of the block's first instruction
    uint64_t epoch;        // the chain epoch it was noted in
    const uint8_t *code;   // where its translated code is entered from another's
    uint64_t unused;       // entries of 32 bytes, indexed with a shift
};
static_assert(sizeof(x86_jump_entry) == 32, "the emitted look indexes entries of 32 bytes");

struct x86_jump_cache {
    x86_jump_entry entry[kJumpCacheEntries];
};

inline unsigned x86_jump_index(uint64_t rip) {
    return (static_cast<uint32_t>(rip) * kJumpCacheHash) >> (32 - kJumpCacheBits);
}

// Whether translated code may run at `rip`: far enough from the
// non-canonical hole that no jump of up to 2 GiB from its page leaves the
// canonical range.
inline bool x86_translated_code_may_run_at(uint64_t rip) {
    constexpr uint64_t kMargin = uint64_t{1} << 32;
    return x86_canonical(rip + kMargin) && x86_canonical(rip - kMargin);
}

// Empties the table (every entry matches no epoch).
void x86_jump_cache_clear(x86_jump_cache *jumps);

// Notes that the translated block `b` (entered from other blocks' code at
// translated_entry) is the current one at `rip` in the chain epoch now.
void x86_jump_cache_note(x86_machine *m, uint64_t rip, const x86_block *b);

// The look: the target's linear address is in r11, the guest's registers in
// the processor record, its status flags saved in rax (as lahf and seto
// leave them).  Jumps into the block found, with the guest's flags back in
// the host's; else goes on after the code emitted, with r8-r11 changed and
// the flags still in rax.  `rbp` holds the processor record, whose machine
// holds the table and the epoch.
void x86_emit_jump_lookup(emit::buffer &e, const x86_machine *m);
