// The encoding maps, one line per encoding as the processor manuals' opcode
// maps list them.  A slot with no handler raises #UD; so do the one-byte
// opcodes that 64-bit mode dropped (push es, daa, bound, ...), the VEX and
// EVEX escapes (no AVX is announced), and everything the CPU model does not
// announce.
#include "handlers.h"

#define OP(name, form) {x86_op_##name, (form), nullptr, nullptr, #name}
#define GROUP(table, form) {nullptr, (form) | kGroup, table, nullptr, nullptr}
#define GROUP_MEM(table, regs, form) {nullptr, (form) | kGroupMem, table, regs, nullptr}
#define NONE {nullptr, 0, nullptr, nullptr, nullptr}

namespace {

constexpr uint32_t E = kModrm;
constexpr uint32_t B = kByteOp;
constexpr uint32_t L = kLockable;
// Near branches (jmp, call and jcc rel, jmp and call r/m, ret, loop,
// jrcxz): the processor the CPU model names (GenuineIntel) ignores 66 on
// them in 64-bit mode, so the target is never truncated to 16 bits, a
// displacement stays 32 bits and an r/m target, a return address pushed or
// popped are 8 bytes.
constexpr uint32_t kNearBranch = kForce64;

// 80, 81, 83: the ALU operation is ModRM.reg; one handler reads it.
const x86_encoding kGroup1[8] = {
    OP(alu_rm_imm, L), OP(alu_rm_imm, L), OP(alu_rm_imm, L), OP(alu_rm_imm, L),
    OP(alu_rm_imm, L), OP(alu_rm_imm, L), OP(alu_rm_imm, L), OP(alu_rm_imm, 0),  // cmp writes nothing
};
const x86_encoding kGroup1A[8] = {OP(pop_rm, kDefault64), NONE, NONE, NONE, NONE, NONE, NONE, NONE};
// C0, C1, D0-D3: the shift is ModRM.reg (6, "sal", acts as shl).
const x86_encoding kShiftImm[8] = {
    OP(shift_imm, 0), OP(shift_imm, 0), OP(shift_imm, 0), OP(shift_imm, 0),
    OP(shift_imm, 0), OP(shift_imm, 0), OP(shift_imm, 0), OP(shift_imm, 0),
};
const x86_encoding kShiftOne[8] = {
    OP(shift_one, 0), OP(shift_one, 0), OP(shift_one, 0), OP(shift_one, 0),
    OP(shift_one, 0), OP(shift_one, 0), OP(shift_one, 0), OP(shift_one, 0),
};
const x86_encoding kShiftCl[8] = {
    OP(shift_cl, 0), OP(shift_cl, 0), OP(shift_cl, 0), OP(shift_cl, 0),
    OP(shift_cl, 0), OP(shift_cl, 0), OP(shift_cl, 0), OP(shift_cl, 0),
};
const x86_encoding kGroup3Byte[8] = {
    OP(test_rm_imm, kImm8U), OP(test_rm_imm, kImm8U), OP(not_rm, L), OP(neg_rm, L),
    OP(mul_rm, 0), OP(imul1_rm, 0), OP(div_rm, 0), OP(idiv_rm, 0),
};
const x86_encoding kGroup3[8] = {
    OP(test_rm_imm, kImmZ), OP(test_rm_imm, kImmZ), OP(not_rm, L), OP(neg_rm, L),
    OP(mul_rm, 0), OP(imul1_rm, 0), OP(div_rm, 0), OP(idiv_rm, 0),
};
const x86_encoding kGroup4[8] = {OP(inc_rm, L), OP(dec_rm, L), NONE, NONE, NONE, NONE, NONE, NONE};
const x86_encoding kGroup5[8] = {
    OP(inc_rm, L), OP(dec_rm, L), OP(call_rm, kNearBranch), OP(far_call_rm, 0),
    OP(jmp_rm, kNearBranch), OP(far_jmp_rm, 0), OP(push_rm, kDefault64), NONE,
};
const x86_encoding kGroup11Byte[8] = {OP(mov_rm_imm, kImm8U), NONE, NONE, NONE, NONE, NONE, NONE, NONE};
const x86_encoding kGroup11[8] = {OP(mov_rm_imm, kImmZ), NONE, NONE, NONE, NONE, NONE, NONE, NONE};

// 0F 00 and 0F 01.  Register forms of 0F 01 are instructions of their own.
const x86_encoding kGroup6[8] = {
    OP(sldt, 0), OP(str, 0), OP(lldt, 0), OP(ltr, 0), OP(verr, 0), OP(verw, 0), NONE, NONE,
};
const x86_encoding kGroup7[8] = {
    OP(sgdt, 0), OP(sidt, 0), OP(lgdt, 0), OP(lidt, 0), OP(smsw, 0), NONE, OP(lmsw, 0), OP(invlpg, 0),
};
const x86_encoding kGroup7Reg[64] = {
    // reg 0: vmcall and friends; reg 1: monitor, mwait, clac, stac: none announced
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    // reg 2: xgetbv, xsetbv: no XSAVE announced
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    OP(smsw, 0), OP(smsw, 0), OP(smsw, 0), OP(smsw, 0), OP(smsw, 0), OP(smsw, 0), OP(smsw, 0), OP(smsw, 0),
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0), OP(lmsw, 0),
    // reg 7: swapgs, rdtscp
    OP(swapgs, 0), OP(rdtscp, 0), NONE, NONE, NONE, NONE, NONE, NONE,
};
const x86_encoding kGroup8[8] = {
    NONE, NONE, NONE, NONE, OP(bt_rm_imm, 0), OP(bt_rm_imm, L), OP(bt_rm_imm, L), OP(bt_rm_imm, L),
};
const x86_encoding kGroup9[8] = {NONE, OP(cmpxchg16b, L), NONE, NONE, NONE, NONE, NONE, NONE};
const x86_encoding kGroup9Reg[64] = {};  // rdrand, rdseed: not announced
const x86_encoding kGroup15[8] = {
    OP(fxsave, 0), OP(fxrstor, 0), OP(ldmxcsr, 0), OP(stmxcsr, 0), NONE, NONE, NONE, OP(clflush, 0),
};
const x86_encoding kGroup15Reg[64] = {
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,  // rdfsbase and friends: not announced
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0),
    OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0),
    OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0), OP(fence, 0),
};
// F3 0F B8 is popcnt; without F3 it is jmpe, which 64-bit mode lacks.
const x86_encoding kPopcnt[4] = {NONE, NONE, OP(popcnt, 0), NONE};

// SSE and SSE2: the prefix (none, 66, F3, F2) selects among forms of one
// opcode.  The 0F forms without 66 of the integer opcodes are MMX, which is
// neither implemented nor announced.
#define SSE(table) {nullptr, kSsePrefix | E, table, nullptr, nullptr}
const x86_encoding kSse10[4] = {OP(movu_load, 0), OP(movu_load, 0), OP(movs_load, 0), OP(movs_load, 0)};
const x86_encoding kSse11[4] = {OP(movu_store, 0), OP(movu_store, 0), OP(movs_store, 0), OP(movs_store, 0)};
// F3 and F2 0F 12/16 (movsldup, movddup, movshdup) are SSE3's.
const x86_encoding kSse12[4] = {OP(movlp_load, 0), OP(movlp_load, 0), NONE, NONE};
const x86_encoding kSse13[4] = {OP(movlp_store, 0), OP(movlp_store, 0), NONE, NONE};
const x86_encoding kSse16[4] = {OP(movhp_load, 0), OP(movhp_load, 0), NONE, NONE};
const x86_encoding kSse17[4] = {OP(movhp_store, 0), OP(movhp_store, 0), NONE, NONE};
// unpcklps/pd, unpckhps/pd, and, andn, or, xor ps/pd.
const x86_encoding kSsePsPd[4] = {OP(sse_packed, 0), OP(sse_packed, 0), NONE, NONE};
const x86_encoding kSse28[4] = {OP(mova_load, 0), OP(mova_load, 0), NONE, NONE};
const x86_encoding kSse29[4] = {OP(mova_store, 0), OP(mova_store, 0), NONE, NONE};
// 0F 2A, 2C, 2D without F3/F2 convert to and from MMX registers.
const x86_encoding kSse2A[4] = {NONE, NONE, OP(cvtsi2s, 0), OP(cvtsi2s, 0)};
const x86_encoding kSse2B[4] = {OP(movnt_store, 0), OP(movnt_store, 0), NONE, NONE};
const x86_encoding kSse2C[4] = {NONE, NONE, OP(cvts2si, 0), OP(cvts2si, 0)};
const x86_encoding kSse2E[4] = {OP(sse_comis, 0), OP(sse_comis, 0), NONE, NONE};
const x86_encoding kSse50[4] = {OP(movmsk, 0), OP(movmsk, 0), NONE, NONE};
// 0F 52, 53 (rsqrt, rcp) are not implemented: their approximations differ
// between processors.
const x86_encoding kSseFloat[4] = {OP(sse_float, 0), OP(sse_float, 0), OP(sse_float, 0), OP(sse_float, 0)};
const x86_encoding kSse5B[4] = {OP(sse_float, 0), OP(sse_float, 0), OP(sse_float, 0), NONE};
const x86_encoding kSse66Packed[4] = {NONE, OP(sse_packed, 0), NONE, NONE};
const x86_encoding kSse6E[4] = {NONE, OP(movd_to_xmm, 0), NONE, NONE};
const x86_encoding kSse6F[4] = {NONE, OP(mova_load, 0), OP(movu_load, 0), NONE};
const x86_encoding kSse70[4] = {NONE, OP(pshuf, kImm8U), OP(pshuf, kImm8U), OP(pshuf, kImm8U)};
const x86_encoding kShift71[8] = {
    NONE, NONE, OP(sse_shift_imm, 0), NONE, OP(sse_shift_imm, 0), NONE, OP(sse_shift_imm, 0), NONE,
};
const x86_encoding kShift73[8] = {
    NONE, NONE, OP(sse_shift_imm, 0), OP(sse_shift_imm, 0), NONE, NONE, OP(sse_shift_imm, 0), OP(sse_shift_imm, 0),
};
const x86_encoding kSse71[4] = {NONE, GROUP(kShift71, kImm8U), NONE, NONE};  // also 72: the same slots
const x86_encoding kSse73[4] = {NONE, GROUP(kShift73, kImm8U), NONE, NONE};
const x86_encoding kSse7E[4] = {NONE, OP(movd_from_xmm, 0), OP(movq_load, 0), NONE};
const x86_encoding kSse7F[4] = {NONE, OP(mova_store, 0), OP(movu_store, 0), NONE};
const x86_encoding kSseC2[4] = {
    OP(sse_compare, kImm8U), OP(sse_compare, kImm8U), OP(sse_compare, kImm8U), OP(sse_compare, kImm8U),
};
const x86_encoding kSseC4[4] = {NONE, OP(pinsrw, kImm8U), NONE, NONE};
const x86_encoding kSseC5[4] = {NONE, OP(pextrw, kImm8U), NONE, NONE};
const x86_encoding kSseC6[4] = {OP(shufp, kImm8U), OP(shufp, kImm8U), NONE, NONE};
const x86_encoding kSseD6[4] = {NONE, OP(movq_store, 0), NONE, NONE};
const x86_encoding kSseD7[4] = {NONE, OP(movmsk, 0), NONE, NONE};
const x86_encoding kSseE6[4] = {NONE, OP(sse_float, 0), OP(sse_float, 0), OP(sse_float, 0)};
const x86_encoding kSseE7[4] = {NONE, OP(movnt_store, 0), NONE, NONE};
#define P66 SSE(kSse66Packed)

}  // namespace

const x86_encoding kOneByteMap[256] = {
    // 00-07
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 08-0F (0F: the two-byte escape, handled by the decoder)
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 10-17
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 18-1F
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 20-27 (26: ES prefix)
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 28-2F
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 30-37
    OP(alu_rm_reg, E | B | L), OP(alu_rm_reg, E | L), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 38-3F
    OP(alu_rm_reg, E | B), OP(alu_rm_reg, E), OP(alu_reg_rm, E | B), OP(alu_reg_rm, E),
    OP(alu_acc_imm, B | kImm8), OP(alu_acc_imm, kImmZ), NONE, NONE,
    // 40-4F: REX prefixes, taken by the decoder
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    // 50-57 push r, 58-5F pop r
    OP(push_reg, kDefault64 | kRegInOpcode), OP(push_reg, kDefault64 | kRegInOpcode),
    OP(push_reg, kDefault64 | kRegInOpcode), OP(push_reg, kDefault64 | kRegInOpcode),
    OP(push_reg, kDefault64 | kRegInOpcode), OP(push_reg, kDefault64 | kRegInOpcode),
    OP(push_reg, kDefault64 | kRegInOpcode), OP(push_reg, kDefault64 | kRegInOpcode),
    OP(pop_reg, kDefault64 | kRegInOpcode), OP(pop_reg, kDefault64 | kRegInOpcode),
    OP(pop_reg, kDefault64 | kRegInOpcode), OP(pop_reg, kDefault64 | kRegInOpcode),
    OP(pop_reg, kDefault64 | kRegInOpcode), OP(pop_reg, kDefault64 | kRegInOpcode),
    OP(pop_reg, kDefault64 | kRegInOpcode), OP(pop_reg, kDefault64 | kRegInOpcode),
    // 60-67 (63 movsxd; 64-67 prefixes)
    NONE, NONE, NONE, OP(movsxd, E), NONE, NONE, NONE, NONE,
    // 68-6F
    OP(push_imm, kDefault64 | kImmZ), OP(imul_reg_rm_imm, E | kImmZ), OP(push_imm, kDefault64 | kImm8),
    OP(imul_reg_rm_imm, E | kImm8), OP(ins, B), OP(ins, 0), OP(outs, B), OP(outs, 0),
    // 70-7F jcc rel8
    OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8),
    OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8),
    OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8),
    OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8), OP(jcc, kNearBranch | kImm8),
    // 80-87
    GROUP(kGroup1, B | kImm8U), GROUP(kGroup1, kImmZ), NONE, GROUP(kGroup1, kImm8),
    OP(test_rm_reg, E | B), OP(test_rm_reg, E), OP(xchg_rm_reg, E | B | L), OP(xchg_rm_reg, E | L),
    // 88-8F
    OP(mov_rm_reg, E | B), OP(mov_rm_reg, E), OP(mov_reg_rm, E | B), OP(mov_reg_rm, E),
    OP(mov_from_sreg, E), OP(lea, E), OP(mov_to_sreg, E), GROUP(kGroup1A, 0),
    // 90-97
    OP(xchg_acc_reg, kRegInOpcode), OP(xchg_acc_reg, kRegInOpcode), OP(xchg_acc_reg, kRegInOpcode),
    OP(xchg_acc_reg, kRegInOpcode), OP(xchg_acc_reg, kRegInOpcode), OP(xchg_acc_reg, kRegInOpcode),
    OP(xchg_acc_reg, kRegInOpcode), OP(xchg_acc_reg, kRegInOpcode),
    // 98-9F
    OP(cbw, 0), OP(cwd, 0), NONE, OP(fwait, 0), OP(pushf, kDefault64), OP(popf, kDefault64), OP(sahf, 0), OP(lahf, 0),
    // A0-A7
    OP(mov_acc_moffs, B | kMoffs), OP(mov_acc_moffs, kMoffs), OP(mov_moffs_acc, B | kMoffs), OP(mov_moffs_acc, kMoffs),
    OP(movs, B), OP(movs, 0), OP(cmps, B), OP(cmps, 0),
    // A8-AF
    OP(test_acc_imm, B | kImm8U), OP(test_acc_imm, kImmZ), OP(stos, B), OP(stos, 0),
    OP(lods, B), OP(lods, 0), OP(scas, B), OP(scas, 0),
    // B0-B7 mov r8, imm8
    OP(mov_reg_imm, B | kImm8U | kRegInOpcode), OP(mov_reg_imm, B | kImm8U | kRegInOpcode),
    OP(mov_reg_imm, B | kImm8U | kRegInOpcode), OP(mov_reg_imm, B | kImm8U | kRegInOpcode),
    OP(mov_reg_imm, B | kImm8U | kRegInOpcode), OP(mov_reg_imm, B | kImm8U | kRegInOpcode),
    OP(mov_reg_imm, B | kImm8U | kRegInOpcode), OP(mov_reg_imm, B | kImm8U | kRegInOpcode),
    // B8-BF mov r, imm
    OP(mov_reg_imm, kImmV | kRegInOpcode), OP(mov_reg_imm, kImmV | kRegInOpcode),
    OP(mov_reg_imm, kImmV | kRegInOpcode), OP(mov_reg_imm, kImmV | kRegInOpcode),
    OP(mov_reg_imm, kImmV | kRegInOpcode), OP(mov_reg_imm, kImmV | kRegInOpcode),
    OP(mov_reg_imm, kImmV | kRegInOpcode), OP(mov_reg_imm, kImmV | kRegInOpcode),
    // C0-C7 (C4, C5: VEX)
    GROUP(kShiftImm, B | kImm8U), GROUP(kShiftImm, kImm8U), OP(ret_imm, kNearBranch | kImm16), OP(ret, kNearBranch),
    NONE, NONE, GROUP(kGroup11Byte, B), GROUP(kGroup11, 0),
    // C8-CF (CE: into, not in 64-bit mode)
    OP(enter, kDefault64 | kImm16Imm8), OP(leave, kDefault64), OP(far_ret, kImm16), OP(far_ret, 0),
    OP(int3, 0), OP(int_imm, kImm8U), NONE, OP(iret, 0),
    // D0-D7 (D4-D6: aam, aad, salc: not in 64-bit mode)
    GROUP(kShiftOne, B), GROUP(kShiftOne, 0), GROUP(kShiftCl, B), GROUP(kShiftCl, 0), NONE, NONE, NONE, OP(xlat, 0),
    // D8-DF: x87
    OP(x87_escape, E), OP(x87_escape, E), OP(x87_escape, E), OP(x87_escape, E),
    OP(x87_escape, E), OP(x87_escape, E), OP(x87_escape, E), OP(x87_escape, E),
    // E0-E7
    OP(loop, kNearBranch | kImm8), OP(loop, kNearBranch | kImm8), OP(loop, kNearBranch | kImm8),
    OP(jrcxz, kNearBranch | kImm8),
    OP(in_imm, B | kImm8U), OP(in_imm, kImm8U), OP(out_imm, B | kImm8U), OP(out_imm, kImm8U),
    // E8-EF (EA: far jmp ptr, not in 64-bit mode)
    OP(call_rel, kNearBranch | kImmZ), OP(jmp_rel, kNearBranch | kImmZ), NONE, OP(jmp_rel, kNearBranch | kImm8),
    OP(in_dx, B), OP(in_dx, 0), OP(out_dx, B), OP(out_dx, 0),
    // F0-F7 (F0, F2, F3: prefixes)
    NONE, OP(int1, 0), NONE, NONE, OP(hlt, 0), OP(cmc, 0), GROUP(kGroup3Byte, B), GROUP(kGroup3, 0),
    // F8-FF
    OP(clc, 0), OP(stc, 0), OP(cli, 0), OP(sti, 0), OP(cld, 0), OP(std, 0), GROUP(kGroup4, B), GROUP(kGroup5, 0),
};

const x86_encoding kTwoByteMap[256] = {
    // 00-07 (04: none; 05 syscall, 06 clts, 07 sysret)
    GROUP(kGroup6, 0), GROUP_MEM(kGroup7, kGroup7Reg, 0), OP(lar, E), OP(lsl, E),
    NONE, OP(syscall, 0), OP(clts, 0), OP(sysret, 0),
    // 08-0F (08 invd acts as wbinvd; 0B ud2; 0D prefetch hints)
    OP(wbinvd, 0), OP(wbinvd, 0), NONE, OP(ud, 0), NONE, OP(nop, E), NONE, NONE,
    // 10-17: SSE moves, unpcklps, unpckhps
    SSE(kSse10), SSE(kSse11), SSE(kSse12), SSE(kSse13), SSE(kSsePsPd), SSE(kSsePsPd), SSE(kSse16), SSE(kSse17),
    // 18-1F: hint nops
    OP(nop, E), OP(nop, E), OP(nop, E), OP(nop, E), OP(nop, E), OP(nop, E), OP(nop, E), OP(nop, E),
    // 20-27: control and debug registers (the operand is always a 64-bit register)
    OP(mov_from_cr, E | kForce64 | kRegOnly), OP(mov_from_dr, E | kForce64 | kRegOnly),
    OP(mov_to_cr, E | kForce64 | kRegOnly), OP(mov_to_dr, E | kForce64 | kRegOnly),
    NONE, NONE, NONE, NONE,
    // 28-2F: movaps, conversions with general registers, movntps, comiss
    SSE(kSse28), SSE(kSse29), SSE(kSse2A), SSE(kSse2B), SSE(kSse2C), SSE(kSse2C), SSE(kSse2E), SSE(kSse2E),
    // 30-37 (34, 35: sysenter, sysexit: not in 64-bit mode on this model)
    OP(wrmsr, 0), OP(rdtsc, 0), OP(rdmsr, 0), OP(rdpmc, 0), NONE, NONE, NONE, NONE,
    // 38-3F: three-byte escapes (nothing announced needs them)
    NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE,
    // 40-4F cmovcc
    OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E),
    OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E), OP(cmovcc, E),
    // 50-5F: movmsk, float arithmetic and conversions, bitwise ps/pd
    SSE(kSse50), SSE(kSseFloat), NONE, NONE, SSE(kSsePsPd), SSE(kSsePsPd), SSE(kSsePsPd), SSE(kSsePsPd),
    SSE(kSseFloat), SSE(kSseFloat), SSE(kSseFloat), SSE(kSse5B),
    SSE(kSseFloat), SSE(kSseFloat), SSE(kSseFloat), SSE(kSseFloat),
    // 60-6F: unpack, pack, pcmpgt; movd/movq, movdqa/movdqu
    P66, P66, P66, P66, P66, P66, P66, P66, P66, P66, P66, P66, P66, P66, SSE(kSse6E), SSE(kSse6F),
    // 70-7F (77 emms: MMX; 78-7D: SSE3 and others not announced)
    SSE(kSse70), SSE(kSse71), SSE(kSse71), SSE(kSse73), P66, P66, P66, NONE,
    NONE, NONE, NONE, NONE, NONE, NONE, SSE(kSse7E), SSE(kSse7F),
    // 80-8F jcc rel32
    OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ),
    OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ),
    OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ),
    OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ), OP(jcc, kNearBranch | kImmZ),
    // 90-9F setcc
    OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B),
    OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B),
    OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B), OP(setcc, E | B),
    // A0-A7
    OP(push_fs_gs, kDefault64), OP(pop_fs_gs, kDefault64), OP(cpuid, 0), OP(bt_rm_reg, E),
    OP(shld, E | kImm8U), OP(shld, E), NONE, NONE,
    // A8-AF (AA: rsm)
    OP(push_fs_gs, kDefault64), OP(pop_fs_gs, kDefault64), NONE, OP(bt_rm_reg, E | L),
    OP(shrd, E | kImm8U), OP(shrd, E), GROUP_MEM(kGroup15, kGroup15Reg, 0), OP(imul_reg_rm, E),
    // B0-B7 (B2, B4, B5: lss, lfs, lgs)
    OP(cmpxchg, E | B | L), OP(cmpxchg, E | L), NONE, OP(bt_rm_reg, E | L), NONE, NONE, OP(movzx_byte, E), OP(movzx_word, E),
    // B8-BF (B9: ud1)
    {nullptr, kSsePrefix | E, kPopcnt, nullptr, nullptr}, OP(ud, E), GROUP(kGroup8, kImm8U), OP(bt_rm_reg, E | L),
    OP(bsf, E), OP(bsr, E), OP(movsx_byte, E), OP(movsx_word, E),
    // C0-C7 (C3 movnti)
    OP(xadd, E | B | L), OP(xadd, E | L), SSE(kSseC2), OP(movnti, E), SSE(kSseC4), SSE(kSseC5), SSE(kSseC6),
    GROUP_MEM(kGroup9, kGroup9Reg, 0),
    // C8-CF bswap
    OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode),
    OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode), OP(bswap, kRegInOpcode),
    // D0-DF: packed integer (D0 addsubpd: SSE3), movq, pmovmskb
    NONE, P66, P66, P66, P66, P66, SSE(kSseD6), SSE(kSseD7), P66, P66, P66, P66, P66, P66, P66, P66,
    // E0-EF: packed integer, cvt*pd2dq and cvtdq2pd, movntdq
    P66, P66, P66, P66, P66, P66, SSE(kSseE6), SSE(kSseE7), P66, P66, P66, P66, P66, P66, P66, P66,
    // F0-FF (F0 lddqu: SSE3; F7 maskmovdqu not implemented)
    NONE, P66, P66, P66, P66, P66, P66, NONE, P66, P66, P66, P66, P66, P66, P66, NONE,
};
