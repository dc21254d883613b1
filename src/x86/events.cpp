// Event delivery.  The IDT, the gates, the TSS and the stacks are the
// guest's; every read and push is a checked supervisor access, and an
// exception met while delivering is handled by the processor's rules: a
// second contributory fault or page fault becomes a double fault, and a
// fault while delivering the double fault shuts the processor down.
#include "events.h"

#include "insn.h"
#include "mmu.h"
#include "segments.h"
#include "trace_ud.h"

namespace {

constexpr uint8_t kGateInterrupt = 0xE;
constexpr uint8_t kGateTrap = 0xF;

bool is_contributory(uint8_t vector) {
    return vector == X86_DE || vector == X86_TS || vector == X86_NP || vector == X86_SSF || vector == X86_GP;
}

// Faults (as against traps and aborts) push RFLAGS with RF set, so that the
// handler's iretq re-runs the instruction without a breakpoint firing again.
bool is_fault_class(uint8_t vector) {
    return vector == X86_DE || vector == X86_BR || vector == X86_UD || vector == X86_NM || vector == X86_TS ||
           vector == X86_NP || vector == X86_SSF || vector == X86_GP || vector == X86_PF || vector == X86_MF ||
           vector == X86_AC || vector == X86_XM;
}

bool pushes_error_code(uint8_t vector) {
    return vector == X86_DF || vector == X86_TS || vector == X86_NP || vector == X86_SSF || vector == X86_GP ||
           vector == X86_PF || vector == X86_AC;
}

// The first exception `first` and the one met delivering it, `second`:
// whether the pair is a double fault.
bool makes_double_fault(uint8_t first, uint8_t second) {
    const bool second_serious = is_contributory(second) || second == X86_PF;
    if (first == X86_PF) return second_serious;
    return is_contributory(first) && is_contributory(second);
}

// One delivery attempt; false with the exception it met raised.
bool deliver(x86_machine *m, uint8_t vector, x86_event_kind kind, bool has_error, uint32_t error) {
    x86_cpu *cpu = &m->cpu;
    const uint32_t ext = kind == X86_EVENT_SOFTWARE ? 0 : 1;
    const uint32_t gate_error = vector * 8u + 2 + ext;
    if (vector * 16u + 15 > cpu->idtr.limit) return x86_raise(cpu, X86_GP, gate_error);
    uint8_t gate[16];
    if (!x86_read_bytes(m, cpu->idtr.base + vector * 16u, gate, 16, true)) return false;
    const uint8_t type = gate[5] & 0xF;
    const uint8_t gate_dpl = (gate[5] >> 5) & 3;
    if (type != kGateInterrupt && type != kGateTrap) return x86_raise(cpu, X86_GP, gate_error);
    if (kind == X86_EVENT_SOFTWARE && gate_dpl < cpu->cpl) return x86_raise(cpu, X86_GP, gate_error);
    if ((gate[5] & 0x80) == 0) return x86_raise(cpu, X86_NP, gate_error);
    const uint16_t selector = static_cast<uint16_t>(gate[2] | (gate[3] << 8));
    const unsigned ist = gate[4] & 7;
    const uint64_t target = static_cast<uint64_t>(gate[0] | (gate[1] << 8)) |
                            (static_cast<uint64_t>(gate[6] | (gate[7] << 8)) << 16) |
                            (static_cast<uint64_t>(gate[8]) << 32) | (static_cast<uint64_t>(gate[9]) << 40) |
                            (static_cast<uint64_t>(gate[10]) << 48) | (static_cast<uint64_t>(gate[11]) << 56);

    // The handler runs at its code segment's privilege, never below CPL.
    uint64_t descriptor;
    if ((selector & ~3u) == 0) return x86_raise(cpu, X86_GP, ext);
    if (!x86_read_descriptor(m, selector, &descriptor)) return false;
    const uint8_t new_cpl = (descriptor >> 42) & 1 ? cpu->cpl : static_cast<uint8_t>((descriptor >> 45) & 3);
    if (new_cpl > cpu->cpl) return x86_raise(cpu, X86_GP, (selector & ~3u) | ext);
    x86_segment cs;
    if (!x86_check_code_segment(m, selector, new_cpl, &cs)) return false;
    if (!x86_canonical(target)) return x86_raise(cpu, X86_GP, ext);

    uint64_t rsp = cpu->gpr[X86_RSP];
    const bool privilege_change = new_cpl < cpu->cpl;
    if (ist != 0 || privilege_change) {
        if (!x86_tss_stack(m, new_cpl, ist, &rsp)) {
            if (cpu->fault_vector == X86_TS) cpu->fault_error |= ext;
            return false;
        }
    }
    rsp &= ~uint64_t{15};
    // A stack that is not canonical, from the TSS or the interrupted code,
    // or a frame that would run below the canonical half it starts in, is
    // a stack fault with a null selector in its error code (not the #GP of
    // a non-canonical access).
    const uint64_t frame_bytes = has_error ? 48 : 40;
    if (!x86_canonical(rsp) || !x86_canonical(rsp - frame_bytes)) return x86_raise(cpu, X86_SSF, ext);
    const uint64_t pushed_flags =
        kind == X86_EVENT_EXCEPTION && is_fault_class(vector) ? cpu->rflags | kFlagRF : cpu->rflags;
    const uint64_t frame[6] = {
        has_error ? error : 0, cpu->rip, cpu->seg[X86_CS].selector, pushed_flags, cpu->gpr[X86_RSP],
        cpu->seg[X86_SS].selector,
    };
    // Pushed from the top (SS) down to the error code; the pushes are made
    // with the handler's privilege.
    const uint8_t old_cpl = cpu->cpl;
    cpu->cpl = new_cpl;
    const int first = has_error ? 0 : 1;
    for (int i = 5; i >= first; i--) {
        rsp -= 8;
        if (!x86_write(m, rsp, 8, frame[i], true)) {
            cpu->cpl = old_cpl;
            return false;
        }
    }
    if (privilege_change) {
        // SS is null with the new privilege as RPL.
        cpu->seg[X86_SS] = {0, 0, new_cpl, 0};
    }
    cpu->seg[X86_CS] = cs;
    cpu->gpr[X86_RSP] = rsp;
    cpu->rip = target;
    cpu->rflags &= ~(kFlagTF | kFlagNT | kFlagRF | kFlagVM);
    if (type == kGateInterrupt) cpu->rflags &= ~kFlagIF;
    cpu->halted = false;
    // The handler starts with TF clear: an int n being stepped traps no more.
    cpu->single_step_blocked = true;
    return true;
}

// Delivery of an exception with the escalation rules; `first` tells what
// was being delivered when this one arose (kNone: nothing).
constexpr int kNone = -1;

bool deliver_exception_chain(x86_machine *m, int being_delivered) {
    x86_cpu *cpu = &m->cpu;
    int previous = being_delivered;
    // Each pass is a fault met delivering the last: the third in a row can
    // only be the triple fault, but a bound keeps that true by construction.
    for (int attempt = 0; attempt < 4; attempt++) {
        uint8_t vector = cpu->fault_vector;
        bool has_error = cpu->fault_has_error || pushes_error_code(vector);
        uint32_t error = cpu->fault_has_error ? cpu->fault_error : 0;
        if (previous != kNone) {
            if (previous == X86_DF && (is_contributory(vector) || vector == X86_PF)) {
                m->shutdown = true;  // triple fault
                return false;
            }
            if (makes_double_fault(static_cast<uint8_t>(previous), vector)) {
                vector = X86_DF;
                has_error = true;
                error = 0;
            }
        }
        if (deliver(m, vector, X86_EVENT_EXCEPTION, has_error, error)) return true;
        if (previous == X86_DF || vector == X86_DF) {
            // A fault of any kind while the double fault is delivered.
            if (is_contributory(cpu->fault_vector) || cpu->fault_vector == X86_PF) {
                m->shutdown = true;
                return false;
            }
        }
        previous = vector;
    }
    m->shutdown = true;
    return false;
}

}  // namespace

bool x86_deliver_fault(x86_machine *m) {
    if (m->cpu.fault_vector == X86_UD) x86_trace_undefined_opcode(m);
    return deliver_exception_chain(m, kNone);
}

bool x86_debug_before(x86_machine *m) {
    x86_cpu *cpu = &m->cpu;
    cpu->rflags &= ~kFlagRF;
    cpu->single_step_blocked = false;
    return (cpu->rflags & kFlagTF) != 0;
}

bool x86_single_step_trap(x86_machine *m) {
    x86_cpu *cpu = &m->cpu;
    if (cpu->single_step_blocked) {
        cpu->single_step_blocked = false;
        return true;
    }
    cpu->dr[6] |= kDr6SingleStep;
    x86_raise(cpu, X86_DB);
    return deliver_exception_chain(m, kNone);
}

bool x86_try_deliver_interrupt(x86_machine *m, uint8_t vector, x86_event_kind kind) {
    return deliver(m, vector, kind, false, 0);
}

bool x86_deliver_interrupt(x86_machine *m, uint8_t vector, x86_event_kind kind) {
    if (deliver(m, vector, kind, false, 0)) return true;
    // A fault delivering an interrupt is handled on its own (benign first).
    return deliver_exception_chain(m, kNone);
}
