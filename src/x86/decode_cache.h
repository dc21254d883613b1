// Decoded instructions kept for reuse, keyed by where their bytes are in
// guest RAM (the host address, so every linear alias of a page shares them).
// A write to a page that holds decoded instructions bumps the page's
// generation, which retires them: the write path learns of such pages
// because their translations are kept out of the write TLB.
#pragma once

#include <stdint.h>

#include "insn.h"
#include "machine.h"

constexpr unsigned kDecodeCacheEntries = 1u << 14;

struct x86_decoded {
    const uint8_t *host;  // the instruction's first byte, or null
    uint64_t generation;  // its page's generation when decoded (never wraps)
    x86_insn insn;
};

struct x86_decode_cache {
    x86_decoded entry[kDecodeCacheEntries];
    // Per 4 KiB page of guest RAM (by offset in the host mapping): the
    // generation, and whether decoded instructions may come from it.
    uint64_t *page_generation;
    uint8_t *page_has_code;
    uint64_t pages;
};

// Allocates the cache for `ram_size` bytes of RAM; false when out of memory.
bool x86_decode_cache_init(x86_machine *m);
void x86_decode_cache_free(x86_machine *m);

// The decoded instruction at cpu.rip: from the cache, or decoded now (and
// kept when its bytes lie in one page of RAM).  Null with the fault raised.
const x86_insn *x86_decode_cached_slow(x86_machine *m, x86_insn *scratch);

inline x86_decoded *x86_decode_slot(x86_decode_cache *cache, const uint8_t *host) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(host);
    return &cache->entry[(a ^ (a >> 14)) & (kDecodeCacheEntries - 1)];
}

// The hit, answered inline: the page's fetch translation is cached, and the
// record decoded from these bytes is current.
inline const x86_insn *x86_decode_cached(x86_machine *m, x86_insn *scratch) {
    const uint64_t rip = m->cpu.rip;
    const uint64_t offset = rip & 4095;
    const uint64_t page = rip >> 12;
    const x86_tlb_entry &e = m->tlb.entry[X86_FETCH][m->cpu.cpl == 3 ? 1 : 0][page % kTlbEntries];
    if (e.page == page) {
        x86_decode_cache *cache = m->decode_cache;
        const uint8_t *host = e.host + offset;
        const x86_decoded *slot = x86_decode_slot(cache, host);
        if (slot->host == host &&
            slot->generation == cache->page_generation[static_cast<uint64_t>(e.host - m->vm->guest_mem) >> 12]) {
            return &slot->insn;
        }
    }
    return x86_decode_cached_slow(m, scratch);
}

// Instructions are decoded from `host` (in guest RAM) for keeping: writes to
// its page take the slow path from now on, so that each retires them.
void x86_decode_cache_note_code(x86_machine *m, const uint8_t *host);

// Forgets every decoded instruction and block: for a host that rewrote guest code
// behind the processor's back (the guest's own writes need no call).
void x86_decode_cache_flush(x86_machine *m);

// A device or the host wrote `len` bytes of guest RAM at `host` behind the
// processor (DMA): what was decoded from those pages is retired, as a
// guest's own write retires it.  Bytes outside RAM are ignored.
void x86_decode_cache_range_written(x86_machine *m, const uint8_t *host, uint64_t len);

// The write path: `host` (a page of guest RAM) is about to be written.
// Retires what was decoded from it; answers whether the page's translation
// may be kept in the write TLB (no decoded instructions come from it now).
bool x86_decode_cache_page_written(x86_machine *m, const uint8_t *host_page);
