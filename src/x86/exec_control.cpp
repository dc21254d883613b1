// Branches, calls and the stack.  Handlers run with rip already on the next
// instruction; a branch to a non-canonical address faults on the branch, as
// the processor does, before anything changes.
#include "handlers.h"
#include "operands.h"

namespace {

x86_status branch_to(x86_machine *m, uint64_t target) {
    if (!x86_canonical(target)) return x86_fault(&m->cpu, X86_GP, 0);
    m->cpu.rip = target;
    return X86_NEXT;
}

// Near branches are 64-bit whatever 66 says (opcodes.cpp), so neither the
// target nor the return address is ever truncated.
x86_status call_to(x86_machine *m, const x86_insn *in, uint64_t target) {
    if (!x86_canonical(target)) return x86_fault(&m->cpu, X86_GP, 0);
    if (!x86_push(m, m->cpu.rip, in->opsize)) return X86_FAULT;
    m->cpu.rip = target;
    return X86_NEXT;
}

// The counter of loop and jrcxz, by address size.
uint64_t counter(const x86_cpu *cpu, const x86_insn *in) {
    return in->addrsize == 4 ? cpu->gpr[X86_RCX] & 0xFFFFFFFF : cpu->gpr[X86_RCX];
}

}  // namespace

X86_HANDLER(jcc) {
    if (!x86_condition(m->cpu.rflags, in->opcode & 15)) return X86_NEXT;
    return branch_to(m, m->cpu.rip + in->imm);
}

X86_HANDLER(jmp_rel) { return branch_to(m, m->cpu.rip + in->imm); }
X86_HANDLER(call_rel) { return call_to(m, in, m->cpu.rip + in->imm); }

X86_HANDLER(jmp_rm) {
    uint64_t target;
    if (!x86_read_rm(m, in, in->opsize, &target)) return X86_FAULT;
    return branch_to(m, target);
}

X86_HANDLER(call_rm) {
    uint64_t target;
    if (!x86_read_rm(m, in, in->opsize, &target)) return X86_FAULT;
    return call_to(m, in, target);
}

namespace {

x86_status return_near(x86_machine *m, const x86_insn *in, uint64_t release) {
    x86_cpu *cpu = &m->cpu;
    uint64_t target;
    if (!x86_stack_read(m, cpu->gpr[X86_RSP], in->opsize, &target)) return X86_FAULT;
    if (!x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    cpu->gpr[X86_RSP] += in->opsize + release;
    cpu->rip = target;
    return X86_NEXT;
}

}  // namespace

X86_HANDLER(ret) { return return_near(m, in, 0); }
X86_HANDLER(ret_imm) { return return_near(m, in, in->imm & 0xFFFF); }

// E0 loopne, E1 loope, E2 loop: decrement the counter (by address size),
// branch while it is not zero and ZF agrees.
X86_HANDLER(loop) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t count = counter(cpu, in) - 1;
    if (in->addrsize == 4) {
        cpu->gpr[X86_RCX] = count & 0xFFFFFFFF;
    } else {
        cpu->gpr[X86_RCX] = count;
    }
    bool taken = (count & (in->addrsize == 4 ? 0xFFFFFFFFull : ~0ull)) != 0;
    const bool zf = (cpu->rflags & kFlagZF) != 0;
    if (in->opcode == 0xE0) taken = taken && !zf;
    if (in->opcode == 0xE1) taken = taken && zf;
    if (!taken) return X86_NEXT;
    return branch_to(m, cpu->rip + in->imm);
}

X86_HANDLER(jrcxz) {
    if (counter(&m->cpu, in) != 0) return X86_NEXT;
    return branch_to(m, m->cpu.rip + in->imm);
}

X86_HANDLER(push_reg) {
    return x86_push(m, m->cpu.gpr[in->reg], in->opsize) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(pop_reg) {
    uint64_t v;
    if (!x86_pop(m, in->opsize, &v)) return X86_FAULT;
    x86_set_reg(&m->cpu, in->reg, in->opsize, v, 1);
    return X86_NEXT;
}

X86_HANDLER(push_imm) {
    return x86_push(m, in->imm, in->opsize) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(push_rm) {
    uint64_t v;
    if (!x86_read_rm(m, in, in->opsize, &v)) return X86_FAULT;
    return x86_push(m, v, in->opsize) ? X86_NEXT : X86_FAULT;
}

// pop Ev: a memory destination addressed through rsp sees rsp after the pop.
X86_HANDLER(pop_rm) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t old_rsp = cpu->gpr[X86_RSP];
    uint64_t v;
    if (!x86_stack_read(m, old_rsp, in->opsize, &v)) return X86_FAULT;
    cpu->gpr[X86_RSP] = old_rsp + in->opsize;
    if (!x86_write_rm(m, in, in->opsize, v)) {
        cpu->gpr[X86_RSP] = old_rsp;
        return X86_FAULT;
    }
    return X86_NEXT;
}

// enter imm16, imm8: a frame with `level` copied frame pointers.
X86_HANDLER(enter) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const unsigned level = in->imm2 & 31;
    const uint64_t old_rsp = cpu->gpr[X86_RSP];
    uint64_t rsp = old_rsp - size;
    if (!x86_stack_write(m, rsp, size, cpu->gpr[X86_RBP])) return X86_FAULT;
    const uint64_t frame = rsp;
    uint64_t rbp = cpu->gpr[X86_RBP];
    for (unsigned i = 1; i < level; i++) {
        rbp -= size;
        uint64_t v;
        if (!x86_stack_read(m, rbp, size, &v)) return X86_FAULT;
        rsp -= size;
        if (!x86_stack_write(m, rsp, size, v)) return X86_FAULT;
    }
    if (level > 0) {
        rsp -= size;
        if (!x86_stack_write(m, rsp, size, frame)) return X86_FAULT;
    }
    x86_set_reg(cpu, X86_RBP, size, frame, 1);
    cpu->gpr[X86_RSP] = rsp - (in->imm & 0xFFFF);
    return X86_NEXT;
}

X86_HANDLER(leave) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_stack_read(m, cpu->gpr[X86_RBP], in->opsize, &v)) return X86_FAULT;
    cpu->gpr[X86_RSP] = cpu->gpr[X86_RBP] + in->opsize;
    x86_set_reg(cpu, X86_RBP, in->opsize, v, 1);
    return X86_NEXT;
}

// pushf: RF and VM read as clear.
X86_HANDLER(pushf) {
    const uint64_t flags = m->cpu.rflags & ~(kFlagRF | kFlagVM);
    return x86_push(m, flags, in->opsize) ? X86_NEXT : X86_FAULT;
}

// popf: IOPL changes only at CPL 0, IF only where CPL <= IOPL.
X86_HANDLER(popf) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_pop(m, in->opsize, &v)) return X86_FAULT;
    uint64_t writable = kWritableFlags & ~kFlagRF;
    if (in->opsize == 2) writable &= 0xFFFF;
    if (cpu->cpl != 0) writable &= ~kFlagIOPL;
    if (cpu->cpl > ((cpu->rflags & kFlagIOPL) >> 12)) writable &= ~kFlagIF;
    cpu->rflags = (cpu->rflags & ~writable) | (v & writable) | kFlagFixed;
    return X86_NEXT;
}

X86_HANDLER(nop) {
    (void)m;
    (void)in;
    return X86_NEXT;
}

// ud2 and ud1: the defined invalid opcodes.
X86_HANDLER(ud) {
    (void)in;
    return x86_fault(&m->cpu, X86_UD);
}
