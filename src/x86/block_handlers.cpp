// Handlers a block runs in place of the reference's, each for one operand
// size, form, operation or condition chosen when the block is decoded, so
// that the common instructions do no dispatch of their own.  Each does
// exactly what the reference handler does for its form (the differential
// tests run both); the status flags come from the host instruction.
#include <stdint.h>

#include <type_traits>

#include "alu_dispatch.h"
#include "block.h"
#include "handlers.h"
#include "operands.h"

namespace {

template <typename T>
constexpr unsigned kSize = sizeof(T);

// A 32-bit result clears the upper half, a 64-bit one is whole; a byte or
// a word merges into the low bits (never AH-BH: those forms keep the
// reference's handler).
template <typename T>
inline void put(x86_cpu *cpu, uint8_t reg, uint64_t v) {
    if constexpr (sizeof(T) < 4) {
        cpu->gpr[reg] = (cpu->gpr[reg] & ~static_cast<uint64_t>(static_cast<T>(~T{0}))) | static_cast<T>(v);
    } else {
        cpu->gpr[reg] = static_cast<T>(v);
    }
}

inline void take_status(x86_cpu *cpu, uint64_t flags, uint64_t which = kStatusFlags) {
    cpu->rflags = (cpu->rflags & ~which) | (flags & which);
}

// After an access through the reference's slow path: X86_FAULT where it
// faulted, kBlockCut where it wrote into the page of the block that runs
// (a store into code, or the page walker's accessed and dirty bits in a
// page table beside it), else X86_NEXT.  Only the slow path writes a page
// that holds decoded code (mmu.cpp), so the hits need no such look.
__attribute__((noinline)) x86_status after_slow(x86_machine *m, bool done) {
    if (!done) return X86_FAULT;
    return x86_block_rewritten(m) ? kBlockCut : X86_NEXT;
}

// How a memory operand's address is formed, as far as a handler is
// specialised for it: a base register and the displacement, that and an
// index, or anything (x86_linear: rip-relative, a 32-bit address, an FS
// or GS base).
// The _fast forms are the same addresses in a handler that takes only the
// translation cache's hits and answers kSlowPath, having changed nothing,
// for anything else (access_record then runs the whole handler).
// The _sfast forms are the _fast ones of a block decoded outside CPL 3,
// which runs only there (x86_block::supervisor): the supervisor's half of
// the translation cache, and no alignment check, which applies at CPL 3
// alone.  base_s and base_index_s name the tables of those, and stack_s
// the pushes and pops of such a block, whose miss takes the whole path.
enum class addr {
    general,
    base,
    base_index,
    base_fast,
    base_index_fast,
    base_sfast,
    base_index_sfast,
    base_s,
    base_index_s,
    stack_s,
};

constexpr bool fast_only(addr a) {
    return a == addr::base_fast || a == addr::base_index_fast || a == addr::base_sfast || a == addr::base_index_sfast;
}

constexpr bool supervisor_hit(addr a) { return a == addr::base_sfast || a == addr::base_index_sfast || a == addr::stack_s; }

template <addr A>
inline uint64_t linear(const x86_cpu *cpu, const x86_insn *in) {
    const uint64_t disp = static_cast<uint64_t>(static_cast<int64_t>(in->disp));
    if constexpr (A == addr::base || A == addr::base_fast || A == addr::base_sfast) return cpu->gpr[in->base] + disp;
    if constexpr (A == addr::base_index || A == addr::base_index_fast || A == addr::base_index_sfast)
        return cpu->gpr[in->base] + (cpu->gpr[in->index] << in->scale) + disp;
    return x86_linear(cpu, in);
}

constexpr x86_status kSlowPath = static_cast<x86_status>(0x40);

// The handler of those given for the address `in` forms, in a block
// decoded outside CPL 3 or not.
// The base forms are access records, which leave rip alone on a hit:
// `*leaves_rip` says so.
x86_handler by_address(const x86_insn *in, bool supervisor, bool *leaves_rip, x86_handler general, x86_handler base,
                       x86_handler base_index, x86_handler supervisor_base, x86_handler supervisor_base_index) {
    if (in->addrsize != 8 || in->segment != kX86NoSegment || in->base >= 16) return general;
    *leaves_rip = true;
    if (supervisor) return in->index == kNoRegister ? supervisor_base : supervisor_base_index;
    return in->index == kNoRegister ? base : base_index;
}

// Whether the inline path may answer an access of `size` bytes, with
// `*host` the translation cache's page: the supervisor's entry and no
// alignment check for a block that runs outside CPL 3 alone (an entry
// that matches always has a page: mmu.cpp fills no other).
template <addr A>
__attribute__((always_inline)) inline bool hit(x86_machine *m, uint64_t linear, x86_access kind, unsigned size,
                                               uint8_t **host) {
    if constexpr (supervisor_hit(A)) {
        const uint64_t page = linear >> 12;
        const x86_tlb_entry &e = m->tlb.entry[kind][0][page % kTlbEntries];
        *host = e.host;
        return e.page == page && (linear & 4095) <= 4096 - size;
    } else {
        *host = x86_tlb_lookup(m, linear, kind, false);
        return *host != nullptr && x86_fast_access(m, linear, size, false);
    }
}

// Guest memory of a known size through the translation cache's hit,
// inline whatever the compiler makes of the callers; the slow path (a
// miss, a page crossing, an alignment check) is the reference's own.  Each
// answers as after_slow does.
template <typename T, addr A = addr::general>
__attribute__((always_inline)) inline x86_status load(x86_machine *m, uint64_t linear, uint64_t *value) {
    uint8_t *page;
    if (__builtin_expect(hit<A>(m, linear, X86_READ, sizeof(T), &page), 1)) {
        T v;
        __builtin_memcpy(&v, page + (linear & 4095), sizeof(T));
        *value = v;
        return X86_NEXT;
    }
    if constexpr (fast_only(A)) return kSlowPath;
    return after_slow(m, x86_read_slow(m, linear, sizeof(T), value, false));
}

template <typename T, addr A = addr::general>
__attribute__((always_inline)) inline x86_status store(x86_machine *m, uint64_t linear, uint64_t value) {
    uint8_t *page;
    if (__builtin_expect(hit<A>(m, linear, X86_WRITE, sizeof(T), &page), 1)) {
        const T v = static_cast<T>(value);
        __builtin_memcpy(page + (linear & 4095), &v, sizeof(T));
        return X86_NEXT;
    }
    if constexpr (fast_only(A)) return kSlowPath;
    return after_slow(m, x86_write_slow(m, linear, sizeof(T), value, false));
}

// Both accesses of a read-modify-write done: a cut by either.
inline x86_status both(x86_status first, x86_status second) { return static_cast<x86_status>(first | second); }

// push and pop of 8 bytes as x86_push and x86_pop do them: a non-canonical
// stack address is #SS(0), and rsp moves only once the access is done.
template <addr A>
inline x86_status push64(x86_machine *m, uint64_t value) {
    const uint64_t rsp = m->cpu.gpr[X86_RSP] - 8;
    if (!x86_canonical(rsp)) return x86_fault(&m->cpu, X86_SSF, 0);
    const x86_status done = store<uint64_t, A>(m, rsp, value);
    if (done != X86_FAULT) m->cpu.gpr[X86_RSP] = rsp;
    return done;
}

template <addr A>
inline x86_status pop64(x86_machine *m, uint64_t *value) {
    const uint64_t rsp = m->cpu.gpr[X86_RSP];
    if (!x86_canonical(rsp)) return x86_fault(&m->cpu, X86_SSF, 0);
    const x86_status done = load<uint64_t, A>(m, rsp, value);
    if (done != X86_FAULT) m->cpu.gpr[X86_RSP] = rsp + 8;
    return done;
}

// The host's add, or, and, sub, xor (cmp as sub) without the carry in that
// the reference's helper loads for every operation: the guest's flags are
// then read only where they are merged.  adc and sbb take the carry.
#define X86_BLOCK_ALU(mnemonic)                                                                       \
    asm(mnemonic " %[s], %[d]\n\tlahf\n\tseto %%al" : [d] "+r"(v), "=&a"(ax) : [s] "r"(s) : "cc")
template <unsigned Op, typename T>
inline uint64_t alu_flags(uint64_t *dst, uint64_t src, uint64_t rflags) {
    if constexpr (Op == 2 || Op == 3) {
        return alu_typed<T>(Op, dst, src, rflags);
    } else {
        T v = static_cast<T>(*dst);
        const T s = static_cast<T>(src);
        uint16_t ax;
        if constexpr (Op == 0) X86_BLOCK_ALU("add");
        if constexpr (Op == 1) X86_BLOCK_ALU("or");
        if constexpr (Op == 4) X86_BLOCK_ALU("and");
        if constexpr (Op == 5 || Op == 7) X86_BLOCK_ALU("sub");
        if constexpr (Op == 6) X86_BLOCK_ALU("xor");
        if constexpr (Op != 7) *dst = v;
        return host_alu::status_flags(ax);
    }
}
#undef X86_BLOCK_ALU

// op r/m, r with a register destination (00-3F, odd opcodes, mod 3).
template <unsigned Op, typename T>
x86_status alu_rm_reg_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->rm];
    const uint64_t flags = alu_flags<Op, T>(&d, cpu->gpr[in->reg], cpu->rflags);
    if (Op != 7) put<T>(cpu, in->rm, d);
    take_status(cpu, flags);
    return X86_NEXT;
}

// op r, r/m with a register source.
template <unsigned Op, typename T>
x86_status alu_reg_rm_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->reg];
    const uint64_t flags = alu_flags<Op, T>(&d, cpu->gpr[in->rm], cpu->rflags);
    if (Op != 7) put<T>(cpu, in->reg, d);
    take_status(cpu, flags);
    return X86_NEXT;
}

// op r, [mem].
template <unsigned Op, typename T, addr A = addr::general>
x86_status alu_reg_mem(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t s;
    const x86_status got = load<T, A>(m, linear<A>(cpu, in), &s);
    if (got == X86_FAULT || got == kSlowPath) return got;
    uint64_t d = cpu->gpr[in->reg];
    const uint64_t flags = alu_flags<Op, T>(&d, s, cpu->rflags);
    if (Op != 7) put<T>(cpu, in->reg, d);
    take_status(cpu, flags);
    return got;
}

// op r/m, imm with a register destination (81, 83; and rAX, imm).
template <unsigned Op, typename T>
x86_status alu_reg_imm(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->rm];
    const uint64_t flags = alu_flags<Op, T>(&d, in->imm, cpu->rflags);
    if (Op != 7) put<T>(cpu, in->rm, d);
    take_status(cpu, flags);
    return X86_NEXT;
}

template <unsigned Op, typename T>
x86_status alu_acc_imm(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[X86_RAX];
    const uint64_t flags = alu_flags<Op, T>(&d, in->imm, cpu->rflags);
    if (Op != 7) put<T>(cpu, X86_RAX, d);
    take_status(cpu, flags);
    return X86_NEXT;
}

// op [mem], imm and op [mem], r: read, compute, write back where it came
// from (cmp writes nothing).
template <unsigned Op, typename T, bool FromReg, addr A = addr::general>
x86_status alu_mem(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t at = linear<A>(cpu, in);
    uint64_t d;
    const x86_status read = load<T, A>(m, at, &d);
    if (read == X86_FAULT || read == kSlowPath) return read;
    const uint64_t flags = alu_flags<Op, T>(&d, FromReg ? cpu->gpr[in->reg] : in->imm, cpu->rflags);
    const x86_status written = Op != 7 ? store<T, A>(m, at, d) : X86_NEXT;
    if (written == X86_FAULT || written == kSlowPath) return written;
    take_status(cpu, flags);
    return both(read, written);
}

template <typename T>
x86_status test_reg_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->rm];
    take_status(cpu, alu_flags<4, T>(&d, cpu->gpr[in->reg], cpu->rflags));
    return X86_NEXT;
}

template <typename T, bool Dec>
x86_status inc_dec_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->rm];
    const uint64_t flags = unary_typed<T>(Dec ? 1 : 0, &d);
    put<T>(cpu, in->rm, d);
    take_status(cpu, flags, kStatusFlags & ~kFlagCF);
    return X86_NEXT;
}

template <typename T>
x86_status mov_reg_reg(x86_machine *m, const x86_insn *in) {  // 89 /r, mod 3
    put<T>(&m->cpu, in->rm, m->cpu.gpr[in->reg]);
    return X86_NEXT;
}

template <typename T>
x86_status mov_reg_reg_reversed(x86_machine *m, const x86_insn *in) {  // 8B /r, mod 3
    put<T>(&m->cpu, in->reg, m->cpu.gpr[in->rm]);
    return X86_NEXT;
}

template <typename T, addr A = addr::general>
x86_status mov_load(x86_machine *m, const x86_insn *in) {
    uint64_t v;
    const x86_status got = load<T, A>(m, linear<A>(&m->cpu, in), &v);
    if (got == X86_FAULT || got == kSlowPath) return got;
    put<T>(&m->cpu, in->reg, v);
    return got;
}

template <typename T, addr A = addr::general>
x86_status mov_store(x86_machine *m, const x86_insn *in) {
    return store<T, A>(m, linear<A>(&m->cpu, in), static_cast<T>(m->cpu.gpr[in->reg]));
}

template <typename T, addr A = addr::general>
x86_status mov_store_imm(x86_machine *m, const x86_insn *in) {
    return store<T, A>(m, linear<A>(&m->cpu, in), static_cast<T>(in->imm));
}

template <typename T>
x86_status mov_reg_imm(x86_machine *m, const x86_insn *in) {
    put<T>(&m->cpu, in->reg, in->imm);
    return X86_NEXT;
}

template <typename T>
x86_status lea(x86_machine *m, const x86_insn *in) {
    put<T>(&m->cpu, in->reg, x86_offset(&m->cpu, in));
    return X86_NEXT;
}

// A: general, or stack_s in a block that runs outside CPL 3 alone.
template <addr A>
x86_status push_reg64(x86_machine *m, const x86_insn *in) {
    return push64<A>(m, m->cpu.gpr[in->reg]);
}

template <addr A>
x86_status pop_reg64(x86_machine *m, const x86_insn *in) {
    uint64_t v;
    const x86_status got = pop64<A>(m, &v);
    if (got == X86_FAULT) return X86_FAULT;
    m->cpu.gpr[in->reg] = v;
    return got;
}

// The hits of push and pop of a 64-bit register alone (A base_fast, or
// base_sfast in a block that runs outside CPL 3 alone), for their access
// records: kSlowPath, having changed nothing, for anything else.
template <addr A>
x86_status push_fast(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t rsp = cpu->gpr[X86_RSP] - 8;
    uint8_t *page;
    if (!x86_canonical(rsp) || !hit<A>(m, rsp, X86_WRITE, 8, &page)) return kSlowPath;
    const uint64_t v = cpu->gpr[in->reg];
    __builtin_memcpy(page + (rsp & 4095), &v, 8);
    cpu->gpr[X86_RSP] = rsp;
    return X86_NEXT;
}

template <addr A>
x86_status pop_fast(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t rsp = cpu->gpr[X86_RSP];
    uint8_t *page;
    if (!x86_canonical(rsp) || !hit<A>(m, rsp, X86_READ, 8, &page)) return kSlowPath;
    uint64_t v;
    __builtin_memcpy(&v, page + (rsp & 4095), 8);
    cpu->gpr[X86_RSP] = rsp + 8;
    cpu->gpr[in->reg] = v;  // pop rsp: the value read
    return X86_NEXT;
}

// jcc rel8/rel32 with a 64-bit operand size.
template <unsigned Cc>
x86_status jcc(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    if (!x86_condition(cpu->rflags, Cc)) return X86_NEXT;
    const uint64_t target = cpu->rip + in->imm;
    if (!x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    cpu->rip = target;
    return X86_NEXT;
}

x86_status jmp_rel64(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t target = cpu->rip + in->imm;
    if (!x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    cpu->rip = target;
    return X86_NEXT;
}

// Byte and word loads and stores of the low byte or word (not AH-BH).
template <typename T, addr A = addr::general>
x86_status mov_load_narrow(x86_machine *m, const x86_insn *in) {
    uint64_t v;
    const x86_status got = load<T, A>(m, linear<A>(&m->cpu, in), &v);
    if (got == X86_FAULT || got == kSlowPath) return got;
    uint64_t &r = m->cpu.gpr[in->reg];
    r = (r & ~static_cast<uint64_t>(static_cast<T>(~T{0}))) | static_cast<T>(v);
    return got;
}

template <typename T, addr A = addr::general>
x86_status mov_store_narrow(x86_machine *m, const x86_insn *in) {
    return store<T, A>(m, linear<A>(&m->cpu, in), static_cast<T>(m->cpu.gpr[in->reg]));
}

// movzx from the low byte or word, to a 32- or 64-bit register (both clear
// the rest); movsxd to a 64-bit one.
template <typename From>
x86_status movzx_reg(x86_machine *m, const x86_insn *in) {
    m->cpu.gpr[in->reg] = static_cast<From>(m->cpu.gpr[in->rm]);
    return X86_NEXT;
}

template <typename From, addr A = addr::general>
x86_status movzx_mem(x86_machine *m, const x86_insn *in) {
    uint64_t v;
    const x86_status got = load<From, A>(m, linear<A>(&m->cpu, in), &v);
    if (got == X86_FAULT || got == kSlowPath) return got;
    m->cpu.gpr[in->reg] = static_cast<From>(v);
    return got;
}

x86_status movsxd_reg(x86_machine *m, const x86_insn *in) {
    m->cpu.gpr[in->reg] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m->cpu.gpr[in->rm])));
    return X86_NEXT;
}

x86_status movsxd_mem(x86_machine *m, const x86_insn *in) {
    uint64_t v;
    const x86_status got = load<uint32_t>(m, x86_linear(&m->cpu, in), &v);
    if (got == X86_FAULT) return X86_FAULT;
    m->cpu.gpr[in->reg] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    return got;
}

// shl, shr, sar r by imm8, CL or 1: the count masked as the processor masks it; a
// count of zero changes no flag but still clears a 32-bit register's upper
// half.
enum class count_from { imm, cl, one };

template <unsigned Op, typename T, count_from From>
x86_status shift_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t source = From == count_from::imm ? in->imm : From == count_from::cl ? cpu->gpr[X86_RCX] : 1;
    const uint8_t count = static_cast<uint8_t>(source & (kSize<T> == 8 ? 0x3F : 0x1F));
    uint64_t v = cpu->gpr[in->rm];
    if (count == 0) {
        put<T>(cpu, in->rm, v);
        return X86_NEXT;
    }
    const uint64_t flags = shift_typed<T>(Op, &v, count, cpu->rflags);
    put<T>(cpu, in->rm, v);
    // Rotates (0-3) define CF and OF only, as the reference takes them.
    take_status(cpu, flags, Op <= 3 ? kFlagCF | kFlagOF : kStatusFlags);
    return X86_NEXT;
}

// setcc of a low byte register, or of a byte in memory.
template <unsigned Cc>
x86_status setcc_reg(x86_machine *m, const x86_insn *in) {
    put<uint8_t>(&m->cpu, in->rm, x86_condition(m->cpu.rflags, Cc) ? 1 : 0);
    return X86_NEXT;
}

template <unsigned Cc, addr A = addr::general>
x86_status setcc_mem(x86_machine *m, const x86_insn *in) {
    return store<uint8_t, A>(m, linear<A>(&m->cpu, in), x86_condition(m->cpu.rflags, Cc) ? 1 : 0);
}

// mul of rAX by a 32- or 64-bit register into rDX:rAX: CF and OF say the
// high half is not zero; the other status flags are kept, as the
// reference keeps them.
template <typename T>
x86_status mul_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    using Wide = std::conditional_t<sizeof(T) == 8, unsigned __int128, uint64_t>;
    const Wide product = static_cast<Wide>(static_cast<T>(cpu->gpr[X86_RAX])) * static_cast<T>(cpu->gpr[in->rm]);
    const T low = static_cast<T>(product), high = static_cast<T>(product >> (8 * sizeof(T)));
    cpu->gpr[X86_RAX] = low;
    cpu->gpr[X86_RDX] = high;
    take_status(cpu, high != 0 ? kFlagCF | kFlagOF : 0, kFlagCF | kFlagOF);
    return X86_NEXT;
}

template <typename T, addr A = addr::general>
x86_status test_mem_imm(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d;
    const x86_status got = load<T, A>(m, linear<A>(cpu, in), &d);
    if (got == X86_FAULT || got == kSlowPath) return got;
    take_status(cpu, alu_flags<4, T>(&d, in->imm, cpu->rflags));
    return got;
}

template <typename T>
x86_status test_reg_imm(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t d = cpu->gpr[in->rm];
    take_status(cpu, alu_flags<4, T>(&d, in->imm, cpu->rflags));
    return X86_NEXT;
}

template <addr A>
x86_status call_rel64(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t target = cpu->rip + in->imm;
    if (!x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    const x86_status got = push64<A>(m, cpu->rip);
    if (got == X86_FAULT) return X86_FAULT;
    cpu->rip = target;
    return got;
}

template <addr A>
x86_status ret64(x86_machine *m, const x86_insn *) {
    x86_cpu *cpu = &m->cpu;
    uint64_t target;
    const x86_status got = load<uint64_t, A>(m, cpu->gpr[X86_RSP], &target);
    if (got == X86_FAULT) return X86_FAULT;
    if (!x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    cpu->gpr[X86_RSP] += 8;
    cpu->rip = target;
    return got;
}

// cmp or test and the jcc right after it, as one record: the compare's
// flags are kept as the two instructions would leave them, and the branch
// taken on them.  The record's length covers both; `disp` holds the jcc's
// displacement, `rm` the compare's first operand and `reg` its second (or
// `imm`).  A non-canonical target raises nothing here: the record asks the
// reference to run the pair again, one instruction at a time.
// The condition comes from the host's compare itself, so that the branch
// waits on no merge of the flags into rflags (a guest's branch that the
// host cannot predict costs that wait each time it is mispredicted).
#define X86_CC_CASE(n, cc, text, ...)                                                                     \
    if constexpr (Cc == n) asm(text "\n\tlahf\n\tseto %%al" : [d] "+r"(*v), "=&a"(ax), "=@cc" cc(taken) : __VA_ARGS__)
#define X86_CC_CASES(text, ...)                                                                                  \
    X86_CC_CASE(0, "o", text, __VA_ARGS__); X86_CC_CASE(1, "no", text, __VA_ARGS__);                             \
    X86_CC_CASE(2, "b", text, __VA_ARGS__); X86_CC_CASE(3, "ae", text, __VA_ARGS__);                             \
    X86_CC_CASE(4, "e", text, __VA_ARGS__); X86_CC_CASE(5, "ne", text, __VA_ARGS__);                             \
    X86_CC_CASE(6, "be", text, __VA_ARGS__); X86_CC_CASE(7, "a", text, __VA_ARGS__);                             \
    X86_CC_CASE(8, "s", text, __VA_ARGS__); X86_CC_CASE(9, "ns", text, __VA_ARGS__);                             \
    X86_CC_CASE(10, "p", text, __VA_ARGS__); X86_CC_CASE(11, "np", text, __VA_ARGS__);                           \
    X86_CC_CASE(12, "l", text, __VA_ARGS__); X86_CC_CASE(13, "ge", text, __VA_ARGS__);                           \
    X86_CC_CASE(14, "le", text, __VA_ARGS__); X86_CC_CASE(15, "g", text, __VA_ARGS__)
// Op: the ALU operations (0 add, 1 or, 4 and, 5 sub, 6 xor, 7 cmp), 8 test,
// 9 inc, 10 dec; `*v` takes the result but for cmp and test.
template <unsigned Op, typename T, unsigned Cc>
inline bool flags_cc(T *v, T s, uint64_t *flags) {
    uint16_t ax;
    bool taken;
    T kept = *v;
    if constexpr (Op == 0) { X86_CC_CASES("add %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 1) { X86_CC_CASES("or %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 4) { X86_CC_CASES("and %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 5) { X86_CC_CASES("sub %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 6) { X86_CC_CASES("xor %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 7) { X86_CC_CASES("cmp %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 8) { X86_CC_CASES("test %[s], %[d]", [s] "r"(s)); }
    if constexpr (Op == 9) { X86_CC_CASES("inc %[d]", "i"(0)); }
    if constexpr (Op == 10) { X86_CC_CASES("dec %[d]", "i"(0)); }
    if constexpr (Op == 7 || Op == 8) *v = kept;
    *flags = host_alu::status_flags(ax);
    return taken;
}
#undef X86_CC_CASES
#undef X86_CC_CASE

// What an operation of flags_cc leaves of the status flags: inc and dec
// keep CF.
constexpr uint64_t flags_written(unsigned op) { return op >= 9 ? kStatusFlags & ~kFlagCF : kStatusFlags; }

template <unsigned Op, typename T, bool Imm, unsigned Cc>
x86_status compare_branch(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t flags;
    T v = static_cast<T>(cpu->gpr[in->rm]);
    const bool taken = flags_cc<Op, T, Cc>(&v, static_cast<T>(Imm ? in->imm : cpu->gpr[in->reg]), &flags);
    const uint64_t target = cpu->rip + static_cast<uint64_t>(static_cast<int64_t>(in->disp));
    // Before anything changes: the reference runs both again.
    if (taken && !x86_canonical(target)) return x86_fault(cpu, X86_GP, 0);
    if constexpr (Op != 7 && Op != 8) put<T>(cpu, in->rm, v);
    take_status(cpu, flags, flags_written(Op));
    if (taken) cpu->rip = target;
    return X86_NEXT;
}

// The handlers above and below as records of a block (x86_threaded):
// rec_reg for the register forms (and rAX, imm) that cannot fault and do
// not read rip, whose records the block leaves rip-free; rec_branch for the
// branches, which end a block; rec for the rest,
// those that reach memory included: their accesses answer kBlockCut
// themselves (after_slow).
template <x86_handler H>
constexpr x86_handler rec = x86_threaded<H, x86_record::plain>;
template <x86_handler H>
constexpr x86_handler rec_branch = x86_threaded<H, x86_record::branch>;

// A record of a load or store whose address is a base register (and an
// index): the translation cache's hit inline in `Fast`, anything else by
// the whole handler `Full`, apart, so that the hit's code saves no
// registers for a call it does not make.
// The hit leaves rip alone, owing this record's length as a rip-free
// record does (its rip_step says how far rip is behind it, x86_rip_left):
// the whole handler moves it there, and back where it goes on.
template <x86_handler Full>
__attribute__((noinline)) x86_status slow_record(x86_machine *m, const x86_insn *in) {
    const uint64_t step = in->rip_step & ~kRipLeft;
    const uint64_t next = m->cpu.rip + step;
    m->cpu.rip = next;
    const x86_status status = Full(m, in);
    if (__builtin_expect(status != X86_NEXT, 0)) return x86_block_stopped(m, in, status, next - in->length);
    m->cpu.rip = next - step;
    return in[1].handler(m, in + 1);
}

template <x86_handler Fast, x86_handler Full>
x86_status access_record(x86_machine *m, const x86_insn *in) {
    if (__builtin_expect(Fast(m, in) == X86_NEXT, 1)) return in[1].handler(m, in + 1);
    return slow_record<Full>(m, in);
}

constexpr addr fast_of(addr a) {
    switch (a) {
        case addr::base: return addr::base_fast;
        case addr::base_index: return addr::base_index_fast;
        case addr::base_s: return addr::base_sfast;
        case addr::base_index_s: return addr::base_index_sfast;
        default: return a;
    }
}

// The whole handler's form for a table's A: the same address, any ring.
constexpr addr full_of(addr a) {
    return a == addr::base_s ? addr::base : a == addr::base_index_s ? addr::base_index : a;
}

// The record for a handler of address form A, `Fast` its instance for
// fast_of(A).
template <x86_handler Full, x86_handler Fast, addr A>
constexpr x86_handler rec_at() {
    if constexpr (A == addr::general) {
        return rec<Full>;
    } else {
        return access_record<Fast, Full>;
    }
}
template <x86_handler H>
constexpr x86_handler rec_reg = x86_threaded<H, x86_record::rip_free>;

template <unsigned Op, typename T, bool Imm>
constexpr x86_handler kCompareBranch[16] = {
    rec_branch<compare_branch<Op, T, Imm, 0>>,  rec_branch<compare_branch<Op, T, Imm, 1>>,
    rec_branch<compare_branch<Op, T, Imm, 2>>,  rec_branch<compare_branch<Op, T, Imm, 3>>,
    rec_branch<compare_branch<Op, T, Imm, 4>>,  rec_branch<compare_branch<Op, T, Imm, 5>>,
    rec_branch<compare_branch<Op, T, Imm, 6>>,  rec_branch<compare_branch<Op, T, Imm, 7>>,
    rec_branch<compare_branch<Op, T, Imm, 8>>,  rec_branch<compare_branch<Op, T, Imm, 9>>,
    rec_branch<compare_branch<Op, T, Imm, 10>>, rec_branch<compare_branch<Op, T, Imm, 11>>,
    rec_branch<compare_branch<Op, T, Imm, 12>>, rec_branch<compare_branch<Op, T, Imm, 13>>,
    rec_branch<compare_branch<Op, T, Imm, 14>>, rec_branch<compare_branch<Op, T, Imm, 15>>,
};

template <unsigned Op, bool Imm>
x86_handler compare_branch_for(bool wide, unsigned cc) {
    return wide ? kCompareBranch<Op, uint64_t, Imm>[cc] : kCompareBranch<Op, uint32_t, Imm>[cc];
}

// add, or, and, sub, xor of registers or a register and an immediate, inc
// and dec of a register, each with the jcc after it (the result goes to
// `*first`, the register it names); null for any other.
x86_handler alu_branch_for(const x86_insn *op, x86_handler reference, bool wide, unsigned cc, uint8_t *first,
                           uint8_t *second) {
    if (reference == x86_op_inc_rm) return compare_branch_for<9, false>(wide, cc);
    if (reference == x86_op_dec_rm) return compare_branch_for<10, false>(wide, cc);
    const bool imm = reference == x86_op_alu_rm_imm;
    if (!imm && reference != x86_op_alu_rm_reg && reference != x86_op_alu_reg_rm) return nullptr;
    if (reference == x86_op_alu_reg_rm) {
        *first = op->reg;
        *second = op->rm;
    }
    switch (imm ? op->reg & 7 : (op->opcode >> 3) & 7) {
        case 0: return imm ? compare_branch_for<0, true>(wide, cc) : compare_branch_for<0, false>(wide, cc);
        case 1: return imm ? compare_branch_for<1, true>(wide, cc) : compare_branch_for<1, false>(wide, cc);
        case 4: return imm ? compare_branch_for<4, true>(wide, cc) : compare_branch_for<4, false>(wide, cc);
        case 5: return imm ? compare_branch_for<5, true>(wide, cc) : compare_branch_for<5, false>(wide, cc);
        case 6: return imm ? compare_branch_for<6, true>(wide, cc) : compare_branch_for<6, false>(wide, cc);
        default: return nullptr;
    }
}

// The same operations where no later record reads the flags they would
// set (x86_block_drop_dead_flags): the value alone, as the host computes it.
// adc and sbb still take the carry in.
template <unsigned Op, typename T>
inline T alu_value(T d, T s, uint64_t rflags) {
    const T carry = static_cast<T>(rflags & kFlagCF);
    switch (Op) {
        case 0: return static_cast<T>(d + s);
        case 1: return static_cast<T>(d | s);
        case 2: return static_cast<T>(d + s + carry);
        case 3: return static_cast<T>(d - s - carry);
        case 4: return static_cast<T>(d & s);
        case 5: return static_cast<T>(d - s);
        default: return static_cast<T>(d ^ s);
    }
}

// A compare or test of registers whose flags nobody reads does nothing.
x86_status no_effect(x86_machine *, const x86_insn *) { return X86_NEXT; }

template <unsigned Op, typename T>
x86_status alu_rm_reg_reg_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    put<T>(cpu, in->rm,
           alu_value<Op, T>(static_cast<T>(cpu->gpr[in->rm]), static_cast<T>(cpu->gpr[in->reg]), cpu->rflags));
    return X86_NEXT;
}

template <unsigned Op, typename T>
x86_status alu_reg_rm_reg_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    put<T>(cpu, in->reg,
           alu_value<Op, T>(static_cast<T>(cpu->gpr[in->reg]), static_cast<T>(cpu->gpr[in->rm]), cpu->rflags));
    return X86_NEXT;
}

// The read still happens (and faults where it would): only the flags go.
template <unsigned Op, typename T, addr A = addr::general>
x86_status alu_reg_mem_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t s;
    const x86_status got = load<T, A>(m, linear<A>(cpu, in), &s);
    if (got == X86_FAULT || got == kSlowPath) return got;
    if (Op != 7)
        put<T>(cpu, in->reg, alu_value<Op, T>(static_cast<T>(cpu->gpr[in->reg]), static_cast<T>(s), cpu->rflags));
    return got;
}

template <unsigned Op, typename T>
x86_status alu_reg_imm_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    put<T>(cpu, in->rm, alu_value<Op, T>(static_cast<T>(cpu->gpr[in->rm]), static_cast<T>(in->imm), cpu->rflags));
    return X86_NEXT;
}

template <unsigned Op, typename T>
x86_status alu_acc_imm_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    put<T>(cpu, X86_RAX, alu_value<Op, T>(static_cast<T>(cpu->gpr[X86_RAX]), static_cast<T>(in->imm), cpu->rflags));
    return X86_NEXT;
}

template <typename T, bool Dec>
x86_status inc_dec_reg_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    put<T>(cpu, in->rm, static_cast<T>(Dec ? cpu->gpr[in->rm] - 1 : cpu->gpr[in->rm] + 1));
    return X86_NEXT;
}

template <unsigned Op, typename T, count_from From>
x86_status shift_reg_nf(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    const uint64_t source = From == count_from::imm ? in->imm : From == count_from::cl ? cpu->gpr[X86_RCX] : 1;
    const unsigned count = static_cast<unsigned>(source & (kSize<T> == 8 ? 0x3F : 0x1F));
    const T v = static_cast<T>(cpu->gpr[in->rm]);
    using S = std::make_signed_t<T>;
    put<T>(cpu, in->rm, Op == 5 ? static_cast<T>(v >> count)
                        : Op == 7 ? static_cast<T>(static_cast<S>(v) >> count)
                                  : static_cast<T>(v << count));
    return X86_NEXT;
}

// imul r, r/m and imul r, r/m, imm (0F AF, 69, 6B): CF and OF from the
// host's imul, the others kept, as the reference leaves them.
template <typename T, bool Mem, bool Imm, bool Flags>
x86_status imul_reg(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t src;
    x86_status got = X86_NEXT;
    if (Mem) {
        got = load<T>(m, x86_linear(cpu, in), &src);
        if (got == X86_FAULT) return X86_FAULT;
    } else {
        src = cpu->gpr[in->rm];
    }
    T a = static_cast<T>(Imm ? src : cpu->gpr[in->reg]);
    const T b = static_cast<T>(Imm ? in->imm : src);
    if (Flags) {
        take_status(cpu, host_alu::imul2<T>(&a, b), kFlagCF | kFlagOF);
    } else {
        a = static_cast<T>(a * b);
    }
    put<T>(cpu, in->reg, a);
    return got;
}

// cmovcc r, r/m: the source is read whether or not the condition holds; a
// 32-bit destination loses its upper half either way.
template <unsigned Cc, typename T, bool Mem>
x86_status cmov(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    uint64_t v;
    x86_status got = X86_NEXT;
    if (Mem) {
        got = load<T>(m, x86_linear(cpu, in), &v);
        if (got == X86_FAULT) return X86_FAULT;
    } else {
        v = cpu->gpr[in->rm];
    }
    put<T>(cpu, in->reg, x86_condition(cpu->rflags, Cc) ? v : cpu->gpr[in->reg]);
    return got;
}

template <bool Mem>
constexpr x86_record kCmovKind = Mem ? x86_record::plain : x86_record::rip_free;

template <typename T, bool Mem>
constexpr x86_handler kCmov[16] = {
    x86_threaded<cmov<0, T, Mem>, kCmovKind<Mem>>,  x86_threaded<cmov<1, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<2, T, Mem>, kCmovKind<Mem>>,  x86_threaded<cmov<3, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<4, T, Mem>, kCmovKind<Mem>>,  x86_threaded<cmov<5, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<6, T, Mem>, kCmovKind<Mem>>,  x86_threaded<cmov<7, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<8, T, Mem>, kCmovKind<Mem>>,  x86_threaded<cmov<9, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<10, T, Mem>, kCmovKind<Mem>>, x86_threaded<cmov<11, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<12, T, Mem>, kCmovKind<Mem>>, x86_threaded<cmov<13, T, Mem>, kCmovKind<Mem>>,
    x86_threaded<cmov<14, T, Mem>, kCmovKind<Mem>>, x86_threaded<cmov<15, T, Mem>, kCmovKind<Mem>>,
};

// Tables by operation (and condition) of the instances above.
#define X86_OP_TABLE(fn)                                                            \
    template <typename T>                                                           \
    constexpr x86_handler fn##_table[8] = {                                         \
        rec_reg<fn<0, T>>, rec_reg<fn<1, T>>, rec_reg<fn<2, T>>, rec_reg<fn<3, T>>, \
        rec_reg<fn<4, T>>, rec_reg<fn<5, T>>, rec_reg<fn<6, T>>, rec_reg<fn<7, T>>};
X86_OP_TABLE(alu_rm_reg_reg)
X86_OP_TABLE(alu_reg_rm_reg)
X86_OP_TABLE(alu_reg_imm)
X86_OP_TABLE(alu_acc_imm)
#undef X86_OP_TABLE
#define X86_MEM_TABLE(fn)                                                                                  \
    template <typename T, addr A = addr::general>                                                          \
    constexpr x86_handler fn##_table[8] = {                                                                \
        rec_at<fn<0, T, full_of(A)>, fn<0, T, fast_of(A)>, A>(), rec_at<fn<1, T, full_of(A)>, fn<1, T, fast_of(A)>, A>(),    \
        rec_at<fn<2, T, full_of(A)>, fn<2, T, fast_of(A)>, A>(), rec_at<fn<3, T, full_of(A)>, fn<3, T, fast_of(A)>, A>(),    \
        rec_at<fn<4, T, full_of(A)>, fn<4, T, fast_of(A)>, A>(), rec_at<fn<5, T, full_of(A)>, fn<5, T, fast_of(A)>, A>(),    \
        rec_at<fn<6, T, full_of(A)>, fn<6, T, fast_of(A)>, A>(), rec_at<fn<7, T, full_of(A)>, fn<7, T, fast_of(A)>, A>()};
X86_MEM_TABLE(alu_reg_mem)
X86_MEM_TABLE(alu_reg_mem_nf)
#undef X86_MEM_TABLE

// The flagless forms but cmp (7), whose register forms then do nothing.
#define X86_NF_TABLE(fn)                                                            \
    template <typename T>                                                           \
    constexpr x86_handler fn##_table[8] = {                                         \
        rec_reg<fn<0, T>>, rec_reg<fn<1, T>>, rec_reg<fn<2, T>>, rec_reg<fn<3, T>>, \
        rec_reg<fn<4, T>>, rec_reg<fn<5, T>>, rec_reg<fn<6, T>>, rec_reg<no_effect>};
X86_NF_TABLE(alu_rm_reg_reg_nf)
X86_NF_TABLE(alu_reg_rm_reg_nf)
X86_NF_TABLE(alu_reg_imm_nf)
X86_NF_TABLE(alu_acc_imm_nf)
#undef X86_NF_TABLE

template <typename T, bool FromReg, addr A = addr::general>
constexpr x86_handler alu_mem_table[8] = {
    rec_at<alu_mem<0, T, FromReg, full_of(A)>, alu_mem<0, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<1, T, FromReg, full_of(A)>, alu_mem<1, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<2, T, FromReg, full_of(A)>, alu_mem<2, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<3, T, FromReg, full_of(A)>, alu_mem<3, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<4, T, FromReg, full_of(A)>, alu_mem<4, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<5, T, FromReg, full_of(A)>, alu_mem<5, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<6, T, FromReg, full_of(A)>, alu_mem<6, T, FromReg, fast_of(A)>, A>(),
    rec_at<alu_mem<7, T, FromReg, full_of(A)>, alu_mem<7, T, FromReg, fast_of(A)>, A>(),
};

template <unsigned... Cc>
constexpr x86_handler kSetccRegOf[16] = {rec_reg<setcc_reg<Cc>>...};
constexpr const x86_handler (&kSetccReg)[16] = kSetccRegOf<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;

template <addr A>
constexpr x86_handler kSetccMem[16] = {
    rec_at<setcc_mem<0, full_of(A)>, setcc_mem<0, fast_of(A)>, A>(),
    rec_at<setcc_mem<1, full_of(A)>, setcc_mem<1, fast_of(A)>, A>(),
    rec_at<setcc_mem<2, full_of(A)>, setcc_mem<2, fast_of(A)>, A>(),
    rec_at<setcc_mem<3, full_of(A)>, setcc_mem<3, fast_of(A)>, A>(),
    rec_at<setcc_mem<4, full_of(A)>, setcc_mem<4, fast_of(A)>, A>(),
    rec_at<setcc_mem<5, full_of(A)>, setcc_mem<5, fast_of(A)>, A>(),
    rec_at<setcc_mem<6, full_of(A)>, setcc_mem<6, fast_of(A)>, A>(),
    rec_at<setcc_mem<7, full_of(A)>, setcc_mem<7, fast_of(A)>, A>(),
    rec_at<setcc_mem<8, full_of(A)>, setcc_mem<8, fast_of(A)>, A>(),
    rec_at<setcc_mem<9, full_of(A)>, setcc_mem<9, fast_of(A)>, A>(),
    rec_at<setcc_mem<10, full_of(A)>, setcc_mem<10, fast_of(A)>, A>(),
    rec_at<setcc_mem<11, full_of(A)>, setcc_mem<11, fast_of(A)>, A>(),
    rec_at<setcc_mem<12, full_of(A)>, setcc_mem<12, fast_of(A)>, A>(),
    rec_at<setcc_mem<13, full_of(A)>, setcc_mem<13, fast_of(A)>, A>(),
    rec_at<setcc_mem<14, full_of(A)>, setcc_mem<14, fast_of(A)>, A>(),
    rec_at<setcc_mem<15, full_of(A)>, setcc_mem<15, fast_of(A)>, A>(),
};

constexpr x86_handler kJcc[16] = {rec_branch<jcc<0>>,  rec_branch<jcc<1>>,  rec_branch<jcc<2>>,  rec_branch<jcc<3>>,
                                  rec_branch<jcc<4>>,  rec_branch<jcc<5>>,  rec_branch<jcc<6>>,  rec_branch<jcc<7>>,
                                  rec_branch<jcc<8>>,  rec_branch<jcc<9>>,  rec_branch<jcc<10>>, rec_branch<jcc<11>>,
                                  rec_branch<jcc<12>>, rec_branch<jcc<13>>, rec_branch<jcc<14>>, rec_branch<jcc<15>>};

// Rotates, shl, shr and sar of a register by an immediate, CL or 1.
template <count_from From>
x86_handler shift_by(unsigned op, bool wide) {
    switch (op) {
        case 0: return wide ? rec_reg<shift_reg<0, uint64_t, From>> : rec_reg<shift_reg<0, uint32_t, From>>;
        case 1: return wide ? rec_reg<shift_reg<1, uint64_t, From>> : rec_reg<shift_reg<1, uint32_t, From>>;
        case 2: return wide ? rec_reg<shift_reg<2, uint64_t, From>> : rec_reg<shift_reg<2, uint32_t, From>>;
        case 3: return wide ? rec_reg<shift_reg<3, uint64_t, From>> : rec_reg<shift_reg<3, uint32_t, From>>;
        case 4: case 6: return wide ? rec_reg<shift_reg<4, uint64_t, From>> : rec_reg<shift_reg<4, uint32_t, From>>;
        case 5: return wide ? rec_reg<shift_reg<5, uint64_t, From>> : rec_reg<shift_reg<5, uint32_t, From>>;
        case 7: return wide ? rec_reg<shift_reg<7, uint64_t, From>> : rec_reg<shift_reg<7, uint32_t, From>>;
        default: return nullptr;
    }
}

x86_handler shift_handler(x86_handler h, unsigned op, bool wide) {
    if (h == x86_op_shift_imm) return shift_by<count_from::imm>(op, wide);
    if (h == x86_op_shift_cl) return shift_by<count_from::cl>(op, wide);
    return shift_by<count_from::one>(op, wide);
}

template <count_from From>
x86_handler shift_nf_by(unsigned op, bool wide) {
    switch (op) {
        case 4:
        case 6:
            return wide ? rec_reg<shift_reg_nf<4, uint64_t, From>> : rec_reg<shift_reg_nf<4, uint32_t, From>>;
        case 5: return wide ? rec_reg<shift_reg_nf<5, uint64_t, From>> : rec_reg<shift_reg_nf<5, uint32_t, From>>;
        case 7: return wide ? rec_reg<shift_reg_nf<7, uint64_t, From>> : rec_reg<shift_reg_nf<7, uint32_t, From>>;
        default: return nullptr;
    }
}

x86_handler shift_nf_handler(x86_handler h, unsigned op, bool wide) {
    if (h == x86_op_shift_imm) return shift_nf_by<count_from::imm>(op, wide);
    if (h == x86_op_shift_cl) return shift_nf_by<count_from::cl>(op, wide);
    return shift_nf_by<count_from::one>(op, wide);
}

// shl, shr and sar of a word register (the LZMA decoder's probabilities).
template <count_from From>
x86_handler word_shift_by(unsigned op) {
    switch (op) {
        case 4: case 6: return rec_reg<shift_reg<4, uint16_t, From>>;
        case 5: return rec_reg<shift_reg<5, uint16_t, From>>;
        case 7: return rec_reg<shift_reg<7, uint16_t, From>>;
        default: return nullptr;
    }
}

x86_handler word_shift_handler(x86_handler h, unsigned op) {
    if (h == x86_op_shift_imm) return word_shift_by<count_from::imm>(op);
    if (h == x86_op_shift_cl) return word_shift_by<count_from::cl>(op);
    return word_shift_by<count_from::one>(op);
}

bool is_shift(x86_handler h) { return h == x86_op_shift_imm || h == x86_op_shift_cl || h == x86_op_shift_one; }

template <bool Flags>
x86_handler imul_for(const x86_insn *in, bool wide) {
    const bool mem = in->mod != 3;
    if (in->handler == x86_op_imul_reg_rm) {
        if (mem)
            return wide ? rec<imul_reg<uint64_t, true, false, Flags>> : rec<imul_reg<uint32_t, true, false, Flags>>;
        return wide ? rec_reg<imul_reg<uint64_t, false, false, Flags>>
                    : rec_reg<imul_reg<uint32_t, false, false, Flags>>;
    }
    if (mem) return wide ? rec<imul_reg<uint64_t, true, true, Flags>> : rec<imul_reg<uint32_t, true, true, Flags>>;
    return wide ? rec_reg<imul_reg<uint64_t, false, true, Flags>> : rec_reg<imul_reg<uint32_t, false, true, Flags>>;
}

// The instances of a handler, or of a table's, for each way of forming an
// address (by_address), chosen for `in`.
#define X86_BY_ADDRESS(fn, ...)                                                                          \
    by_address(in, supervisor, leaves_rip, rec<fn<__VA_ARGS__>>,                                                    \
               access_record<fn<__VA_ARGS__, addr::base_fast>, fn<__VA_ARGS__, addr::base>>,            \
               access_record<fn<__VA_ARGS__, addr::base_index_fast>, fn<__VA_ARGS__, addr::base_index>>, \
               access_record<fn<__VA_ARGS__, addr::base_sfast>, fn<__VA_ARGS__, addr::base>>,           \
               access_record<fn<__VA_ARGS__, addr::base_index_sfast>, fn<__VA_ARGS__, addr::base_index>>)
#define X86_BY_ADDRESS_TABLE(table, index, ...)                                                     \
    by_address(in, supervisor, leaves_rip, table<__VA_ARGS__>[index], table<__VA_ARGS__, addr::base>[index], \
               table<__VA_ARGS__, addr::base_index>[index], table<__VA_ARGS__, addr::base_s>[index], \
               table<__VA_ARGS__, addr::base_index_s>[index])

// The byte forms of the ALU operations and test: every register operand
// a low byte (REX given, or registers 0-3), so that AH-BH stay the
// reference's; null where none applies.
x86_handler byte_alu_handler(const x86_insn *in, bool reg_low_byte, bool supervisor, bool *leaves_rip) {
    const x86_handler h = in->handler;
    const bool reg_form = in->mod == 3;
    const bool rm_low_byte = in->rex != 0 || in->rm < 4;
    if (h == x86_op_alu_acc_imm) return alu_acc_imm_table<uint8_t>[(in->opcode >> 3) & 7];
    if (h == x86_op_alu_rm_imm && reg_form && rm_low_byte) return alu_reg_imm_table<uint8_t>[in->reg & 7];
    if (h == x86_op_test_rm_imm && reg_form && rm_low_byte) return rec_reg<test_reg_imm<uint8_t>>;
    if (!reg_low_byte || (reg_form && !rm_low_byte)) return nullptr;
    const unsigned op = (in->opcode >> 3) & 7;
    if (h == x86_op_alu_rm_reg)
        return reg_form ? alu_rm_reg_reg_table<uint8_t>[op] : X86_BY_ADDRESS_TABLE(alu_mem_table, op, uint8_t, true);
    if (h == x86_op_alu_reg_rm)
        return reg_form ? alu_reg_rm_reg_table<uint8_t>[op] : X86_BY_ADDRESS_TABLE(alu_reg_mem_table, op, uint8_t);
    if (h == x86_op_test_rm_reg && reg_form) return rec_reg<test_reg_reg<uint8_t>>;
    return nullptr;
}

}  // namespace

x86_handler x86_block_handler(const x86_insn *in, bool supervisor, bool *leaves_rip) {
    *leaves_rip = false;
    const x86_handler h = in->handler;
    const unsigned size = in->opsize;
    const bool wide = size == 8;
    const bool reg_form = in->mod == 3;
    // A locked form keeps the reference's handler and its checks.
    if (in->lock) return h;
    // Byte and word forms keep the reference's handler but for the plain
    // loads and stores: their partial register writes are its job.  Byte
    // registers 4-7 without REX are AH-BH.
    const bool low_byte = in->rex != 0 || in->reg < 4;
    if ((h == x86_op_mov_reg_rm || h == x86_op_mov_rm_reg) && !reg_form && (size == 2 || (size == 1 && low_byte))) {
        if (h == x86_op_mov_reg_rm)
            return size == 1 ? X86_BY_ADDRESS(mov_load_narrow, uint8_t) : X86_BY_ADDRESS(mov_load_narrow, uint16_t);
        return size == 1 ? X86_BY_ADDRESS(mov_store_narrow, uint8_t) : X86_BY_ADDRESS(mov_store_narrow, uint16_t);
    }
    if (h == x86_op_alu_rm_imm && !reg_form && size == 1)
        return X86_BY_ADDRESS_TABLE(alu_mem_table, in->reg & 7, uint8_t, false);
    if (size == 1) {
        const x86_handler picked = byte_alu_handler(in, low_byte, supervisor, leaves_rip);
        if (picked != nullptr) return picked;
    }
    if (size == 2 && reg_form && is_shift(h)) {
        const x86_handler picked = word_shift_handler(h, in->reg & 7);
        if (picked != nullptr) return picked;
    }
    if (h == x86_op_test_rm_imm && !reg_form && size == 1) return X86_BY_ADDRESS(test_mem_imm, uint8_t);
    if (h == x86_op_setcc) {
        const unsigned cc = in->opcode & 15;
        if (!reg_form)
            return by_address(in, supervisor, leaves_rip, kSetccMem<addr::general>[cc], kSetccMem<addr::base>[cc],
                              kSetccMem<addr::base_index>[cc], kSetccMem<addr::base_s>[cc],
                              kSetccMem<addr::base_index_s>[cc]);
        return in->rex != 0 || in->rm < 4 ? kSetccReg[cc] : h;
    }
    if (h == x86_op_mul_rm && reg_form && (size == 4 || size == 8))
        return size == 8 ? rec_reg<mul_reg<uint64_t>> : rec_reg<mul_reg<uint32_t>>;
    if (size != 4 && size != 8) return h;
    if (h == x86_op_movzx_byte) {
        if (!reg_form) return X86_BY_ADDRESS(movzx_mem, uint8_t);
        if (in->rex != 0 || in->rm < 4) return rec_reg<movzx_reg<uint8_t>>;
        return h;
    }
    if (h == x86_op_movzx_word) return reg_form ? rec_reg<movzx_reg<uint16_t>> : X86_BY_ADDRESS(movzx_mem, uint16_t);
    if (h == x86_op_movsxd && wide) return reg_form ? rec_reg<movsxd_reg> : rec<movsxd_mem>;
    if ((h == x86_op_shift_imm || h == x86_op_shift_cl || h == x86_op_shift_one) && reg_form) {
        const x86_handler picked = shift_handler(h, in->reg & 7, wide);
        return picked != nullptr ? picked : h;
    }
    if (h == x86_op_test_rm_imm) {
        if (reg_form) return wide ? rec_reg<test_reg_imm<uint64_t>> : rec_reg<test_reg_imm<uint32_t>>;
        return wide ? X86_BY_ADDRESS(test_mem_imm, uint64_t) : X86_BY_ADDRESS(test_mem_imm, uint32_t);
    }
    if (h == x86_op_imul_reg_rm || h == x86_op_imul_reg_rm_imm) return imul_for<true>(in, wide);
    if (h == x86_op_cmovcc) {
        if (reg_form) return wide ? kCmov<uint64_t, false>[in->opcode & 15] : kCmov<uint32_t, false>[in->opcode & 15];
        return wide ? kCmov<uint64_t, true>[in->opcode & 15] : kCmov<uint32_t, true>[in->opcode & 15];
    }
    if (h == x86_op_call_rel && wide)
        return supervisor ? rec_branch<call_rel64<addr::stack_s>> : rec_branch<call_rel64<addr::general>>;
    if (h == x86_op_ret && wide) return supervisor ? rec_branch<ret64<addr::stack_s>> : rec_branch<ret64<addr::general>>;
    if (h == x86_op_alu_rm_reg) {
        const unsigned op = (in->opcode >> 3) & 7;
        if (reg_form) return wide ? alu_rm_reg_reg_table<uint64_t>[op] : alu_rm_reg_reg_table<uint32_t>[op];
        return wide ? X86_BY_ADDRESS_TABLE(alu_mem_table, op, uint64_t, true)
                    : X86_BY_ADDRESS_TABLE(alu_mem_table, op, uint32_t, true);
    }
    if (h == x86_op_alu_reg_rm) {
        const unsigned op = (in->opcode >> 3) & 7;
        if (reg_form) return wide ? alu_reg_rm_reg_table<uint64_t>[op] : alu_reg_rm_reg_table<uint32_t>[op];
        return wide ? X86_BY_ADDRESS_TABLE(alu_reg_mem_table, op, uint64_t)
                    : X86_BY_ADDRESS_TABLE(alu_reg_mem_table, op, uint32_t);
    }
    if (h == x86_op_alu_rm_imm) {
        const unsigned op = in->reg & 7;
        if (reg_form) return wide ? alu_reg_imm_table<uint64_t>[op] : alu_reg_imm_table<uint32_t>[op];
        return wide ? X86_BY_ADDRESS_TABLE(alu_mem_table, op, uint64_t, false)
                    : X86_BY_ADDRESS_TABLE(alu_mem_table, op, uint32_t, false);
    }
    if (h == x86_op_alu_acc_imm) {
        const unsigned op = (in->opcode >> 3) & 7;
        return wide ? alu_acc_imm_table<uint64_t>[op] : alu_acc_imm_table<uint32_t>[op];
    }
    if (h == x86_op_test_rm_reg && reg_form)
        return wide ? rec_reg<test_reg_reg<uint64_t>> : rec_reg<test_reg_reg<uint32_t>>;
    if (h == x86_op_inc_rm && reg_form)
        return wide ? rec_reg<inc_dec_reg<uint64_t, false>> : rec_reg<inc_dec_reg<uint32_t, false>>;
    if (h == x86_op_dec_rm && reg_form)
        return wide ? rec_reg<inc_dec_reg<uint64_t, true>> : rec_reg<inc_dec_reg<uint32_t, true>>;
    if (h == x86_op_mov_rm_reg) {
        if (reg_form) return wide ? rec_reg<mov_reg_reg<uint64_t>> : rec_reg<mov_reg_reg<uint32_t>>;
        return wide ? X86_BY_ADDRESS(mov_store, uint64_t) : X86_BY_ADDRESS(mov_store, uint32_t);
    }
    if (h == x86_op_mov_reg_rm) {
        if (reg_form) return wide ? rec_reg<mov_reg_reg_reversed<uint64_t>> : rec_reg<mov_reg_reg_reversed<uint32_t>>;
        return wide ? X86_BY_ADDRESS(mov_load, uint64_t) : X86_BY_ADDRESS(mov_load, uint32_t);
    }
    if (h == x86_op_mov_rm_imm && !reg_form)
        return wide ? X86_BY_ADDRESS(mov_store_imm, uint64_t) : X86_BY_ADDRESS(mov_store_imm, uint32_t);
    if (h == x86_op_mov_reg_imm) return wide ? rec_reg<mov_reg_imm<uint64_t>> : rec_reg<mov_reg_imm<uint32_t>>;
    // lea reads rip only to form a rip-relative address.
    if (h == x86_op_lea && !reg_form && in->base == kRipBase) return wide ? rec<lea<uint64_t>> : rec<lea<uint32_t>>;
    if (h == x86_op_lea && !reg_form) return wide ? rec_reg<lea<uint64_t>> : rec_reg<lea<uint32_t>>;
    if ((h == x86_op_push_reg || h == x86_op_pop_reg) && wide) {
        *leaves_rip = true;
        if (h == x86_op_push_reg)
            return supervisor ? access_record<push_fast<addr::base_sfast>, push_reg64<addr::stack_s>>
                              : access_record<push_fast<addr::base_fast>, push_reg64<addr::general>>;
        return supervisor ? access_record<pop_fast<addr::base_sfast>, pop_reg64<addr::stack_s>>
                          : access_record<pop_fast<addr::base_fast>, pop_reg64<addr::general>>;
    }
    if (h == x86_op_jcc && wide) return kJcc[in->opcode & 15];
    if (h == x86_op_jmp_rel && wide) return rec_branch<jmp_rel64>;
    return h;
}

bool x86_block_fuse(x86_insn *compare, x86_handler reference, const x86_insn *jcc, bool alu) {
    if (jcc->handler != x86_op_jcc || jcc->opsize != 8 || compare->lock || compare->mod != 3) return false;
    if (compare->opsize != 4 && compare->opsize != 8) return false;
    const bool wide = compare->opsize == 8;
    const unsigned cc = jcc->opcode & 15;
    x86_handler fused = nullptr;
    uint8_t first = compare->rm, second = compare->reg;
    if (reference == x86_op_alu_rm_reg && ((compare->opcode >> 3) & 7) == 7) {
        fused = compare_branch_for<7, false>(wide, cc);
    } else if (reference == x86_op_alu_reg_rm && ((compare->opcode >> 3) & 7) == 7) {
        fused = compare_branch_for<7, false>(wide, cc);
        first = compare->reg;
        second = compare->rm;
    } else if (reference == x86_op_alu_rm_imm && (compare->reg & 7) == 7) {
        fused = compare_branch_for<7, true>(wide, cc);
    } else if (reference == x86_op_test_rm_reg) {
        fused = compare_branch_for<8, false>(wide, cc);
    } else if (reference == x86_op_test_rm_imm) {
        fused = compare_branch_for<8, true>(wide, cc);
    } else if (alu) {
        fused = alu_branch_for(compare, reference, wide, cc, &first, &second);
    }
    if (fused == nullptr) return false;
    compare->handler = fused;
    compare->rm = first;
    compare->reg = second;
    compare->disp = static_cast<int32_t>(jcc->imm);
    compare->length = static_cast<uint8_t>(compare->length + jcc->length);
    return true;
}

x86_flag_use x86_block_flag_use(const x86_insn *in) {
    const x86_handler h = in->handler;
    const bool memory = in->mod != 3;
    // Forms with a ModRM operand fault only through memory; any of them,
    // and every other form, raises #UD with LOCK where it is not allowed.
    x86_flag_use use{0, 0, 0, in->lock != 0 || memory, in->lock != 0 || memory};
    if (h == x86_op_alu_rm_reg || h == x86_op_alu_reg_rm || h == x86_op_alu_rm_imm || h == x86_op_alu_acc_imm) {
        const unsigned op = h == x86_op_alu_rm_imm ? in->reg & 7u : (in->opcode >> 3) & 7u;
        use.reads = op == 2 || op == 3 ? kFlagCF : 0;
        use.writes = use.touches = kStatusFlags;
        if (h == x86_op_alu_acc_imm) use.may_fault = use.stores = in->lock != 0;
        // cmp and the loads into a register write no memory.
        if (op == 7 || h == x86_op_alu_reg_rm) use.stores = in->lock != 0;
    } else if (h == x86_op_test_rm_reg || h == x86_op_test_rm_imm || h == x86_op_test_acc_imm) {
        use.writes = use.touches = kStatusFlags;
        use.stores = in->lock != 0;
        if (h == x86_op_test_acc_imm) use.may_fault = in->lock != 0;
    } else if (h == x86_op_inc_rm || h == x86_op_dec_rm) {
        use.writes = use.touches = kStatusFlags & ~kFlagCF;
    } else if (h == x86_op_neg_rm) {
        use.writes = use.touches = kStatusFlags;
    } else if (h == x86_op_not_rm) {
    } else if (is_shift(h)) {
        // A count of zero changes no flag: written for sure only by a
        // nonzero immediate; rotates touch CF and OF, rcl and rcr read CF.
        const unsigned op = in->reg & 7u;
        use.reads = op == 2 || op == 3 ? kFlagCF : 0;
        use.touches = op <= 3 ? kFlagCF | kFlagOF : kStatusFlags;
        const unsigned mask = in->opsize == 8 ? 0x3F : 0x1F;
        const bool counted = h == x86_op_shift_one || (h == x86_op_shift_imm && (in->imm & mask) != 0);
        if (counted) use.writes = use.touches;
    } else if (h == x86_op_imul_reg_rm || h == x86_op_imul_reg_rm_imm || h == x86_op_mul_rm) {
        use.writes = use.touches = kFlagCF | kFlagOF;
        use.stores = in->lock != 0;
    } else if (h == x86_op_setcc) {
        use.reads = kStatusFlags;
    } else if (h == x86_op_mov_reg_rm || h == x86_op_movzx_byte || h == x86_op_movzx_word || h == x86_op_movsx_byte ||
               h == x86_op_movsx_word || h == x86_op_movsxd || h == x86_op_cmovcc) {
        use.stores = in->lock != 0;
        if (h == x86_op_cmovcc) use.reads = kStatusFlags;
    } else if (h == x86_op_lea) {
        // lea reads no memory; its register form is #UD.
        use.may_fault = use.stores = in->lock != 0 || !memory;
    } else if (h == x86_op_mov_rm_reg || h == x86_op_mov_rm_imm || h == x86_op_xchg_rm_reg) {
    } else if (h == x86_op_mov_reg_imm || h == x86_op_bswap || h == x86_op_cbw || h == x86_op_cwd ||
               h == x86_op_xchg_acc_reg || h == x86_op_nop) {
        use.may_fault = use.stores = in->lock != 0;
    } else if (h == x86_op_pop_reg) {
        use.may_fault = true;
        use.stores = in->lock != 0;
    } else if (h == x86_op_push_reg) {
        use.may_fault = use.stores = true;
    } else {
        // Anything else may read every flag, write memory and fault.
        use = {kStatusFlags, 0, kStatusFlags, true, true};
    }
    return use;
}

x86_handler x86_block_flagless_handler(const x86_insn *in, bool supervisor, bool *leaves_rip) {
    *leaves_rip = false;
    const x86_handler h = in->handler;
    const bool reg_form = in->mod == 3;
    if (in->lock) return nullptr;
    // A compare or test of registers has no other effect, at any size.
    if ((h == x86_op_test_rm_reg || h == x86_op_test_rm_imm) && reg_form) return rec_reg<no_effect>;
    if (h == x86_op_test_acc_imm) return rec_reg<no_effect>;
    if ((h == x86_op_alu_rm_reg || h == x86_op_alu_reg_rm) && reg_form && ((in->opcode >> 3) & 7) == 7)
        return rec_reg<no_effect>;
    if (h == x86_op_alu_acc_imm && ((in->opcode >> 3) & 7) == 7) return rec_reg<no_effect>;
    if (h == x86_op_alu_rm_imm && reg_form && (in->reg & 7) == 7) return rec_reg<no_effect>;
    if (in->opsize != 4 && in->opsize != 8) return nullptr;
    const bool wide = in->opsize == 8;
    if (h == x86_op_alu_rm_reg && reg_form) {
        const unsigned op = (in->opcode >> 3) & 7;
        return wide ? alu_rm_reg_reg_nf_table<uint64_t>[op] : alu_rm_reg_reg_nf_table<uint32_t>[op];
    }
    if (h == x86_op_alu_reg_rm) {
        const unsigned op = (in->opcode >> 3) & 7;
        if (reg_form) return wide ? alu_reg_rm_reg_nf_table<uint64_t>[op] : alu_reg_rm_reg_nf_table<uint32_t>[op];
        return wide ? X86_BY_ADDRESS_TABLE(alu_reg_mem_nf_table, op, uint64_t)
                    : X86_BY_ADDRESS_TABLE(alu_reg_mem_nf_table, op, uint32_t);
    }
    if (h == x86_op_alu_rm_imm && reg_form) {
        const unsigned op = in->reg & 7;
        return wide ? alu_reg_imm_nf_table<uint64_t>[op] : alu_reg_imm_nf_table<uint32_t>[op];
    }
    if (h == x86_op_alu_acc_imm) {
        const unsigned op = (in->opcode >> 3) & 7;
        return wide ? alu_acc_imm_nf_table<uint64_t>[op] : alu_acc_imm_nf_table<uint32_t>[op];
    }
    if (h == x86_op_inc_rm && reg_form)
        return wide ? rec_reg<inc_dec_reg_nf<uint64_t, false>> : rec_reg<inc_dec_reg_nf<uint32_t, false>>;
    if (h == x86_op_dec_rm && reg_form)
        return wide ? rec_reg<inc_dec_reg_nf<uint64_t, true>> : rec_reg<inc_dec_reg_nf<uint32_t, true>>;
    if (is_shift(h) && reg_form) return shift_nf_handler(h, in->reg & 7, wide);
    if (h == x86_op_imul_reg_rm || h == x86_op_imul_reg_rm_imm) return imul_for<false>(in, wide);
    return nullptr;
}

void x86_block_drop_dead_flags(x86_insn *records, const x86_handler *references, unsigned count, bool ends_in_pair,
                               bool supervisor, bool *leaves_rip) {
    // Backwards from the block's end, where every flag is live.
    uint64_t live = kStatusFlags;
    for (unsigned i = count; i-- > 0;) {
        x86_insn reference = records[i];
        reference.handler = references[i];
        // The joined compare (or operation) and branch writes every flag
        // before it reads them, but inc and dec, which keep CF.  Its one
        // fault (a non-canonical target) changes nothing and has the
        // reference run the pair again, which writes them as well.
        const uint64_t pair_writes = reference.handler == x86_op_inc_rm || reference.handler == x86_op_dec_rm
                                         ? kStatusFlags & ~kFlagCF
                                         : kStatusFlags;
        const x86_flag_use use = ends_in_pair && i == count - 1
                                     ? x86_flag_use{0, pair_writes, pair_writes, false, false}
                                     : x86_block_flag_use(&reference);
        // A record that may write memory may end the block after it (a
        // write to its own code): the state after it is then seen.
        if (use.stores) live = kStatusFlags;
        if (use.touches != 0 && (use.touches & live) == 0) {
            bool leaves = false;
            const x86_handler flagless = x86_block_flagless_handler(&reference, supervisor, &leaves);
            if (flagless != nullptr) {
                records[i].handler = flagless;
                leaves_rip[i] = leaves;
            }
        }
        // A record that may fault leaves the state before it to be seen.
        live = use.may_fault ? kStatusFlags : (live & ~use.writes) | use.reads;
    }
}
