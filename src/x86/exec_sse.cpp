// SSE and SSE2 on the xmm registers: moves, packed integer and logic
// operations, shuffles, and the packed and scalar float arithmetic,
// conversions and compares.  The host runs each operation itself (the
// interpreter only runs on x86-64 hosts, where SSE2 is always there), so
// every result, NaN propagation and flag is the processor's own; float
// operations run under the guest's rounding, DAZ and FTZ bits.  MMX forms
// (the same opcodes without 66) are not implemented and not announced.
#include <emmintrin.h>
#include <string.h>

#include "handlers.h"
#include "operands.h"

namespace {

using v128 = __m128i;

constexpr uint32_t kMxcsrFlags = 0x3F;          // IE DE ZE OE UE PE
constexpr uint32_t kMxcsrMasks = 0x3F << 7;     // their mask bits
constexpr uint32_t kMxcsrModes = 0xE040;        // FTZ, RC, DAZ

v128 xmm_get(const x86_cpu *cpu, unsigned r) {
    return _mm_loadu_si128(reinterpret_cast<const v128 *>(cpu->fpu.xmm[r]));
}

void xmm_set(x86_cpu *cpu, unsigned r, v128 v) { _mm_storeu_si128(reinterpret_cast<v128 *>(cpu->fpu.xmm[r]), v); }

uint64_t lane64(v128 v, unsigned i) {
    uint64_t x;
    memcpy(&x, reinterpret_cast<const uint8_t *>(&v) + 8 * i, 8);
    return x;
}

v128 from64(uint64_t lo, uint64_t hi) { return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)); }

// Every SSE form: #UD with CR0.EM set, CR4.OSFXSR clear or a lock prefix;
// #NM while CR0.TS says the registers belong to another task.  A form that
// does not exist (a memory operand where only registers are allowed) is
// #UD before either, so handlers look at ModRM first.
bool sse_usable(x86_cpu *cpu, const x86_insn *in) {
    if (in->lock || (cpu->cr0 & kCr0EM) != 0 || (cpu->cr4 & kCr4OSFXSR) == 0) return x86_raise(cpu, X86_UD);
    if ((cpu->cr0 & kCr0TS) != 0) return x86_raise(cpu, X86_NM);
    return true;
}

// A 16-byte memory operand; the aligned forms #GP(0) on any other address.
bool read_m128(x86_machine *m, const x86_insn *in, bool aligned, v128 *out) {
    const uint64_t linear = x86_linear(&m->cpu, in);
    if (aligned && (linear & 15) != 0) return x86_raise(&m->cpu, X86_GP, 0);
    uint8_t bytes[16];
    if (!x86_read_bytes(m, linear, bytes, sizeof bytes)) return false;
    *out = _mm_loadu_si128(reinterpret_cast<const v128 *>(bytes));
    return true;
}

bool write_m128(x86_machine *m, const x86_insn *in, bool aligned, v128 v) {
    const uint64_t linear = x86_linear(&m->cpu, in);
    if (aligned && (linear & 15) != 0) return x86_raise(&m->cpu, X86_GP, 0);
    uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<v128 *>(bytes), v);
    return x86_write_bytes(m, linear, bytes, sizeof bytes);
}

// The xmm/m operand: a whole register, or `size` bytes of memory (16
// aligned, 8 or 4) in the low lanes with the rest zero.
bool read_source(x86_machine *m, const x86_insn *in, unsigned size, v128 *out) {
    if (in->mod == 3) {
        *out = xmm_get(&m->cpu, in->rm);
        return true;
    }
    if (size == 16) return read_m128(m, in, true, out);
    uint64_t v;
    if (!x86_read(m, x86_linear(&m->cpu, in), size, &v)) return false;
    *out = from64(v, 0);
    return true;
}

// ---- Float operations on the host's unit under the guest's MXCSR ---------

// The host's MXCSR, swapped for the guest's modes with every exception
// masked (a fault is the guest's, raised below, never the host's).
uint32_t fp_enter(const x86_cpu *cpu) {
    const uint32_t host = _mm_getcsr();
    _mm_setcsr((cpu->fpu.mxcsr & kMxcsrModes) | kMxcsrMasks);
    return host;
}

uint32_t fp_leave(uint32_t host) {
    const uint32_t flags = _mm_getcsr() & kMxcsrFlags;
    _mm_setcsr(host);
    return flags;
}

// The exceptions an operation raised go into the guest's MXCSR.  One the
// guest left unmasked faults instead of the result being written: #XM, or
// #UD when the kernel did not set CR4.OSXMMEXCPT.  (The flags are those of
// the masked run: a processor that stops at an unmasked pre-computation
// exception may set fewer.)
bool fp_commit(x86_cpu *cpu, uint32_t flags) {
    cpu->fpu.mxcsr |= flags;
    if ((flags & ~(cpu->fpu.mxcsr >> 7) & kMxcsrFlags) == 0) return true;
    return x86_raise(cpu, (cpu->cr4 & kCr4OSXMMEXCPT) != 0 ? X86_XM : X86_UD);
}

enum fp_kind : uint8_t { FP_PS, FP_PD, FP_SS, FP_SD };

fp_kind kind_of(const x86_insn *in) {
    if (in->rep == 0xF3) return FP_SS;
    if (in->rep == 0xF2) return FP_SD;
    return in->prefix66 ? FP_PD : FP_PS;
}

// The bytes of the memory source of float operation `opcode` of `kind`.
unsigned fp_source_size(uint8_t opcode, fp_kind kind) {
    if (opcode == 0x5A && kind == FP_PS) return 8;   // cvtps2pd m64
    if (opcode == 0xE6 && kind == FP_SS) return 8;   // cvtdq2pd m64
    if (opcode == 0x5B || opcode == 0xE6) return 16;
    return kind == FP_SS ? 4 : kind == FP_SD ? 8 : 16;
}

__m128 ps(v128 v) { return _mm_castsi128_ps(v); }
__m128d pd(v128 v) { return _mm_castsi128_pd(v); }

// Each operation is the host instruction itself, in asm: the compiler may
// neither swap the operands of a commutative one (which decides the NaN a
// processor returns) nor run an operation the guest did not ask for (whose
// flags would reach MXCSR).
#define SSE_BINARY(name) \
    asm volatile(name " %1, %0" : "+x"(a) : "x"(b)); \
    return a
#define SSE_KINDS(ps_, pd_, ss_, sd_)        \
    switch (k) {                             \
        case FP_PS: SSE_BINARY(ps_);         \
        case FP_PD: SSE_BINARY(pd_);         \
        case FP_SS: SSE_BINARY(ss_);         \
        case FP_SD: SSE_BINARY(sd_);         \
    }                                        \
    break

// 0F 51, 58-5F, E6 by kind; `a` is the destination, `b` the source.  The
// scalar forms keep the destination's upper lanes, as the instructions do.
v128 fp_arith(uint8_t opcode, fp_kind k, v128 a, v128 b) {
    switch (opcode) {
        case 0x51: SSE_KINDS("sqrtps", "sqrtpd", "sqrtss", "sqrtsd");
        case 0x58: SSE_KINDS("addps", "addpd", "addss", "addsd");
        case 0x59: SSE_KINDS("mulps", "mulpd", "mulss", "mulsd");
        case 0x5A: SSE_KINDS("cvtps2pd", "cvtpd2ps", "cvtss2sd", "cvtsd2ss");
        case 0x5C: SSE_KINDS("subps", "subpd", "subss", "subsd");
        case 0x5D: SSE_KINDS("minps", "minpd", "minss", "minsd");
        case 0x5E: SSE_KINDS("divps", "divpd", "divss", "divsd");
        case 0x5F: SSE_KINDS("maxps", "maxpd", "maxss", "maxsd");
        case 0x5B:
            switch (k) {
                case FP_PS: SSE_BINARY("cvtdq2ps");
                case FP_PD: SSE_BINARY("cvtps2dq");
                case FP_SS: SSE_BINARY("cvttps2dq");
                case FP_SD: break;
            }
            break;
        case 0xE6:
            switch (k) {
                case FP_PD: SSE_BINARY("cvttpd2dq");
                case FP_SS: SSE_BINARY("cvtdq2pd");
                case FP_SD: SSE_BINARY("cvtpd2dq");
                case FP_PS: break;
            }
            break;
        default: break;
    }
    return a;  // the encoding maps name no other form
}

#define SSE_PREDICATES(name)                                                  \
    switch (p) {                                                              \
        case 0: asm volatile(name " $0, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 1: asm volatile(name " $1, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 2: asm volatile(name " $2, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 3: asm volatile(name " $3, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 4: asm volatile(name " $4, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 5: asm volatile(name " $5, %1, %0" : "+x"(a) : "x"(b)); break;   \
        case 6: asm volatile(name " $6, %1, %0" : "+x"(a) : "x"(b)); break;   \
        default: asm volatile(name " $7, %1, %0" : "+x"(a) : "x"(b)); break;  \
    }                                                                         \
    return a

// cmpps/cmppd/cmpss/cmpsd predicate `p` (0-7): eq, lt, le, unord, neq,
// nlt, nle, ord.
v128 fp_compare(fp_kind k, unsigned p, v128 a, v128 b) {
    switch (k) {
        case FP_PS: SSE_PREDICATES("cmpps");
        case FP_PD: SSE_PREDICATES("cmppd");
        case FP_SS: SSE_PREDICATES("cmpss");
        case FP_SD: SSE_PREDICATES("cmpsd");
    }
    return a;
}

// The float operations share one path: the source, the operation under the
// guest's MXCSR, the exceptions, then the destination register.
template <typename Op>
x86_status fp_operation(x86_machine *m, const x86_insn *in, fp_kind k, Op op) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    v128 b;
    if (!read_source(m, in, fp_source_size(in->opcode, k), &b)) return X86_FAULT;
    const v128 a = xmm_get(cpu, in->reg);
    const uint32_t host = fp_enter(cpu);
    const v128 r = op(a, b);
    if (!fp_commit(cpu, fp_leave(host))) return X86_FAULT;
    xmm_set(cpu, in->reg, r);
    return X86_NEXT;
}

// ---- Packed integer and bitwise operations --------------------------------

// The two-operand packed forms after 66 0F (and the bitwise and unpack
// float forms, whose bits are the same in both domains): `a` the
// destination, `b` the source.
v128 packed_binary(uint8_t opcode, bool pd, v128 a, v128 b) {
    switch (opcode) {
        case 0x14: return pd ? _mm_unpacklo_epi64(a, b) : _mm_unpacklo_epi32(a, b);
        case 0x15: return pd ? _mm_unpackhi_epi64(a, b) : _mm_unpackhi_epi32(a, b);
        case 0x54: case 0xDB: return _mm_and_si128(a, b);
        case 0x55: case 0xDF: return _mm_andnot_si128(a, b);
        case 0x56: case 0xEB: return _mm_or_si128(a, b);
        case 0x57: case 0xEF: return _mm_xor_si128(a, b);
        case 0x60: return _mm_unpacklo_epi8(a, b);
        case 0x61: return _mm_unpacklo_epi16(a, b);
        case 0x62: return _mm_unpacklo_epi32(a, b);
        case 0x63: return _mm_packs_epi16(a, b);
        case 0x64: return _mm_cmpgt_epi8(a, b);
        case 0x65: return _mm_cmpgt_epi16(a, b);
        case 0x66: return _mm_cmpgt_epi32(a, b);
        case 0x67: return _mm_packus_epi16(a, b);
        case 0x68: return _mm_unpackhi_epi8(a, b);
        case 0x69: return _mm_unpackhi_epi16(a, b);
        case 0x6A: return _mm_unpackhi_epi32(a, b);
        case 0x6B: return _mm_packs_epi32(a, b);
        case 0x6C: return _mm_unpacklo_epi64(a, b);
        case 0x6D: return _mm_unpackhi_epi64(a, b);
        case 0x74: return _mm_cmpeq_epi8(a, b);
        case 0x75: return _mm_cmpeq_epi16(a, b);
        case 0x76: return _mm_cmpeq_epi32(a, b);
        case 0xD1: return _mm_srl_epi16(a, b);
        case 0xD2: return _mm_srl_epi32(a, b);
        case 0xD3: return _mm_srl_epi64(a, b);
        case 0xD4: return _mm_add_epi64(a, b);
        case 0xD5: return _mm_mullo_epi16(a, b);
        case 0xD8: return _mm_subs_epu8(a, b);
        case 0xD9: return _mm_subs_epu16(a, b);
        case 0xDA: return _mm_min_epu8(a, b);
        case 0xDC: return _mm_adds_epu8(a, b);
        case 0xDD: return _mm_adds_epu16(a, b);
        case 0xDE: return _mm_max_epu8(a, b);
        case 0xE0: return _mm_avg_epu8(a, b);
        case 0xE1: return _mm_sra_epi16(a, b);
        case 0xE2: return _mm_sra_epi32(a, b);
        case 0xE3: return _mm_avg_epu16(a, b);
        case 0xE4: return _mm_mulhi_epu16(a, b);
        case 0xE5: return _mm_mulhi_epi16(a, b);
        case 0xE8: return _mm_subs_epi8(a, b);
        case 0xE9: return _mm_subs_epi16(a, b);
        case 0xEA: return _mm_min_epi16(a, b);
        case 0xEC: return _mm_adds_epi8(a, b);
        case 0xED: return _mm_adds_epi16(a, b);
        case 0xEE: return _mm_max_epi16(a, b);
        case 0xF1: return _mm_sll_epi16(a, b);
        case 0xF2: return _mm_sll_epi32(a, b);
        case 0xF3: return _mm_sll_epi64(a, b);
        case 0xF4: return _mm_mul_epu32(a, b);
        case 0xF5: return _mm_madd_epi16(a, b);
        case 0xF6: return _mm_sad_epu8(a, b);
        case 0xF8: return _mm_sub_epi8(a, b);
        case 0xF9: return _mm_sub_epi16(a, b);
        case 0xFA: return _mm_sub_epi32(a, b);
        case 0xFB: return _mm_sub_epi64(a, b);
        case 0xFC: return _mm_add_epi8(a, b);
        case 0xFD: return _mm_add_epi16(a, b);
        case 0xFE: return _mm_add_epi32(a, b);
        default: return a;  // the encoding maps name no other form
    }
}

// 66 0F 71-73 by ModRM.reg: shifts of each lane by an immediate count, and
// the whole-register byte shifts.
v128 shift_by_immediate(uint8_t opcode, unsigned op, v128 v, unsigned count) {
    const v128 n = _mm_cvtsi32_si128(static_cast<int>(count));
    switch (opcode * 8 + op) {
        case 0x71 * 8 + 2: return _mm_srl_epi16(v, n);
        case 0x71 * 8 + 4: return _mm_sra_epi16(v, n);
        case 0x71 * 8 + 6: return _mm_sll_epi16(v, n);
        case 0x72 * 8 + 2: return _mm_srl_epi32(v, n);
        case 0x72 * 8 + 4: return _mm_sra_epi32(v, n);
        case 0x72 * 8 + 6: return _mm_sll_epi32(v, n);
        case 0x73 * 8 + 2: return _mm_srl_epi64(v, n);
        case 0x73 * 8 + 6: return _mm_sll_epi64(v, n);
        default: break;
    }
    // psrldq (/3) and pslldq (/7): bytes, zeros shifted in, 16 or more clears.
    uint8_t from[16], to[16] = {};
    _mm_storeu_si128(reinterpret_cast<v128 *>(from), v);
    for (unsigned i = 0; i < 16; i++) {
        if (op == 3 && i + count < 16) to[i] = from[i + count];
        if (op == 7 && i >= count) to[i] = from[i - count];
    }
    return _mm_loadu_si128(reinterpret_cast<const v128 *>(to));
}

uint16_t word(v128 v, unsigned i) {
    uint16_t w;
    memcpy(&w, reinterpret_cast<const uint8_t *>(&v) + 2 * i, 2);
    return w;
}

uint32_t dword(v128 v, unsigned i) {
    uint32_t d;
    memcpy(&d, reinterpret_cast<const uint8_t *>(&v) + 4 * i, 4);
    return d;
}

v128 from_dwords(const uint32_t d[4]) { return _mm_loadu_si128(reinterpret_cast<const v128 *>(d)); }
v128 from_words(const uint16_t w[8]) { return _mm_loadu_si128(reinterpret_cast<const v128 *>(w)); }

// pshufd, pshufhw, pshuflw: each lane picks its source lane from two bits
// of the immediate.
v128 shuffle_lanes(uint8_t rep, v128 s, unsigned imm) {
    if (rep == 0xF3 || rep == 0xF2) {
        const unsigned base = rep == 0xF3 ? 4 : 0;
        uint16_t w[8];
        for (unsigned i = 0; i < 8; i++) w[i] = word(s, i);
        for (unsigned i = 0; i < 4; i++) w[base + i] = word(s, base + ((imm >> (2 * i)) & 3));
        return from_words(w);
    }
    uint32_t d[4];
    for (unsigned i = 0; i < 4; i++) d[i] = dword(s, (imm >> (2 * i)) & 3);
    return from_dwords(d);
}

// shufps takes its low two lanes from the destination and its high two
// from the source; shufpd one quadword from each.
v128 shuffle_pair(bool pd, v128 a, v128 b, unsigned imm) {
    if (pd) return from64(lane64(a, imm & 1), lane64(b, (imm >> 1) & 1));
    const uint32_t d[4] = {dword(a, imm & 3), dword(a, (imm >> 2) & 3), dword(b, (imm >> 4) & 3), dword(b, (imm >> 6) & 3)};
    return from_dwords(d);
}

// The size of the general register a form names: REX.W gives 64 bits.
unsigned gpr_size(const x86_insn *in) { return (in->rex & 8) != 0 ? 8 : 4; }

}  // namespace

// ---- Moves ----------------------------------------------------------------

// movups, movupd, movdqu: xmm <- xmm/m128 at any alignment.
X86_HANDLER(movu_load) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    v128 v;
    if (in->mod == 3) {
        v = xmm_get(&m->cpu, in->rm);
    } else if (!read_m128(m, in, false, &v)) {
        return X86_FAULT;
    }
    xmm_set(&m->cpu, in->reg, v);
    return X86_NEXT;
}

// movaps, movapd, movdqa: the same with a 16-byte aligned memory operand.
X86_HANDLER(mova_load) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    v128 v;
    if (!read_source(m, in, 16, &v)) return X86_FAULT;
    xmm_set(&m->cpu, in->reg, v);
    return X86_NEXT;
}

namespace {

x86_status store_xmm(x86_machine *m, const x86_insn *in, bool aligned) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    const v128 v = xmm_get(&m->cpu, in->reg);
    if (in->mod == 3) {
        xmm_set(&m->cpu, in->rm, v);
        return X86_NEXT;
    }
    return write_m128(m, in, aligned, v) ? X86_NEXT : X86_FAULT;
}

}  // namespace

X86_HANDLER(movu_store) { return store_xmm(m, in, false); }
X86_HANDLER(mova_store) { return store_xmm(m, in, true); }

// movntps, movntpd, movntdq: an aligned store (no cache to bypass here);
// register forms do not exist.
X86_HANDLER(movnt_store) {
    if (in->mod == 3) return x86_fault(&m->cpu, X86_UD);
    return store_xmm(m, in, true);
}

// movss and movsd (F3/F2 0F 10): from memory the upper lanes clear; from a
// register only the low lane moves.
X86_HANDLER(movs_load) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const unsigned size = in->rep == 0xF3 ? 4 : 8;
    if (in->mod != 3) {
        uint64_t v;
        if (!x86_read(m, x86_linear(cpu, in), size, &v)) return X86_FAULT;
        xmm_set(cpu, in->reg, from64(v, 0));
        return X86_NEXT;
    }
    memmove(cpu->fpu.xmm[in->reg], cpu->fpu.xmm[in->rm], size);
    return X86_NEXT;
}

// F3/F2 0F 11: the low lane to memory or into another register's low lane.
X86_HANDLER(movs_store) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const unsigned size = in->rep == 0xF3 ? 4 : 8;
    if (in->mod == 3) {
        memmove(cpu->fpu.xmm[in->rm], cpu->fpu.xmm[in->reg], size);
        return X86_NEXT;
    }
    uint64_t v = 0;
    memcpy(&v, cpu->fpu.xmm[in->reg], size);
    return x86_write(m, x86_linear(cpu, in), size, v) ? X86_NEXT : X86_FAULT;
}

namespace {

// 0F 12 and 0F 16: movlps/movlpd and movhps/movhpd load one quadword of the
// destination from m64; the register forms without 66 are movhlps (low
// from the source's high) and movlhps (high from the source's low).
x86_status move_half_load(x86_machine *m, const x86_insn *in, unsigned half) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod == 3 && in->prefix66) return x86_fault(cpu, X86_UD);
    if (!sse_usable(cpu, in)) return X86_FAULT;
    uint64_t v;
    if (in->mod == 3) {
        v = lane64(xmm_get(cpu, in->rm), 1 - half);
    } else if (!x86_read(m, x86_linear(cpu, in), 8, &v)) {
        return X86_FAULT;
    }
    memcpy(cpu->fpu.xmm[in->reg] + 8 * half, &v, 8);
    return X86_NEXT;
}

}  // namespace

X86_HANDLER(movlp_load) { return move_half_load(m, in, 0); }
X86_HANDLER(movhp_load) { return move_half_load(m, in, 1); }

namespace {

// 0F 13 and 0F 17: one quadword of the register to m64.
x86_status move_half_store(x86_machine *m, const x86_insn *in, unsigned half) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod == 3) return x86_fault(cpu, X86_UD);
    if (!sse_usable(cpu, in)) return X86_FAULT;
    return x86_write(m, x86_linear(cpu, in), 8, lane64(xmm_get(cpu, in->reg), half)) ? X86_NEXT : X86_FAULT;
}

}  // namespace

X86_HANDLER(movlp_store) { return move_half_store(m, in, 0); }
X86_HANDLER(movhp_store) { return move_half_store(m, in, 1); }

// 66 0F 6E: movd xmm, r/m32 and (REX.W) movq xmm, r/m64, zero-extended.
X86_HANDLER(movd_to_xmm) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    uint64_t v;
    if (!x86_read_rm(m, in, gpr_size(in), &v)) return X86_FAULT;
    xmm_set(&m->cpu, in->reg, from64(v, 0));
    return X86_NEXT;
}

// 66 0F 7E: movd r/m32, xmm and (REX.W) movq r/m64, xmm.
X86_HANDLER(movd_from_xmm) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    const unsigned size = gpr_size(in);
    return x86_write_rm(m, in, size, lane64(xmm_get(&m->cpu, in->reg), 0) & x86_size_mask(size)) ? X86_NEXT
                                                                                                : X86_FAULT;
}

// F3 0F 7E: movq xmm, xmm/m64, the upper quadword cleared.
X86_HANDLER(movq_load) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    uint64_t v;
    if (in->mod == 3) {
        v = lane64(xmm_get(&m->cpu, in->rm), 0);
    } else if (!x86_read(m, x86_linear(&m->cpu, in), 8, &v)) {
        return X86_FAULT;
    }
    xmm_set(&m->cpu, in->reg, from64(v, 0));
    return X86_NEXT;
}

// 66 0F D6: movq xmm/m64, xmm; a register destination's upper quadword
// clears.
X86_HANDLER(movq_store) {
    if (!sse_usable(&m->cpu, in)) return X86_FAULT;
    const uint64_t v = lane64(xmm_get(&m->cpu, in->reg), 0);
    if (in->mod == 3) {
        xmm_set(&m->cpu, in->rm, from64(v, 0));
        return X86_NEXT;
    }
    return x86_write(m, x86_linear(&m->cpu, in), 8, v) ? X86_NEXT : X86_FAULT;
}

// movmskps, movmskpd (0F 50) and pmovmskb (66 0F D7): sign bits into a
// general register, zero-extended; only register sources exist.
X86_HANDLER(movmsk) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod != 3) return x86_fault(cpu, X86_UD);
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const v128 v = xmm_get(cpu, in->rm);
    int mask;
    if (in->opcode == 0xD7) {
        mask = _mm_movemask_epi8(v);
    } else {
        mask = in->prefix66 ? _mm_movemask_pd(pd(v)) : _mm_movemask_ps(ps(v));
    }
    x86_set_reg(cpu, in->reg, 8, static_cast<uint32_t>(mask), in->rex);
    return X86_NEXT;
}

// ---- Packed integer, bitwise and shuffle ---------------------------------

X86_HANDLER(sse_packed) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    v128 b;
    if (!read_source(m, in, 16, &b)) return X86_FAULT;
    xmm_set(cpu, in->reg, packed_binary(in->opcode, in->prefix66 != 0, xmm_get(cpu, in->reg), b));
    return X86_NEXT;
}

// 66 0F 71-73 with an immediate count: register operands only.
X86_HANDLER(sse_shift_imm) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod != 3) return x86_fault(cpu, X86_UD);
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const unsigned count = static_cast<unsigned>(in->imm & 0xFF);
    xmm_set(cpu, in->rm, shift_by_immediate(in->opcode, in->reg & 7, xmm_get(cpu, in->rm), count));
    return X86_NEXT;
}

// 0F 70: pshufd (66), pshufhw (F3), pshuflw (F2).
X86_HANDLER(pshuf) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    v128 s;
    if (!read_source(m, in, 16, &s)) return X86_FAULT;
    xmm_set(cpu, in->reg, shuffle_lanes(in->rep, s, static_cast<unsigned>(in->imm)));
    return X86_NEXT;
}

// 0F C6: shufps, shufpd (66).
X86_HANDLER(shufp) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    v128 b;
    if (!read_source(m, in, 16, &b)) return X86_FAULT;
    xmm_set(cpu, in->reg, shuffle_pair(in->prefix66 != 0, xmm_get(cpu, in->reg), b, static_cast<unsigned>(in->imm)));
    return X86_NEXT;
}

// 66 0F C4: pinsrw xmm, r32/m16, imm8.
X86_HANDLER(pinsrw) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    uint64_t v;
    if (!x86_read_rm(m, in, 2, &v)) return X86_FAULT;
    const uint16_t w = static_cast<uint16_t>(v);
    memcpy(cpu->fpu.xmm[in->reg] + 2 * (in->imm & 7), &w, 2);
    return X86_NEXT;
}

// 66 0F C5: pextrw r32, xmm, imm8, zero-extended.
X86_HANDLER(pextrw) {
    x86_cpu *cpu = &m->cpu;
    if (in->mod != 3) return x86_fault(cpu, X86_UD);
    if (!sse_usable(cpu, in)) return X86_FAULT;
    x86_set_reg(cpu, in->reg, 8, word(xmm_get(cpu, in->rm), in->imm & 7), in->rex);
    return X86_NEXT;
}

// ---- Float arithmetic, conversions and compares ---------------------------

// 0F 51, 58-5F and E6 in their packed and scalar kinds.
X86_HANDLER(sse_float) {
    const fp_kind k = kind_of(in);
    const uint8_t opcode = in->opcode;
    return fp_operation(m, in, k, [opcode, k](v128 a, v128 b) { return fp_arith(opcode, k, a, b); });
}

// 0F C2: cmpps, cmppd, cmpss, cmpsd with a predicate immediate (8 and up
// are AVX's).
X86_HANDLER(sse_compare) {
    const unsigned p = static_cast<unsigned>(in->imm & 0xFF);
    if (p > 7) return x86_fault(&m->cpu, X86_UD);
    const fp_kind k = kind_of(in);
    return fp_operation(m, in, k, [p, k](v128 a, v128 b) { return fp_compare(k, p, a, b); });
}

// comiss, ucomiss (0F 2F, 2E) and comisd, ucomisd (66): ZF, PF and CF from
// the compare (all three for unordered), OF, SF and AF cleared.  The host
// compares, so which NaNs set the invalid flag is the processor's rule.
X86_HANDLER(sse_comis) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    v128 b;
    if (!read_source(m, in, in->prefix66 ? 8 : 4, &b)) return X86_FAULT;
    const v128 a = xmm_get(cpu, in->reg);
    bool zf, pf, cf;
    const uint32_t host = fp_enter(cpu);
    const unsigned form = (in->prefix66 ? 2u : 0u) | (in->opcode == 0x2F ? 1u : 0u);
    switch (form) {
        case 0: asm volatile("ucomiss %3, %4" : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf) : "x"(b), "x"(a)); break;
        case 1: asm volatile("comiss %3, %4" : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf) : "x"(b), "x"(a)); break;
        case 2: asm volatile("ucomisd %3, %4" : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf) : "x"(b), "x"(a)); break;
        default: asm volatile("comisd %3, %4" : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf) : "x"(b), "x"(a)); break;
    }
    if (!fp_commit(cpu, fp_leave(host))) return X86_FAULT;
    const uint64_t flags = (zf ? kFlagZF : 0) | (pf ? kFlagPF : 0) | (cf ? kFlagCF : 0);
    x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}

// cvtsi2ss, cvtsi2sd (F3/F2 0F 2A): a 32- or (REX.W) 64-bit integer into the
// low lane, rounded by MXCSR.RC.
X86_HANDLER(cvtsi2s) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const unsigned size = gpr_size(in);
    uint64_t raw;
    if (!x86_read_rm(m, in, size, &raw)) return X86_FAULT;
    const int64_t v = static_cast<int64_t>(x86_sign_extend(raw, size));
    v128 r = xmm_get(cpu, in->reg);
    const uint32_t host = fp_enter(cpu);
    if (in->rep == 0xF3) {
        asm volatile("cvtsi2ssq %1, %0" : "+x"(r) : "r"(v));
    } else {
        asm volatile("cvtsi2sdq %1, %0" : "+x"(r) : "r"(v));
    }
    if (!fp_commit(cpu, fp_leave(host))) return X86_FAULT;
    xmm_set(cpu, in->reg, r);
    return X86_NEXT;
}

// cvttss2si, cvtss2si, cvttsd2si, cvtsd2si (F3/F2 0F 2C, 2D): the low lane
// to a 32- or (REX.W) 64-bit register, truncated or rounded by MXCSR.RC;
// out of range gives the integer indefinite value.
X86_HANDLER(cvts2si) {
    x86_cpu *cpu = &m->cpu;
    if (!sse_usable(cpu, in)) return X86_FAULT;
    const bool single = in->rep == 0xF3;
    v128 s;
    if (!read_source(m, in, single ? 4 : 8, &s)) return X86_FAULT;
    const unsigned size = gpr_size(in);
    const unsigned form = (single ? 0u : 4u) | (in->opcode == 0x2C ? 0u : 2u) | (size == 8 ? 1u : 0u);
    const uint32_t host = fp_enter(cpu);
    uint64_t r;
    uint32_t r32;
    switch (form) {
        case 0: asm volatile("cvttss2si %1, %0" : "=r"(r32) : "x"(s)); r = r32; break;
        case 1: asm volatile("cvttss2si %1, %0" : "=r"(r) : "x"(s)); break;
        case 2: asm volatile("cvtss2si %1, %0" : "=r"(r32) : "x"(s)); r = r32; break;
        case 3: asm volatile("cvtss2si %1, %0" : "=r"(r) : "x"(s)); break;
        case 4: asm volatile("cvttsd2si %1, %0" : "=r"(r32) : "x"(s)); r = r32; break;
        case 5: asm volatile("cvttsd2si %1, %0" : "=r"(r) : "x"(s)); break;
        case 6: asm volatile("cvtsd2si %1, %0" : "=r"(r32) : "x"(s)); r = r32; break;
        default: asm volatile("cvtsd2si %1, %0" : "=r"(r) : "x"(s)); break;
    }
    if (!fp_commit(cpu, fp_leave(host))) return X86_FAULT;
    x86_set_reg(cpu, in->reg, size, r, in->rex);
    return X86_NEXT;
}
