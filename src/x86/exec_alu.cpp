// Arithmetic and logic.  The status flags come from the host instruction of
// the same width (host_alu.h); a memory destination is read, computed and
// written back at one address.
#include "alu_dispatch.h"
#include "handlers.h"
#include "operands.h"

namespace {

// The ALU operation of a 00-3F opcode: bits 5-3.
unsigned opcode_op(const x86_insn *in) {
    // For example 0x29 gives 5 (sub) and 0x3B gives 7 (cmp); the low three bits, which pick the
    // operand form and size, fall away.
    return (in->opcode >> 3) & 7;
}

// Shared by the register and immediate forms with an r/m destination. The operand is located once
// so the read and the write-back use one address, and the flags are taken last, so a fault on
// either access leaves rflags as they were.
x86_status alu_into_rm(x86_machine *m, const x86_insn *in, unsigned op, uint64_t src) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const x86_rm_ref ref = x86_rm_locate(cpu, in);
    uint64_t dst;
    if (!x86_ref_read(m, in, ref, size, &dst)) return X86_FAULT;
    // The current rflags go in because adc and sbb (ops 2 and 3) need the incoming carry.
    const uint64_t flags = alu_sized(op, size, &dst, src, cpu->rflags);
    // Op 7 is cmp, which wants only the flags: its destination is not written, so comparing
    // against read-only memory raises no write fault.
    if ((op & 7) != 7 && !x86_ref_write(m, in, ref, size, dst)) return X86_FAULT;
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

// The one-operand multiply, whose product is twice the operand's width: AX for bytes, otherwise
// split over rDX:rAX. The operand is read before any register changes, so it may itself be rAX or
// rDX.
template <bool Signed>
x86_status multiply(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    uint64_t src;
    if (!x86_read_rm(m, in, size, &src)) return X86_FAULT;
    const uint64_t mask = x86_size_mask(size);
    bool overflow;
    if (size == 1) {
        const uint64_t al = cpu->gpr[X86_RAX] & 0xFF;
        // The same bytes differ by signedness: 0xFF times 0xFF is 1 signed (-1 * -1) but 0xFE01
        // unsigned.
        const uint64_t product = Signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(al)) *
                                                                 static_cast<int8_t>(src))
                                        : al * (src & 0xFF);
        x86_set_reg(cpu, X86_RAX, 2, product, 1);
        // Signed overflow means AX is not the sign extension of AL: -128 * 2 gives 0xFF00, whose
        // low byte extends to 0 rather than -256, so the flags are set.
        overflow = Signed ? static_cast<int64_t>(static_cast<int8_t>(product)) != static_cast<int64_t>(static_cast<int16_t>(product))
                          : (product & 0xFF00) != 0;
    } else {
        const unsigned bits = 8 * size;
        unsigned __int128 wide;
        if (Signed) {
            const __int128 a = static_cast<int64_t>(x86_sign_extend(cpu->gpr[X86_RAX] & mask, size));
            const __int128 b = static_cast<int64_t>(x86_sign_extend(src & mask, size));
            const __int128 p = a * b;
            wide = static_cast<unsigned __int128>(p);
            // The signed product fits when its low half, sign-extended, gives it back. With 32
            // bits, 0x7FFFFFFF * 2 has the low half 0xFFFFFFFE, which reads as -2, so it
            // overflows; -1 * 1 does not, although its high half is all ones.
            const __int128 low_extended = static_cast<int64_t>(x86_sign_extend(static_cast<uint64_t>(wide) & mask, size));
            overflow = low_extended != p;
        } else {
            wide = static_cast<unsigned __int128>(cpu->gpr[X86_RAX] & mask) * (src & mask);
            overflow = (wide >> bits) != 0;
        }
        const uint64_t low = static_cast<uint64_t>(wide) & mask;
        const uint64_t high = static_cast<uint64_t>(wide >> bits) & mask;
        x86_set_reg(cpu, X86_RAX, size, low, 1);
        x86_set_reg(cpu, X86_RDX, size, high, 1);
    }
    // CF and OF say the high half mattered; SF, ZF, AF and PF are undefined
    // and kept.
    cpu->rflags = (cpu->rflags & ~(kFlagCF | kFlagOF)) | (overflow ? kFlagCF | kFlagOF : 0);
    return X86_NEXT;
}

// Divides the double-width accumulator by the operand. Each divide error is raised before the
// first register write, so the faulting instruction leaves rAX and rDX intact; the status flags
// are not touched at all.
template <bool Signed>
x86_status divide(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    uint64_t src;
    if (!x86_read_rm(m, in, size, &src)) return X86_FAULT;
    const uint64_t mask = x86_size_mask(size);
    src &= mask;
    if (src == 0) return x86_fault(cpu, X86_DE);
    const unsigned bits = 8 * size;
    // The dividend: AX for bytes, else rDX:rAX.
    unsigned __int128 dividend;
    if (size == 1) {
        dividend = cpu->gpr[X86_RAX] & 0xFFFF;
    } else {
        // With 32 bits, EDX = 1 and EAX = 0 make the dividend 2^32. The masks keep stale upper
        // register bits out of it.
        dividend = (static_cast<unsigned __int128>(cpu->gpr[X86_RDX] & mask) << bits) | (cpu->gpr[X86_RAX] & mask);
    }
    uint64_t quotient, remainder;
    if (Signed) {
        // The dividend's sign bit is moved up to bit 127 and then shifted back arithmetically. For
        // bytes, AX = 0xFFF9 moves by 112 and becomes -7; for 64-bit operands the shift is 0, as
        // the dividend already fills the type.
        const unsigned total = 2 * bits;
        // Sign-extend the 2*bits-wide dividend to 128 bits.
        __int128 n = static_cast<__int128>(dividend << (128 - total)) >> (128 - total);
        const __int128 d = static_cast<int64_t>(x86_sign_extend(src, size));
        const __int128 limit = static_cast<__int128>(1) << (bits - 1);
        // The one quotient __int128 cannot hold, -2^127 / -1, overflows any
        // destination anyway.
        const __int128 most_negative = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
        // This has to come before the division, since that quotient would be undefined behaviour
        // in the host's own arithmetic.
        if (d == -1 && n == most_negative) return x86_fault(cpu, X86_DE);
        // C++ truncates toward zero and gives the remainder the dividend's sign, which is what
        // idiv does: -7 / 2 is -3 with remainder -1.
        const __int128 q = n / d;
        const __int128 r = n % d;
        // The range is lopsided. For bytes the limit is 128, so 256 / 2 = 128 faults while -256 /
        // 2 = -128 fits.
        if (q >= limit || q < -limit) return x86_fault(cpu, X86_DE);
        quotient = static_cast<uint64_t>(q) & mask;
        remainder = static_cast<uint64_t>(r) & mask;
    } else {
        const unsigned __int128 q = dividend / src;
        // A quotient wider than the operand is a divide error as well: EDX:EAX = 2^32 divided by 1
        // needs 33 bits.
        if ((q >> bits) != 0) return x86_fault(cpu, X86_DE);
        quotient = static_cast<uint64_t>(q) & mask;
        remainder = static_cast<uint64_t>(dividend % src) & mask;
    }
    if (size == 1) {
        // Byte results share AX, quotient in AL and remainder in AH: 7 / 2 leaves 0x0103.
        x86_set_reg(cpu, X86_RAX, 2, quotient | (remainder << 8), 1);
    } else {
        x86_set_reg(cpu, X86_RAX, size, quotient, 1);
        x86_set_reg(cpu, X86_RDX, size, remainder, 1);
    }
    return X86_NEXT;
}

// The two- and three-operand imul: only the low half of the product is kept, and CF and OF report
// whether that lost anything. The operands arrive as values, so the destination may also be a
// source.
x86_status imul_into_reg(x86_machine *m, const x86_insn *in, uint64_t a, uint64_t b) {
    x86_cpu *cpu = &m->cpu;
    uint64_t flags;
    uint64_t result;
    switch (in->opsize) {
        case 2: {
            uint16_t d = static_cast<uint16_t>(a);
            flags = host_alu::imul2<uint16_t>(&d, static_cast<uint16_t>(b));
            result = d;
            break;
        }
        case 4: {
            uint32_t d = static_cast<uint32_t>(a);
            flags = host_alu::imul2<uint32_t>(&d, static_cast<uint32_t>(b));
            result = d;
            break;
        }
        default: {
            uint64_t d = a;
            flags = host_alu::imul2<uint64_t>(&d, b);
            result = d;
            break;
        }
    }
    x86_set_reg(cpu, in->reg, in->opsize, result, in->rex);
    // Only CF and OF are taken from the host; the other status flags keep their guest values.
    x86_take_flags(cpu, flags, kFlagCF | kFlagOF);
    return X86_NEXT;
}

x86_status set_flag(x86_machine *m, uint64_t flag, bool on) {
    m->cpu.rflags = on ? m->cpu.rflags | flag : m->cpu.rflags & ~flag;
    return X86_NEXT;
}

}  // namespace

// op Eb/Ev, Gb/Gv
X86_HANDLER(alu_rm_reg) {
    return alu_into_rm(m, in, opcode_op(in), x86_get_reg(&m->cpu, in->reg, in->opsize, in->rex));
}

// op Gb/Gv, Eb/Ev
X86_HANDLER(alu_reg_rm) {
    x86_cpu *cpu = &m->cpu;
    uint64_t src;
    // The r/m operand is read first, so a fault leaves the destination register and the flags
    // unchanged.
    if (!x86_read_rm(m, in, in->opsize, &src)) return X86_FAULT;
    uint64_t dst = x86_get_reg(cpu, in->reg, in->opsize, in->rex);
    const unsigned op = opcode_op(in);
    const uint64_t flags = alu_sized(op, in->opsize, &dst, src, cpu->rflags);
    if (op != 7) x86_set_reg(cpu, in->reg, in->opsize, dst, in->rex);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

// op AL/rAX, imm
X86_HANDLER(alu_acc_imm) {
    x86_cpu *cpu = &m->cpu;
    // The full register goes in; the operation works at opsize, and the write below stores that
    // width only.
    uint64_t dst = cpu->gpr[X86_RAX];
    const unsigned op = opcode_op(in);
    const uint64_t flags = alu_sized(op, in->opsize, &dst, in->imm, cpu->rflags);
    if (op != 7) x86_set_reg(cpu, X86_RAX, in->opsize, dst, 1);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

// 80, 81, 83: op Eb/Ev, imm
X86_HANDLER(alu_rm_imm) {
    // For these opcodes the reg field selects the operation instead of a register: 0 is add, 7 is
    // cmp. The mask keeps it to three bits.
    return alu_into_rm(m, in, in->reg & 7, in->imm);
}

// test: and without the write
X86_HANDLER(test_rm_reg) {
    x86_cpu *cpu = &m->cpu;
    uint64_t dst;
    if (!x86_read_rm(m, in, in->opsize, &dst)) return X86_FAULT;
    // Op 4 is and; the result lands in the local copy and is dropped.
    const uint64_t flags = alu_sized(4, in->opsize, &dst, x86_get_reg(cpu, in->reg, in->opsize, in->rex), cpu->rflags);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

X86_HANDLER(test_rm_imm) {
    x86_cpu *cpu = &m->cpu;
    uint64_t dst;
    if (!x86_read_rm(m, in, in->opsize, &dst)) return X86_FAULT;
    const uint64_t flags = alu_sized(4, in->opsize, &dst, in->imm, cpu->rflags);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

X86_HANDLER(test_acc_imm) {
    x86_cpu *cpu = &m->cpu;
    uint64_t dst = cpu->gpr[X86_RAX];
    const uint64_t flags = alu_sized(4, in->opsize, &dst, in->imm, cpu->rflags);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

namespace {

// inc and dec keep CF.
x86_status unary_rm(x86_machine *m, const x86_insn *in, unsigned op, uint64_t which_flags) {
    x86_cpu *cpu = &m->cpu;
    const x86_rm_ref ref = x86_rm_locate(cpu, in);
    uint64_t v;
    if (!x86_ref_read(m, in, ref, in->opsize, &v)) return X86_FAULT;
    const uint64_t flags = unary_sized(op, in->opsize, &v);
    if (!x86_ref_write(m, in, ref, in->opsize, v)) return X86_FAULT;
    // Taken after the write has succeeded, so an instruction restarted after a page fault sees its
    // original flags.
    x86_take_flags(cpu, flags, which_flags);
    return X86_NEXT;
}

}  // namespace

// Incrementing a byte of 0xFF gives 0 and sets ZF, but a carry from an earlier add survives for a
// following adc.
X86_HANDLER(inc_rm) { return unary_rm(m, in, 0, kStatusFlags & ~kFlagCF); }
X86_HANDLER(dec_rm) { return unary_rm(m, in, 1, kStatusFlags & ~kFlagCF); }
X86_HANDLER(neg_rm) { return unary_rm(m, in, 2, kStatusFlags); }

// not: no flags
X86_HANDLER(not_rm) {
    const x86_rm_ref ref = x86_rm_locate(&m->cpu, in);
    uint64_t v;
    if (!x86_ref_read(m, in, ref, in->opsize, &v)) return X86_FAULT;
    // The complement flips all 64 bits of v, but the write takes only opsize bytes.
    if (!x86_ref_write(m, in, ref, in->opsize, ~v)) return X86_FAULT;
    return X86_NEXT;
}

X86_HANDLER(mul_rm) { return multiply<false>(m, in); }
// The one-operand form with the double-width result, unlike imul_reg_rm, which keeps the low half.
X86_HANDLER(imul1_rm) { return multiply<true>(m, in); }
X86_HANDLER(div_rm) { return divide<false>(m, in); }
X86_HANDLER(idiv_rm) { return divide<true>(m, in); }

// imul Gv, Ev
X86_HANDLER(imul_reg_rm) {
    uint64_t src;
    if (!x86_read_rm(m, in, in->opsize, &src)) return X86_FAULT;
    return imul_into_reg(m, in, x86_get_reg(&m->cpu, in->reg, in->opsize, in->rex), src);
}

// imul Gv, Ev, imm
X86_HANDLER(imul_reg_rm_imm) {
    uint64_t src;
    if (!x86_read_rm(m, in, in->opsize, &src)) return X86_FAULT;
    // The destination's old value plays no part here: both factors come from the r/m operand and
    // the immediate.
    return imul_into_reg(m, in, src, in->imm);
}

// cmpxchg Eb/Ev, Gb/Gv: compare with the accumulator; equal stores the
// register, unequal loads the accumulator.  A memory destination is written
// either way, as the processor's locked cycle does; a register destination
// only when equal, so an unequal 32-bit compare keeps its upper half.
X86_HANDLER(cmpxchg) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const x86_rm_ref ref = x86_rm_locate(cpu, in);
    uint64_t dst;
    if (!x86_ref_read(m, in, ref, size, &dst)) return X86_FAULT;
    uint64_t acc = cpu->gpr[X86_RAX];
    // The comparison is accumulator minus destination, in that order, so the flags match a cmp of
    // the two; acc is a local copy, and rAX itself is unchanged so far.
    const uint64_t flags = alu_sized(7, size, &acc, dst, cpu->rflags);
    const bool equal = (flags & kFlagZF) != 0;
    const uint64_t store = equal ? x86_get_reg(cpu, in->reg, size, in->rex) : dst;
    if ((equal || !ref.is_reg) && !x86_ref_write(m, in, ref, size, store)) return X86_FAULT;
    // Loaded only once the write has gone through, since a fault must leave the accumulator as it
    // was for the retry. With AL = 5 and 7 in memory, the 7 is written back and AL becomes 7.
    if (!equal) x86_set_reg(cpu, X86_RAX, size, dst, 1);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

// cmpxchg16b m128 (REX.W) or cmpxchg8b m64: rDX:rAX against memory, rCX:rBX
// stored when equal; only ZF changes.
X86_HANDLER(cmpxchg16b) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod == 3) return x86_fault(cpu, X86_UD);
    const unsigned half = (in->rex & 8) ? 8 : 4;
    const uint64_t linear = x86_linear(cpu, in);
    // Only the 16-byte form demands alignment; cmpxchg8b takes any address.
    if (half == 8 && (linear & 15) != 0) return x86_fault(cpu, X86_GP, 0);
    uint64_t low, high;
    // Both halves are read before anything is changed, so a fault on the second leaves no trace in
    // the registers.
    if (!x86_read(m, linear, half, &low) || !x86_read(m, linear + half, half, &high)) return X86_FAULT;
    const uint64_t mask = x86_size_mask(half);
    const bool equal = low == (cpu->gpr[X86_RAX] & mask) && high == (cpu->gpr[X86_RDX] & mask);
    uint8_t bytes[16];
    const uint64_t new_low = equal ? cpu->gpr[X86_RBX] : low;
    const uint64_t new_high = equal ? cpu->gpr[X86_RCX] : high;
    // Builds the little-endian image, low half first: for cmpxchg8b, EBX fills bytes 0-3 and ECX
    // bytes 4-7. Taking single bytes also drops the upper register halves, which were not masked.
    for (unsigned i = 0; i < half; i++) {
        bytes[i] = static_cast<uint8_t>(new_low >> (8 * i));
        bytes[half + i] = static_cast<uint8_t>(new_high >> (8 * i));
    }
    // One write covers both halves, and it comes before the register and flag updates so that a
    // fault leaves those alone.
    if (!x86_write_bytes(m, linear, bytes, 2 * half)) return X86_FAULT;
    if (!equal) {
        x86_set_reg(cpu, X86_RAX, half, low, 1);
        x86_set_reg(cpu, X86_RDX, half, high, 1);
    }
    cpu->rflags = equal ? cpu->rflags | kFlagZF : cpu->rflags & ~kFlagZF;
    return X86_NEXT;
}

// xadd Eb/Ev, Gb/Gv: the register gets the old destination, the destination
// the sum.
X86_HANDLER(xadd) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const x86_rm_ref ref = x86_rm_locate(cpu, in);
    uint64_t dst;
    if (!x86_ref_read(m, in, ref, size, &dst)) return X86_FAULT;
    uint64_t sum = dst;
    const uint64_t flags = alu_sized(0, size, &sum, x86_get_reg(cpu, in->reg, size, in->rex), cpu->rflags);
    // The write precedes the register update: if it faults, the source register still holds its
    // addend and the instruction can be restarted.
    if (!x86_ref_write(m, in, ref, size, sum)) return X86_FAULT;
    // With the same register as both operands the sum wins, as on hardware.
    x86_set_reg(cpu, in->reg, size, dst, in->rex);
    // With one register holding 3 as both operands, the line above puts the old 3 back and this
    // one restores the sum, 6. With different registers it just stores the sum again.
    if (ref.is_reg) x86_set_reg(cpu, in->rm, size, sum, in->rex);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

X86_HANDLER(cmc) { (void)in; m->cpu.rflags ^= kFlagCF; return X86_NEXT; }
X86_HANDLER(clc) { (void)in; return set_flag(m, kFlagCF, false); }
X86_HANDLER(stc) { (void)in; return set_flag(m, kFlagCF, true); }
X86_HANDLER(cld) { (void)in; return set_flag(m, kFlagDF, false); }
X86_HANDLER(std) { (void)in; return set_flag(m, kFlagDF, true); }

// sahf: SF, ZF, AF, PF, CF from AH
X86_HANDLER(sahf) {
    (void)in;
    const uint64_t ah = (m->cpu.gpr[X86_RAX] >> 8) & 0xFF;
    // OF is not in the mask, as it lies outside the low byte that AH carries, so it keeps its
    // value.
    constexpr uint64_t which = kFlagSF | kFlagZF | kFlagAF | kFlagPF | kFlagCF;
    // These flags sit at the same bit positions in AH as in rflags, so no shifting between them is
    // needed.
    m->cpu.rflags = (m->cpu.rflags & ~which) | (ah & which);
    return X86_NEXT;
}

// lahf: AH = SF:ZF:0:AF:0:PF:1:CF
X86_HANDLER(lahf) {
    (void)in;
    // With only ZF and CF set this gives 0x43: 0x40, 0x01 and the fixed bit 0x02.
    const uint64_t ah = (m->cpu.rflags & (kFlagSF | kFlagZF | kFlagAF | kFlagPF | kFlagCF)) | kFlagFixed;
    // Only bits 8-15 change; AL and everything above AX are preserved.
    m->cpu.gpr[X86_RAX] = (m->cpu.gpr[X86_RAX] & ~uint64_t{0xFF00}) | (ah << 8);
    return X86_NEXT;
}
