// Every operation the encoding maps name, by group.  Each is one short
// function in the exec_*.cpp file of its group.
#pragma once

#include "insn.h"

#define X86_HANDLER(name) x86_status x86_op_##name(x86_machine *m, const x86_insn *in)

// exec_alu.cpp: arithmetic and logic, with the status flags a processor sets.
X86_HANDLER(alu_rm_reg);   // 00-3B: op Eb/Ev, Gb/Gv (op from opcode bits 5-3)
X86_HANDLER(alu_reg_rm);   // op Gb/Gv, Eb/Ev
X86_HANDLER(alu_acc_imm);  // op AL/rAX, imm
X86_HANDLER(alu_rm_imm);   // 80, 81, 83: op Eb/Ev, imm (op from ModRM.reg)
X86_HANDLER(test_rm_reg);
X86_HANDLER(test_rm_imm);
X86_HANDLER(test_acc_imm);
X86_HANDLER(inc_rm);
X86_HANDLER(dec_rm);
X86_HANDLER(not_rm);
X86_HANDLER(neg_rm);
X86_HANDLER(mul_rm);
X86_HANDLER(imul1_rm);
X86_HANDLER(div_rm);
X86_HANDLER(idiv_rm);
X86_HANDLER(imul_reg_rm);      // 0F AF
X86_HANDLER(imul_reg_rm_imm);  // 69, 6B
X86_HANDLER(cmpxchg);
X86_HANDLER(cmpxchg16b);   // 0F C7 /1 (8 bytes without REX.W)
X86_HANDLER(xadd);
X86_HANDLER(cmc);
X86_HANDLER(clc);
X86_HANDLER(stc);
X86_HANDLER(cld);
X86_HANDLER(std);
X86_HANDLER(sahf);
X86_HANDLER(lahf);

// exec_move.cpp: data movement and conversions.
X86_HANDLER(mov_rm_reg);
X86_HANDLER(mov_reg_rm);
X86_HANDLER(mov_rm_imm);
X86_HANDLER(mov_reg_imm);  // B0-BF
X86_HANDLER(mov_acc_moffs);
X86_HANDLER(mov_moffs_acc);
X86_HANDLER(movzx_byte);
X86_HANDLER(movzx_word);
X86_HANDLER(movsx_byte);
X86_HANDLER(movsx_word);
X86_HANDLER(movsxd);
X86_HANDLER(lea);
X86_HANDLER(xchg_rm_reg);
X86_HANDLER(xchg_acc_reg);  // 90-97 (90 without REX.B is nop, F3 90 pause)
X86_HANDLER(cbw);           // 98: cbw/cwde/cdqe
X86_HANDLER(cwd);           // 99: cwd/cdq/cqo
X86_HANDLER(bswap);
X86_HANDLER(cmovcc);
X86_HANDLER(setcc);
X86_HANDLER(xlat);
X86_HANDLER(movnti);

// exec_bits.cpp: single-bit operations and scans.
X86_HANDLER(bt_rm_reg);   // bt, bts, btr, btc with a register bit offset
X86_HANDLER(bt_rm_imm);   // 0F BA group
X86_HANDLER(bsf);
X86_HANDLER(bsr);
X86_HANDLER(popcnt);

// exec_shift.cpp: shifts and rotates.
X86_HANDLER(shift_one);   // D0, D1
X86_HANDLER(shift_cl);    // D2, D3
X86_HANDLER(shift_imm);   // C0, C1
X86_HANDLER(shld);        // 0F A4, A5
X86_HANDLER(shrd);        // 0F AC, AD

// exec_control.cpp: branches, calls, the stack.
X86_HANDLER(jcc);
X86_HANDLER(jmp_rel);
X86_HANDLER(call_rel);
X86_HANDLER(jmp_rm);
X86_HANDLER(call_rm);
X86_HANDLER(ret);
X86_HANDLER(ret_imm);
X86_HANDLER(loop);       // E0-E2
X86_HANDLER(jrcxz);
X86_HANDLER(push_reg);
X86_HANDLER(pop_reg);
X86_HANDLER(push_imm);
X86_HANDLER(push_rm);
X86_HANDLER(pop_rm);
X86_HANDLER(enter);
X86_HANDLER(leave);
X86_HANDLER(pushf);
X86_HANDLER(popf);
X86_HANDLER(nop);        // also the hint nops 0F 18-1F, 0F 0D
X86_HANDLER(ud);

// exec_string.cpp: the string instructions, with REP.
X86_HANDLER(movs);
X86_HANDLER(stos);
X86_HANDLER(lods);
X86_HANDLER(cmps);
X86_HANDLER(scas);
X86_HANDLER(ins);
X86_HANDLER(outs);

// exec_system.cpp: privileged state, ports, segments, descriptor tables.
X86_HANDLER(hlt);
X86_HANDLER(cli);
X86_HANDLER(sti);
X86_HANDLER(in_imm);
X86_HANDLER(in_dx);
X86_HANDLER(out_imm);
X86_HANDLER(out_dx);
X86_HANDLER(mov_from_cr);
X86_HANDLER(mov_to_cr);
X86_HANDLER(mov_from_dr);
X86_HANDLER(mov_to_dr);
X86_HANDLER(mov_from_sreg);
X86_HANDLER(mov_to_sreg);
X86_HANDLER(push_fs_gs);
X86_HANDLER(pop_fs_gs);
X86_HANDLER(lgdt);
X86_HANDLER(lidt);
X86_HANDLER(sgdt);
X86_HANDLER(sidt);
X86_HANDLER(lldt);
X86_HANDLER(sldt);
X86_HANDLER(ltr);
X86_HANDLER(str);
X86_HANDLER(smsw);
X86_HANDLER(lmsw);
X86_HANDLER(invlpg);
X86_HANDLER(swapgs);
X86_HANDLER(rdtscp);
X86_HANDLER(rdtsc);
X86_HANDLER(rdmsr);
X86_HANDLER(wrmsr);
X86_HANDLER(rdpmc);
X86_HANDLER(cpuid);
X86_HANDLER(clts);
X86_HANDLER(wbinvd);
X86_HANDLER(int3);
X86_HANDLER(int_imm);
X86_HANDLER(int1);
X86_HANDLER(iret);
X86_HANDLER(far_ret);     // lret, lret imm16
X86_HANDLER(far_jmp_rm);  // FF /5
X86_HANDLER(far_call_rm); // FF /3
X86_HANDLER(syscall);
X86_HANDLER(sysret);
X86_HANDLER(lar);
X86_HANDLER(lsl);
X86_HANDLER(verr);
X86_HANDLER(verw);
X86_HANDLER(fence);       // lfence, mfence, sfence
X86_HANDLER(clflush);

// exec_x87.cpp: the x87 instructions, run on the host's x87.
X86_HANDLER(x87_escape);  // D8-DF

// exec_fpu.cpp: the FPU/SSE state save area, MXCSR, fwait.
X86_HANDLER(fwait);
X86_HANDLER(fxsave);
X86_HANDLER(fxrstor);
X86_HANDLER(ldmxcsr);
X86_HANDLER(stmxcsr);

// exec_sse.cpp: SSE and SSE2 on the xmm registers (no MMX forms).
X86_HANDLER(movu_load);      // movups, movupd, movdqu xmm, xmm/m128
X86_HANDLER(mova_load);      // movaps, movapd, movdqa (aligned)
X86_HANDLER(movu_store);
X86_HANDLER(mova_store);
X86_HANDLER(movnt_store);    // movntps, movntpd, movntdq
X86_HANDLER(movs_load);      // movss, movsd (F3/F2 0F 10)
X86_HANDLER(movs_store);     // F3/F2 0F 11
X86_HANDLER(movlp_load);     // movlps, movlpd, movhlps
X86_HANDLER(movhp_load);     // movhps, movhpd, movlhps
X86_HANDLER(movlp_store);
X86_HANDLER(movhp_store);
X86_HANDLER(movd_to_xmm);    // 66 0F 6E: movd/movq xmm, r/m
X86_HANDLER(movd_from_xmm);  // 66 0F 7E: movd/movq r/m, xmm
X86_HANDLER(movq_load);      // F3 0F 7E
X86_HANDLER(movq_store);     // 66 0F D6
X86_HANDLER(movmsk);         // movmskps, movmskpd, pmovmskb
X86_HANDLER(sse_packed);     // packed integer, bitwise and unpack forms (by opcode)
X86_HANDLER(sse_shift_imm);  // 66 0F 71-73 groups
X86_HANDLER(pshuf);          // pshufd, pshufhw, pshuflw
X86_HANDLER(shufp);          // shufps, shufpd
X86_HANDLER(pinsrw);
X86_HANDLER(pextrw);
X86_HANDLER(sse_float);      // 0F 51, 58-5F, E6: arithmetic and conversions by kind
X86_HANDLER(sse_compare);    // 0F C2: cmpps, cmppd, cmpss, cmpsd
X86_HANDLER(sse_comis);      // comiss, ucomiss, comisd, ucomisd
X86_HANDLER(cvtsi2s);        // cvtsi2ss, cvtsi2sd
X86_HANDLER(cvts2si);        // cvt(t)ss2si, cvt(t)sd2si
