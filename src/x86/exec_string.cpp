// The string instructions, with REP.  A repeated instruction runs at most a
// bounded amount of work per call and then leaves rip on itself, so the run
// loop sees interrupts and stop requests between the pieces of a string of
// any length; the registers always say how far it got, as after an
// interrupted REP on a processor.  movs, stos and lods take whole runs
// inside a page at once when the guest's pages allow it, also where the page
// lies outside RAM (one translation for the page, not one per element).
#include <string.h>

#include "alu_dispatch.h"
#include "handlers.h"
#include "operands.h"
#include "ports.h"
#include "shared_state.h"

namespace {

// Bytes a repeated instruction moves before it yields to the run loop.
constexpr uint64_t kBytesPerPiece = 256 * 1024;
// Elements it takes one at a time before it yields: each can cost a page
// walk and a device access, a few hundred nanoseconds at worst, so that no
// piece holds interrupts back for as long as a millisecond.
constexpr uint64_t kElementsPerPiece = 1024;
constexpr uint64_t kPageSize = 4096;

struct string_regs {
    uint64_t mask;  // the address size's mask for rsi, rdi and rcx
    int64_t step;   // +size or -size by DF
};

string_regs regs_for(const x86_cpu *cpu, const x86_insn *in) {
    return {in->addrsize == 4 ? 0xFFFFFFFFull : ~0ull,
            (cpu->rflags & kFlagDF) ? -static_cast<int64_t>(in->opsize) : static_cast<int64_t>(in->opsize)};
}

uint64_t reg_masked(const x86_cpu *cpu, int r, const string_regs &s) {
    return cpu->gpr[r] & s.mask;
}

void advance(x86_cpu *cpu, int r, const string_regs &s, uint64_t elements) {
    const uint64_t moved = static_cast<uint64_t>(s.step) * elements;
    if (s.mask == ~0ull) {
        cpu->gpr[r] += moved;
    } else {
        cpu->gpr[r] = (cpu->gpr[r] + moved) & s.mask;
    }
}

void count_down(x86_cpu *cpu, const string_regs &s, uint64_t elements) {
    if (s.mask == ~0ull) {
        cpu->gpr[X86_RCX] -= elements;
    } else {
        cpu->gpr[X86_RCX] = (cpu->gpr[X86_RCX] - elements) & s.mask;
    }
}

// Elements of `size` that fit between `linear` and the end (forward) or the
// start (backward) of its page, the element at `linear` included.
uint64_t room_in_page(uint64_t linear, unsigned size, bool backward) {
    const uint64_t offset = linear & (kPageSize - 1);
    const uint64_t bytes = backward ? offset + size : kPageSize - offset;
    return bytes / size;
}

// Whether the page of `linear` translates for `kind` and lies outside RAM,
// where reads give all ones and writes vanish.  A translation that faults
// gives false with nothing the guest can see changed (the fault is raised
// again by the element that meets it); the walk sets the accessed and dirty
// bits that the run's accesses would set.
bool outside_ram(x86_machine *m, uint64_t linear, x86_access kind) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t cr2 = cpu->cr2;
    const uint8_t vector = cpu->fault_vector;
    const bool has_error = cpu->fault_has_error;
    const uint32_t error = cpu->fault_error;
    uint64_t paddr;
    if (!x86_translate(m, linear, kind, false, &paddr)) {
        cpu->cr2 = cr2;
        cpu->fault_vector = vector;
        cpu->fault_has_error = has_error;
        cpu->fault_error = error;
        return false;
    }
    return x86_physical(m, paddr & ~(kPageSize - 1), kPageSize) == nullptr;
}

// The instruction is not finished: run it again after the run loop's checks.
x86_status yield_piece(x86_machine *m, const x86_insn *in) {
    m->cpu.rip -= in->length;
    return X86_NEXT;
}

// Up to `limit` elements of movs at once, inside one page of source and of
// destination; 0 when this piece must go element by element.
uint64_t movs_run(x86_machine *m, const x86_insn *in, const string_regs &s, uint64_t limit) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const bool backward = s.step < 0;
    const uint64_t src = reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment);
    const uint64_t dst = reg_masked(cpu, X86_RDI, s);
    uint64_t n = limit;
    const uint64_t src_room = room_in_page(src, size, backward), dst_room = room_in_page(dst, size, backward);
    if (n > src_room) n = src_room;
    if (n > dst_room) n = dst_room;
    if (n == 0 || (s.mask != ~0ull && (backward ? dst < (n - 1) * size : dst + n * size - 1 > s.mask))) return 0;
    const uint64_t bytes = n * size;
    const uint64_t src_low = backward ? src - (n - 1) * size : src;
    const uint64_t dst_low = backward ? dst - (n - 1) * size : dst;
    const uint8_t *from = x86_direct(m, src_low, bytes, X86_READ);
    uint8_t *to = x86_direct(m, dst_low, bytes, X86_WRITE);
    if (from == nullptr || to == nullptr) {
        // Outside RAM the source reads all ones and the destination keeps nothing.
        if (from == nullptr && !outside_ram(m, src_low, X86_READ)) return 0;
        if (to == nullptr && !outside_ram(m, dst_low, X86_WRITE)) return 0;
        if (to != nullptr) memset(to, 0xFF, bytes);
        return n;
    }
    // Element by element, a forward copy onto a destination just above its
    // source repeats the source's first elements (and a backward one below
    // it the last ones); memmove is the same only when that cannot happen.
    const bool same_as_memmove = backward ? to >= from || to + bytes <= from : to <= from || from + bytes <= to;
    if (same_as_memmove) {
        memmove(to, from, bytes);
    } else {
        // Each element is read whole before it is written, in the order the
        // processor takes them.
        for (uint64_t k = 0; k < n; k++) {
            const uint64_t i = backward ? n - 1 - k : k;
            uint64_t element;
            memcpy(&element, from + i * size, size);
            memcpy(to + i * size, &element, size);
        }
    }
    return n;
}

uint64_t stos_run(x86_machine *m, const x86_insn *in, const string_regs &s, uint64_t limit) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const bool backward = s.step < 0;
    const uint64_t dst = reg_masked(cpu, X86_RDI, s);
    uint64_t n = limit;
    const uint64_t room = room_in_page(dst, size, backward);
    if (n > room) n = room;
    if (n == 0 || (s.mask != ~0ull && (backward ? dst < (n - 1) * size : dst + n * size - 1 > s.mask))) return 0;
    const uint64_t bytes = n * size;
    const uint64_t dst_low = backward ? dst - (n - 1) * size : dst;
    uint8_t *to = x86_direct(m, dst_low, bytes, X86_WRITE);
    if (to == nullptr) return outside_ram(m, dst_low, X86_WRITE) ? n : 0;
    const uint64_t value = cpu->gpr[X86_RAX];
    // An element whose bytes are all one byte (0 for a page cleared with
    // rep stosq) fills as those bytes do.
    const uint64_t element = size == 8 ? value : value & ((1ull << (8 * size)) - 1);
    const uint64_t low = value & 0xFF;
    if (element == (low * 0x0101010101010101ull & (size == 8 ? ~0ull : (1ull << (8 * size)) - 1))) {
        memset(to, static_cast<int>(low), bytes);
    } else {
        for (uint64_t i = 0; i < n; i++) memcpy(to + i * size, &value, size);
    }
    return n;
}

// lods: only the last element of the run stays in rax.
uint64_t lods_run(x86_machine *m, const x86_insn *in, const string_regs &s, uint64_t limit) {
    x86_cpu *cpu = &m->cpu;
    const unsigned size = in->opsize;
    const bool backward = s.step < 0;
    const uint64_t src = reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment);
    uint64_t n = limit;
    const uint64_t room = room_in_page(src, size, backward);
    if (n > room) n = room;
    if (n == 0 || (s.mask != ~0ull && (backward ? src < (n - 1) * size : src + n * size - 1 > s.mask))) return 0;
    const uint64_t src_low = backward ? src - (n - 1) * size : src;
    const uint8_t *from = x86_direct(m, src_low, n * size, X86_READ);
    uint64_t value = ~0ull;
    if (from != nullptr) {
        value = 0;
        memcpy(&value, from + (backward ? 0 : (n - 1) * size), size);
    } else if (!outside_ram(m, src_low, X86_READ)) {
        return 0;
    }
    x86_set_reg(cpu, X86_RAX, size, value, 1);
    return n;
}

using run_fn = uint64_t (*)(x86_machine *, const x86_insn *, const string_regs &, uint64_t);
using element_fn = bool (*)(x86_machine *, const x86_insn *, const string_regs &);

bool movs_element(x86_machine *m, const x86_insn *in, const string_regs &s) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_read(m, reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment), in->opsize, &v)) return false;
    if (!x86_write(m, reg_masked(cpu, X86_RDI, s), in->opsize, v)) return false;
    advance(cpu, X86_RSI, s, 1);
    advance(cpu, X86_RDI, s, 1);
    return true;
}

bool stos_element(x86_machine *m, const x86_insn *in, const string_regs &s) {
    x86_cpu *cpu = &m->cpu;
    if (!x86_write(m, reg_masked(cpu, X86_RDI, s), in->opsize, cpu->gpr[X86_RAX])) return false;
    advance(cpu, X86_RDI, s, 1);
    return true;
}

bool lods_element(x86_machine *m, const x86_insn *in, const string_regs &s) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_read(m, reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment), in->opsize, &v)) return false;
    x86_set_reg(cpu, X86_RAX, in->opsize, v, 1);
    advance(cpu, X86_RSI, s, 1);
    return true;
}

bool ins_element(x86_machine *m, const x86_insn *in, const string_regs &s) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t dst = reg_masked(cpu, X86_RDI, s);
    // A string of reads is no idle poll of the line status: none is held.
    m->empty_line_status_reads = 0;
    // The destination is checked before the port is read: a read has side
    // effects (a received byte taken) that a fault must not lose.
    uint64_t paddr;
    if (!x86_translate(m, dst, X86_WRITE, false, &paddr)) return false;
    const uint32_t v = x86_port_in(m, static_cast<uint16_t>(cpu->gpr[X86_RDX]), in->opsize);
    if (!x86_write(m, dst, in->opsize, v)) return false;
    advance(cpu, X86_RDI, s, 1);
    return true;
}

bool outs_element(x86_machine *m, const x86_insn *in, const string_regs &s) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    if (!x86_read(m, reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment), in->opsize, &v)) return false;
    x86_port_out(m, static_cast<uint16_t>(cpu->gpr[X86_RDX]), in->opsize, static_cast<uint32_t>(v));
    advance(cpu, X86_RSI, s, 1);
    return true;
}

// Elements one call may do: one while TF is set, since a single-step trap
// follows each iteration.
uint64_t piece_budget(const x86_cpu *cpu, uint64_t elements) {
    return (cpu->rflags & kFlagTF) != 0 ? 1 : elements;
}

// One string instruction, repeated or not.  `run` may move many elements at
// once (null: none can).
x86_status repeat(x86_machine *m, const x86_insn *in, element_fn element, run_fn run) {
    x86_cpu *cpu = &m->cpu;
    const string_regs s = regs_for(cpu, in);
    if (in->rep == 0) return element(m, in, s) ? X86_NEXT : X86_FAULT;
    // Alignment checks are made element by element.
    if (x86_alignment_checked(m, false)) run = nullptr;
    uint64_t budget = piece_budget(cpu, kBytesPerPiece / in->opsize);
    uint64_t one_by_one = piece_budget(cpu, kElementsPerPiece);
    while (true) {
        const uint64_t count = reg_masked(cpu, X86_RCX, s);
        if (count == 0) return X86_NEXT;
        if (budget == 0 || stop_is_requested(m->vm)) return yield_piece(m, in);
        const uint64_t limit = count < budget ? count : budget;
        uint64_t done = run != nullptr ? run(m, in, s, limit) : 0;
        if (done > 0) {
            if (run != lods_run) advance(cpu, X86_RDI, s, done);
            if (run != stos_run) advance(cpu, X86_RSI, s, done);
        } else {
            if (one_by_one == 0) return yield_piece(m, in);
            if (!element(m, in, s)) return X86_FAULT;
            one_by_one--;
            done = 1;
        }
        count_down(cpu, s, done);
        budget -= done;
    }
}

// cmps and scas compare; REPE runs while equal, REPNE while unequal.
x86_status compare_repeat(x86_machine *m, const x86_insn *in, bool with_source) {
    x86_cpu *cpu = &m->cpu;
    const string_regs s = regs_for(cpu, in);
    uint64_t budget = piece_budget(cpu, kElementsPerPiece);
    while (true) {
        if (in->rep != 0) {
            if (reg_masked(cpu, X86_RCX, s) == 0) return X86_NEXT;
            if (budget == 0 || stop_is_requested(m->vm)) return yield_piece(m, in);
        }
        uint64_t a, b;
        if (with_source) {
            if (!x86_read(m, reg_masked(cpu, X86_RSI, s) + x86_segment_base(cpu, in->segment), in->opsize, &a))
                return X86_FAULT;
        } else {
            a = cpu->gpr[X86_RAX];
        }
        if (!x86_read(m, reg_masked(cpu, X86_RDI, s), in->opsize, &b)) return X86_FAULT;
        uint64_t result = a;
        x86_take_flags(cpu, alu_sized(7, in->opsize, &result, b, cpu->rflags), kStatusFlags);
        if (with_source) advance(cpu, X86_RSI, s, 1);
        advance(cpu, X86_RDI, s, 1);
        if (in->rep == 0) return X86_NEXT;
        count_down(cpu, s, 1);
        budget--;
        const bool equal = (cpu->rflags & kFlagZF) != 0;
        if ((in->rep == 0xF3) != equal) return X86_NEXT;
    }
}

}  // namespace

X86_HANDLER(movs) { return repeat(m, in, movs_element, movs_run); }
X86_HANDLER(stos) { return repeat(m, in, stos_element, stos_run); }
X86_HANDLER(lods) { return repeat(m, in, lods_element, lods_run); }
X86_HANDLER(cmps) { return compare_repeat(m, in, true); }
X86_HANDLER(scas) { return compare_repeat(m, in, false); }

X86_HANDLER(ins) {
    if (!x86_io_allowed(&m->cpu)) return x86_fault(&m->cpu, X86_GP, 0);
    return repeat(m, in, ins_element, nullptr);
}

X86_HANDLER(outs) {
    if (!x86_io_allowed(&m->cpu)) return x86_fault(&m->cpu, X86_GP, 0);
    return repeat(m, in, outs_element, nullptr);
}
