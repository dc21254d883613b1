// Single-bit operations and bit scans.
#include "handlers.h"
#include "host_alu.h"
#include "operands.h"

namespace {

// bt, bts, btr, btc as 0-3; CF gets the bit, the others change as the
// processor leaves them (only CF is defined; ZF is kept).
uint64_t apply_bit_op(unsigned op, uint64_t value, unsigned bit, x86_cpu *cpu) {
    const uint64_t mask = uint64_t{1} << bit;
    cpu->rflags = (value & mask) ? cpu->rflags | kFlagCF : cpu->rflags & ~kFlagCF;
    switch (op) {
        case 1: return value | mask;
        case 2: return value & ~mask;
        case 3: return value ^ mask;
        default: return value;
    }
}

x86_status bit_op(x86_machine *m, const x86_insn *in, unsigned op, int64_t offset, bool offset_addresses) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const unsigned bits = 8 * size;
    x86_rm_ref ref = x86_rm_locate(cpu, in);
    unsigned bit;
    if (!ref.is_reg && offset_addresses) {
        // A register offset reaches any bit near the operand: whole operands
        // of `size` bytes away, then a bit inside.
        const int64_t units = offset >= 0 ? offset / bits : -((-(offset + 1)) / bits) - 1;
        ref.linear += static_cast<uint64_t>(units * static_cast<int64_t>(size));
        bit = static_cast<unsigned>(offset - units * static_cast<int64_t>(bits));
    } else {
        bit = static_cast<unsigned>(offset) & (bits - 1);
    }
    uint64_t value;
    if (!x86_ref_read(m, in, ref, size, &value)) return X86_FAULT;
    const uint64_t result = apply_bit_op(op, value, bit, cpu);
    if (op != 0 && !x86_ref_write(m, in, ref, size, result)) return X86_FAULT;
    return X86_NEXT;
}

template <typename T>
uint64_t scan(bool reverse, uint64_t *dst, uint64_t src) {
    T d = static_cast<T>(*dst);
    const uint64_t flags = reverse ? host_alu::bsr<T>(&d, static_cast<T>(src)) : host_alu::bsf<T>(&d, static_cast<T>(src));
    *dst = d;
    return flags;
}

// bsf and bsr (also with F3: tzcnt and lzcnt are not announced, and a
// processor without them runs these); a zero source leaves the destination.
x86_status bit_scan(x86_machine *m, const x86_insn *in, bool reverse) {
    x86_cpu *cpu = &m->cpu;
    uint64_t src;
    if (!x86_read_rm(m, in, in->opsize, &src)) return X86_FAULT;
    uint64_t dst = cpu->gpr[in->reg];
    uint64_t flags;
    switch (in->opsize) {
        case 2: flags = scan<uint16_t>(reverse, &dst, src); break;
        case 4: flags = scan<uint32_t>(reverse, &dst, src); break;
        default: flags = scan<uint64_t>(reverse, &dst, src); break;
    }
    if ((src & x86_size_mask(in->opsize)) != 0) x86_set_reg(cpu, in->reg, in->opsize, dst, in->rex);
    // Only ZF is defined.  The host's scan leaves the others as its own
    // flags had them before, which differ from one path through this
    // handler to another: the guest's stay as they were, whichever engine
    // runs it.
    x86_take_flags(cpu, flags, kFlagZF);
    return X86_NEXT;
}

}  // namespace

// 0F A3, AB, B3, BB: bt, bts, btr, btc Ev, Gv
X86_HANDLER(bt_rm_reg) {
    const unsigned op = (in->opcode >> 3) & 3;  // A3: 0, AB: 1, B3: 2, BB: 3
    const int64_t offset = static_cast<int64_t>(x86_sign_extend(x86_get_reg(&m->cpu, in->reg, in->opsize, in->rex), in->opsize));
    return bit_op(m, in, op, offset, true);
}

// 0F BA /4-/7: bt, bts, btr, btc Ev, imm8
X86_HANDLER(bt_rm_imm) {
    return bit_op(m, in, (in->reg & 7) - 4, static_cast<int64_t>(in->imm & 0xFF), false);
}

X86_HANDLER(bsf) { return bit_scan(m, in, false); }
X86_HANDLER(bsr) { return bit_scan(m, in, true); }

// popcnt: ZF for a zero source, the other status flags clear
X86_HANDLER(popcnt) {
    x86_cpu *cpu = &m->cpu;
    uint64_t src;
    if (!x86_read_rm(m, in, in->opsize, &src)) return X86_FAULT;
    src &= x86_size_mask(in->opsize);
    x86_set_reg(cpu, in->reg, in->opsize, static_cast<uint64_t>(__builtin_popcountll(src)), in->rex);
    cpu->rflags = (cpu->rflags & ~kStatusFlags) | (src == 0 ? kFlagZF : 0);
    return X86_NEXT;
}
