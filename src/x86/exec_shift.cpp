// Shifts and rotates.  The host instruction of the same width computes the
// result and the flags, the count masked as the guest's processor masks it;
// a count of zero changes nothing.
#include "alu_dispatch.h"
#include "handlers.h"
#include "operands.h"

namespace {

// The operand of a shift and its count, masked as the processor masks it.
// False when the instruction is done already: a fault, or a count of zero,
// which changes nothing but still writes a 32-bit register back, clearing
// its upper half, as the host processor does.
bool shift_operand(x86_machine *m, const x86_insn *in, uint64_t count_source, x86_rm_ref *ref, uint64_t *value,
                   uint8_t *count, x86_status *done) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    *count = static_cast<uint8_t>(count_source & (size == 8 ? 0x3F : 0x1F));
    *ref = x86_rm_locate(cpu, in);
    *done = X86_NEXT;
    if (!x86_ref_read(m, in, *ref, size, value)) {
        *done = X86_FAULT;
        return false;
    }
    if (*count != 0) return true;
    if (ref->is_reg && size == 4) x86_set_reg(cpu, in->rm, size, *value, in->rex);
    return false;
}

x86_status shift(x86_machine *m, const x86_insn *in, uint64_t count_source) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    x86_rm_ref ref;
    uint64_t v;
    uint8_t count;
    x86_status done;
    if (!shift_operand(m, in, count_source, &ref, &v, &count, &done)) return done;
    const unsigned op = in->reg & 7;
    const uint64_t flags = shift_sized(op, size, &v, count, cpu->rflags);
    if (!x86_ref_write(m, in, ref, size, v)) return X86_FAULT;
    // Rotates (0-3) define CF and OF only; shifts all status flags.
    x86_take_flags(cpu, flags, op <= 3 ? kFlagCF | kFlagOF : kStatusFlags);
    return X86_NEXT;
}

x86_status double_shift(x86_machine *m, const x86_insn *in, bool left) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    // A5 and AD take the count from CL; A4 and AC from the immediate.
    const uint64_t source = (in->opcode & 1) ? cpu->gpr[X86_RCX] : in->imm;
    x86_rm_ref ref;
    uint64_t v;
    uint8_t count;
    x86_status done;
    if (!shift_operand(m, in, source, &ref, &v, &count, &done)) return done;
    const uint64_t src = x86_get_reg(cpu, in->reg, size, in->rex);
    uint64_t flags;
    switch (size) {
        case 2: {
            uint16_t d = static_cast<uint16_t>(v);
            flags = left ? host_alu::shld<uint16_t>(&d, static_cast<uint16_t>(src), count)
                         : host_alu::shrd<uint16_t>(&d, static_cast<uint16_t>(src), count);
            v = d;
            break;
        }
        case 4: {
            uint32_t d = static_cast<uint32_t>(v);
            flags = left ? host_alu::shld<uint32_t>(&d, static_cast<uint32_t>(src), count)
                         : host_alu::shrd<uint32_t>(&d, static_cast<uint32_t>(src), count);
            v = d;
            break;
        }
        default: {
            uint64_t d = v;
            flags = left ? host_alu::shld<uint64_t>(&d, src, count)
                         : host_alu::shrd<uint64_t>(&d, src, count);
            v = d;
            break;
        }
    }
    if (!x86_ref_write(m, in, ref, size, v)) return X86_FAULT;
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

}  // namespace

X86_HANDLER(shift_one) { return shift(m, in, 1); }
X86_HANDLER(shift_cl) { return shift(m, in, m->cpu.gpr[X86_RCX]); }
X86_HANDLER(shift_imm) { return shift(m, in, in->imm); }
X86_HANDLER(shld) { return double_shift(m, in, true); }
X86_HANDLER(shrd) { return double_shift(m, in, false); }
