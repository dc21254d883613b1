// Privileged state: control and debug registers, descriptor tables, segment
// registers, MSRs, CPUID and the TSC, the TLB, ports, interrupts on and off,
// hlt, and the far transfers, iret, syscall and sysret that change
// privilege.  Privileged instructions raise #GP(0) outside CPL 0.
#include <initializer_list>

#include "cpu_model.h"
#include "events.h"
#include "handlers.h"
#include "operands.h"
#include "ports.h"
#include "segments.h"
#include "shared_state.h"

namespace {

bool privileged(x86_cpu *cpu) {
    return cpu->cpl == 0 || x86_raise(cpu, X86_GP, 0);
}

// CR0 bits a write keeps; ET always reads as 1.
constexpr uint64_t kCr0Writable = kCr0PE | kCr0MP | kCr0EM | kCr0TS | kCr0NE | kCr0WP | kCr0AM | kCr0NW |
                                  kCr0CD | kCr0PG;
// CR4: VME, PVI, TSD, DE, PSE, PAE, MCE, PGE, PCE, OSFXSR, OSXMMEXCPT; what
// the model does not announce (UMIP, FSGSBASE, PCID, OSXSAVE, SMEP, SMAP,
// LA57) is reserved and faults.
constexpr uint64_t kCr4Writable = 0x7FF;

bool write_cr0(x86_machine *m, uint64_t value) {
    x86_cpu *cpu = &m->cpu;
    if ((value >> 32) != 0 || (value & ~kCr0Writable & ~kCr0ET) != 0) return x86_raise(cpu, X86_GP, 0);
    // Long mode needs protection and paging: neither can be turned off here.
    if ((value & kCr0PG) == 0 || (value & kCr0PE) == 0) return x86_raise(cpu, X86_GP, 0);
    if ((value & kCr0NW) != 0 && (value & kCr0CD) == 0) return x86_raise(cpu, X86_GP, 0);
    if (((value ^ cpu->cr0) & (kCr0WP | kCr0PG)) != 0) x86_tlb_flush(m);
    cpu->cr0 = value | kCr0ET;
    return true;
}

bool write_cr4(x86_machine *m, uint64_t value) {
    x86_cpu *cpu = &m->cpu;
    if ((value & ~kCr4Writable) != 0 || (value & kCr4PAE) == 0) return x86_raise(cpu, X86_GP, 0);
    if (((value ^ cpu->cr4) & (kCr4PGE | kCr4PAE | kCr4PSE)) != 0) x86_tlb_flush(m);
    cpu->cr4 = value;
    return true;
}

// Reads the pseudo-descriptor of lgdt/lidt: a 16-bit limit, a 64-bit base.
bool read_table_register(x86_machine *m, const x86_insn *in, x86_table_register *out) {
    const uint64_t linear = x86_linear(&m->cpu, in);
    uint64_t limit, base;
    if (!x86_read(m, linear, 2, &limit) || !x86_read(m, linear + 2, 8, &base)) return false;
    if (!x86_canonical(base)) return x86_raise(&m->cpu, X86_GP, 0);
    out->limit = static_cast<uint16_t>(limit);
    out->base = base;
    return true;
}

x86_status store_table_register(x86_machine *m, const x86_insn *in, const x86_table_register &reg) {
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    const uint64_t linear = x86_linear(&m->cpu, in);
    uint8_t bytes[10];
    for (int i = 0; i < 2; i++) bytes[i] = static_cast<uint8_t>(reg.limit >> (8 * i));
    for (int i = 0; i < 8; i++) bytes[2 + i] = static_cast<uint8_t>(reg.base >> (8 * i));
    return x86_write_bytes(m, linear, bytes, sizeof bytes) ? X86_NEXT : X86_FAULT;
}

// A 16-byte system descriptor (LDT or TSS) from the GDT.
bool read_system_descriptor(x86_machine *m, uint16_t selector, x86_segment *out, uint8_t want_type) {
    x86_cpu *cpu = &m->cpu;
    const uint16_t error = selector & ~3u;
    if ((selector & 4) != 0 || error + 15u > cpu->gdtr.limit) return x86_raise(cpu, X86_GP, error);
    uint64_t low, high;
    if (!x86_read(m, cpu->gdtr.base + error, 8, &low, true) || !x86_read(m, cpu->gdtr.base + error + 8, 8, &high, true))
        return false;
    const uint8_t type = (low >> 40) & 0x1F;  // S and type: a system descriptor has S clear
    if (type != want_type) return x86_raise(cpu, X86_GP, error);
    if ((low & (1ull << 47)) == 0) return x86_raise(cpu, X86_NP, error);
    *out = x86_segment_from_descriptor(selector, low);
    out->base |= (high & 0xFFFFFFFF) << 32;
    return true;
}

constexpr uint8_t kTypeLdt = 0x02;
constexpr uint8_t kTypeTssAvailable = 0x09;

// The return frame of iret and lret: back to the same privilege or out to
// a lower one (a higher CPL number), where SS:RSP are loaded too.
bool return_to(x86_machine *m, uint64_t rip, uint16_t cs_selector, uint64_t rsp, uint16_t ss_selector, bool set_stack) {
    x86_cpu *cpu = &m->cpu;
    const uint8_t rpl = cs_selector & 3;
    if (rpl < cpu->cpl) return x86_raise(cpu, X86_GP, cs_selector & ~3u);
    x86_segment cs;
    if (!x86_check_code_segment(m, cs_selector, rpl, &cs)) return false;
    if (!x86_canonical(rip)) return x86_raise(cpu, X86_GP, 0);
    const uint8_t old_cpl = cpu->cpl;
    if (set_stack) {
        // SS is checked at the new privilege.
        cpu->cpl = rpl;
        const x86_segment saved_ss = cpu->seg[X86_SS];
        if (!x86_load_data_segment(m, X86_SS, ss_selector)) {
            cpu->cpl = old_cpl;
            cpu->seg[X86_SS] = saved_ss;
            return false;
        }
        cpu->gpr[X86_RSP] = rsp;
    }
    cpu->cpl = rpl;
    cpu->seg[X86_CS] = cs;
    cpu->rip = rip;
    if (rpl > old_cpl) {
        // Data segments the new privilege may not use are nulled.
        for (uint8_t s : {X86_DS, X86_ES, X86_FS, X86_GS}) {
            x86_segment &seg = cpu->seg[s];
            const unsigned dpl = (seg.attributes >> 5) & 3;
            const bool conforming_code = (seg.attributes & 0x0C) == 0x0C && (seg.attributes & 0x10);
            if ((seg.selector & ~3u) != 0 && dpl < rpl && !conforming_code) {
                seg.selector = 0;
                seg.attributes = 0;
                if (s != X86_FS && s != X86_GS) seg.base = 0;
            }
        }
    }
    return true;
}

// RFLAGS as iret restores them: IOPL only from CPL 0, IF where CPL <= IOPL.
uint64_t restored_flags(const x86_cpu *cpu, uint64_t popped, unsigned size) {
    uint64_t writable = kWritableFlags;
    if (size == 2) writable &= 0xFFFF;
    if (cpu->cpl != 0) writable &= ~kFlagIOPL;
    if (cpu->cpl > ((cpu->rflags & kFlagIOPL) >> 12)) writable &= ~kFlagIF;
    return (cpu->rflags & ~writable) | (popped & writable) | kFlagFixed;
}

}  // namespace

// hlt: the run loop sleeps until an interrupt is due.
X86_HANDLER(hlt) {
    (void)in;
    if (!privileged(&m->cpu)) return X86_FAULT;
    m->cpu.halted = true;
    return X86_HALT;
}

X86_HANDLER(cli) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if (!x86_io_allowed(cpu)) return x86_fault(cpu, X86_GP, 0);
    cpu->rflags &= ~kFlagIF;
    return X86_NEXT;
}

// sti: interrupts are recognised only after the next instruction, so that
// "sti; hlt" cannot miss one.
X86_HANDLER(sti) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if (!x86_io_allowed(cpu)) return x86_fault(cpu, X86_GP, 0);
    if ((cpu->rflags & kFlagIF) == 0) cpu->interrupt_shadow = true;
    cpu->rflags |= kFlagIF;
    return X86_NEXT;
}

namespace {

x86_status port_in(x86_machine *m, const x86_insn *in, uint16_t port) {
    x86_cpu *cpu = &m->cpu;
    if (!x86_io_allowed(cpu)) return x86_fault(cpu, X86_GP, 0);
    const unsigned size = in->opsize == 8 ? 4 : in->opsize;
    x86_set_reg(cpu, X86_RAX, size, x86_port_in(m, port, size), 1);
    return X86_NEXT;
}

x86_status port_out(x86_machine *m, const x86_insn *in, uint16_t port) {
    x86_cpu *cpu = &m->cpu;
    if (!x86_io_allowed(cpu)) return x86_fault(cpu, X86_GP, 0);
    const unsigned size = in->opsize == 8 ? 4 : in->opsize;
    x86_port_out(m, port, size, static_cast<uint32_t>(cpu->gpr[X86_RAX] & x86_size_mask(size)));
    // A power-off ends the run before the next instruction.
    return stop_is_requested(m->vm) ? X86_END_RUN : X86_NEXT;
}

}  // namespace

X86_HANDLER(in_imm) { return port_in(m, in, static_cast<uint16_t>(in->imm & 0xFF)); }
X86_HANDLER(in_dx) { return port_in(m, in, static_cast<uint16_t>(m->cpu.gpr[X86_RDX])); }
X86_HANDLER(out_imm) { return port_out(m, in, static_cast<uint16_t>(in->imm & 0xFF)); }
X86_HANDLER(out_dx) { return port_out(m, in, static_cast<uint16_t>(m->cpu.gpr[X86_RDX])); }

// mov r64, crN
X86_HANDLER(mov_from_cr) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    uint64_t v;
    switch (in->reg) {
        case 0: v = cpu->cr0; break;
        case 2: v = cpu->cr2; break;
        case 3: v = cpu->cr3; break;
        case 4: v = cpu->cr4; break;
        case 8: v = cpu->cr8; break;
        default: return x86_fault(cpu, X86_UD);
    }
    cpu->gpr[in->rm] = v;
    return X86_NEXT;
}

// mov crN, r64
X86_HANDLER(mov_to_cr) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    const uint64_t v = cpu->gpr[in->rm];
    switch (in->reg) {
        case 0: return write_cr0(m, v) ? X86_NEXT : X86_FAULT;
        case 2: cpu->cr2 = v; return X86_NEXT;
        case 3:
            // Bits 51-40 are beyond the physical address width.
            if ((v >> 40) != 0) return x86_fault(cpu, X86_GP, 0);
            cpu->cr3 = v;
            x86_tlb_flush_nonglobal(m);
            return X86_NEXT;
        case 4: return write_cr4(m, v) ? X86_NEXT : X86_FAULT;
        case 8:
            if (v > 15) return x86_fault(cpu, X86_GP, 0);
            cpu->cr8 = v;
            return X86_NEXT;
        default: return x86_fault(cpu, X86_UD);
    }
}

// Debug registers are kept but never trigger: breakpoints are not emulated.
X86_HANDLER(mov_from_dr) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    const unsigned n = in->reg;
    if (n > 7) return x86_fault(cpu, X86_UD);
    uint64_t v = cpu->dr[n == 4 ? 6 : n == 5 ? 7 : n];
    if (n == 6 || n == 4) v |= 0xFFFF0FF0;
    if (n == 7 || n == 5) v |= 0x400;
    cpu->gpr[in->rm] = v;
    return X86_NEXT;
}

X86_HANDLER(mov_to_dr) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    const unsigned n = in->reg;
    if (n > 7) return x86_fault(cpu, X86_UD);
    const uint64_t v = cpu->gpr[in->rm];
    if ((n == 6 || n == 7 || n == 4 || n == 5) && (v >> 32) != 0) return x86_fault(cpu, X86_GP, 0);
    cpu->dr[n == 4 ? 6 : n == 5 ? 7 : n] = v;
    return X86_NEXT;
}

// mov r/m16, Sreg: a register destination takes the selector zero-extended.
X86_HANDLER(mov_from_sreg) {
    const unsigned s = in->reg & 7;
    if (s >= X86_SEG_COUNT) return x86_fault(&m->cpu, X86_UD);
    const uint64_t selector = m->cpu.seg[s].selector;
    if (in->mod == 3) {
        x86_set_reg(&m->cpu, in->rm, in->opsize, selector, in->rex);
        return X86_NEXT;
    }
    return x86_write_rm(m, in, 2, selector) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(mov_to_sreg) {
    x86_cpu *cpu = &m->cpu;
    const unsigned s = in->reg & 7;
    if (s >= X86_SEG_COUNT || s == X86_CS) return x86_fault(cpu, X86_UD);
    uint64_t selector;
    if (!x86_read_rm(m, in, 2, &selector)) return X86_FAULT;
    if (!x86_load_data_segment(m, static_cast<uint8_t>(s), static_cast<uint16_t>(selector))) return X86_FAULT;
    if (s == X86_SS) {
        cpu->interrupt_shadow = true;
        cpu->single_step_blocked = true;  // the trap comes after the next instruction
    }
    return X86_NEXT;
}

// 0F A0/A8 push fs/gs, 0F A1/A9 pop fs/gs
X86_HANDLER(push_fs_gs) {
    const uint8_t s = in->opcode == 0xA0 ? X86_FS : X86_GS;
    return x86_push(m, m->cpu.seg[s].selector, in->opsize) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(pop_fs_gs) {
    const uint8_t s = in->opcode == 0xA1 ? X86_FS : X86_GS;
    uint64_t v;
    if (!x86_stack_read(m, m->cpu.gpr[X86_RSP], in->opsize, &v)) return X86_FAULT;
    if (!x86_load_data_segment(m, s, static_cast<uint16_t>(v))) return X86_FAULT;
    m->cpu.gpr[X86_RSP] += in->opsize;
    return X86_NEXT;
}

X86_HANDLER(lgdt) {
    if (!privileged(&m->cpu)) return X86_FAULT;
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    return read_table_register(m, in, &m->cpu.gdtr) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(lidt) {
    if (!privileged(&m->cpu)) return X86_FAULT;
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    return read_table_register(m, in, &m->cpu.idtr) ? X86_NEXT : X86_FAULT;
}

// sgdt and sidt are not privileged without UMIP.
X86_HANDLER(sgdt) { return store_table_register(m, in, m->cpu.gdtr); }
X86_HANDLER(sidt) { return store_table_register(m, in, m->cpu.idtr); }

X86_HANDLER(lldt) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    uint64_t selector;
    if (!x86_read_rm(m, in, 2, &selector)) return X86_FAULT;
    if ((selector & ~3u) == 0) {
        cpu->ldtr = {0, 0, static_cast<uint16_t>(selector), 0};
        return X86_NEXT;
    }
    x86_segment ldt;
    if (!read_system_descriptor(m, static_cast<uint16_t>(selector), &ldt, kTypeLdt)) return X86_FAULT;
    cpu->ldtr = ldt;
    return X86_NEXT;
}

X86_HANDLER(sldt) {
    return x86_write_rm(m, in, in->mod == 3 ? in->opsize : 2, m->cpu.ldtr.selector) ? X86_NEXT : X86_FAULT;
}

// ltr: the TSS descriptor becomes busy, as the processor marks it.
X86_HANDLER(ltr) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    uint64_t selector;
    if (!x86_read_rm(m, in, 2, &selector)) return X86_FAULT;
    if ((selector & ~3u) == 0) return x86_fault(cpu, X86_GP, 0);
    x86_segment tss;
    if (!read_system_descriptor(m, static_cast<uint16_t>(selector), &tss, kTypeTssAvailable)) return X86_FAULT;
    const uint64_t at = cpu->gdtr.base + (selector & ~7u) + 5;
    uint64_t access;
    if (!x86_read(m, at, 1, &access, true) || !x86_write(m, at, 1, access | 0x02, true)) return X86_FAULT;
    tss.attributes |= 0x02;
    cpu->tr = tss;
    return X86_NEXT;
}

X86_HANDLER(str) {
    return x86_write_rm(m, in, in->mod == 3 ? in->opsize : 2, m->cpu.tr.selector) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(smsw) {
    const uint64_t v = m->cpu.cr0 & (in->mod == 3 ? ~0ull : 0xFFFF);
    return x86_write_rm(m, in, in->mod == 3 ? in->opsize : 2, v) ? X86_NEXT : X86_FAULT;
}

// lmsw: the low four bits of CR0; PE cannot be cleared by it.
X86_HANDLER(lmsw) {
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    uint64_t v;
    if (!x86_read_rm(m, in, 2, &v)) return X86_FAULT;
    const uint64_t cr0 = (cpu->cr0 & ~0xEull) | (v & 0xF) | kCr0PE;
    return write_cr0(m, cr0) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(invlpg) {
    if (!privileged(&m->cpu)) return X86_FAULT;
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    x86_tlb_flush_page(m, x86_linear(&m->cpu, in));
    return X86_NEXT;
}

X86_HANDLER(swapgs) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    const uint64_t gs = cpu->seg[X86_GS].base;
    cpu->seg[X86_GS].base = cpu->kernel_gs_base;
    cpu->kernel_gs_base = gs;
    return X86_NEXT;
}

X86_HANDLER(rdtsc) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if ((cpu->cr4 & (1u << 2)) != 0 && !privileged(cpu)) return X86_FAULT;  // CR4.TSD
    const uint64_t tsc = x86_read_tsc(m);
    cpu->gpr[X86_RAX] = tsc & 0xFFFFFFFF;
    cpu->gpr[X86_RDX] = tsc >> 32;
    return X86_NEXT;
}

X86_HANDLER(rdtscp) {
    const x86_status status = x86_op_rdtsc(m, in);
    if (status == X86_NEXT) m->cpu.gpr[X86_RCX] = m->cpu.tsc_aux & 0xFFFFFFFF;
    return status;
}

X86_HANDLER(rdmsr) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    uint64_t v;
    if (!x86_read_msr(m, static_cast<uint32_t>(cpu->gpr[X86_RCX]), &v)) return X86_FAULT;
    cpu->gpr[X86_RAX] = v & 0xFFFFFFFF;
    cpu->gpr[X86_RDX] = v >> 32;
    return X86_NEXT;
}

X86_HANDLER(wrmsr) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if (!privileged(cpu)) return X86_FAULT;
    const uint64_t v = (cpu->gpr[X86_RAX] & 0xFFFFFFFF) | (cpu->gpr[X86_RDX] << 32);
    return x86_write_msr(m, static_cast<uint32_t>(cpu->gpr[X86_RCX]), v) ? X86_NEXT : X86_FAULT;
}

// No performance counters.
X86_HANDLER(rdpmc) {
    (void)in;
    return x86_fault(&m->cpu, X86_GP, 0);
}

X86_HANDLER(cpuid) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    const x86_cpuid_result r =
        x86_cpuid(static_cast<uint32_t>(cpu->gpr[X86_RAX]), static_cast<uint32_t>(cpu->gpr[X86_RCX]), m->speculating_model);
    cpu->gpr[X86_RAX] = r.eax;
    cpu->gpr[X86_RBX] = r.ebx;
    cpu->gpr[X86_RCX] = r.ecx;
    cpu->gpr[X86_RDX] = r.edx;
    return X86_NEXT;
}

X86_HANDLER(clts) {
    (void)in;
    if (!privileged(&m->cpu)) return X86_FAULT;
    m->cpu.cr0 &= ~kCr0TS;
    return X86_NEXT;
}

// wbinvd and invd: no caches to write back.
X86_HANDLER(wbinvd) {
    (void)in;
    return privileged(&m->cpu) ? X86_NEXT : X86_FAULT;
}

// int3, int n, int1: software interrupts, delivered here with rip on the
// next instruction (they are traps).
X86_HANDLER(int3) {
    (void)in;
    return x86_try_deliver_interrupt(m, X86_BP, X86_EVENT_SOFTWARE) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(int_imm) {
    return x86_try_deliver_interrupt(m, static_cast<uint8_t>(in->imm), X86_EVENT_SOFTWARE) ? X86_NEXT : X86_FAULT;
}

// int1 (icebp) acts as a debug exception without the gate's DPL check.
X86_HANDLER(int1) {
    (void)in;
    return x86_try_deliver_interrupt(m, X86_DB, X86_EVENT_EXTERNAL) ? X86_NEXT : X86_FAULT;
}

// iretq (and iretd, iret with their operand sizes): rip, cs, rflags, rsp, ss.
X86_HANDLER(iret) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    uint64_t frame[5];
    const uint64_t rsp = cpu->gpr[X86_RSP];
    for (int i = 0; i < 5; i++) {
        if (!x86_stack_read(m, rsp + static_cast<uint64_t>(i) * size, size, &frame[i])) return X86_FAULT;
    }
    const uint64_t flags = restored_flags(cpu, frame[2], size);
    const uint64_t rip = size == 4 ? frame[0] & 0xFFFFFFFF : frame[0];
    if (!return_to(m, rip, static_cast<uint16_t>(frame[1]), frame[3], static_cast<uint16_t>(frame[4]), true))
        return X86_FAULT;
    cpu->rflags = flags;
    return X86_NEXT;
}

// lret, lret imm16: rip and cs, then (to an outer privilege) rsp and ss.
X86_HANDLER(far_ret) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const uint64_t rsp = cpu->gpr[X86_RSP];
    const uint64_t release = in->opcode == 0xCA ? (in->imm & 0xFFFF) : 0;
    uint64_t rip, cs;
    if (!x86_stack_read(m, rsp, size, &rip) || !x86_stack_read(m, rsp + size, size, &cs)) return X86_FAULT;
    const bool outward = (cs & 3) > cpu->cpl;
    uint64_t new_rsp = 0, ss = 0;
    if (outward) {
        const uint64_t at = rsp + 2 * size + release;
        if (!x86_stack_read(m, at, size, &new_rsp) || !x86_stack_read(m, at + size, size, &ss)) return X86_FAULT;
    }
    if (!return_to(m, rip, static_cast<uint16_t>(cs), new_rsp + release, static_cast<uint16_t>(ss), outward))
        return X86_FAULT;
    if (!outward) cpu->gpr[X86_RSP] = rsp + 2 * size + release;
    return X86_NEXT;
}

namespace {

// The m16:32 or m16:64 operand of far jmp and call.
bool far_pointer(x86_machine *m, const x86_insn *in, uint64_t *offset, uint16_t *selector) {
    if (in->mod == 3) return x86_raise(&m->cpu, X86_UD);
    const unsigned size = in->opsize == 8 ? 8 : in->opsize;
    const uint64_t linear = x86_linear(&m->cpu, in);
    uint64_t sel;
    if (!x86_read(m, linear, size, offset) || !x86_read(m, linear + size, 2, &sel)) return false;
    *selector = static_cast<uint16_t>(sel);
    return true;
}

}  // namespace

namespace {

// The new CS and rip of a far jmp or call, checked; they stay at the current
// privilege (no call gates).
bool far_target(x86_machine *m, const x86_insn *in, uint64_t *offset, x86_segment *cs) {
    uint16_t selector;
    if (!far_pointer(m, in, offset, &selector)) return false;
    if (!x86_check_code_segment(m, selector, m->cpu.cpl, cs)) return false;
    return x86_canonical(*offset) || x86_raise(&m->cpu, X86_GP, 0);
}

}  // namespace

X86_HANDLER(far_jmp_rm) {
    x86_cpu *cpu = &m->cpu;
    uint64_t offset;
    x86_segment cs;
    if (!far_target(m, in, &offset, &cs)) return X86_FAULT;
    cpu->seg[X86_CS] = cs;
    cpu->rip = offset;
    return X86_NEXT;
}

X86_HANDLER(far_call_rm) {
    x86_cpu *cpu = &m->cpu;
    uint64_t offset;
    x86_segment cs;
    if (!far_target(m, in, &offset, &cs)) return X86_FAULT;
    const unsigned size = in->opsize == 8 ? 8 : in->opsize;
    const uint64_t rsp = cpu->gpr[X86_RSP];
    if (!x86_stack_write(m, rsp - size, size, cpu->seg[X86_CS].selector) ||
        !x86_stack_write(m, rsp - 2 * size, size, cpu->rip))
        return X86_FAULT;
    cpu->gpr[X86_RSP] = rsp - 2 * size;
    cpu->seg[X86_CS] = cs;
    cpu->rip = offset;
    return X86_NEXT;
}

// syscall: to CPL 0 at LSTAR with the flat segments STAR names; rcx and r11
// keep the return address and flags.
X86_HANDLER(syscall) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if ((cpu->efer & kEferSCE) == 0) return x86_fault(cpu, X86_UD);
    const uint16_t selector = static_cast<uint16_t>((cpu->star >> 32) & 0xFFFC);
    cpu->gpr[X86_RCX] = cpu->rip;
    cpu->gpr[X86_R11] = cpu->rflags & ~kFlagRF;
    cpu->rflags = (cpu->rflags & ~(cpu->sfmask | kFlagRF)) | kFlagFixed;
    // With TF masked the kernel's entry is not stepped (Linux masks it).
    if ((cpu->rflags & kFlagTF) == 0) cpu->single_step_blocked = true;
    cpu->seg[X86_CS] = x86_flat_code(selector, 0);
    cpu->seg[X86_SS] = x86_flat_data(static_cast<uint16_t>(selector + 8), 0);
    cpu->cpl = 0;
    cpu->rip = cpu->lstar;
    return X86_NEXT;
}

// sysretq: back to CPL 3 at rcx with r11's flags.  Only the 64-bit form:
// compatibility mode is not run.
X86_HANDLER(sysret) {
    x86_cpu *cpu = &m->cpu;
    if ((cpu->efer & kEferSCE) == 0) return x86_fault(cpu, X86_UD);
    if (!privileged(cpu)) return X86_FAULT;
    if ((in->rex & 8) == 0 || !x86_canonical(cpu->gpr[X86_RCX])) return x86_fault(cpu, X86_GP, 0);
    const uint16_t base = static_cast<uint16_t>((cpu->star >> 48) & 0xFFFF);
    cpu->seg[X86_CS] = x86_flat_code(static_cast<uint16_t>((base + 16) | 3), 3);
    // SS keeps its flat attributes; only the selector comes from STAR.
    cpu->seg[X86_SS] = x86_flat_data(static_cast<uint16_t>((base + 8) | 3), 3);
    cpu->rflags = (cpu->gpr[X86_R11] & kWritableFlags & ~kFlagRF) | kFlagFixed;
    cpu->cpl = 3;
    cpu->rip = cpu->gpr[X86_RCX];
    return X86_NEXT;
}

namespace {

enum descriptor_query : uint8_t { QUERY_LAR, QUERY_LSL, QUERY_VERR, QUERY_VERW };

// The descriptor `sel` names, for the four queries: false when it cannot be
// read (a null selector, one beyond its table, a table that faults), which
// only clears ZF, so what the failed read raised is put back.
bool query_descriptor(x86_machine *m, uint16_t sel, uint64_t *d) {
    x86_cpu *cpu = &m->cpu;
    if ((sel & ~3u) == 0) return false;
    const uint8_t vector = cpu->fault_vector;
    const bool has_error = cpu->fault_has_error;
    const uint32_t error = cpu->fault_error;
    const uint64_t cr2 = cpu->cr2;
    if (x86_read_descriptor(m, sel, d)) return true;
    cpu->fault_vector = vector;
    cpu->fault_has_error = has_error;
    cpu->fault_error = error;
    cpu->cr2 = cr2;
    return false;
}

// Whether a query accepts the descriptor at this CPL and the selector's
// RPL.  None looks at the present bit.  lar and lsl take every code and
// data segment and the system descriptors long mode has for their kind
// (LDT, 64-bit TSS, and for lar the 64-bit call gate); verr and verw take
// code and data segments only, readable or writable ones.  Conforming code
// is seen from every privilege.
bool query_accepts(const x86_cpu *cpu, uint16_t sel, uint64_t d, descriptor_query query) {
    const bool code_or_data = (d >> 44) & 1;
    const unsigned type = (d >> 40) & 0xF;
    const bool code = code_or_data && (type & 8) != 0;
    if (!code_or_data) {
        const bool system_ok = type == 0x2 || type == 0x9 || type == 0xB || (type == 0xC && query == QUERY_LAR);
        if (!system_ok || query == QUERY_VERR || query == QUERY_VERW) return false;
    }
    const bool conforming = code && (type & 4) != 0;
    const unsigned dpl = (d >> 45) & 3;
    if (!conforming && (dpl < cpu->cpl || dpl < (sel & 3u))) return false;
    switch (query) {
        case QUERY_VERR: return !code || (type & 2) != 0;  // data, or readable code
        case QUERY_VERW: return !code && (type & 2) != 0;  // writable data
        default: return true;
    }
}

// lar and lsl load the access rights or the limit and set ZF, or clear ZF
// and leave the destination as it was; verr and verw only set or clear ZF.
x86_status descriptor_query_op(x86_machine *m, const x86_insn *in, descriptor_query query) {
    x86_cpu *cpu = &m->cpu;
    uint64_t selector;
    if (!x86_read_rm(m, in, 2, &selector)) return X86_FAULT;
    const uint16_t sel = static_cast<uint16_t>(selector);
    uint64_t d = 0;
    if (!query_descriptor(m, sel, &d) || !query_accepts(cpu, sel, d, query)) {
        cpu->rflags &= ~kFlagZF;
        return X86_NEXT;
    }
    if (query == QUERY_LAR || query == QUERY_LSL) {
        const uint64_t value = query == QUERY_LSL ? x86_segment_from_descriptor(sel, d).limit : (d >> 32) & 0x00F0FF00;
        x86_set_reg(cpu, in->reg, in->opsize, value, in->rex);
    }
    cpu->rflags |= kFlagZF;
    return X86_NEXT;
}

}  // namespace

X86_HANDLER(lar) { return descriptor_query_op(m, in, QUERY_LAR); }
X86_HANDLER(lsl) { return descriptor_query_op(m, in, QUERY_LSL); }
// verr and verw: the MDS buffer clearing of a kernel's return to user mode
// runs verw on its data segment.
X86_HANDLER(verr) { return descriptor_query_op(m, in, QUERY_VERR); }
X86_HANDLER(verw) { return descriptor_query_op(m, in, QUERY_VERW); }

// lfence, mfence, sfence: one processor and no write buffers to order.
X86_HANDLER(fence) {
    (void)m;
    (void)in;
    return X86_NEXT;
}

X86_HANDLER(clflush) {
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    // The line must be readable; nothing else to do without caches.
    uint64_t v;
    return x86_read(m, x86_linear(&m->cpu, in), 1, &v) ? X86_NEXT : X86_FAULT;
}
