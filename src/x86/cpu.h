// The system interpreter's processor state: what an x86-64 CPU in long mode
// holds that a kernel can see or change.  One record per machine, on the heap
// (x86_machine), owned by the worker thread while the machine runs.
#pragma once

#include <stdint.h>

enum x86_segment_index : uint8_t { X86_ES, X86_CS, X86_SS, X86_DS, X86_FS, X86_GS, X86_SEG_COUNT };
constexpr uint8_t kX86NoSegment = 0xFF;

enum x86_register : uint8_t {
    X86_RAX, X86_RCX, X86_RDX, X86_RBX, X86_RSP, X86_RBP, X86_RSI, X86_RDI,
    X86_R8, X86_R9, X86_R10, X86_R11, X86_R12, X86_R13, X86_R14, X86_R15,
};

// RFLAGS bits.
constexpr uint64_t kFlagCF = 1u << 0;
constexpr uint64_t kFlagFixed = 1u << 1;
constexpr uint64_t kFlagPF = 1u << 2;
constexpr uint64_t kFlagAF = 1u << 4;
constexpr uint64_t kFlagZF = 1u << 6;
constexpr uint64_t kFlagSF = 1u << 7;
constexpr uint64_t kFlagTF = 1u << 8;
constexpr uint64_t kFlagIF = 1u << 9;
constexpr uint64_t kFlagDF = 1u << 10;
constexpr uint64_t kFlagOF = 1u << 11;
constexpr uint64_t kFlagIOPL = 3u << 12;
constexpr uint64_t kFlagNT = 1u << 14;
constexpr uint64_t kFlagRF = 1u << 16;
constexpr uint64_t kFlagVM = 1u << 17;
constexpr uint64_t kFlagAC = 1u << 18;
constexpr uint64_t kFlagVIF = 1u << 19;
constexpr uint64_t kFlagVIP = 1u << 20;
constexpr uint64_t kFlagID = 1u << 21;
constexpr uint64_t kStatusFlags = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
// What popf and iret may change at all; VM, VIF and VIP stay clear (no
// virtual-8086 mode).
constexpr uint64_t kWritableFlags =
    kStatusFlags | kFlagTF | kFlagIF | kFlagDF | kFlagIOPL | kFlagNT | kFlagRF | kFlagAC | kFlagID;

// Control register bits the interpreter acts on.
constexpr uint64_t kCr0PE = 1u << 0;
constexpr uint64_t kCr0MP = 1u << 1;
constexpr uint64_t kCr0EM = 1u << 2;
constexpr uint64_t kCr0TS = 1u << 3;
constexpr uint64_t kCr0ET = 1u << 4;
constexpr uint64_t kCr0NE = 1u << 5;
constexpr uint64_t kCr0WP = 1u << 16;
constexpr uint64_t kCr0AM = 1u << 18;
constexpr uint64_t kCr0NW = 1u << 29;
constexpr uint64_t kCr0CD = 1u << 30;
constexpr uint64_t kCr0PG = 1u << 31;
constexpr uint64_t kCr4PSE = 1u << 4;
constexpr uint64_t kCr4PAE = 1u << 5;
constexpr uint64_t kCr4PGE = 1u << 7;
constexpr uint64_t kCr4OSFXSR = 1u << 9;
constexpr uint64_t kCr4OSXMMEXCPT = 1u << 10;
constexpr uint64_t kEferSCE = 1u << 0;
constexpr uint64_t kEferLME = 1u << 8;
constexpr uint64_t kEferLMA = 1u << 10;
constexpr uint64_t kEferNXE = 1u << 11;
constexpr uint64_t kDr6SingleStep = 1u << 14;  // DR6.BS

// Exception vectors.
enum x86_vector : uint8_t {
    X86_DE = 0, X86_DB = 1, X86_NMI = 2, X86_BP = 3, X86_OF = 4, X86_BR = 5, X86_UD = 6, X86_NM = 7,
    X86_DF = 8, X86_TS = 10, X86_NP = 11, X86_SSF = 12, X86_GP = 13, X86_PF = 14, X86_MF = 16,
    X86_AC = 17, X86_MC = 18, X86_XM = 19,
};

// A segment register as the processor caches it: the selector and what its
// descriptor said.  `attributes` holds descriptor bits 40-47 (type, S, DPL,
// P) in its low byte and bits 52-55 (AVL, L, D/B, G) in bits 12-15, the
// layout of the descriptor's second word shifted down by 8.
struct x86_segment {
    uint64_t base;
    uint32_t limit;
    uint16_t selector;
    uint16_t attributes;
};
constexpr uint16_t kSegAttrPresent = 0x0080;
constexpr uint16_t kSegAttrLong = 0x2000;
constexpr uint16_t kSegAttrDefaultBig = 0x4000;

struct x86_table_register {
    uint64_t base;
    uint16_t limit;
};

// The x87 and SSE state as fxsave lays it out in its first 416 bytes is kept
// as the fields below; fxsave and fxrstor convert.
struct x86_fpu {
    uint16_t fcw, fsw;
    uint8_t ftw;  // abridged tag word: one bit per register, 1 = valid
    uint16_t fop;
    uint64_t fip, fdp;
    // The selectors of the last x87 instruction's CS and of its memory
    // operand's segment, which the 32-bit formats of fnstenv, fnsave and
    // fxsave store beside 32-bit offsets (CPUID does not announce them
    // deprecated, so they are kept).
    uint16_t fcs, fds;
    uint8_t st[8][16];  // 80-bit registers, each in 16 bytes
    uint32_t mxcsr;
    alignas(16) uint8_t xmm[16][16];
};

struct x86_cpu {
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
    x86_segment seg[X86_SEG_COUNT];
    x86_segment ldtr, tr;
    x86_table_register gdtr, idtr;
    uint64_t cr0, cr2, cr3, cr4, cr8;
    uint64_t efer;
    uint64_t dr[8];
    uint8_t cpl;

    // Model-specific registers beyond EFER and the segment bases.
    uint64_t kernel_gs_base;
    uint64_t star, lstar, cstar, sfmask;
    uint64_t sysenter_cs, sysenter_esp, sysenter_eip;
    uint64_t pat;
    uint64_t tsc_aux;
    uint64_t misc_enable;
    int64_t tsc_offset;  // guest TSC = host-derived TSC + offset (wrmsr to TSC)

    x86_fpu fpu;

    // The instruction after sti, mov ss or pop ss takes no interrupt.
    bool interrupt_shadow;
    // The current instruction takes no single-step trap: mov ss (the trap
    // waits for the next instruction), an event it delivered (int n), a
    // syscall that masked TF.
    bool single_step_blocked;
    bool halted;

    // The exception an instruction raised, delivered by the run loop.
    uint8_t fault_vector;
    bool fault_has_error;
    uint32_t fault_error;
    // The fault is the #GP(0) of a non-canonical address: through the stack
    // (rsp, or rbp as a base) it becomes #SS(0).
    bool fault_noncanonical;
};

// Raises `vector` (with an error code when `error` >= 0) and answers false,
// the value every checked step returns on a fault.
inline bool x86_raise(x86_cpu *cpu, uint8_t vector, int64_t error = -1) {
    cpu->fault_vector = vector;
    cpu->fault_has_error = error >= 0;
    cpu->fault_error = error >= 0 ? static_cast<uint32_t>(error) : 0;
    cpu->fault_noncanonical = false;
    return false;
}
