// Operand access for handlers: registers by size, the effective address of a
// ModRM operand, the operand itself wherever it lives, and the stack.  One
// path for every form, so a handler never cares which form it came in.
#pragma once

#include <stdint.h>

#include "insn.h"
#include "mmu.h"

inline uint64_t x86_size_mask(unsigned size) {
    return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

inline uint64_t x86_sign_extend(uint64_t value, unsigned size) {
    const unsigned shift = 64 - 8 * size;
    return static_cast<uint64_t>(static_cast<int64_t>(value << shift) >> shift);
}

// Without a REX prefix, byte registers 4-7 are AH, CH, DH and BH.
inline uint64_t x86_get_reg(const x86_cpu *cpu, uint8_t reg, unsigned size, uint8_t rex) {
    if (size == 1 && rex == 0 && reg >= 4 && reg < 8) return (cpu->gpr[reg - 4] >> 8) & 0xFF;
    return cpu->gpr[reg] & x86_size_mask(size);
}

// A 32-bit write clears the upper half; 8- and 16-bit writes merge.
inline void x86_set_reg(x86_cpu *cpu, uint8_t reg, unsigned size, uint64_t value, uint8_t rex) {
    switch (size) {
        case 1:
            if (rex == 0 && reg >= 4 && reg < 8) {
                uint64_t &r = cpu->gpr[reg - 4];
                r = (r & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
            } else {
                cpu->gpr[reg] = (cpu->gpr[reg] & ~uint64_t{0xFF}) | (value & 0xFF);
            }
            break;
        case 2: cpu->gpr[reg] = (cpu->gpr[reg] & ~uint64_t{0xFFFF}) | (value & 0xFFFF); break;
        case 4: cpu->gpr[reg] = value & 0xFFFFFFFF; break;
        default: cpu->gpr[reg] = value; break;
    }
}

inline uint64_t x86_segment_base(const x86_cpu *cpu, uint8_t segment) {
    return segment == X86_FS || segment == X86_GS ? cpu->seg[segment].base : 0;
}

// The offset of a memory operand, before the segment base: base + index *
// scale + displacement, RIP-relative from the next instruction.
inline uint64_t x86_offset(const x86_cpu *cpu, const x86_insn *in) {
    uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(in->disp));
    if (in->base == kRipBase) {
        offset += cpu->rip;  // handlers run with rip on the next instruction
    } else if (in->base != kNoRegister) {
        offset += cpu->gpr[in->base];
    }
    if (in->index != kNoRegister) offset += cpu->gpr[in->index] << in->scale;
    return in->addrsize == 4 ? offset & 0xFFFFFFFF : offset;
}

inline uint64_t x86_linear(const x86_cpu *cpu, const x86_insn *in) {
    return x86_offset(cpu, in) + x86_segment_base(cpu, in->segment);
}

// The ModRM operand of `size` bytes: a register for mod 3, else memory.
inline bool x86_read_rm(x86_machine *m, const x86_insn *in, unsigned size, uint64_t *value) {
    if (in->mod == 3) {
        *value = x86_get_reg(&m->cpu, in->rm, size, in->rex);
        return true;
    }
    return x86_read(m, x86_linear(&m->cpu, in), size, value);
}

inline bool x86_write_rm(x86_machine *m, const x86_insn *in, unsigned size, uint64_t value) {
    if (in->mod == 3) {
        x86_set_reg(&m->cpu, in->rm, size, value, in->rex);
        return true;
    }
    return x86_write(m, x86_linear(&m->cpu, in), size, value);
}

// A read-modify-write operand: the address is computed once, and the write
// goes where the read came from.
struct x86_rm_ref {
    bool is_reg;
    uint64_t linear;
};

inline x86_rm_ref x86_rm_locate(const x86_cpu *cpu, const x86_insn *in) {
    return {in->mod == 3, in->mod == 3 ? 0 : x86_linear(cpu, in)};
}

inline bool x86_ref_read(x86_machine *m, const x86_insn *in, const x86_rm_ref &ref, unsigned size, uint64_t *value) {
    if (ref.is_reg) {
        *value = x86_get_reg(&m->cpu, in->rm, size, in->rex);
        return true;
    }
    return x86_read(m, ref.linear, size, value);
}

inline bool x86_ref_write(x86_machine *m, const x86_insn *in, const x86_rm_ref &ref, unsigned size, uint64_t value) {
    if (ref.is_reg) {
        x86_set_reg(&m->cpu, in->rm, size, value, in->rex);
        return true;
    }
    return x86_write(m, ref.linear, size, value);
}

// Accesses through the stack pointer (or rbp as the frame pointer): a
// non-canonical address there is #SS(0), not #GP(0).
inline bool x86_stack_read(x86_machine *m, uint64_t linear, unsigned size, uint64_t *value) {
    if (!x86_canonical(linear)) return x86_raise(&m->cpu, X86_SSF, 0);
    return x86_read(m, linear, size, value);
}

inline bool x86_stack_write(x86_machine *m, uint64_t linear, unsigned size, uint64_t value) {
    if (!x86_canonical(linear)) return x86_raise(&m->cpu, X86_SSF, 0);
    return x86_write(m, linear, size, value);
}

// The stack is always 64-bit here (long mode); pushes of `size` 2 or 8.
inline bool x86_push(x86_machine *m, uint64_t value, unsigned size) {
    const uint64_t rsp = m->cpu.gpr[X86_RSP] - size;
    if (!x86_stack_write(m, rsp, size, value)) return false;
    m->cpu.gpr[X86_RSP] = rsp;
    return true;
}

inline bool x86_pop(x86_machine *m, unsigned size, uint64_t *value) {
    if (!x86_stack_read(m, m->cpu.gpr[X86_RSP], size, value)) return false;
    m->cpu.gpr[X86_RSP] += size;
    return true;
}

// Status flags from a host instruction's RFLAGS, `which` of them.
inline void x86_take_flags(x86_cpu *cpu, uint64_t host_flags, uint64_t which) {
    cpu->rflags = (cpu->rflags & ~which) | (host_flags & which);
}
