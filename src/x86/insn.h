// A decoded instruction and the encoding table it was decoded with.  The
// decoder (decode.cpp) fills an x86_insn from the table (opcodes.cpp); the
// run loop calls its handler, one short function per operation in the
// exec_*.cpp file of its group.
#pragma once

#include <stdint.h>

#include "machine.h"

// What a handler tells the run loop.
enum x86_status : uint8_t {
    X86_NEXT,      // done; rip already points at what runs next
    X86_FAULT,     // an exception was raised (cpu.fault_*); rip is put back on the instruction
    X86_HALT,      // hlt: sleep until an interrupt is due
    X86_END_RUN,   // a device asked for the run to end (a power-off, a reset)
};

struct x86_insn;
using x86_handler = x86_status (*)(x86_machine *m, const x86_insn *in);

// Operand forms of an encoding.
enum x86_form : uint32_t {
    kModrm = 1u << 0,      // a ModRM byte (and SIB, displacement) follows
    kByteOp = 1u << 1,     // 8-bit operands
    kDefault64 = 1u << 2,  // operand size 64 unless 66 gives 16 (stack and near branches)
    kForce64 = 1u << 3,    // always 64-bit (the 66 prefix is ignored: syscall-era forms, mov cr)
    kImm8 = 1u << 4,       // imm8, sign-extended
    kImm8U = 1u << 5,      // imm8, zero-extended
    kImm16 = 1u << 6,      // imm16, zero-extended
    kImmZ = 1u << 7,       // imm16 or imm32 (sign-extended to 64) by operand size
    kImmV = 1u << 8,       // imm16, imm32 or imm64 by operand size (mov r, imm)
    kMoffs = 1u << 9,      // an absolute address of address size (mov al, [moffs])
    kImm16Imm8 = 1u << 10, // enter: imm16 then imm8 (in imm2)
    kRegInOpcode = 1u << 11, // the opcode's low three bits (with REX.B) name a register
    kGroup = 1u << 12,     // ModRM.reg selects the entry in `group`
    kGroupMem = 1u << 13,  // a group whose register forms (mod 3) select by ModRM.rm in `group_reg`
    kSsePrefix = 1u << 14, // none/66/F3/F2 selects the entry in `group` (index 0-3)
    kLockable = 1u << 15,  // LOCK is allowed with a memory operand (read-modify-write forms)
    kRegOnly = 1u << 16,   // ModRM names a register whatever mod says (mov cr, mov dr)
};

struct x86_encoding {
    x86_handler handler;  // null: #UD
    uint32_t form;
    const x86_encoding *group;      // 8 entries for kGroup, 4 for kSsePrefix
    const x86_encoding *group_reg;  // kGroupMem: 8 x 8 entries by reg then rm for mod 3
    const char *mnemonic;           // for tests and traces
};

// Where the decoder puts what it read.  Registers are numbered 0-15 with the
// REX bits applied; kNoRegister marks an absent base or index.
constexpr uint8_t kNoRegister = 0xFF;
constexpr uint8_t kRipBase = 0x10;

struct x86_insn {
    x86_handler handler;
    uint64_t imm;        // the immediate (as the form extends it), or the moffs address
    int32_t disp;
    uint16_t imm2;       // enter's nesting level
    uint8_t length;      // bytes, prefixes included
    uint8_t opsize;      // 1, 2, 4 or 8
    uint8_t addrsize;    // 4 or 8
    uint8_t segment;     // X86_FS or X86_GS from a prefix, else kX86NoSegment
    uint8_t reg;         // ModRM.reg (+REX.R), or the register in the opcode (+REX.B)
    uint8_t rm;          // ModRM.rm (+REX.B) for a register operand (mod 3)
    uint8_t mod;         // ModRM.mod; 3 is a register operand
    uint8_t modrm;       // the ModRM byte as given (x87 forms and their opcode pointer)
    uint8_t base, index, scale;
    uint8_t rep;         // 0, 0xF2 or 0xF3, the last of them given
    uint8_t rex;         // the REX byte, 0 when none
    uint8_t opcode;      // the last opcode byte
    uint8_t prefix66;    // an operand-size prefix was given (SSE forms read it)
    uint8_t lock;
    uint8_t stack_operand;  // the memory operand is addressed through rsp or rbp: SS's
    uint8_t rip_step;    // in a block's records only: how far it moves rip (block.h)
    const char *mnemonic;
};

// Raises `vector` (with an error code when `error` >= 0) for a handler's
// return.
inline x86_status x86_fault(x86_cpu *cpu, uint8_t vector, int64_t error = -1) {
    x86_raise(cpu, vector, error);
    return X86_FAULT;
}

// The condition of jcc, setcc and cmovcc number `cc` (0-15) on `rflags`.
inline bool x86_condition(uint64_t rflags, unsigned cc) {
    const bool cf = rflags & kFlagCF, zf = rflags & kFlagZF, sf = rflags & kFlagSF, of = rflags & kFlagOF,
               pf = rflags & kFlagPF;
    bool result;
    switch ((cc >> 1) & 7) {
        case 0: result = of; break;
        case 1: result = cf; break;
        case 2: result = zf; break;
        case 3: result = cf || zf; break;
        case 4: result = sf; break;
        case 5: result = pf; break;
        case 6: result = sf != of; break;
        default: result = zf || sf != of; break;
    }
    return (cc & 1) ? !result : result;
}

// Decodes the instruction at cpu.rip.  False with the fault raised (#PF on
// the fetch, #UD for an unknown encoding, #GP for one longer than 15 bytes).
bool x86_decode(x86_machine *m, x86_insn *in);

// The encoding maps: the one-byte opcodes and those after 0F.
extern const x86_encoding kOneByteMap[256];
extern const x86_encoding kTwoByteMap[256];
