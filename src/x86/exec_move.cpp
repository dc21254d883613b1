// Data movement and conversions: no status flag changes here.
#include "handlers.h"
#include "operands.h"

X86_HANDLER(mov_rm_reg) {
    return x86_write_rm(m, in, in->opsize, x86_get_reg(&m->cpu, in->reg, in->opsize, in->rex)) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(mov_reg_rm) {
    uint64_t v;
    if (!x86_read_rm(m, in, in->opsize, &v)) return X86_FAULT;
    x86_set_reg(&m->cpu, in->reg, in->opsize, v, in->rex);
    return X86_NEXT;
}

X86_HANDLER(mov_rm_imm) {
    return x86_write_rm(m, in, in->opsize, in->imm) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(mov_reg_imm) {
    x86_set_reg(&m->cpu, in->reg, in->opsize, in->imm, in->rex);
    return X86_NEXT;
}

// mov al/rax, [moffs]: the address is absolute, with the segment base.
X86_HANDLER(mov_acc_moffs) {
    uint64_t v;
    if (!x86_read(m, in->imm + x86_segment_base(&m->cpu, in->segment), in->opsize, &v)) return X86_FAULT;
    x86_set_reg(&m->cpu, X86_RAX, in->opsize, v, 1);
    return X86_NEXT;
}

X86_HANDLER(mov_moffs_acc) {
    const uint64_t linear = in->imm + x86_segment_base(&m->cpu, in->segment);
    return x86_write(m, linear, in->opsize, m->cpu.gpr[X86_RAX]) ? X86_NEXT : X86_FAULT;
}

namespace {

x86_status extend(x86_machine *m, const x86_insn *in, unsigned from, bool sign) {
    uint64_t v;
    if (!x86_read_rm(m, in, from, &v)) return X86_FAULT;
    if (sign) v = x86_sign_extend(v, from);
    x86_set_reg(&m->cpu, in->reg, in->opsize, v, in->rex);
    return X86_NEXT;
}

}  // namespace

X86_HANDLER(movzx_byte) {
    // The source is a byte register: ModRM.rm with the byte-register rule.
    if (in->mod == 3) {
        x86_set_reg(&m->cpu, in->reg, in->opsize, x86_get_reg(&m->cpu, in->rm, 1, in->rex), in->rex);
        return X86_NEXT;
    }
    return extend(m, in, 1, false);
}

X86_HANDLER(movzx_word) { return extend(m, in, 2, false); }

X86_HANDLER(movsx_byte) {
    if (in->mod == 3) {
        const uint64_t v = x86_sign_extend(x86_get_reg(&m->cpu, in->rm, 1, in->rex), 1);
        x86_set_reg(&m->cpu, in->reg, in->opsize, v, in->rex);
        return X86_NEXT;
    }
    return extend(m, in, 1, true);
}

X86_HANDLER(movsx_word) { return extend(m, in, 2, true); }

// movsxd Gv, Ed: sign-extends with REX.W; without it, a plain 32-bit move.
X86_HANDLER(movsxd) { return extend(m, in, in->opsize >= 4 ? 4 : 2, in->opsize == 8); }

X86_HANDLER(lea) {
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    x86_set_reg(&m->cpu, in->reg, in->opsize, x86_offset(&m->cpu, in), in->rex);
    return X86_NEXT;
}

X86_HANDLER(xchg_rm_reg) {
    x86_cpu *cpu = &m->cpu;
    const x86_rm_ref ref = x86_rm_locate(cpu, in);
    uint64_t a;
    if (!x86_ref_read(m, in, ref, in->opsize, &a)) return X86_FAULT;
    const uint64_t b = x86_get_reg(cpu, in->reg, in->opsize, in->rex);
    if (!x86_ref_write(m, in, ref, in->opsize, b)) return X86_FAULT;
    x86_set_reg(cpu, in->reg, in->opsize, a, in->rex);
    return X86_NEXT;
}

// 90-97: xchg rAX, r.  90 itself (no REX.B) is nop, and F3 90 is pause;
// with a 32-bit operand, xchg eax, eax would clear the upper half, but 90
// is defined as a true nop.
X86_HANDLER(xchg_acc_reg) {
    x86_cpu *cpu = &m->cpu;
    if (in->reg == X86_RAX) return X86_NEXT;
    const uint64_t a = cpu->gpr[X86_RAX];
    const uint64_t b = cpu->gpr[in->reg];
    x86_set_reg(cpu, X86_RAX, in->opsize, b, 1);
    x86_set_reg(cpu, in->reg, in->opsize, a, 1);
    return X86_NEXT;
}

// cbw, cwde, cdqe
X86_HANDLER(cbw) {
    x86_cpu *cpu = &m->cpu;
    const unsigned half = in->opsize / 2;
    x86_set_reg(cpu, X86_RAX, in->opsize, x86_sign_extend(cpu->gpr[X86_RAX], half), 1);
    return X86_NEXT;
}

// cwd, cdq, cqo: rDX = the sign of rAX
X86_HANDLER(cwd) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t sign = x86_sign_extend(cpu->gpr[X86_RAX], in->opsize) >> 63;
    x86_set_reg(cpu, X86_RDX, in->opsize, sign ? ~uint64_t{0} : 0, 1);
    return X86_NEXT;
}

// bswap r32/r64; with a 16-bit operand the result is undefined, and
// processors leave the low word zero
X86_HANDLER(bswap) {
    x86_cpu *cpu = &m->cpu;
    uint64_t &r = cpu->gpr[in->reg];
    if (in->opsize == 8) {
        r = __builtin_bswap64(r);
    } else if (in->opsize == 4) {
        r = __builtin_bswap32(static_cast<uint32_t>(r));
    } else {
        r &= ~uint64_t{0xFFFF};
    }
    return X86_NEXT;
}

// cmovcc: the source is read (and may fault) whatever the condition; a
// 32-bit destination is zero-extended even when nothing moves.
X86_HANDLER(cmovcc) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_read_rm(m, in, in->opsize, &v)) return X86_FAULT;
    if (x86_condition(cpu->rflags, in->opcode & 15)) {
        x86_set_reg(cpu, in->reg, in->opsize, v, in->rex);
    } else if (in->opsize == 4) {
        cpu->gpr[in->reg] &= 0xFFFFFFFF;
    }
    return X86_NEXT;
}

X86_HANDLER(setcc) {
    return x86_write_rm(m, in, 1, x86_condition(m->cpu.rflags, in->opcode & 15) ? 1 : 0) ? X86_NEXT : X86_FAULT;
}

// xlat: al = [rbx + al]
X86_HANDLER(xlat) {
    x86_cpu *cpu = &m->cpu;
    uint64_t offset = cpu->gpr[X86_RBX] + (cpu->gpr[X86_RAX] & 0xFF);
    if (in->addrsize == 4) offset &= 0xFFFFFFFF;
    uint64_t v;
    if (!x86_read(m, offset + x86_segment_base(cpu, in->segment), 1, &v)) return X86_FAULT;
    x86_set_reg(cpu, X86_RAX, 1, v, 1);
    return X86_NEXT;
}

// movnti m32/m64, r: a plain store here (no cache to bypass)
X86_HANDLER(movnti) {
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    const unsigned size = in->opsize == 8 ? 8 : 4;
    return x86_write_rm(m, in, size, x86_get_reg(&m->cpu, in->reg, size, in->rex)) ? X86_NEXT : X86_FAULT;
}
