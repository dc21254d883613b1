// The translator of hot blocks (translate.h).
//
// Translated code is called as  uint64_t code(x86_cpu *cpu, uint64_t passes)
// with cpu->rip on the block's first instruction, cpu->rip on what runs next
// when it returns.  It answers the record the block engine goes on from
// (the translated records' count when they all ran, else the record of a
// side exit) of the block named in the machine's translated_block, and
// counts the instructions it ran off translated_left.  Inside, rbp holds the processor record (the first
// member of the machine, so the translation cache is at a fixed offset from
// it), rcx counts the passes a block that branches back to its own start may
// still make, [rsp] holds the record to answer, and the guest registers the
// block names live in the other host registers (those the pool cannot hold
// stay in the processor record, plan::spilled); the guest's status flags
// live in the host's.  Nothing in it depends on the linear address it runs
// at (an alias of the page runs the same code): rip moves by offsets from
// the block's start, and memory is reached through the translation cache.
//
// A block that does not loop counts its instructions off the machine's
// translated_left as it leaves and, while some are left, goes on into the
// code of the block after it, past that one's prologue: by a jump the run
// loop may patch to it where it lies in the same page, else (a ret, a jump
// to another page) through the jump cache (translate_link.h).  The guest's
// registers are in the processor record then, its flags in the host's; the
// code that returns to the run loop names its block in translated_block,
// whose record is the one answered.
//
// A memory operand (64-bit code only) is an inline look into the cache
// entry the reference's inline path would use: a hit, with the access
// within the page, gives the host address of guest RAM; anything else (a
// miss, a page crossed, a non-canonical address, which never matches) is a
// side exit that leaves the state as of before that instruction, and the
// block engine runs it from there (and the reference walks, faults, reaches
// MMIO).  The look needs the host's flags: the guest's are kept in rax
// meanwhile and put back before anything reads them, or forgotten once an
// instruction sets them all, so that a side exit always finds them as the
// guest had them.
#include "translate.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "code_cache.h"
#include "handlers.h"
#include "mmu.h"
#include "translate_emit.h"
#include "translate_link.h"

namespace {

enum form : uint8_t {
    kNotTaken,
    kAluRmReg, kAluRegRm, kAluRmImm, kAluAccImm,
    kTestRmReg, kTestRmImm, kTestAccImm,
    kInc, kDec, kNeg, kNot,
    kMovRmReg, kMovRegRm, kMovRegImm, kMovRmImm,
    kMovzxByte, kMovzxWord, kMovsxByte, kMovsxWord, kMovsxd,
    kLea,
    kShiftImm, kShiftCl, kShiftOne,
    kJcc, kJmp,
    kCmov, kSetcc,
    // imul r, r/m and imul r, r/m, imm: the flags it leaves undefined kept
    // where they could be seen (visible_imuls).
    kImul, kImulImm,
    // The stack, 64-bit pushes and pops through rsp.
    kPush, kPushImm, kPop, kCall, kRet,
    // nop (any of its encodings, which reach no memory), bt, bts, btr and
    // btc (r/m, r on registers; r/m, imm), bswap, xchg r/m, r and xchg rax,
    // r, cbw, cwde and cdqe.
    kNop, kBtReg, kBtImm, kBswap, kXchg, kXchgAcc, kCbw,
    // xadd r/m, r; leave (64-bit: rsp from rbp, rbp popped); div r/m of
    // 32 and 64 bits (a quotient that does not fit is a side exit).
    kXadd, kLeave, kDiv,
    // cmpxchg [m], r (whose register form writes its destination unlike
    // the reference's), pushf (64-bit).
    kCmpxchg, kPushf,
    // test and cmp of AH-BH with an immediate, movzx and movsx from AH-BH
    // (the byte shifted down into a scratch register).
    kHighTest, kHighCmp, kMovzxHigh, kMovsxHigh,
    // call r and jmp r (64-bit): on through the jump cache, as a ret.
    kCallReg, kJmpReg,
    // A compare fused with its jcc: kFused + 16 * kind + condition, the kind
    // cmp r/m, r (r/m the first operand, as the fused record holds them),
    // cmp r/m, imm, test r/m, r, test r/m, imm.
    kFused = 64,
    // The form with a memory operand in place of its r/m register.
    kMemory = 128,
};
enum fused_kind : uint8_t { kCmpReg, kCmpImm, kTestReg, kTestImm };

bool is_fused(uint8_t f) { return f >= kFused && f < kMemory; }
fused_kind kind_of(uint8_t f) { return static_cast<fused_kind>((f - kFused) >> 4); }
unsigned condition_of(uint8_t f) { return (f - kFused) & 15; }
bool is_memory(uint8_t f) { return (f & kMemory) != 0; }
bool is_stack(uint8_t f) { return (f >= kPush && f <= kRet) || f == kLeave || f == kPushf || f == kCallReg; }
// The ways out whose target is known only when they run.
bool is_indirect(uint8_t f) { return f == kRet || f == kCallReg || f == kJmpReg; }
bool touches_memory(uint8_t f) { return is_memory(f) || is_stack(f); }
uint8_t register_form(uint8_t f) { return is_memory(f) ? static_cast<uint8_t>(f & ~kMemory) : f; }

constexpr uint64_t kStatusMask = 0x8D5;  // CF PF AF ZF SF OF
static_assert(kStatusMask == kStatusFlags, "the emitted masks are the status flags");

constexpr int32_t gpr_offset(unsigned g) {
    return static_cast<int32_t>(offsetof(x86_cpu, gpr) + 8 * g);
}
constexpr int32_t kRipOffset = offsetof(x86_cpu, rip);
constexpr int32_t kLeftOffset = offsetof(x86_machine, translated_left);
constexpr int32_t kBlockOffset = offsetof(x86_machine, translated_block);
constexpr int32_t kFlagsOffset = offsetof(x86_cpu, rflags);
constexpr int32_t segment_base_offset(unsigned s) {
    return static_cast<int32_t>(offsetof(x86_cpu, seg) + s * sizeof(x86_segment) + offsetof(x86_segment, base));
}
// Translated code is handed the processor record and finds the machine's
// translation cache beside it.
static_assert(offsetof(x86_machine, cpu) == 0, "the processor record starts the machine");
static_assert(sizeof(x86_tlb_entry) == 16 && offsetof(x86_tlb_entry, page) == 0 && offsetof(x86_tlb_entry, host) == 8,
              "the emitted look indexes entries of 16 bytes");
static_assert((kTlbEntries & (kTlbEntries - 1)) == 0 && kTlbEntries <= (1u << 16),
              "the emitted look indexes by (page % kTlbEntries) * 16 with a mask");
constexpr uint32_t kTlbIndexMask = (kTlbEntries - 1) << 4;  // of linear >> 8: the entry's byte offset
int32_t tlb_offset(x86_access kind, bool user) {
    return static_cast<int32_t>(offsetof(x86_machine, tlb) + offsetof(x86_tlb, entry) +
                                (kind * 2u + (user ? 1u : 0u)) * kTlbEntries * sizeof(x86_tlb_entry));
}

// Host registers a guest register may live in: all but rsp (the host's
// stack), rbp (the processor record) and rcx (the pass counter, or the
// guest's rcx when a shift counts by CL).  A block that reaches memory
// keeps rax for the guest's flags while a look needs the host's (lahf and
// seto put them there, add and sahf take them back: much cheaper than
// pushf and popf) and three more for the look itself.
// A block that does not loop and shifts by no CL leaves rcx free too: the
// last register of each pool.  Records that set some flags and keep the
// others by a host sequence through AH (begin_keeping_flags) take the
// memory pool's registers, which leave rax free, memory or not.
constexpr unsigned kPool[] = {emit::kRax, emit::kRdx, emit::kRbx, emit::kRsi, emit::kRdi, 8, 12, 13, 14, 15, 9, 10, 11,
                              emit::kRcx};
constexpr unsigned kMemoryPool[] = {emit::kRdx, emit::kRbx, emit::kRsi, emit::kRdi, 8, 12, 13, 14, 15, emit::kRcx};
constexpr unsigned kScratchAddress = 11, kScratchPage = 10, kScratchIndex = 9;
constexpr bool lacks(const unsigned *pool, unsigned size, unsigned r) {
    for (unsigned i = 0; i < size; i++)
        if (pool[i] == r) return false;
    return true;
}
static_assert(lacks(kPool, sizeof kPool / sizeof kPool[0], kNoHostRegister) &&
                  lacks(kMemoryPool, sizeof kMemoryPool / sizeof kMemoryPool[0], kNoHostRegister),
              "no guest register lives in the host register that marks none");
constexpr uint8_t kUnmapped = 0xFF;

enum block_end : uint8_t { kFallsThrough, kBranches, kReturns };

// Where the host registers run out, the records after start a region with
// a mapping of its own (the guest registers the region before wrote go
// back to the processor record, and those the next names come from it).
constexpr unsigned kMaxRegions = 4;

struct plan {
    unsigned records;         // translated from the first
    unsigned instructions;    // what they hold: a fused pair counts two
    uint8_t host[16];         // guest register -> host register, or kUnmapped
    unsigned mapped;
    uint32_t taken;           // host registers mapped
    const unsigned *pool;     // kPool or kMemoryPool
    unsigned pool_size;
    bool cl_shift;            // the guest's rcx is in host rcx
    bool memory;              // a translated record reaches guest memory
    block_end ends;           // how the last translated record leaves
    bool branch;              // ... by jcc, jmp, call or a fused pair, to `branch_delta`
    bool loops;               // ... back to the block's start, and rcx counts
    int64_t branch_delta;     // its target from the block's start
    // Guest registers a translated record may write (more, never fewer):
    // only these go back to the processor record on the way out.
    uint32_t written;
    bool rax_free;        // the memory pool, with rax for flags
    // Records (by index) whose flags need begin_keeping_flags: imuls whose
    // undefined flags could be seen.
    uint32_t keeps_flags;
    // The regions, each from its first record on; `host` and `written`
    // above are the first's (in emission, the current one's).  A block of
    // more than one does not loop.
    unsigned regions;
    unsigned region_start[kMaxRegions];
    uint8_t region_host[kMaxRegions][16];
    uint32_t region_written[kMaxRegions];
    // Guest registers left in the processor record (a block naming more
    // than the pool holds, each of them only by forms that take a
    // temporary): a record that names one loads it into a scratch register
    // first and stores it back after if it wrote it (emit_spilled).  They
    // are never in `host`.
    uint32_t spilled;
};
static_assert(kBlockMaxInstructions <= 32, "plan::keeps_flags holds a bit per record");

// Gives guest register `g` a host one; false when none is left.
bool map(plan *p, unsigned g) {
    if (p->host[g] != kUnmapped || (p->spilled >> g & 1) != 0) return true;
    if (g == X86_RCX && p->cl_shift) {
        p->host[g] = emit::kRcx;
        return true;
    }
    if (p->mapped == p->pool_size) return false;
    // The host register of the guest's own number where the pool has it
    // free, so that blocks agree on where a register lives and one's code
    // may go on into another's past its loads; else the first one free.
    unsigned chosen = p->pool_size;
    for (unsigned i = 0; i < p->pool_size; i++) {
        if ((p->taken >> p->pool[i] & 1) != 0) continue;
        if (p->pool[i] == g) {
            chosen = i;
            break;
        }
        if (chosen == p->pool_size) chosen = i;
    }
    p->host[g] = static_cast<uint8_t>(p->pool[chosen]);
    p->taken |= 1u << p->pool[chosen];
    p->mapped++;
    return true;
}

// Whether form `f` (register or memory) names ModRM.reg as a register.
bool names_reg(uint8_t f) {
    switch (register_form(f)) {
        case kAluRmReg: case kAluRegRm: case kTestRmReg: case kMovRmReg: case kMovRegRm:
        case kMovzxByte: case kMovzxWord: case kMovsxByte: case kMovsxWord: case kMovsxd: case kCmov:
        case kImul: case kImulImm: case kXchg: case kBtReg: case kXadd: case kCmpxchg:
            return true;
        default: return false;
    }
}

// The guest registers record `in` of form `f` names.
unsigned registers_of(const x86_insn *in, uint8_t f, uint8_t out[4]) {
    unsigned n = 0;
    if (register_form(f) == kDiv) out[n++] = X86_RAX, out[n++] = X86_RDX;
    if (register_form(f) == kCmpxchg) out[n++] = X86_RAX;
    if (is_memory(f)) {
        if (names_reg(f)) out[n++] = in->reg;
        if (register_form(f) == kShiftCl) out[n++] = X86_RCX;
        if (in->base != kNoRegister && in->base != kRipBase) out[n++] = in->base;
        if (in->index != kNoRegister) out[n++] = in->index;
        return n;
    }
    switch (f) {
        case kAluRmReg: case kAluRegRm: case kTestRmReg: case kMovRmReg: case kMovRegRm:
        case kMovzxByte: case kMovzxWord: case kMovsxByte: case kMovsxWord: case kMovsxd: case kCmov:
        case kImul: case kImulImm: case kXchg: case kBtReg: case kXadd:
            out[n++] = in->reg, out[n++] = in->rm;
            break;
        case kLeave: out[n++] = X86_RBP, out[n++] = X86_RSP; break;
        case kHighTest: case kHighCmp: out[n++] = (in->rm & 7) - 4; break;
        case kMovzxHigh: case kMovsxHigh: out[n++] = in->reg, out[n++] = (in->rm & 7) - 4; break;
        case kAluRmImm: case kTestRmImm: case kInc: case kDec: case kNeg: case kNot: case kMovRmImm:
        case kShiftImm: case kShiftOne: case kSetcc: case kBtImm:
            out[n++] = in->rm;
            break;
        case kBswap: out[n++] = in->reg; break;
        case kXchgAcc: out[n++] = X86_RAX, out[n++] = in->reg; break;
        case kCbw: out[n++] = X86_RAX; break;
        case kNop: break;
        case kShiftCl: out[n++] = in->rm, out[n++] = X86_RCX; break;
        case kDiv: out[n++] = in->rm; break;
        case kAluAccImm: case kTestAccImm: out[n++] = X86_RAX; break;
        case kPush: case kPop: out[n++] = in->reg, out[n++] = X86_RSP; break;
        case kPushImm: case kCall: case kRet: case kPushf: out[n++] = X86_RSP; break;
        case kCallReg: out[n++] = in->rm, out[n++] = X86_RSP; break;
        case kJmpReg: out[n++] = in->rm; break;
        default:
            if (is_fused(f)) {
                out[n++] = in->rm;
                if (kind_of(f) == kCmpReg || kind_of(f) == kTestReg) out[n++] = in->reg;
            }
            break;
        case kMovRegImm: out[n++] = in->reg; break;
        case kLea:
            out[n++] = in->reg;
            if (in->base != kNoRegister && in->base != kRipBase) out[n++] = in->base;
            if (in->index != kNoRegister) out[n++] = in->index;
            break;
    }
    return n;
}

// What a record does with the status flags: leaves them, sets every one
// without reading any, or reads some (adc, sbb, jcc) or sets only some
// (inc and dec keep CF; a shift by 0 keeps all), which needs them right.
enum flag_use : uint8_t { kLeaves, kSetsAll, kNeedsThem };

flag_use flag_use_of(const x86_insn *in, uint8_t f) {
    if (is_fused(f)) return kSetsAll;
    unsigned op;
    switch (register_form(f)) {
        case kAluRmReg: case kAluRegRm: case kAluAccImm: op = (in->opcode >> 3) & 7; break;
        case kAluRmImm: op = in->reg & 7; break;
        // imul defines CF and OF only, and the reference keeps the others:
        // an imul that sets them all runs only where they are dead
        // (visible_imuls).
        case kTestRmReg: case kTestRmImm: case kTestAccImm: case kNeg: case kImul: case kImulImm: case kXadd:
        case kCmpxchg: case kHighTest: case kHighCmp:
            return kSetsAll;
        // bt and its kin set CF alone (begin_keeping_flags).
        case kInc: case kDec: case kShiftImm: case kShiftCl: case kShiftOne: case kJcc: case kCmov: case kSetcc:
        case kBtReg: case kBtImm:
            return kNeedsThem;
        default: return kLeaves;
    }
    return op == 2 || op == 3 ? kNeedsThem : kSetsAll;  // adc and sbb read CF
}

// The memory a record reaches: its size and the translation it needs (a
// read-modify-write needs the write's, whose walk allowed the write and
// set the accessed and dirty bits, and the read's too: emit_access).
unsigned access_size(const x86_insn *in, uint8_t f) {
    switch (register_form(f)) {
        case kMovzxByte: case kMovsxByte: return 1;
        case kMovzxWord: case kMovsxWord: return 2;
        case kMovsxd: return 4;
        default: return is_stack(f) ? 8 : in->opsize;
    }
}

// The forms that write their memory operand without reading it.
bool writes_only(uint8_t f) {
    switch (register_form(f)) {
        case kMovRmReg: case kMovRmImm: case kPush: case kPushImm: case kCall: case kSetcc: case kPushf: case kCallReg:
            return true;
        default: return false;
    }
}

x86_access access_kind(const x86_insn *in, uint8_t f) {
    switch (register_form(f)) {
        case kMovRmReg: case kMovRmImm: case kInc: case kDec: case kNeg: case kNot: case kPush: case kPushImm:
        case kCall: case kSetcc: case kShiftImm: case kShiftCl: case kShiftOne: case kXchg: case kXadd:
        case kCmpxchg: case kPushf: case kCallReg:
            return X86_WRITE;
        case kBtImm: return (in->reg & 7) == 4 ? X86_READ : X86_WRITE;  // bt only reads
        case kAluRmReg: return ((in->opcode >> 3) & 7) == 7 ? X86_READ : X86_WRITE;  // cmp only reads
        case kAluRmImm: return (in->reg & 7) == 7 ? X86_READ : X86_WRITE;
        default: return X86_READ;
    }
}

// The guest registers record `in` of form `f` may write: every register a
// register form names, but for compares, tests and the stack's forms; of a
// memory form, ModRM.reg only (never its base or index).
uint32_t written_by(const x86_insn *in, uint8_t f) {
    if (is_fused(f)) return 0;
    switch (register_form(f)) {
        case kTestRmReg: case kTestRmImm: case kTestAccImm: case kJcc: case kJmp: case kNop: case kHighTest:
        case kHighCmp:
            return 0;
        case kMovzxHigh: case kMovsxHigh: return 1u << (in->reg & 15);
        case kPush: case kPushImm: case kCall: case kRet: case kPushf: case kCallReg: return 1u << X86_RSP;
        case kJmpReg: return 0;
        case kCmpxchg: return 1u << X86_RAX | 1u << (in->reg & 15);
        case kLeave: return 1u << X86_RSP | 1u << X86_RBP;
        case kDiv: return 1u << X86_RAX | 1u << X86_RDX;
        case kPop: return 1u << X86_RSP | 1u << (in->reg & 15);
        case kLea: case kMovRegImm: return 1u << (in->reg & 15);
        case kAluAccImm: return 1u << X86_RAX;
        default: break;
    }
    if (is_memory(f)) return names_reg(f) ? 1u << (in->reg & 15) : 0;
    uint8_t regs[4];
    const unsigned n = registers_of(in, f, regs);
    uint32_t mask = 0;
    for (unsigned r = 0; r < n; r++) mask |= 1u << (regs[r] & 15);
    return mask;
}

// A RIP-relative operand's displacement from the block's start, when it
// fits the emitted 32 bits.
bool rip_relative_fits(int64_t end_after, const x86_insn *in) {
    const int64_t d = end_after + in->disp;
    return d == static_cast<int32_t>(d);
}

// The forms whose registers may be left in the processor record and
// brought into scratch registers for the record alone (emit_spilled): all
// but those that use the scratch registers themselves or the stack's.
bool takes_spilled(uint8_t f) {
    if (is_stack(f) || f == kJmpReg) return false;
    switch (register_form(f)) {
        case kDiv: case kCmpxchg: case kHighTest: case kHighCmp: case kMovzxHigh: case kMovsxHigh: return false;
        default: return true;
    }
}

// Whether record `i` (at `end` from the block's start) ends the records
// translated before it, and whether it ends the translation after it.
bool stops_before(const x86_insn *in, uint8_t f, int64_t end) {
    if (f == kNotTaken) return true;
    if ((f == kLea || is_memory(f)) && in->base == kRipBase && !rip_relative_fits(end + in->length, in)) return true;
    if (f == kJcc || f == kJmp || f == kCall || is_fused(f)) {
        // A fused record keeps the jcc's displacement in `disp`.
        const int64_t rel = is_fused(f) ? in->disp : static_cast<int64_t>(in->imm);
        const int64_t delta = end + in->length + rel;
        if (delta != static_cast<int32_t>(delta)) return true;
    }
    return false;
}
bool stops_after(uint8_t f) { return f == kJcc || f == kJmp || f == kCall || is_fused(f) || is_indirect(f); }

// Where the records up to `limit` name more guest registers than `pool_size`
// host ones, and those named by forms that cannot take a temporary (and
// rcx for a shift by CL, which has a host register of its own) fit, the
// registers named least often, which are left in the processor record;
// else none (the records are split into regions).
uint32_t choose_spilled(const x86_block *b, unsigned limit, unsigned pool_size, bool cl_shift) {
    const x86_insn *records = b->records();
    const uint8_t *forms = b->forms();
    unsigned uses[16] = {};
    uint32_t named = 0, pinned = 0;
    int64_t end = 0;
    for (unsigned i = 0; i < limit; i++) {
        const x86_insn *in = &records[i];
        const uint8_t f = forms[i];
        if (stops_before(in, f, end)) break;
        end += in->length;
        uint8_t regs[4];
        const unsigned n = registers_of(in, f, regs);
        uint32_t here = 0;
        for (unsigned r = 0; r < n; r++) here |= 1u << (regs[r] & 15);
        for (unsigned g = 0; g < 16; g++) uses[g] += here >> g & 1;  // a load and a store for the record at most
        named |= here;
        if (!takes_spilled(f)) pinned |= here;
        if (stops_after(f)) break;
    }
    if (cl_shift) named &= ~(1u << X86_RCX), pinned &= ~(1u << X86_RCX);
    if (static_cast<unsigned>(__builtin_popcount(named)) <= pool_size ||
        static_cast<unsigned>(__builtin_popcount(pinned)) > pool_size)
        return 0;
    uint32_t kept = pinned;
    while (static_cast<unsigned>(__builtin_popcount(kept)) < pool_size) {
        unsigned best = 16;
        for (unsigned g = 0; g < 16; g++)
            if ((named & ~kept) >> g & 1 && (best == 16 || uses[g] > uses[best])) best = g;
        kept |= 1u << best;
    }
    return named & ~kept;
}

// Which records to translate and where the guest registers go: rax kept
// free when `rax_free`, rcx given out when `rcx`.
plan make_plan(const x86_block *b, unsigned limit, bool rax_free, bool rcx) {
    plan p{};
    for (uint8_t &h : p.host) h = kUnmapped;
    const x86_insn *records = b->records();
    const uint8_t *forms = b->forms();
    // A shift by CL anywhere in the translated records needs the guest's
    // rcx in host rcx for the whole block; memory anywhere, the scratch
    // registers.
    bool memory = false;
    for (unsigned i = 0; i < b->count && forms[i] != kNotTaken; i++) {
        if (register_form(forms[i]) == kShiftCl) p.cl_shift = true;
        if (touches_memory(forms[i])) memory = true;
    }
    p.rax_free = memory || rax_free;
    p.pool = p.rax_free ? kMemoryPool : kPool;
    p.pool_size = p.rax_free ? sizeof kMemoryPool / sizeof kMemoryPool[0] : sizeof kPool / sizeof kPool[0];
    if (!rcx || p.cl_shift) p.pool_size--;
    if (choose_spilled(b, limit, p.pool_size, p.cl_shift) != 0) {
        // The temporaries are the memory pool's scratch registers.
        const unsigned size = sizeof kMemoryPool / sizeof kMemoryPool[0] - (!rcx || p.cl_shift ? 1 : 0);
        p.spilled = choose_spilled(b, limit, size, p.cl_shift);
        if (p.spilled != 0) p.rax_free = true, p.pool = kMemoryPool, p.pool_size = size;
    }
    p.regions = 1;
    int64_t end = 0;
    for (unsigned i = 0; i < limit; i++) {
        const x86_insn *in = &records[i];
        const uint8_t f = forms[i];
        if (stops_before(in, f, end)) break;
        if (f == kJcc || f == kJmp || f == kCall || is_fused(f)) {
            const int64_t rel = is_fused(f) ? in->disp : static_cast<int64_t>(in->imm);
            p.ends = kBranches;
            p.branch = true;
            p.branch_delta = end + in->length + rel;
        }
        if (is_indirect(f)) p.ends = kReturns;
        uint8_t regs[4];
        const unsigned n = registers_of(in, f, regs);
        plan saved = p;
        bool fits = true;
        for (unsigned r = 0; r < n && fits; r++) fits = map(&p, regs[r]);
        if (!fits && p.records > saved.region_start[saved.regions - 1] && saved.regions < kMaxRegions) {
            // A region of its own from this record on.
            p = saved;
            const unsigned k = p.regions - 1;
            memcpy(p.region_host[k], p.host, sizeof p.host);
            p.region_written[k] = p.written;
            p.region_start[p.regions++] = i;
            for (uint8_t &h : p.host) h = kUnmapped;
            p.mapped = 0;
            p.taken = 0;
            p.written = 0;
            fits = true;
            for (unsigned r = 0; r < n && fits; r++) fits = map(&p, regs[r]);
        }
        if (!fits) {
            p = saved;
            p.ends = kFallsThrough;
            p.branch = false;
            break;
        }
        end += in->length;
        p.records = i + 1;
        p.instructions += is_fused(f) ? 2 : 1;
        if (touches_memory(f)) p.memory = true;
        p.written |= written_by(in, f);
        if (p.ends != kFallsThrough) break;
    }
    const unsigned k = p.regions - 1;
    memcpy(p.region_host[k], p.host, sizeof p.host);
    p.region_written[k] = p.written;
    memcpy(p.host, p.region_host[0], sizeof p.host);
    p.written = p.region_written[0];
    p.loops = p.branch && p.branch_delta == 0 && !p.cl_shift && p.records != 0 && forms[p.records - 1] != kCall &&
              p.regions == 1;
    // A loop counts its passes in rcx.
    if (p.loops && rcx && !p.cl_shift) {
        for (unsigned g = 0; g < 16; g++)
            if (p.host[g] == emit::kRcx) return make_plan(b, limit, rax_free, false);
    }
    return p;
}

// The translated imuls whose flags could be seen, by index: before a
// later translated record sets them all, a record reads them, a memory
// look could leave by a side exit, an imul that may keep them passes them
// on, or the translation ends.  Those keep the flags imul leaves undefined
// as the reference keeps them; the others run as the host's imul alone.
uint32_t visible_imuls(const x86_block *b, unsigned records) {
    const x86_insn *in = b->records();
    const uint8_t *forms = b->forms();
    uint32_t visible = 0;
    for (unsigned i = 0; i < records; i++) {
        const uint8_t f = register_form(forms[i]);
        if (f != kImul && f != kImulImm) continue;
        bool dead = false;
        for (unsigned j = i + 1; j < records && !dead; j++) {
            const uint8_t later = register_form(forms[j]);
            if (touches_memory(forms[j]) || later == kImul || later == kImulImm) break;
            const flag_use use = flag_use_of(&in[j], forms[j]);
            if (use == kNeedsThem) break;
            dead = use == kSetsAll;
        }
        if (!dead) visible |= 1u << i;
    }
    return visible;
}

bool keeps_flags_through_ah(uint8_t f) { return register_form(f) == kBtReg || register_form(f) == kBtImm; }
// Records that need host rax (and the scratch registers) free.
bool needs_rax(uint8_t f) {
    return keeps_flags_through_ah(f) || register_form(f) == kDiv || register_form(f) == kCmpxchg ||
           (f >= kHighTest && f <= kMovsxHigh) || f == kJmpReg;
}

// The plan; with rax kept free when a record needs it for the flags.
plan make_plan(const x86_block *b) {
    plan p = make_plan(b, b->count, false, true);
    bool rax_needed = visible_imuls(b, p.records) != 0;
    for (unsigned i = 0; i < p.records && !rax_needed; i++) rax_needed = needs_rax(b->forms()[i]);
    if (rax_needed && !p.rax_free) p = make_plan(b, b->count, true, true);
    p.keeps_flags = visible_imuls(b, p.records);
    return p;
}

// A side exit: where a look into the translation cache jumps when it does
// not answer, to leave with the state as of before record `record`.
struct side_exit {
    size_t jump;      // the rel32 to patch
    int64_t delta;    // the record's address from the block's start
    unsigned record;
    unsigned region;  // whose mapping holds the guest's registers there
};

constexpr unsigned kSideExitsPerRecord = 3;

struct emission {
    emit::buffer &e;
    plan p;  // host and written: the region being emitted's
    unsigned region;
    bool full;  // every record of the block is translated
    // The guest's status flags are in rax (AH as lahf leaves it, AL as seto
    // does), and the host's are not theirs.
    bool flags_saved;
    int32_t tlb_entries[2];  // the entries of reads and writes for the privilege translated for
    // A record leaves by at most three side exits (a read-modify-write's
    // look: its two entries and their host pages), each by one jump to the
    // epilogue.
    side_exit exits[kSideExitsPerRecord * kBlockMaxInstructions];
    unsigned side_exits;
    size_t to_epilogue[kSideExitsPerRecord * kBlockMaxInstructions + 8];
    unsigned epilogue_jumps;
    size_t entry;    // where another block's code may jump in
    size_t link[3];  // the rel32 of the jumps to the block after, by exit
    // The block's first byte's offset in its page: an exit to the same
    // page is patched, one to another looks its target up.
    int64_t page_offset;
    const x86_machine *m;
    // Jumps to the epilogue past its stores of the guest's registers, from
    // ways out that have put them away already (and changed host ones).
    size_t to_stored[kSideExitsPerRecord * kBlockMaxInstructions + 8];
    unsigned stored_jumps;
    size_t body;  // past the loads of the guest's registers
    // A spilled guest register named as ModRM.reg by the memory record being
    // emitted: the look brings it into kScratchPage once it is done with
    // that register (loaded unless the record overwrites it whole).
    unsigned spilled_operand = kUnmapped;
    bool spilled_operand_read = false;
};

// Whether a way out to `delta` from the block's start may be patched into
// the code of the block there: one in the same page (where a block may
// start).
bool in_page(const emission &x, int64_t delta) {
    const int64_t at = x.page_offset + delta;
    return at >= 0 && at <= 4096 - 15;
}

// 64-bit op [rbp + disp32], imm32 (op 0: add, 5: sub).
void op_rbp_imm(emit::buffer &e, unsigned op, int32_t disp, int32_t imm) {
    emit::reg_rbp(e, true, 0x81, op, disp);
    e.u32(static_cast<uint32_t>(imm));
}


// Puts the guest's status flags back in the host's before a record that
// uses them as `use` says (or before leaving), or forgets the saved copy
// before one that sets them all.
void settle_flags(emission &x, flag_use use) {
    if (!x.flags_saved || use == kLeaves) return;
    if (use == kNeedsThem) emit::restore_flags(x.e);
    x.flags_saved = false;
}

// Before the epilogue, which puts away the mapped registers of a block of
// one region: those it does not (the guest's in rax, which carries rip's
// move), or in a block of several, all that the region wrote.
void store_before_epilogue(emission &x) {
    for (unsigned g = 0; g < 16; g++) {
        const unsigned h = x.p.host[g];
        if (h != kUnmapped && (x.p.written >> g & 1) && (h == emit::kRax || x.p.regions > 1))
            emit::store64(x.e, h, gpr_offset(g));
    }
}

// Record `record` starts the next region: the guest registers this one
// wrote go back to the processor record, the next one's come from it (mov
// alone: the flags stay where they are, host's or rax's).
void enter_region_at(emission &x, unsigned record) {
    if (x.region + 1 >= x.p.regions || x.p.region_start[x.region + 1] != record) return;
    for (unsigned g = 0; g < 16; g++)
        if (x.p.host[g] != kUnmapped && (x.p.written >> g & 1)) emit::store64(x.e, x.p.host[g], gpr_offset(g));
    x.region++;
    memcpy(x.p.host, x.p.region_host[x.region], sizeof x.p.host);
    x.p.written = x.p.region_written[x.region];
    for (unsigned g = 0; g < 16; g++)
        if (x.p.host[g] != kUnmapped) emit::load64(x.e, x.p.host[g], gpr_offset(g));
}

// The way out of code that has put the guest's registers away and moved
// rip, with the guest's flags saved in rax: `record` answered.  `link`,
// where not 0, is the rel32 of a jump not patched yet, which comes here.
void leave_stored(emission &x, unsigned record, size_t link) {
    using namespace emit;
    emit::buffer &e = x.e;
    emit::restore_flags(e);
    if (link != 0) e.patch_rel32(link, e.offset());
    e.byte(0xC7), e.byte(0x04), e.byte(0x24), e.u32(record);  // mov dword [rsp], record
    e.byte(0xB8), e.u32(0);                                   // mov eax, 0: rip has moved
    x.to_stored[x.stored_jumps++] = jmp32(e);
}

// Leaves with rip to move by `delta` and `record` to answer; the guest's
// flags are in the host's.  A side exit (`kind` -1) of a block that does
// not loop has counted itself off and leaves for the epilogue at once (rax
// carries the delta, so the guest value in host rax is put away first).
// Any other way out puts every guest register away, moves rip and counts
// its instructions off (a block that loops: the passes it completed, and
// the records before a side exit); a side exit then leaves, and any other
// way out, while some instructions are left, goes on into the code of the
// block after it (exit `kind`: 0 off its end, 1 by its branch): by a jump
// the run loop may patch where that block lies in the same page, else
// through the jump cache.  Until then, and once none are left, it leaves
// for the epilogue too.
void exit_by(emission &x, int64_t delta, unsigned record, int kind) {
    using namespace emit;
    emit::buffer &e = x.e;
    if (!x.p.loops && kind < 0) {
        store_before_epilogue(x);
        e.byte(0xC7), e.byte(0x04), e.byte(0x24), e.u32(record);  // mov dword [rsp], record
        reg_reg(e, true, false, 0xC7, 0, kRax);
        e.u32(static_cast<uint32_t>(static_cast<int32_t>(delta)));
        x.to_epilogue[x.epilogue_jumps++] = jmp32(e);
        return;
    }
    for (unsigned g = 0; g < 16; g++)
        if (x.p.host[g] != kUnmapped && (x.p.written >> g & 1)) store64(e, x.p.host[g], gpr_offset(g));
    emit::save_flags(e);
    op_rbp_imm(e, 0, kRipOffset, static_cast<int32_t>(delta));
    if (x.p.loops) {
        // (allowed - left) passes of the block's instructions, and the
        // records before a side exit.
        rex(e, true, kRdx, 0, kRsp), e.byte(0x8B), e.byte(0x54), e.byte(0x24), e.byte(8);  // mov rdx, [rsp + 8]
        reg_reg(e, true, false, 0x29, kRcx, kRdx);                                         // sub rdx, rcx
        reg_reg(e, true, false, 0x69, kRdx, kRdx), e.u32(x.p.instructions);               // imul rdx, rdx, n
        if (kind < 0 && record != 0) reg_reg(e, true, false, 0x81, 0, kRdx), e.u32(record);  // add rdx, record
        reg_rbp(e, true, 0x29, kRdx, kLeftOffset);                                         // sub [left], rdx
    } else {
        op_rbp_imm(e, 5, kLeftOffset, static_cast<int32_t>(x.p.instructions));
    }
    if (kind < 0) {
        leave_stored(x, record, 0);
        return;
    }
    const size_t spent = jcc32(e, 0xE);  // jle
    size_t link = 0;
    if (x.full && !in_page(x, delta)) {
        load64(e, 11, kRipOffset);
        x86_emit_jump_lookup(e, x.m);
    } else {
        emit::restore_flags(e);
        link = jmp32(e);
        if (x.full || kind == 2) x.link[kind] = link;
    }
    e.patch_rel32(spent, e.offset());
    leave_stored(x, record, link);
}

void side_exit_here(emission &x, int64_t start, unsigned record) {
    x.exits[x.side_exits++] = {emit::jcc32(x.e, 5), start, record, x.region};  // jne
}

// The host address of the memory record `in` (form `f`, at `start` from the
// block's start and ending at `end`) reaches, into kScratchAddress, or a
// side exit.  The host address is that of a translation cache entry's page
// plus an offset within it, so it lies in guest RAM whatever the guest's
// registers and page tables hold.
void emit_access(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    const plan &p = x.p;
    const unsigned a = kScratchAddress, page = kScratchPage, index = kScratchIndex;
    if (!x.flags_saved) emit::save_flags(e), x.flags_saved = true;
    const uint8_t base_form = register_form(f);
    if (base_form == kPush || base_form == kPushImm || base_form == kCall || base_form == kPushf || base_form == kCallReg) {
        lea(e, true, a, p.host[X86_RSP], kNone, 0, -8);
    } else if (base_form == kPop || base_form == kRet) {
        reg_reg(e, true, false, 0x89, p.host[X86_RSP], a);
    } else if (base_form == kLeave) {
        reg_reg(e, true, false, 0x89, p.host[X86_RBP], a);
    } else if (in->base == kRipBase) {
        // cpu->rip holds the block's start throughout.
        load64(e, a, kRipOffset);
        lea(e, true, a, a, kNone, 0, static_cast<int32_t>(end + in->disp));
    } else {
        lea(e, true, a, in->base == kNoRegister ? kNone : p.host[in->base],
            in->index == kNoRegister ? kNone : p.host[in->index], in->scale, in->disp);
    }
    if (is_memory(f) && (in->segment == X86_FS || in->segment == X86_GS))
        reg_rbp(e, true, 0x03, a, segment_base_offset(in->segment));  // add a, [base]
    // The entry of the first byte's page must hold the last byte's page: a
    // hit within one page, and a miss for an access that crosses into the
    // next (whose entry sits at the next index).
    const unsigned size = access_size(in, f);
    lea(e, true, page, a, kNone, 0, static_cast<int32_t>(size - 1));
    reg_reg(e, true, false, 0xC1, 5, page), e.byte(12);                       // shr page, 12
    reg_reg(e, true, false, 0x89, a, index);                                  // mov index, a
    reg_reg(e, true, false, 0xC1, 5, index), e.byte(8);                       // shr index, 8
    reg_reg(e, false, false, 0x81, 4, index), e.u32(kTlbIndexMask);          // and index, (entries - 1) * 16
    reg_rbp_index(e, true, 0x3B, page, index, x.tlb_entries[access_kind(in, f)]);  // cmp page, [entry.page]
    side_exit_here(x, start, record);
    if (access_kind(in, f) == X86_WRITE && !writes_only(f)) {
        // The reference reads a read-modify-write's operand through the
        // read's entry and writes it through the write's: both must hold
        // the page, at one host page (the guest may have changed its page
        // tables since either was filled).
        reg_rbp_index(e, true, 0x3B, page, index, x.tlb_entries[X86_READ]);        // cmp page, [read.page]
        side_exit_here(x, start, record);
        reg_rbp_index(e, true, 0x8B, page, index, x.tlb_entries[X86_READ] + 8);    // mov page, [read.host]
        reg_rbp_index(e, true, 0x3B, page, index, x.tlb_entries[X86_WRITE] + 8);   // cmp page, [write.host]
        side_exit_here(x, start, record);
    }
    reg_reg(e, false, false, 0x81, 4, a), e.u32(0xFFF);                       // and a, 0xfff
    reg_rbp_index(e, true, 0x03, a, index, x.tlb_entries[access_kind(in, f)] + 8);  // add a, [entry.host]
    if (x.spilled_operand != kUnmapped) {
        x.p.host[x.spilled_operand] = static_cast<uint8_t>(page);
        if (x.spilled_operand_read) load64(e, page, gpr_offset(x.spilled_operand));
        x.spilled_operand = kUnmapped;
    }
}

// A ModRM form as the host runs it: opcode, ModRM.reg (a host register or an
// opcode extension) and immediate.
struct modrm_op {
    bool w, two_byte, force_rex;
    uint8_t op;
    unsigned reg;
    unsigned imm_bytes;
    uint32_t imm;
    bool prefix66;
};

modrm_op sized_op_of(const plan &p, const x86_insn *in, uint8_t f) {
    const bool w = in->opsize == 8;
    const unsigned reg = p.host[in->reg & 15];
    const uint32_t imm = static_cast<uint32_t>(in->imm);
    switch (register_form(f)) {
        case kAluRmReg: return {w, false, false, static_cast<uint8_t>((in->opcode & 0x38) | 1), reg, 0, 0, false};
        case kAluRegRm: return {w, false, false, static_cast<uint8_t>((in->opcode & 0x38) | 3), reg, 0, 0, false};
        case kAluRmImm: return {w, false, false, 0x81, in->reg & 7u, 4, imm, false};
        case kTestRmReg: return {w, false, false, 0x85, reg, 0, 0, false};
        case kTestRmImm: return {w, false, false, 0xF7, 0, 4, imm, false};
        case kInc: return {w, false, false, 0xFF, 0, 0, 0, false};
        case kDec: return {w, false, false, 0xFF, 1, 0, 0, false};
        case kNot: return {w, false, false, 0xF7, 2, 0, 0, false};
        case kNeg: return {w, false, false, 0xF7, 3, 0, 0, false};
        case kMovRmReg: return {w, false, false, 0x89, reg, 0, 0, false};
        case kMovRegRm: return {w, false, false, 0x8B, reg, 0, 0, false};
        case kMovRmImm: return {w, false, false, 0xC7, 0, 4, imm, false};
        // The 32-bit forms of movzx clear the upper half as the 64-bit ones do.
        case kMovzxByte: return {false, true, true, 0xB6, reg, 0, 0, false};
        case kMovzxWord: return {false, true, false, 0xB7, reg, 0, 0, false};
        case kMovsxByte: return {w, true, true, 0xBE, reg, 0, 0, false};
        case kMovsxWord: return {w, true, false, 0xBF, reg, 0, 0, false};
        case kMovsxd: return {true, false, false, 0x63, reg, 0, 0, false};
        case kShiftImm: return {w, false, false, 0xC1, in->reg & 7u, 1, imm & 0xFF, false};
        case kShiftCl: return {w, false, false, 0xD3, in->reg & 7u, 0, 0, false};
        case kCmov: return {w, true, false, static_cast<uint8_t>(0x40 | (in->opcode & 15)), reg, 0, 0, false};
        case kSetcc: return {false, true, true, static_cast<uint8_t>(0x90 | (in->opcode & 15)), 0, 0, 0, false};
        case kImul: return {w, true, false, 0xAF, reg, 0, 0, false};
        case kImulImm: return {w, false, false, 0x69, reg, 4, imm, false};
        case kXchg: return {w, false, false, 0x87, reg, 0, 0, false};
        case kXadd: return {w, true, false, 0xC1, reg, 0, 0, false};
        case kCmpxchg: return {w, true, false, 0xB1, reg, 0, 0, false};
        case kBtReg: return {w, true, false, in->opcode, reg, 0, 0, false};
        case kBtImm: return {w, true, false, 0xBA, in->reg & 7u, 1, imm & 0xFF, false};
        default: return {w, false, false, 0xD1, in->reg & 7u, 0, 0, false};  // kShiftOne
    }
}

// The same for any operand size: each byte form's opcode is one below its
// full-size form's, and takes a REX so that registers 4-7 are the low bytes
// of rsp-rdi (guest forms that name AH-BH are not taken); a word form is the
// full-size one after 66, with a 16-bit immediate.
modrm_op modrm_op_of(const plan &p, const x86_insn *in, uint8_t f) {
    modrm_op o = sized_op_of(p, in, f);
    const uint8_t base = register_form(f);
    const bool sized = base != kMovzxByte && base != kMovzxWord && base != kMovsxByte && base != kMovsxWord &&
                       base != kMovsxd && base != kSetcc && base != kImul && base != kImulImm && base != kBtReg &&
                       base != kBtImm;
    if (sized && in->opsize == 1) {
        o.op = static_cast<uint8_t>(o.op - 1);
        o.force_rex = true;
        if (o.imm_bytes == 4) o.imm_bytes = 1;
    } else if (in->opsize == 2 && base != kSetcc) {
        o.prefix66 = true;
        if (o.imm_bytes == 4) o.imm_bytes = 2;
    }
    return o;
}

void emit_imm(emit::buffer &e, const modrm_op &o) {
    if (o.imm_bytes == 4) e.u32(o.imm);
    else if (o.imm_bytes == 2) e.byte(static_cast<uint8_t>(o.imm)), e.byte(static_cast<uint8_t>(o.imm >> 8));
    else if (o.imm_bytes == 1) e.byte(static_cast<uint8_t>(o.imm));
}

// A push of host register `value` (or of the immediate) through the guest's rsp.
void emit_push(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record,
               unsigned value) {
    using namespace emit;
    emit_access(x, in, f, start, end, record);
    if (f == kPushImm) {
        reg_mem(x.e, true, false, 0xC7, 0, kScratchAddress), x.e.u32(static_cast<uint32_t>(in->imm));
    } else {
        reg_mem(x.e, true, false, 0x89, value, kScratchAddress);
    }
    lea(x.e, true, x.p.host[X86_RSP], x.p.host[X86_RSP], kNone, 0, -8);
}

// Around a record that sets CF (and OF when `sets_of`) and keeps the other
// status flags as the reference keeps them, where the host's instruction
// leaves those undefined (bt and its kin, imul): the guest's flags are kept
// in AH (by lahf) and AL (by seto) over it, its CF put into AH's bit 0 by
// rotates through the carry, and all of them back by sahf.  rax is free
// (plan::rax_free).
void begin_keeping_flags(emission &x) {
    if (!x.flags_saved) emit::save_flags(x.e);
    x.flags_saved = false;
}
void end_keeping_flags(emission &x, bool sets_of) {
    emit::buffer &e = x.e;
    if (sets_of) e.byte(0x0F), e.byte(0x90), e.byte(0xC0);  // seto al
    e.byte(0xD0), e.byte(0xDC);                            // rcr ah, 1: CF into bit 7, bit 0 out
    e.byte(0xD0), e.byte(0xC4);                            // rol ah, 1: bit 7 into bit 0
    emit::restore_flags(e);
}

// Whether record `record` of form `f` runs between begin_keeping_flags and
// end_keeping_flags, and whether it sets OF.
bool keeps_flags(const emission &x, uint8_t f, unsigned record, bool *sets_of) {
    *sets_of = !keeps_flags_through_ah(f);
    return keeps_flags_through_ah(f) || (x.p.keeps_flags >> record & 1);
}

// div r/m: the host's div runs on host rax and rdx, which take the guest's
// rax and rdx for it (host rdx's own value waits in kScratchIndex); the
// guest's flags, which div leaves undefined and the reference keeps, wait
// in kScratchPage as lahf and seto leave them.  A quotient that would not
// fit (rdx not below the divisor, a divisor of 0 among them) leaves by a
// side exit before anything changed, for the reference's #DE.
void emit_divide(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    const bool w = in->opsize == 8;
    const unsigned a = x.p.host[X86_RAX], d = x.p.host[X86_RDX];
    unsigned source = x.p.host[in->rm & 15];
    if (is_memory(f)) emit_access(x, in, f, start, end, record);
    else if (!x.flags_saved) emit::save_flags(e);
    x.flags_saved = false;
    if (is_memory(f)) reg_mem(e, w, false, 0x3B, d, kScratchAddress);  // cmp d, [m]
    else reg_reg(e, w, false, 0x3B, d, source);                       // cmp d, source
    x.exits[x.side_exits++] = {jcc32(e, 3), start, record, x.region};  // jae
    reg_reg(e, true, false, 0x89, kRax, kScratchPage);
    reg_reg(e, true, false, 0x89, kRdx, kScratchIndex);
    reg_reg(e, true, false, 0x89, a, kRax);
    if (d != kRdx) reg_reg(e, true, false, 0x89, d, kRdx);
    if (is_memory(f)) {
        reg_mem(e, w, false, 0xF7, 6, kScratchAddress);
    } else {
        if (source == kRdx) source = kScratchIndex;
        reg_reg(e, w, false, 0xF7, 6, source);
    }
    if (d != kRdx) reg_reg(e, true, false, 0x89, kRdx, d);
    if (a != kRdx && d != kRdx) reg_reg(e, true, false, 0x89, kScratchIndex, kRdx);
    reg_reg(e, true, false, 0x89, kRax, a);
    reg_reg(e, true, false, 0x89, kScratchPage, kRax);
    emit::restore_flags(e);
}

// cmpxchg [m], r: the host's compares with host rax, which holds the
// guest's rax for it (the look is done, and cmpxchg sets every flag).
void emit_cmpxchg(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    const unsigned a = x.p.host[X86_RAX];
    emit_access(x, in, f, start, end, record);
    settle_flags(x, kSetsAll);
    reg_reg(e, true, false, 0x89, a, kRax);
    const modrm_op o = modrm_op_of(x.p, in, f);
    if (o.prefix66) e.byte(0x66);
    reg_mem(e, o.w, o.two_byte, o.op, o.reg, kScratchAddress, o.force_rex);
    reg_reg(e, true, false, 0x89, kRax, a);
}

// pushf: the processor record's rflags with the guest's status flags (from
// the host's, by pushfq), RF and VM read as clear.
void emit_pushf(emission &x, const x86_insn *in, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    emit_access(x, in, kPushf, start, end, record);
    emit::restore_flags(e);
    pushfq(e), pop(e, kScratchIndex);
    emit::save_flags(e);  // flags_saved holds on from emit_access
    reg_reg(e, false, false, 0x81, 4, kScratchIndex), e.u32(kStatusMask);
    load64(e, kScratchPage, kFlagsOffset);
    reg_reg(e, true, false, 0x81, 4, kScratchPage), e.u32(static_cast<uint32_t>(~(kStatusMask | kFlagRF | kFlagVM)));
    reg_reg(e, true, false, 0x09, kScratchIndex, kScratchPage);
    reg_mem(e, true, false, 0x89, kScratchPage, kScratchAddress);
    lea(e, true, x.p.host[X86_RSP], x.p.host[X86_RSP], kNone, 0, -8);
}

void emit_record(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    if (register_form(f) == kDiv) return emit_divide(x, in, f, start, end, record);
    if (f == (kCmpxchg | kMemory)) return emit_cmpxchg(x, in, f, start, end, record);
    if (f == kPushf) return emit_pushf(x, in, start, end, record);
    buffer &e = x.e;
    const plan &p = x.p;
    const bool w = in->opsize == 8;
    const unsigned reg = p.host[in->reg & 15], rm = p.host[in->rm & 15];
    bool sets_of;
    const bool keeping = keeps_flags(x, f, record, &sets_of);
    if (is_memory(f)) {
        emit_access(x, in, f, start, end, record);
        if (keeping) begin_keeping_flags(x);
        else settle_flags(x, flag_use_of(in, f));
        const modrm_op o = modrm_op_of(p, in, f);
        if (o.prefix66) e.byte(0x66);
        reg_mem(e, o.w, o.two_byte, o.op, o.reg, kScratchAddress, o.force_rex);
        emit_imm(e, o);
        if (keeping) end_keeping_flags(x, sets_of);
        return;
    }
    if (keeping) {
        begin_keeping_flags(x);
        const modrm_op o = modrm_op_of(p, in, f);
        if (o.prefix66) e.byte(0x66);
        reg_reg(e, o.w, o.two_byte, o.op, o.reg, rm, o.force_rex);
        emit_imm(e, o);
        end_keeping_flags(x, sets_of);
        return;
    }
    switch (f) {
        case kPush: case kPushImm: emit_push(x, in, f, start, end, record, reg); return;
        case kPop:
            emit_access(x, in, f, start, end, record);
            reg_mem(e, true, false, 0x8B, reg, kScratchAddress);
            lea(e, true, p.host[X86_RSP], p.host[X86_RSP], kNone, 0, 8);
            return;
        case kLeave:
            emit_access(x, in, f, start, end, record);
            lea(e, true, p.host[X86_RSP], p.host[X86_RBP], kNone, 0, 8);
            reg_mem(e, true, false, 0x8B, p.host[X86_RBP], kScratchAddress);
            return;
        default: break;
    }
    settle_flags(x, flag_use_of(in, f));
    switch (f) {
        case kAluAccImm: case kTestAccImm: {
            // As op r/m, imm on the register holding the guest's rax.
            modrm_op o = {w, false, false, 0x81, (in->opcode >> 3) & 7u, 4, static_cast<uint32_t>(in->imm), false};
            if (f == kTestAccImm) o.op = 0xF7, o.reg = 0;
            if (in->opsize == 1) o.op = static_cast<uint8_t>(o.op - 1), o.force_rex = true, o.imm_bytes = 1;
            if (in->opsize == 2) o.prefix66 = true, o.imm_bytes = 2;
            if (o.prefix66) e.byte(0x66);
            reg_reg(e, o.w, false, o.op, o.reg, p.host[X86_RAX], o.force_rex);
            emit_imm(e, o);
            break;
        }
        case kNop: break;
        case kHighTest: case kHighCmp: case kMovzxHigh: case kMovsxHigh: {
            // The high byte into kScratchPage's low byte: mov and shr, whose
            // flags test and cmp then set; movzx and movsx keep the guest's
            // in rax meanwhile.
            if ((f == kMovzxHigh || f == kMovsxHigh) && !x.flags_saved) emit::save_flags(e), x.flags_saved = true;
            reg_reg(e, false, false, 0x89, p.host[(in->rm & 7) - 4], kScratchPage);
            reg_reg(e, false, false, 0xC1, 5, kScratchPage), e.byte(8);
            if (f == kHighTest) reg_reg(e, false, false, 0xF6, 0, kScratchPage), e.byte(static_cast<uint8_t>(in->imm));
            else if (f == kHighCmp) reg_reg(e, false, false, 0x80, 7, kScratchPage), e.byte(static_cast<uint8_t>(in->imm));
            else reg_reg(e, false, true, f == kMovzxHigh ? 0xB6 : 0xBE, reg, kScratchPage);
            break;
        }
        case kBswap:
            rex(e, w, 0, 0, reg);
            e.byte(0x0F), e.byte(static_cast<uint8_t>(0xC8 | (reg & 7)));
            break;
        case kXchgAcc:
            if (in->opsize == 2) e.byte(0x66);
            reg_reg(e, w, false, 0x87, p.host[X86_RAX], reg);
            break;
        case kCbw: {
            // As movsx of rax's own lower half into itself.
            const unsigned a = p.host[X86_RAX];
            if (in->opsize == 8) reg_reg(e, true, false, 0x63, a, a);
            else if (in->opsize == 4) reg_reg(e, false, true, 0xBF, a, a);
            else e.byte(0x66), reg_reg(e, false, true, 0xBE, a, a, true);
            break;
        }
        case kMovRegImm:
            if (in->opsize == 1 || in->opsize == 2) {
                if (in->opsize == 2) e.byte(0x66);
                rex(e, false, 0, 0, reg, in->opsize == 1);
                e.byte(static_cast<uint8_t>((in->opsize == 1 ? 0xB0 : 0xB8) | (reg & 7)));
                e.byte(static_cast<uint8_t>(in->imm));
                if (in->opsize == 2) e.byte(static_cast<uint8_t>(in->imm >> 8));
            } else if (w && in->imm != static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in->imm)))) {
                rex(e, true, 0, 0, reg);
                e.byte(static_cast<uint8_t>(0xB8 | (reg & 7)));
                e.u64(in->imm);
            } else {
                reg_reg(e, w, false, 0xC7, 0, reg);
                e.u32(static_cast<uint32_t>(in->imm));
            }
            break;
        case kLea:
            if (in->base == kRipBase) {
                load64(e, reg, kRipOffset);
                lea(e, w, reg, reg, kNone, 0, static_cast<int32_t>(end + in->disp));
            } else {
                lea(e, w, reg, in->base == kNoRegister ? kNone : p.host[in->base],
                    in->index == kNoRegister ? kNone : p.host[in->index], in->scale, in->disp);
            }
            break;
        default: {
            const modrm_op o = modrm_op_of(p, in, f);
            if (o.prefix66) e.byte(0x66);
            reg_reg(e, o.w, o.two_byte, o.op, o.reg, rm, o.force_rex);
            emit_imm(e, o);
            break;
        }
    }
}

// Whether record `in` of form `f` writes guest register `g` whole (64
// bits, or 32 extended) without reading it: a temporary for it needs no
// load.
bool overwrites(const x86_insn *in, uint8_t f, unsigned g) {
    const bool memory = is_memory(f);
    unsigned to, from = kUnmapped;
    switch (register_form(f)) {
        case kMovRegRm:
            if (in->opsize < 4) return false;
            [[fallthrough]];
        case kMovzxByte: case kMovzxWord: case kMovsxByte: case kMovsxWord: case kMovsxd:
            to = in->reg, from = memory ? kUnmapped : in->rm;
            break;
        case kLea:
            if (in->base == g || in->index == g) return false;
            to = in->reg;
            break;
        case kMovRegImm:
            if (in->opsize < 4) return false;
            to = in->reg;
            break;
        case kMovRmReg: case kMovRmImm:
            if (memory || in->opsize < 4) return false;
            to = in->rm, from = register_form(f) == kMovRmReg ? in->reg : kUnmapped;
            break;
        default: return false;
    }
    return (to & 15) == g && (from == kUnmapped || (from & 15) != g);
}

// Record `in` with the spilled guest registers it names in scratch
// registers for it alone (plan::spilled): loaded before it (a memory
// record's base and index into kScratchPage and kScratchIndex, which its
// address takes before the look reuses them, and its ModRM.reg by the look
// once done), and those it wrote stored back after.  Loads and stores
// leave the flags as they are, and a side exit in the record's look leaves
// before it wrote anything.
void emit_spilled(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    uint8_t regs[4];
    const unsigned n = registers_of(in, f, regs);
    uint32_t named = 0;
    for (unsigned r = 0; r < n; r++) named |= (x.p.spilled >> (regs[r] & 15) & 1) << (regs[r] & 15);
    if (named == 0) return emit_record(x, in, f, start, end, record);
    if (is_memory(f)) {
        const unsigned temps[] = {kScratchPage, kScratchIndex};
        unsigned used = 0;
        for (uint8_t g : {in->base, in->index}) {
            if (g >= 16 || (named >> g & 1) == 0 || x.p.host[g] != kUnmapped) continue;
            x.p.host[g] = static_cast<uint8_t>(temps[used++]);
            emit::load64(x.e, x.p.host[g], gpr_offset(g));
        }
        if (names_reg(f) && (named >> (in->reg & 15) & 1)) {
            x.spilled_operand = in->reg & 15;
            x.spilled_operand_read = !overwrites(in, f, in->reg & 15);
        }
    } else {
        const unsigned temps[] = {kScratchAddress, kScratchPage, kScratchIndex};
        unsigned used = 0;
        for (unsigned g = 0; g < 16; g++) {
            if ((named >> g & 1) == 0) continue;
            x.p.host[g] = static_cast<uint8_t>(temps[used++]);
            if (!overwrites(in, f, g)) emit::load64(x.e, x.p.host[g], gpr_offset(g));
        }
    }
    emit_record(x, in, f, start, end, record);
    const uint32_t wrote = named & written_by(in, f);
    for (unsigned g = 0; g < 16; g++) {
        if (wrote >> g & 1) emit::store64(x.e, x.p.host[g], gpr_offset(g));
        if (named >> g & 1) x.p.host[g] = kUnmapped;
    }
}

// A side exit unless `address` is canonical (`check` is overwritten):
// the reference's #GP for a branch that leaves the canonical space.
void exit_unless_canonical(emission &x, unsigned address, unsigned check, int64_t start, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    reg_reg(e, true, false, 0x89, address, check);
    reg_reg(e, true, false, 0xC1, 4, check), e.byte(16);  // shl check, 16
    reg_reg(e, true, false, 0xC1, 7, check), e.byte(16);  // sar check, 16
    reg_reg(e, true, false, 0x39, address, check);        // cmp check, address
    side_exit_here(x, start, record);
}

// The end of a ret, call r or jmp r (never a loop): the written guest
// registers put away, rip at `target`, the instructions counted off, and
// on through the jump cache while some are left, else out.
void go_on_to(emission &x, unsigned target, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    for (unsigned g = 0; g < 16; g++)
        if (x.p.host[g] != kUnmapped && (x.p.written >> g & 1)) store64(e, x.p.host[g], gpr_offset(g));
    store64(e, target, kRipOffset);
    op_rbp_imm(e, 5, kLeftOffset, static_cast<int32_t>(x.p.instructions));
    const size_t spent = jcc32(e, 0xE);                 // jle
    reg_reg(e, true, false, 0x89, target, 11);          // mov r11, target
    x86_emit_jump_lookup(e, x.m);
    e.patch_rel32(spent, e.offset());
    x.flags_saved = false;
    leave_stored(x, record + 1, 0);
}

// ret: the return address is read and checked as the reference checks it
// (a non-canonical one is its #GP), then rip moves by its distance from the
// block's start.
void emit_return(emission &x, const x86_insn *in, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    buffer &e = x.e;
    const unsigned target = kScratchPage, check = kScratchIndex;
    emit_access(x, in, kRet, start, end, record);
    reg_mem(e, true, false, 0x8B, target, kScratchAddress);
    exit_unless_canonical(x, target, check, start, record);
    lea(e, true, x.p.host[X86_RSP], x.p.host[X86_RSP], kNone, 0, 8);
    // A block that reaches memory keeps no guest register in rax, which
    // holds the guest's flags from the look on.
    go_on_to(x, target, record);
}

// call r and jmp r: the target is checked as the reference checks it (a
// non-canonical one is the branch's #GP, before call pushes anything), call
// pushes the return address, and the code goes on through the jump cache
// as a ret's does.
void emit_indirect(emission &x, const x86_insn *in, uint8_t f, int64_t start, int64_t end, unsigned record) {
    using namespace emit;
    if (f == kRet) return emit_return(x, in, start, end, record);
    buffer &e = x.e;
    const unsigned target = kScratchPage, check = kScratchIndex, source = x.p.host[in->rm & 15];
    if (!x.flags_saved) emit::save_flags(e), x.flags_saved = true;
    exit_unless_canonical(x, source, check, start, record);
    if (f == kCallReg) {
        emit_access(x, in, f, start, end, record);
        load64(e, check, kRipOffset);
        lea(e, true, check, check, kNone, 0, static_cast<int32_t>(end));
        reg_mem(e, true, false, 0x89, check, kScratchAddress);  // the return address
    }
    reg_reg(e, true, false, 0x89, source, target);  // before rsp moves: call rsp calls the old one
    if (f == kCallReg) lea(e, true, x.p.host[X86_RSP], x.p.host[X86_RSP], kNone, 0, -8);
    go_on_to(x, target, record);
}

void emit_block(emission &x, const x86_block *b) {
    using namespace emit;
    buffer &e = x.e;
    const plan &p = x.p;
    for (unsigned r : {kRbx, kRbp, 12u, 13u, 14u, 15u}) push(e, r);
    reg_reg(e, true, false, 0x89, kRdi, kRbp);  // mov rbp, rdi
    push(e, kRsi);                              // the passes allowed, at [rsp + 8]
    e.byte(0x6A), e.byte(0);                    // push 0: the record to answer, at [rsp]
    reg_reg(e, true, false, 0x89, kRsi, kRcx);  // mov rcx, rsi
    // The guest's status flags into the host's: OF by an add that
    // overflows when it is set, the others by sahf.
    load64(e, kRdx, kFlagsOffset);
    reg_reg(e, false, false, 0x89, kRdx, kRax);             // mov eax, edx
    reg_reg(e, false, false, 0xC1, 5, kRax), e.byte(11);    // shr eax, 11
    reg_reg(e, false, false, 0x83, 4, kRax), e.byte(1);     // and eax, 1
    e.byte(0x88), e.byte(0xD4);                             // mov ah, dl
    emit::restore_flags(e);
    // Here another block's code jumps in, having put the guest's registers
    // away and left the guest's flags in the host's.  A block that loops
    // allows itself as many passes as the instructions left give, rounded
    // up (the run loop's call says how many).
    size_t over = 0;
    if (p.loops) over = e.offset(), e.byte(0xEB), e.byte(0);  // jmp over the entry
    x.entry = e.offset();
    if (p.loops) {
        emit::save_flags(e);
        reg_reg(e, false, false, 0x89, kRax, 8);                                 // mov r8d, eax
        load64(e, kRax, kLeftOffset);
        reg_reg(e, true, false, 0x81, 0, kRax), e.u32(x.p.instructions - 1);     // add rax, n - 1
        reg_reg(e, false, false, 0x31, kRdx, kRdx);                              // xor edx, edx
        e.byte(0xB9), e.u32(x.p.instructions);                                   // mov ecx, n
        reg_reg(e, true, false, 0xF7, 6, kRcx);                                  // div rcx
        reg_reg(e, true, false, 0x89, kRax, kRcx);                               // mov rcx, rax
        rex(e, true, kRcx, 0, kRsp), e.byte(0x89), e.byte(0x4C), e.byte(0x24), e.byte(8);  // mov [rsp + 8], rcx
        reg_reg(e, false, false, 0x89, 8, kRax);                                 // mov eax, r8d
        emit::restore_flags(e);
        if (!e.full) e.start[over + 1] = static_cast<uint8_t>(e.offset() - (over + 2));
    }
    for (unsigned g = 0; g < 16; g++)
        if (p.host[g] != kUnmapped) load64(e, p.host[g], gpr_offset(g));
    // A loop's body starts on 64 bytes, so that where its branches fall in
    // the host's fetch blocks does not hang on the translations before it.
    if (p.loops) {
        static const uint8_t kNop[][9] = {{0x90}, {0x66, 0x90}, {0x0F, 0x1F, 0x00}, {0x0F, 0x1F, 0x40, 0x00},
                                          {0x0F, 0x1F, 0x44, 0x00, 0x00}, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
                                          {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
                                          {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
                                          {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}};
        const size_t at = static_cast<size_t>(e.start - x.m->code_cache->writable);
        for (size_t pad = (64 - ((at + e.offset()) & 63)) & 63; pad > 0;) {
            const size_t n = pad < 9 ? pad : 9;
            for (size_t i = 0; i < n; i++) e.byte(kNop[n - 1][i]);
            pad -= n;
        }
    }
    const size_t body = e.offset();
    x.body = body;

    const x86_insn *records = b->records();
    const uint8_t *forms = b->forms();
    int64_t end = 0;
    const unsigned last = p.ends == kFallsThrough ? p.records : p.records - 1;
    for (unsigned i = 0; i < last; i++) {
        const int64_t start = end;
        end += records[i].length;
        enter_region_at(x, i);
        emit_spilled(x, &records[i], forms[i], start, end, i);
    }
    if (p.ends != kFallsThrough) enter_region_at(x, last);
    if (p.ends == kFallsThrough) {
        settle_flags(x, kNeedsThem);
        exit_by(x, end, p.records, x.full ? 0 : 2);
    } else if (p.ends == kReturns) {
        const int64_t start = end;
        end += records[last].length;
        emit_indirect(x, &records[last], forms[last], start, end, last);
    } else {
        const x86_insn *branch = &records[last];
        const int64_t start = end;
        end += branch->length;
        const uint8_t f = forms[last];
        if (is_fused(f)) {
            settle_flags(x, kSetsAll);
            // Spilled operands in scratch registers for the compare, which
            // writes none.
            const unsigned temps[] = {kScratchAddress, kScratchPage};
            unsigned used = 0;
            for (unsigned g : {branch->rm & 15u, branch->reg & 15u}) {
                if ((p.spilled >> g & 1) == 0 || x.p.host[g] != kUnmapped) continue;
                x.p.host[g] = static_cast<uint8_t>(temps[used++]);
                load64(e, x.p.host[g], gpr_offset(g));
            }
            const bool w = branch->opsize == 8;
            const unsigned first = p.host[branch->rm & 15];
            switch (kind_of(f)) {
                case kCmpReg: reg_reg(e, w, false, 0x39, p.host[branch->reg & 15], first); break;
                case kCmpImm: reg_reg(e, w, false, 0x81, 7, first), e.u32(static_cast<uint32_t>(branch->imm)); break;
                case kTestReg: reg_reg(e, w, false, 0x85, p.host[branch->reg & 15], first); break;
                case kTestImm: reg_reg(e, w, false, 0xF7, 0, first), e.u32(static_cast<uint32_t>(branch->imm)); break;
            }
            for (unsigned g = 0; g < 16; g++)
                if (p.spilled >> g & 1) x.p.host[g] = kUnmapped;
        } else if (f == kCall) {
            // The return address: the block's start (in cpu->rip) plus the
            // call's end.
            emit_access(x, branch, f, start, end, last);
            load64(e, kScratchPage, kRipOffset);
            lea(e, true, kScratchPage, kScratchPage, kNone, 0, static_cast<int32_t>(end));
            reg_mem(e, true, false, 0x89, kScratchPage, kScratchAddress);
            lea(e, true, p.host[X86_RSP], p.host[X86_RSP], kNone, 0, -8);
        }
        settle_flags(x, kNeedsThem);
        if (f == kJcc || is_fused(f)) {
            const size_t taken = jcc32(e, is_fused(f) ? condition_of(f) : branch->opcode & 15);
            if (p.loops) decrement_rcx_keeping_flags(e);
            exit_by(x, end, p.records, 0);
            e.patch_rel32(taken, e.offset());
        }
        if (p.loops) {
            // Another pass while the count lasts (lea and jrcxz leave the flags).
            decrement_rcx_keeping_flags(e);
            e.byte(0xE3), e.byte(5);  // jrcxz over the jmp
            e.patch_rel32(jmp32(e), body);
        }
        exit_by(x, p.branch_delta, p.records, 1);
    }

    // The side exits, out of the way of the straight path: the guest's
    // flags come back from rax.
    for (unsigned i = 0; i < x.side_exits; i++) {
        e.patch_rel32(x.exits[i].jump, e.offset());
        memcpy(x.p.host, p.region_host[x.exits[i].region], sizeof x.p.host);
        x.p.written = p.region_written[x.exits[i].region];
        // The records before it ran (a block that loops counts them with
        // its passes).
        if (!p.loops && x.exits[i].record != 0)
            op_rbp_imm(e, 5, kLeftOffset, static_cast<int32_t>(x.exits[i].record));
        emit::restore_flags(e);
        exit_by(x, x.exits[i].delta, x.exits[i].record, -1);
    }

    const size_t epilogue = e.offset();
    for (unsigned i = 0; i < x.epilogue_jumps; i++) e.patch_rel32(x.to_epilogue[i], epilogue);
    for (unsigned g = 0; g < 16 && p.regions == 1; g++)
        if (p.host[g] != kUnmapped && p.host[g] != kRax && (p.written >> g & 1)) store64(e, p.host[g], gpr_offset(g));
    for (unsigned i = 0; i < x.stored_jumps; i++) e.patch_rel32(x.to_stored[i], e.offset());
    // The block whose code leaves, for the run loop (rdx and rdi are free
    // now).
    rex(e, true, 0, 0, kRdx), e.byte(0xB8 | kRdx), e.u64(reinterpret_cast<uintptr_t>(b));  // mov rdx, b
    store64(e, kRdx, kBlockOffset);
    // The host's status flags back into the guest's rflags.
    pushfq(e), pop(e, kRdx);
    reg_reg(e, false, false, 0x81, 4, kRdx), e.u32(kStatusMask);
    load64(e, kRdi, kFlagsOffset);
    reg_reg(e, true, false, 0x81, 4, kRdi), e.u32(static_cast<uint32_t>(~kStatusMask));
    reg_reg(e, true, false, 0x09, kRdx, kRdi);
    store64(e, kRdi, kFlagsOffset);
    reg_rbp(e, true, 0x01, kRax, kRipOffset);  // add [rbp + rip], rax
    pop(e, kRax);                              // the record
    pop(e, kRdx);                              // the passes allowed
    for (unsigned r : {15u, 14u, 13u, 12u, kRbp, kRbx}) pop(e, r);
    e.byte(0xC3);
}

bool low_byte_register(const x86_insn *in, uint8_t r) { return in->rex != 0 || r < 4; }

}  // namespace

uint8_t x86_translate_fused_form(uint8_t compare_form, const x86_insn *jcc) {
    fused_kind kind;
    switch (compare_form) {
        case kAluRmReg: case kAluRegRm: kind = kCmpReg; break;
        case kAluRmImm: kind = kCmpImm; break;
        case kTestRmReg: kind = kTestReg; break;
        case kTestRmImm: kind = kTestImm; break;
        default: return kNotTaken;
    }
    return static_cast<uint8_t>(kFused + 16 * kind + (jcc->opcode & 15));
}

namespace {

// The form of a ModRM instruction, register or memory alike.
uint8_t modrm_form(const x86_insn *in) {
    const x86_handler h = in->handler;
    const bool reg = in->mod == 3;
    if (h == x86_op_alu_rm_reg) return kAluRmReg;
    if (h == x86_op_alu_reg_rm) return kAluRegRm;
    // AH-BH as an r/m byte: test and cmp with an immediate.
    const bool high = reg && in->opsize == 1 && !low_byte_register(in, in->rm);
    if (h == x86_op_alu_rm_imm && high) return (in->reg & 7) == 7 ? kHighCmp : kNotTaken;
    if (h == x86_op_alu_rm_imm) return kAluRmImm;
    if (h == x86_op_test_rm_reg) return kTestRmReg;
    if (h == x86_op_test_rm_imm) return high ? kHighTest : kTestRmImm;
    if (h == x86_op_inc_rm) return kInc;
    if (h == x86_op_dec_rm) return kDec;
    if (h == x86_op_neg_rm) return kNeg;
    if (h == x86_op_not_rm) return kNot;
    if (h == x86_op_mov_rm_reg) return kMovRmReg;
    if (h == x86_op_mov_reg_rm) return kMovRegRm;
    if (h == x86_op_mov_rm_imm) return (in->reg & 7) == 0 ? kMovRmImm : kNotTaken;
    const bool high_source = reg && !low_byte_register(in, in->rm);
    if (h == x86_op_movzx_byte) return !high_source ? kMovzxByte : in->opsize == 4 ? kMovzxHigh : kNotTaken;
    if (h == x86_op_movzx_word) return kMovzxWord;
    if (h == x86_op_movsx_byte) return !high_source ? kMovsxByte : in->opsize == 4 ? kMovsxHigh : kNotTaken;
    if (h == x86_op_movsx_word) return kMovsxWord;
    if (h == x86_op_movsxd) return in->opsize == 8 ? kMovsxd : kNotTaken;
    if (h == x86_op_cmovcc) return kCmov;
    if (h == x86_op_imul_reg_rm) return kImul;
    if (h == x86_op_imul_reg_rm_imm) return kImulImm;
    if (h == x86_op_setcc) return !reg || low_byte_register(in, in->rm) ? kSetcc : kNotTaken;
    // Shifts and rotates: the reference takes CF and OF of a rotate from
    // the host's own (OF too where it is undefined) and keeps the others,
    // as the host's rotate leaves them.
    if (h == x86_op_shift_imm) return kShiftImm;
    if (h == x86_op_shift_cl) return kShiftCl;
    if (h == x86_op_shift_one) return kShiftOne;
    if (h == x86_op_xchg_rm_reg) return kXchg;
    if (h == x86_op_xadd) return kXadd;
    if (h == x86_op_cmpxchg) return reg ? kNotTaken : kCmpxchg;
    if (h == x86_op_div_rm) return in->opsize == 4 || in->opsize == 8 ? kDiv : kNotTaken;
    if (h == x86_op_bt_rm_imm) return kBtImm;
    // A register offset reaches any bit near a memory operand.
    if (h == x86_op_bt_rm_reg) return reg ? kBtReg : kNotTaken;
    return kNotTaken;
}

}  // namespace

uint8_t x86_translate_form(const x86_insn *in) {
    const x86_handler h = in->handler;
    if (in->lock) return kNotTaken;
    // An operand size of 8 is 64-bit code: branches, and the stack through
    // rsp with no segment limit.
    if (h == x86_op_jcc) return in->opsize == 8 ? kJcc : kNotTaken;
    if (h == x86_op_jmp_rel) return in->opsize == 8 ? kJmp : kNotTaken;
    if (h == x86_op_call_rel) return in->opsize == 8 ? kCall : kNotTaken;
    if (h == x86_op_ret) return in->opsize == 8 ? kRet : kNotTaken;
    if (h == x86_op_call_rm) return in->opsize == 8 && in->mod == 3 ? kCallReg : kNotTaken;
    if (h == x86_op_jmp_rm) return in->opsize == 8 && in->mod == 3 ? kJmpReg : kNotTaken;
    if (h == x86_op_push_reg) return in->opsize == 8 ? kPush : kNotTaken;
    if (h == x86_op_push_imm) return in->opsize == 8 ? kPushImm : kNotTaken;
    // pop rsp sets rsp from the value read, not past it.
    if (h == x86_op_pop_reg) return in->opsize == 8 && in->reg != X86_RSP ? kPop : kNotTaken;
    if (h == x86_op_leave) return in->opsize == 8 ? kLeave : kNotTaken;
    if (h == x86_op_pushf) return in->opsize == 8 ? kPushf : kNotTaken;
    const bool full = in->opsize == 4 || in->opsize == 8;
    if (h == x86_op_lea) return full && in->mod != 3 && in->addrsize == 8 ? kLea : kNotTaken;
    if (h == x86_op_mov_reg_imm) return in->opsize != 1 || low_byte_register(in, in->reg) ? kMovRegImm : kNotTaken;
    if (h == x86_op_alu_acc_imm) return kAluAccImm;
    if (h == x86_op_test_acc_imm) return kTestAccImm;
    if (h == x86_op_nop) return kNop;
    // 90 (without REX.B) is nop, and F3 90 pause, the reference's.
    if (h == x86_op_xchg_acc_reg) return in->rep != 0 ? kNotTaken : in->reg == X86_RAX ? kNop : kXchgAcc;
    if (h == x86_op_bswap) return full ? kBswap : kNotTaken;  // a 16-bit bswap is undefined
    if (h == x86_op_cbw) return kCbw;
    const uint8_t f = modrm_form(in);
    if (f == kNotTaken) return f;
    // Byte and word operands where the host's form means the same:
    // movzx, movsx and movsxd of full-size registers only, setcc always
    // of a byte, and no byte register among AH-BH.
    const bool extends = f == kMovzxByte || f == kMovzxWord || f == kMovsxByte || f == kMovsxWord || f == kMovsxd;
    if (!full && (extends || (f != kSetcc && in->opsize != 1 && in->opsize != 2))) return kNotTaken;
    if (in->opsize == 1 && f != kSetcc && f != kHighTest && f != kHighCmp) {
        if (names_reg(f) && !low_byte_register(in, in->reg)) return kNotTaken;
        if (in->mod == 3 && !low_byte_register(in, in->rm)) return kNotTaken;
    }
    if (in->mod == 3) return f;
    // Memory in 64-bit addressing only (64-bit code: no segment limits,
    // bases but FS's and GS's 0).
    return in->addrsize == 8 ? static_cast<uint8_t>(f | kMemory) : static_cast<uint8_t>(kNotTaken);
}

x86_translate_result x86_translate(x86_machine *m, x86_block *b, uint64_t rip) {
    const plan p = make_plan(b);
    // A call into translated code and out again costs about what a few
    // records cost on the block engine: a loop, which stays inside, or a
    // long enough run, or any run that the code of others jumps into.
    if (p.records == 0 || (!p.loops && p.instructions < m->translate_shortest)) return X86_UNTRANSLATABLE;
    // A branch whose target is not canonical from here faults on the
    // reference: leave it to the block engine (the run loop checks again
    // from each address the block runs at).
    if (p.branch && !x86_canonical(rip + static_cast<uint64_t>(p.branch_delta))) return X86_UNTRANSLATABLE;
    if (m->code_cache == nullptr) {
        m->code_cache = x86_code_cache_create();
        if (m->code_cache == nullptr) {
            m->translate_threshold = 0;
            return X86_NO_CODE_CACHE;
        }
    }
    x86_code_cache *cache = m->code_cache;
    emit::buffer e{cache->writable + cache->used, cache->writable + cache->used, cache->writable + cache->capacity,
                   false};
    // Memory is looked up as the privilege it runs at now; the run loop
    // runs it at that one only.
    const bool user = m->cpu.cpl == 3;
    emission x{e, p, 0, p.records == b->count, false, {tlb_offset(X86_READ, user), tlb_offset(X86_WRITE, user)},
               {}, 0, {}, 0, 0, {0, 0, 0}, static_cast<int64_t>(rip & 4095), m, {}, 0, 0};
    emit_block(x, b);
    if (e.full) return X86_CODE_CACHE_FULL;
    const uint32_t at = static_cast<uint32_t>(cache->used);
    b->translated_entry = at + static_cast<uint32_t>(x.entry);
    b->translated_body = p.loops ? 0 : at + static_cast<uint32_t>(x.body);
    // At its ways out rax holds the guest's flags, and rdx, in a block
    // that loops, the instructions it ran.
    // The block's ways out to another's code are all in its last region.
    b->translated_map = b->translated_kept = 0;
    const uint8_t *last_host = p.region_host[p.regions - 1];
    for (unsigned g = 0; g < 16; g++) {
        const unsigned h = p.host[g] == kUnmapped ? kNoHostRegister : p.host[g];
        const unsigned out = last_host[g] == kUnmapped ? kNoHostRegister : last_host[g];
        const bool kept = out != emit::kRax && !(p.loops && out == emit::kRdx);
        b->translated_map |= uint64_t{h} << (4 * g);
        b->translated_kept |= uint64_t{kept ? out : kNoHostRegister} << (4 * g);
    }
    for (int k = 0; k < 3; k++) b->translated_link[k] = x.link[k] != 0 ? at + static_cast<uint32_t>(x.link[k]) : 0;
    // The records after the translated ones are worth a translation of
    // their own where the first is a form the translator takes: it stopped
    // for want of a register (its regions ran out), not of the form.
    const uint8_t stop = p.records < b->count ? register_form(b->forms()[p.records]) : uint8_t{kNotTaken};
    b->translated_resumes = stop != kNotTaken;
    b->translated = reinterpret_cast<x86_translated_code>(cache->executable + cache->used);
    b->translated_records = static_cast<uint16_t>(p.records);
    b->translated_instructions = static_cast<uint16_t>(p.instructions);
    b->translated_loops = p.loops;
    b->translated_branch = p.branch;
    b->translated_delta = static_cast<int32_t>(p.branch_delta);
    b->translated_memory = p.memory;
    b->translated_user = user;
    cache->used = (cache->used + e.offset() + 15) & ~size_t{15};
    x86_code_cache_grown(cache);
    m->translated_blocks++;
    return X86_TRANSLATED;
}

void x86_translate_recycle(x86_machine *m) {
    if (m->code_cache == nullptr) return;
    m->code_cache->used = 0;
    m->code_cache->recycled++;
}

void x86_translate_free(x86_machine *m) {
    x86_code_cache_destroy(m->code_cache);
    m->code_cache = nullptr;
}
