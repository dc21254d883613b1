// The translator's emitter: x86-64 instructions encoded into a bounded
// buffer, registers numbered 0-15 as the host numbers them.  Running out of
// room marks the buffer full and writes nothing further.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace emit {

constexpr unsigned kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRbp = 5, kRsi = 6, kRdi = 7;

struct buffer {
    uint8_t *start, *at, *end;
    bool full;

    void byte(uint8_t b) {
        if (at < end) *at++ = b;
        else full = true;
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    size_t offset() const { return static_cast<size_t>(at - start); }
    // A rel32 at `at_offset` (the last four bytes of an instruction) made to
    // reach `target_offset`.
    void patch_rel32(size_t at_offset, size_t target_offset) {
        if (full) return;
        const int32_t rel = static_cast<int32_t>(static_cast<int64_t>(target_offset) -
                                                 static_cast<int64_t>(at_offset + 4));
        for (int i = 0; i < 4; i++) start[at_offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * i));
    }
};

// REX with W and the high bits of reg, index and base; left out when
// nothing is set unless `force` (byte registers 4-7 then mean spl-dil).
inline void rex(buffer &b, bool w, unsigned reg, unsigned index, unsigned base, bool force = false) {
    const uint8_t v = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 |
                                           ((base >> 3) & 1));
    if (v != 0x40 || force) b.byte(v);
}

// `opcode` is one byte, or 0F and a second when `two_byte`.
inline void opcode(buffer &b, bool two_byte, uint8_t op) {
    if (two_byte) b.byte(0x0F);
    b.byte(op);
}

// op with ModRM naming two registers: `reg` in ModRM.reg (or an opcode
// extension), `rm` in ModRM.rm.
inline void reg_reg(buffer &b, bool w, bool two_byte, uint8_t op, unsigned reg, unsigned rm, bool force_rex = false) {
    rex(b, w, reg, 0, rm, force_rex);
    opcode(b, two_byte, op);
    b.byte(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
}

// op with ModRM naming `reg` and [rbp + disp32].
inline void reg_rbp(buffer &b, bool w, uint8_t op, unsigned reg, int32_t disp) {
    rex(b, w, reg, 0, kRbp);
    b.byte(op);
    b.byte(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | kRbp));
    b.u32(static_cast<uint32_t>(disp));
}

// op with ModRM naming `reg` and [base]: the memory operand of a guest
// instruction, once its host address is in `base`.
inline void reg_mem(buffer &b, bool w, bool two_byte, uint8_t op, unsigned reg, unsigned base, bool force_rex = false) {
    rex(b, w, reg, 0, base, force_rex);
    opcode(b, two_byte, op);
    if ((base & 7) == kRbp) {
        b.byte(static_cast<uint8_t>(0x40 | (reg & 7) << 3 | kRbp)), b.byte(0);  // [base + 0]
    } else if ((base & 7) == kRsp) {
        b.byte(static_cast<uint8_t>((reg & 7) << 3 | 4)), b.byte(0x24);
    } else {
        b.byte(static_cast<uint8_t>((reg & 7) << 3 | (base & 7)));
    }
}

// op with ModRM naming `reg` and [rbp + index + disp32] (index not rsp).
inline void reg_rbp_index(buffer &b, bool w, uint8_t op, unsigned reg, unsigned index, int32_t disp) {
    rex(b, w, reg, index, kRbp);
    b.byte(op);
    b.byte(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | 4));
    b.byte(static_cast<uint8_t>((index & 7) << 3 | kRbp));
    b.u32(static_cast<uint32_t>(disp));
}

inline void load64(buffer &b, unsigned reg, int32_t disp) { reg_rbp(b, true, 0x8B, reg, disp); }
inline void store64(buffer &b, unsigned reg, int32_t disp) { reg_rbp(b, true, 0x89, reg, disp); }

// lea reg, [base + index << scale + disp32]; base or index kNone when absent.
constexpr unsigned kNone = 0xFF;
inline void lea(buffer &b, bool w, unsigned reg, unsigned base, unsigned index, unsigned scale, int32_t disp) {
    rex(b, w, reg, index == kNone ? 0 : index, base == kNone ? 0 : base);
    b.byte(0x8D);
    const unsigned mod = base == kNone ? 0 : 2;
    b.byte(static_cast<uint8_t>(mod << 6 | (reg & 7) << 3 | 4));
    b.byte(static_cast<uint8_t>(scale << 6 | (index == kNone ? 4 : index & 7) << 3 | (base == kNone ? 5 : base & 7)));
    b.u32(static_cast<uint32_t>(disp));
}

// rcx - 1 into rcx without touching the flags.
inline void decrement_rcx_keeping_flags(buffer &b) {
    b.byte(0x48), b.byte(0x8D), b.byte(0x49), b.byte(0xFF);
}

// jmp rel32 / jcc rel32 to be patched; answers the offset of the rel32.
inline size_t jmp32(buffer &b) {
    b.byte(0xE9);
    const size_t at = b.offset();
    b.u32(0);
    return at;
}
inline size_t jcc32(buffer &b, unsigned cc) {
    b.byte(0x0F), b.byte(static_cast<uint8_t>(0x80 | (cc & 15)));
    const size_t at = b.offset();
    b.u32(0);
    return at;
}

inline void push(buffer &b, unsigned reg) {
    rex(b, false, 0, 0, reg);
    b.byte(static_cast<uint8_t>(0x50 | (reg & 7)));
}
inline void pop(buffer &b, unsigned reg) {
    rex(b, false, 0, 0, reg);
    b.byte(static_cast<uint8_t>(0x58 | (reg & 7)));
}

inline void pushfq(buffer &b) { b.byte(0x9C); }

// The guest's status flags into rax and back (lahf; seto al / add al, 0x7f;
// sahf): much cheaper than pushf and popf.
inline void save_flags(buffer &e) { e.byte(0x9F), e.byte(0x0F), e.byte(0x90), e.byte(0xC0); }
inline void restore_flags(buffer &e) { e.byte(0x04), e.byte(0x7F), e.byte(0x9E); }

}  // namespace emit
