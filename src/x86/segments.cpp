// Descriptor-table lookups and the checks of segment loads.  Every
// selector and table register is the guest's: each descriptor read is a
// checked supervisor access at base + index * 8 within the table's limit.
#include "segments.h"

#include "insn.h"
#include "mmu.h"

namespace {

// Turns a selector into a segment ready for a register in fixed steps: a null test, the descriptor
// read within its table's limit, type and privilege checks, the present check, then the accessed
// bit written back. A failing step returns false with the fault already raised, and the
// destination segment is assigned after the last step, so a refused load leaves it as it was. The
// TSS stack lookup makes a similar limit check on the task register, while the flat segments are
// built without reading a table.
constexpr uint16_t kSelectorTableLdt = 0x4;
constexpr uint64_t kDescPresent = 1ull << 47;
constexpr uint64_t kDescCodeOrData = 1ull << 44;
constexpr uint64_t kDescCode = 1ull << 43;
constexpr uint64_t kDescLong = 1ull << 53;
constexpr uint64_t kDescDefaultBig = 1ull << 54;
constexpr uint64_t kDescAccessed = 1ull << 40;

// The DPL is bits 45-46 of the descriptor, which become bits 5-6 of the attributes.
unsigned descriptor_dpl(uint64_t d) {
    return static_cast<unsigned>((d >> 45) & 3);
}

// The RPL does not count: selectors 0 to 3 are all null.
bool is_null(uint16_t selector) {
    return (selector & ~3u) == 0;
}

// A segment loaded from its descriptor marks the descriptor accessed in the
// table, as the processor does; a table the guest mapped read-only then
// faults (Linux's descriptors come with the bit set for that reason).
bool mark_accessed(x86_machine *m, uint16_t selector, uint64_t *d) {
    if ((*d & kDescAccessed) != 0) return true;
    const x86_cpu &cpu = m->cpu;
    const uint64_t base = (selector & kSelectorTableLdt) != 0 ? cpu.ldtr.base : cpu.gdtr.base;
    // Only byte 5 of the entry, bits 40-47, is written back: selector 0x10 writes at base + 0x15.
    // The limit is not checked again, so the descriptor must have come from x86_read_descriptor.
    const uint64_t type_byte = ((*d >> 40) & 0xFF) | 1;
    if (!x86_write(m, base + (selector & ~7u) + 5, 1, type_byte, true)) return false;
    *d |= kDescAccessed;
    return true;
}

}  // namespace

bool x86_read_descriptor(x86_machine *m, uint16_t selector, uint64_t *descriptor) {
    const x86_cpu &cpu = m->cpu;
    const bool in_ldt = (selector & kSelectorTableLdt) != 0;
    const uint64_t base = in_ldt ? cpu.ldtr.base : cpu.gdtr.base;
    const uint64_t limit = in_ldt ? cpu.ldtr.limit : cpu.gdtr.limit;
    const uint64_t offset = selector & ~7u;
    // The limit is the offset of the last valid byte: with 0x17, selector 0x10 fits (0x10 + 7) and
    // 0x18 does not. A null selector is not refused here, so callers test for it first.
    if ((in_ldt && (cpu.ldtr.attributes & kSegAttrPresent) == 0) || offset + 7 > limit) {
        return x86_raise(&m->cpu, X86_GP, selector & ~3u);
    }
    return x86_read(m, base + offset, 8, descriptor, true);
}

x86_segment x86_segment_from_descriptor(uint16_t selector, uint64_t d) {
    x86_segment s;
    s.selector = selector;
    s.base = ((d >> 16) & 0xFFFFFF) | (((d >> 56) & 0xFF) << 24);
    uint32_t limit = static_cast<uint32_t>((d & 0xFFFF) | ((d >> 32) & 0xF0000));
    // With G set the limit counts 4 KiB units: 0xFFFFF becomes 0xFFFFFFFF, and 0 becomes 0xFFF.
    if (d & (1ull << 55)) limit = (limit << 12) | 0xFFF;
    s.limit = limit;
    // The mask drops bits 48-51, limit bits that sit among the attributes.
    s.attributes = static_cast<uint16_t>((d >> 40) & 0xF0FF);
    return s;
}

bool x86_load_data_segment(x86_machine *m, uint8_t index, uint16_t selector) {
    x86_cpu *cpu = &m->cpu;
    if (is_null(selector)) {
        // In 64-bit mode SS may be null below CPL 3, with the selector's
        // RPL equal to CPL; the others may always be null.
        if (index == X86_SS && (cpu->cpl == 3 || (selector & 3) != cpu->cpl)) return x86_raise(cpu, X86_GP, 0);
        x86_segment &s = cpu->seg[index];
        s.selector = selector;
        s.base = 0;
        s.limit = 0;
        s.attributes = 0;
        return true;
    }
    uint64_t d;
    if (!x86_read_descriptor(m, selector, &d)) return false;
    const bool code = (d & kDescCode) != 0;
    // Bit 41 means readable for code and writable for data.
    const bool readable_or_writable = (d & (1ull << 41)) != 0;
    const uint16_t error = selector & ~3u;
    if ((d & kDescCodeOrData) == 0) return x86_raise(cpu, X86_GP, error);
    if (index == X86_SS) {
        if (code || !readable_or_writable || (selector & 3) != cpu->cpl || descriptor_dpl(d) != cpu->cpl) {
            return x86_raise(cpu, X86_GP, error);
        }
        // A stack segment that is not present raises the stack fault, where the other registers
        // raise #NP.
        if ((d & kDescPresent) == 0) return x86_raise(cpu, X86_SSF, error);
    } else {
        if (code && !readable_or_writable) return x86_raise(cpu, X86_GP, error);
        if ((d & kDescPresent) == 0) return x86_raise(cpu, X86_NP, error);
    }
    // Comes after every check, so a refused descriptor is not marked in the guest's table.
    if (!mark_accessed(m, selector, &d)) return false;
    cpu->seg[index] = x86_segment_from_descriptor(selector, d);
    return true;
}

// The selector stored in *segment carries `cpl` as its RPL: 0x10 checked at 3 gives 0x13.
bool x86_check_code_segment(x86_machine *m, uint16_t selector, uint8_t cpl, x86_segment *segment) {
    x86_cpu *cpu = &m->cpu;
    const uint16_t error = selector & ~3u;
    if (is_null(selector)) return x86_raise(cpu, X86_GP, 0);
    uint64_t d;
    if (!x86_read_descriptor(m, selector, &d)) return false;
    if ((d & kDescCodeOrData) == 0 || (d & kDescCode) == 0) return x86_raise(cpu, X86_GP, error);
    const bool conforming = (d & (1ull << 42)) != 0;
    // Conforming code may be more privileged than `cpl`, other code must match it: at 3, DPL 0
    // passes only if conforming.
    if (conforming ? descriptor_dpl(d) > cpl : descriptor_dpl(d) != cpl) return x86_raise(cpu, X86_GP, error);
    if ((d & kDescPresent) == 0) return x86_raise(cpu, X86_NP, error);
    // Only 64-bit code runs here.
    if ((d & kDescLong) == 0 || (d & kDescDefaultBig) != 0) return x86_raise(cpu, X86_GP, error);
    if (!mark_accessed(m, selector, &d)) return false;
    *segment = x86_segment_from_descriptor(static_cast<uint16_t>((selector & ~3u) | cpl), d);
    return true;
}

bool x86_tss_stack(x86_machine *m, unsigned level, unsigned ist, uint64_t *rsp) {
    const x86_segment &tr = m->cpu.tr;
    // Level 0 is at offset 4 and level 2 at 20; IST slot 1 is at 36 and slot 7 at 84.
    const uint64_t offset = ist != 0 ? 36 + 8 * (ist - 1) : 4 + 8 * level;
    if ((tr.attributes & kSegAttrPresent) == 0 || offset + 7 > tr.limit) {
        return x86_raise(&m->cpu, X86_TS, tr.selector & ~3u);
    }
    return x86_read(m, tr.base + offset, 8, rsp, true);
}

x86_segment x86_flat_code(uint16_t selector, uint8_t dpl) {
    // The DPL goes into attribute bits 5-6: 3 turns 0xA09B into 0xA0FB.
    return {0, 0xFFFFFFFF, selector, static_cast<uint16_t>(0xA09B | (dpl << 5))};
}

x86_segment x86_flat_data(uint16_t selector, uint8_t dpl) {
    return {0, 0xFFFFFFFF, selector, static_cast<uint16_t>(0xC093 | (dpl << 5))};
}
