// Guest linear and physical memory for the system interpreter: the 4-level
// page walk with its permission checks and accessed/dirty bits, the
// translation cache in front of it, and checked reads and writes.  Every
// guest physical address, page-table entries included, is checked against
// guest RAM here and nowhere else; outside RAM, reads give all ones and
// writes are dropped.
#pragma once

#include <stdint.h>

#include "machine.h"

// Host address of guest physical [paddr, paddr + len) when it lies wholly in
// one RAM range of the memory map (pc/memory_map.h), else null.
uint8_t *x86_physical(x86_machine *m, uint64_t paddr, uint64_t len);

// Whether the current privilege makes an access a user-mode one.  Accesses
// the processor makes for itself (descriptor tables, the TSS, the stack of
// an event delivery) pass `system` true and are supervisor accesses.
inline bool x86_user_access(const x86_machine *m, bool system) {
    return !system && m->cpu.cpl == 3;
}

// Linear to physical for one access of `kind`; false with #PF (error code,
// CR2) or #GP (a non-canonical address) raised.
bool x86_translate(x86_machine *m, uint64_t linear, x86_access kind, bool system, uint64_t *paddr);

bool x86_read_slow(x86_machine *m, uint64_t linear, unsigned size, uint64_t *value, bool system);
bool x86_write_slow(x86_machine *m, uint64_t linear, unsigned size, uint64_t value, bool system);

// The cached translation of `linear` for `kind` in the current privilege,
// or null when it must be walked.
inline uint8_t *x86_tlb_lookup(x86_machine *m, uint64_t linear, x86_access kind, bool system) {
    const uint64_t page = linear >> 12;
    const x86_tlb_entry &e = m->tlb.entry[kind][x86_user_access(m, system) ? 1 : 0][page % kTlbEntries];
    return e.page == page ? e.host : nullptr;
}

// Whether a misaligned access of the program's raises #AC: at CPL 3 with
// CR0.AM and RFLAGS.AC (the processor's own accesses never do).
inline bool x86_alignment_checked(const x86_machine *m, bool system) {
    return !system && (m->cpu.rflags & kFlagAC) != 0 && m->cpu.cpl == 3 && (m->cpu.cr0 & kCr0AM) != 0;
}

// An access the inline path may answer: within one page, and aligned or
// not alignment-checked.
inline bool x86_fast_access(const x86_machine *m, uint64_t linear, unsigned size, bool system) {
    return (linear & 4095) <= 4096 - size && ((linear & (size - 1)) == 0 || !x86_alignment_checked(m, system));
}

// Checked accesses of 1, 2, 4 or 8 bytes, little-endian, at any alignment;
// an access that crosses a page is checked on both pages before any byte is
// written.  False with the fault raised.  The translation cache's hit is
// answered inline.
inline bool x86_read(x86_machine *m, uint64_t linear, unsigned size, uint64_t *value, bool system = false) {
    const uint8_t *page = x86_tlb_lookup(m, linear, X86_READ, system);
    if (page != nullptr && x86_fast_access(m, linear, size, system)) {
        uint64_t v = 0;
        __builtin_memcpy(&v, page + (linear & 4095), size);
        *value = v;
        return true;
    }
    return x86_read_slow(m, linear, size, value, system);
}

inline bool x86_write(x86_machine *m, uint64_t linear, unsigned size, uint64_t value, bool system = false) {
    uint8_t *page = x86_tlb_lookup(m, linear, X86_WRITE, system);
    if (page != nullptr && x86_fast_access(m, linear, size, system)) {
        __builtin_memcpy(page + (linear & 4095), &value, size);
        return true;
    }
    return x86_write_slow(m, linear, size, value, system);
}
// The same for `len` bytes (16-byte operands, fxsave's area, descriptors).
bool x86_read_bytes(x86_machine *m, uint64_t linear, void *out, unsigned len, bool system = false);
bool x86_write_bytes(x86_machine *m, uint64_t linear, const void *in, unsigned len, bool system = false);

// Raises the fault of a program's access of `len` bytes at `linear` that
// alignment checking refuses: the fault of one of its pages if it has one,
// else #AC(0); the manuals rank #GP, #SS and #PF above #AC.  For the
// instructions that check their own alignment (x87); `len` is at most 4096.
void x86_alignment_fault(x86_machine *m, uint64_t linear, unsigned len, x86_access kind);

// Host address of `len` (1..4096) bytes at `linear` that may be accessed as
// `kind` and lie in one page of guest RAM, or null when they do not (another
// page, outside RAM, or a fault: then nothing is raised).  The string
// instructions use it to move whole runs of bytes at once.
uint8_t *x86_direct(x86_machine *m, uint64_t linear, uint64_t len, x86_access kind);

// Instruction bytes: up to `len` from `linear`.  Returns how many were
// fetched: fewer only at a fault, which is raised when not even the first
// byte could be fetched (0) and left unraised otherwise.
unsigned x86_fetch(x86_machine *m, uint64_t linear, uint8_t *out, unsigned len);

// Drop every cached translation (CR0, CR4 or EFER.NXE changed), those but
// of global pages (a CR3 write; global pages only while CR4.PGE is set), or
// those of one linear page (invlpg, in constant time unless a large page
// may hold it).
void x86_tlb_flush(x86_machine *m);
void x86_tlb_flush_nonglobal(x86_machine *m);
void x86_tlb_flush_page(x86_machine *m, uint64_t linear);

inline bool x86_canonical(uint64_t linear) {
    return static_cast<uint64_t>((static_cast<int64_t>(linear << 16) >> 16)) == linear;
}
