// The translator of hot blocks (translate.h).
//
// Translated code is called as  uint64_t code(x86_cpu *cpu, uint64_t passes)
// with cpu->rip on the block's first instruction, and answers how many times
// it ran its records, cpu->rip on what runs next.  Inside, rbp holds the
// processor record, rcx counts the passes a block that branches back to its
// own start may still make, and the guest registers the block names live in
// the other host registers; the guest's status flags live in the host's.
// Nothing in it depends on the linear address it runs at (an alias of the
// page runs the same code): rip moves by offsets from the block's start.
#include "translate.h"

#include <stddef.h>

#include <initializer_list>

#include "code_cache.h"
#include "handlers.h"
#include "mmu.h"
#include "translate_emit.h"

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
    // A compare fused with its jcc: kFused + 16 * kind + condition, the kind
    // cmp r/m, r (r/m the first operand, as the fused record holds them),
    // cmp r/m, imm, test r/m, r, test r/m, imm.
    kFused = 64,
};
enum fused_kind : uint8_t { kCmpReg, kCmpImm, kTestReg, kTestImm };

bool is_fused(uint8_t f) { return f >= kFused && f < kFused + 64; }
fused_kind kind_of(uint8_t f) { return static_cast<fused_kind>((f - kFused) >> 4); }
unsigned condition_of(uint8_t f) { return (f - kFused) & 15; }

constexpr uint64_t kStatusMask = 0x8D5;  // CF PF AF ZF SF OF
static_assert(kStatusMask == kStatusFlags, "the emitted masks are the status flags");

constexpr int32_t gpr_offset(unsigned g) {
    return static_cast<int32_t>(offsetof(x86_cpu, gpr) + 8 * g);
}
constexpr int32_t kRipOffset = offsetof(x86_cpu, rip);
constexpr int32_t kFlagsOffset = offsetof(x86_cpu, rflags);

// Host registers a guest register may live in: all but rsp (the host's
// stack), rbp (the processor record) and rcx (the pass counter, or the
// guest's rcx when a shift counts by CL).
constexpr unsigned kPool[] = {emit::kRax, emit::kRdx, emit::kRbx, emit::kRsi, emit::kRdi, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr unsigned kPoolSize = sizeof kPool / sizeof kPool[0];
constexpr uint8_t kUnmapped = 0xFF;

struct plan {
    unsigned records;         // translated from the first
    unsigned instructions;    // what they hold: a fused pair counts two
    uint8_t host[16];         // guest register -> host register, or kUnmapped
    unsigned mapped;
    bool cl_shift;            // the guest's rcx is in host rcx
    bool branch;              // the last translated record is jcc or jmp
    bool loops;               // ... back to the block's start, and rcx counts
    int64_t branch_delta;     // its target from the block's start
};

// Gives guest register `g` a host one; false when none is left.
bool map(plan *p, unsigned g) {
    if (p->host[g] != kUnmapped) return true;
    if (g == X86_RCX && p->cl_shift) {
        p->host[g] = emit::kRcx;
        return true;
    }
    if (p->mapped == kPoolSize) return false;
    p->host[g] = static_cast<uint8_t>(kPool[p->mapped++]);
    return true;
}

// The guest registers record `in` of form `f` names.
unsigned registers_of(const x86_insn *in, uint8_t f, uint8_t out[3]) {
    unsigned n = 0;
    switch (f) {
        case kAluRmReg: case kAluRegRm: case kTestRmReg: case kMovRmReg: case kMovRegRm:
        case kMovzxByte: case kMovzxWord: case kMovsxByte: case kMovsxWord: case kMovsxd:
            out[n++] = in->reg, out[n++] = in->rm;
            break;
        case kAluRmImm: case kTestRmImm: case kInc: case kDec: case kNeg: case kNot: case kMovRmImm:
        case kShiftImm: case kShiftOne:
            out[n++] = in->rm;
            break;
        case kShiftCl: out[n++] = in->rm, out[n++] = X86_RCX; break;
        case kAluAccImm: case kTestAccImm: out[n++] = X86_RAX; break;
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

// Which records to translate and where the guest registers go.
plan make_plan(const x86_block *b) {
    plan p{};
    for (uint8_t &h : p.host) h = kUnmapped;
    const x86_insn *records = b->records();
    const uint8_t *forms = b->forms();
    // A shift by CL anywhere in the translated records needs the guest's
    // rcx in host rcx for the whole block.
    int64_t end = 0;
    for (unsigned i = 0; i < b->count && forms[i] != kNotTaken; i++)
        if (forms[i] == kShiftCl) p.cl_shift = true;
    for (unsigned i = 0; i < b->count; i++) {
        const x86_insn *in = &records[i];
        const uint8_t f = forms[i];
        if (f == kNotTaken) break;
        if (f == kLea && in->base == kRipBase) {
            const int64_t d = end + in->length + in->disp;
            if (d != static_cast<int32_t>(d)) break;
        }
        if (f == kJcc || f == kJmp || is_fused(f)) {
            // A fused record keeps the jcc's displacement in `disp`.
            const int64_t rel = is_fused(f) ? in->disp : static_cast<int64_t>(in->imm);
            const int64_t delta = end + in->length + rel;
            if (delta != static_cast<int32_t>(delta)) break;
            p.branch = true;
            p.branch_delta = delta;
        }
        uint8_t regs[3];
        const unsigned n = registers_of(in, f, regs);
        plan saved = p;
        bool fits = true;
        for (unsigned r = 0; r < n && fits; r++) fits = map(&p, regs[r]);
        if (!fits) {
            p = saved;
            p.branch = false;
            break;
        }
        end += in->length;
        p.records = i + 1;
        p.instructions += is_fused(f) ? 2 : 1;
        if (p.branch) break;
    }
    p.loops = p.branch && p.branch_delta == 0 && !p.cl_shift;
    return p;
}

void emit_record(emit::buffer &e, const plan &p, const x86_insn *in, uint8_t f, int64_t end_offset) {
    const bool w = in->opsize == 8;
    const unsigned reg = p.host[in->reg & 15], rm = p.host[in->rm & 15];
    switch (f) {
        case kAluRmReg: emit::reg_reg(e, w, false, static_cast<uint8_t>((in->opcode & 0x38) | 1), reg, rm); break;
        case kAluRegRm: emit::reg_reg(e, w, false, static_cast<uint8_t>((in->opcode & 0x38) | 3), reg, rm); break;
        case kAluRmImm:
            emit::reg_reg(e, w, false, 0x81, in->reg & 7, rm);
            e.u32(static_cast<uint32_t>(in->imm));
            break;
        case kAluAccImm:
            emit::reg_reg(e, w, false, 0x81, (in->opcode >> 3) & 7, p.host[X86_RAX]);
            e.u32(static_cast<uint32_t>(in->imm));
            break;
        case kTestRmReg: emit::reg_reg(e, w, false, 0x85, reg, rm); break;
        case kTestRmImm:
            emit::reg_reg(e, w, false, 0xF7, 0, rm);
            e.u32(static_cast<uint32_t>(in->imm));
            break;
        case kTestAccImm:
            emit::reg_reg(e, w, false, 0xF7, 0, p.host[X86_RAX]);
            e.u32(static_cast<uint32_t>(in->imm));
            break;
        case kInc: emit::reg_reg(e, w, false, 0xFF, 0, rm); break;
        case kDec: emit::reg_reg(e, w, false, 0xFF, 1, rm); break;
        case kNot: emit::reg_reg(e, w, false, 0xF7, 2, rm); break;
        case kNeg: emit::reg_reg(e, w, false, 0xF7, 3, rm); break;
        case kMovRmReg: emit::reg_reg(e, w, false, 0x89, reg, rm); break;
        case kMovRegRm: emit::reg_reg(e, w, false, 0x8B, reg, rm); break;
        case kMovRegImm:
            if (w && in->imm != static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in->imm)))) {
                emit::rex(e, true, 0, 0, reg);
                e.byte(static_cast<uint8_t>(0xB8 | (reg & 7)));
                e.u64(in->imm);
            } else {
                emit::reg_reg(e, w, false, 0xC7, 0, reg);
                e.u32(static_cast<uint32_t>(in->imm));
            }
            break;
        case kMovRmImm:
            emit::reg_reg(e, w, false, 0xC7, 0, rm);
            e.u32(static_cast<uint32_t>(in->imm));
            break;
        // The 32-bit forms of movzx clear the upper half as the 64-bit ones do.
        case kMovzxByte: emit::reg_reg(e, false, true, 0xB6, reg, rm, true); break;
        case kMovzxWord: emit::reg_reg(e, false, true, 0xB7, reg, rm); break;
        case kMovsxByte: emit::reg_reg(e, w, true, 0xBE, reg, rm, true); break;
        case kMovsxWord: emit::reg_reg(e, w, true, 0xBF, reg, rm); break;
        case kMovsxd: emit::reg_reg(e, true, false, 0x63, reg, rm); break;
        case kLea:
            if (in->base == kRipBase) {
                // cpu->rip holds the block's start throughout.
                emit::load64(e, reg, kRipOffset);
                emit::lea(e, w, reg, reg, emit::kNone, 0, static_cast<int32_t>(end_offset + in->disp));
            } else {
                emit::lea(e, w, reg, in->base == kNoRegister ? emit::kNone : p.host[in->base],
                          in->index == kNoRegister ? emit::kNone : p.host[in->index], in->scale, in->disp);
            }
            break;
        case kShiftImm:
            emit::reg_reg(e, w, false, 0xC1, in->reg & 7, rm);
            e.byte(static_cast<uint8_t>(in->imm));
            break;
        case kShiftCl: emit::reg_reg(e, w, false, 0xD3, in->reg & 7, rm); break;
        case kShiftOne: emit::reg_reg(e, w, false, 0xD1, in->reg & 7, rm); break;
        default: break;
    }
}

// Leaves for the epilogue with rip to move by `delta`: the guest value in
// host rax is put away first, since rax carries the delta.
void exit_by(emit::buffer &e, const plan &p, int64_t delta, size_t *patch, unsigned *patches) {
    for (unsigned g = 0; g < 16; g++)
        if (p.host[g] == emit::kRax) emit::store64(e, emit::kRax, gpr_offset(g));
    emit::reg_reg(e, true, false, 0xC7, 0, emit::kRax);
    e.u32(static_cast<uint32_t>(static_cast<int32_t>(delta)));
    patch[(*patches)++] = emit::jmp32(e);
}

void emit_block(emit::buffer &e, const x86_block *b, const plan &p) {
    using namespace emit;
    for (unsigned r : {kRbx, kRbp, 12u, 13u, 14u, 15u}) push(e, r);
    reg_reg(e, true, false, 0x89, kRdi, kRbp);  // mov rbp, rdi
    push(e, kRsi);                              // the passes allowed, at [rsp]
    reg_reg(e, true, false, 0x89, kRsi, kRcx);  // mov rcx, rsi
    // The guest's status flags into the host's, the host's other flags kept.
    e.byte(0x9C), pop(e, kRax);                                          // pushfq; pop rax
    rex(e, true, 0, 0, 0), e.byte(0x25), e.u32(static_cast<uint32_t>(~kStatusMask));  // and rax, ~status
    load64(e, kRdx, kFlagsOffset);
    reg_reg(e, false, false, 0x81, 4, kRdx), e.u32(kStatusMask);       // and edx, status
    reg_reg(e, true, false, 0x09, kRdx, kRax);                         // or rax, rdx
    push(e, kRax), e.byte(0x9D);                                       // push rax; popfq
    for (unsigned g = 0; g < 16; g++)
        if (p.host[g] != kUnmapped) load64(e, p.host[g], gpr_offset(g));
    const size_t body = e.offset();

    size_t patch[4];
    unsigned patches = 0;
    const x86_insn *records = b->records();
    const uint8_t *forms = b->forms();
    int64_t end = 0;
    unsigned last = p.branch ? p.records - 1 : p.records;
    for (unsigned i = 0; i < last; i++) {
        end += records[i].length;
        emit_record(e, p, &records[i], forms[i], end);
    }
    if (!p.branch) {
        exit_by(e, p, end, patch, &patches);
    } else {
        const x86_insn *branch = &records[last];
        end += branch->length;
        const uint8_t f = forms[last];
        if (is_fused(f)) {
            const bool w = branch->opsize == 8;
            const unsigned first = p.host[branch->rm & 15];
            switch (kind_of(f)) {
                case kCmpReg: reg_reg(e, w, false, 0x39, p.host[branch->reg & 15], first); break;
                case kCmpImm: reg_reg(e, w, false, 0x81, 7, first), e.u32(static_cast<uint32_t>(branch->imm)); break;
                case kTestReg: reg_reg(e, w, false, 0x85, p.host[branch->reg & 15], first); break;
                case kTestImm: reg_reg(e, w, false, 0xF7, 0, first), e.u32(static_cast<uint32_t>(branch->imm)); break;
            }
        }
        if (f == kJcc || is_fused(f)) {
            const size_t taken = jcc32(e, is_fused(f) ? condition_of(f) : branch->opcode & 15);
            if (p.loops) decrement_rcx_keeping_flags(e);
            exit_by(e, p, end, patch, &patches);
            e.patch_rel32(taken, e.offset());
        }
        if (p.loops) {
            // Another pass while the count lasts (lea and jrcxz leave the flags).
            decrement_rcx_keeping_flags(e);
            e.byte(0xE3), e.byte(5);  // jrcxz over the jmp
            e.patch_rel32(jmp32(e), body);
        }
        exit_by(e, p, p.branch_delta, patch, &patches);
    }

    const size_t epilogue = e.offset();
    for (unsigned i = 0; i < patches; i++) e.patch_rel32(patch[i], epilogue);
    for (unsigned g = 0; g < 16; g++)
        if (p.host[g] != kUnmapped && p.host[g] != kRax) store64(e, p.host[g], gpr_offset(g));
    // The host's status flags back into the guest's rflags; rdx and rdi are
    // free now.
    e.byte(0x9C), pop(e, kRdx);
    reg_reg(e, false, false, 0x81, 4, kRdx), e.u32(kStatusMask);
    load64(e, kRdi, kFlagsOffset);
    reg_reg(e, true, false, 0x81, 4, kRdi), e.u32(static_cast<uint32_t>(~kStatusMask));
    reg_reg(e, true, false, 0x09, kRdx, kRdi);
    store64(e, kRdi, kFlagsOffset);
    reg_rbp(e, true, 0x01, kRax, kRipOffset);  // add [rbp + rip], rax
    pop(e, kRax);
    if (p.loops) {
        reg_reg(e, true, false, 0x29, kRcx, kRax);  // passes = allowed - left
    } else {
        e.byte(0xB8), e.u32(1);  // mov eax, 1
    }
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

uint8_t x86_translate_form(const x86_insn *in) {
    const x86_handler h = in->handler;
    if (in->lock) return kNotTaken;
    if (h == x86_op_jcc) return in->opsize == 8 ? kJcc : kNotTaken;
    if (h == x86_op_jmp_rel) return in->opsize == 8 ? kJmp : kNotTaken;
    if (in->opsize != 4 && in->opsize != 8) return kNotTaken;
    if (h == x86_op_lea) return in->mod != 3 && in->addrsize == 8 ? kLea : kNotTaken;
    if (h == x86_op_mov_reg_imm) return kMovRegImm;
    if (h == x86_op_alu_acc_imm) return kAluAccImm;
    if (h == x86_op_test_acc_imm) return kTestAccImm;
    if (in->mod != 3) return kNotTaken;
    if (h == x86_op_alu_rm_reg) return kAluRmReg;
    if (h == x86_op_alu_reg_rm) return kAluRegRm;
    if (h == x86_op_alu_rm_imm) return kAluRmImm;
    if (h == x86_op_test_rm_reg) return kTestRmReg;
    if (h == x86_op_test_rm_imm) return kTestRmImm;
    if (h == x86_op_inc_rm) return kInc;
    if (h == x86_op_dec_rm) return kDec;
    if (h == x86_op_neg_rm) return kNeg;
    if (h == x86_op_not_rm) return kNot;
    if (h == x86_op_mov_rm_reg) return kMovRmReg;
    if (h == x86_op_mov_reg_rm) return kMovRegRm;
    if (h == x86_op_mov_rm_imm) return (in->reg & 7) == 0 ? kMovRmImm : kNotTaken;
    if (h == x86_op_movzx_byte) return low_byte_register(in, in->rm) ? kMovzxByte : kNotTaken;
    if (h == x86_op_movzx_word) return kMovzxWord;
    if (h == x86_op_movsx_byte) return low_byte_register(in, in->rm) ? kMovsxByte : kNotTaken;
    if (h == x86_op_movsx_word) return kMovsxWord;
    if (h == x86_op_movsxd) return in->opsize == 8 ? kMovsxd : kNotTaken;
    // shl, shr, sal, sar; the rotates take flags of their own.
    const bool shift = (in->reg & 7) >= 4;
    if (h == x86_op_shift_imm) return shift ? kShiftImm : kNotTaken;
    if (h == x86_op_shift_cl) return shift ? kShiftCl : kNotTaken;
    if (h == x86_op_shift_one) return shift ? kShiftOne : kNotTaken;
    return kNotTaken;
}

x86_translate_result x86_translate(x86_machine *m, x86_block *b, uint64_t rip) {
    const plan p = make_plan(b);
    // A call into translated code and out again costs about as much as a
    // few records on the block engine: worth it for a whole block, or a
    // part long enough (measured on the test kernel's boot).
    // A call into translated code and out again costs about what a few
    // records cost on the block engine: a loop, which stays inside, or a
    // long enough run is worth it.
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
    emit_block(e, b, p);
    if (e.full) return X86_CODE_CACHE_FULL;
    b->translated = reinterpret_cast<x86_translated_code>(cache->executable + cache->used);
    b->translated_records = static_cast<uint16_t>(p.records);
    b->translated_instructions = static_cast<uint16_t>(p.instructions);
    b->translated_loops = p.loops;
    b->translated_branch = p.branch;
    b->translated_delta = static_cast<int32_t>(p.branch_delta);
    cache->used = (cache->used + e.offset() + 15) & ~size_t{15};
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
