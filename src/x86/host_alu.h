// Arithmetic with exact status flags, computed by the host processor: the
// library runs on x86-64 only, and the host's own instruction gives every
// flag (AF, PF, OF of every width) as a processor of this architecture does.
// Each helper returns the host's status flags after the operation, in their
// RFLAGS positions (lahf and seto read them: cheaper than pushf).  Flags an
// operation leaves alone come back as whatever the host had: callers take
// only the flags the operation defines.
#pragma once

#include <stdint.h>

namespace host_alu {

// AH as lahf leaves it and AL as seto leaves it, into RFLAGS positions.
inline uint64_t status_flags(uint16_t ax) {
    return ((ax >> 8) & 0xD5u) | (static_cast<uint64_t>(ax & 1) << 11);
}

// dst = dst OP src for the widths 1, 2, 4, 8.  `carry_in` (bit 0) is the
// guest's CF for adc and sbb.
#define HOST_ALU_BINARY(name, mnemonic)                                                        \
    template <typename T>                                                                     \
    inline uint64_t name(T *dst, T src, uint64_t carry_in) {                                  \
        uint16_t ax;                                                                          \
        T d = *dst;                                                                           \
        asm("bt $0, %k[c]\n\t" mnemonic " %[s], %[d]\n\tlahf\n\tseto %%al"                    \
            : [d] "+r"(d), "=&a"(ax)                                                          \
            : [s] "r"(src), [c] "r"(static_cast<uint32_t>(carry_in))                          \
            : "cc");                                                                          \
        *dst = d;                                                                             \
        return status_flags(ax);                                                              \
    }

HOST_ALU_BINARY(add, "add")
HOST_ALU_BINARY(or_, "or")
HOST_ALU_BINARY(adc, "adc")
HOST_ALU_BINARY(sbb, "sbb")
HOST_ALU_BINARY(and_, "and")
HOST_ALU_BINARY(sub, "sub")
HOST_ALU_BINARY(xor_, "xor")
#undef HOST_ALU_BINARY

#define HOST_ALU_UNARY(name, mnemonic)                                                         \
    template <typename T>                                                                     \
    inline uint64_t name(T *dst) {                                                            \
        uint16_t ax;                                                                          \
        T d = *dst;                                                                           \
        asm(mnemonic " %[d]\n\tlahf\n\tseto %%al" : [d] "+r"(d), "=&a"(ax) : : "cc");         \
        *dst = d;                                                                             \
        return status_flags(ax);                                                              \
    }

HOST_ALU_UNARY(inc, "inc")
HOST_ALU_UNARY(dec, "dec")
HOST_ALU_UNARY(neg, "neg")
#undef HOST_ALU_UNARY

// Shifts and rotates by a nonzero `count` (the caller masks it as the
// guest's processor does, and handles 0, which changes nothing).  The carry
// goes in for rcl and rcr.
#define HOST_SHIFT(name, mnemonic)                                                             \
    template <typename T>                                                                     \
    inline uint64_t name(T *dst, uint8_t count, uint64_t carry_in) {                          \
        uint16_t ax;                                                                          \
        T d = *dst;                                                                           \
        asm("bt $0, %k[i]\n\t" mnemonic " %%cl, %[d]\n\tlahf\n\tseto %%al"                    \
            : [d] "+r"(d), "=&a"(ax)                                                          \
            : [i] "r"(static_cast<uint32_t>(carry_in)), "c"(count)                            \
            : "cc");                                                                          \
        *dst = d;                                                                             \
        return status_flags(ax);                                                              \
    }

HOST_SHIFT(rol, "rol")
HOST_SHIFT(ror, "ror")
HOST_SHIFT(rcl, "rcl")
HOST_SHIFT(rcr, "rcr")
HOST_SHIFT(shl, "shl")
HOST_SHIFT(shr, "shr")
HOST_SHIFT(sar, "sar")
#undef HOST_SHIFT

// Double-precision shifts by a nonzero count: dst = dst:src shifted.
#define HOST_DOUBLE_SHIFT(name, mnemonic)                                                      \
    template <typename T>                                                                     \
    inline uint64_t name(T *dst, T src, uint8_t count) {                                      \
        uint16_t ax;                                                                          \
        T d = *dst;                                                                           \
        asm(mnemonic " %%cl, %[s], %[d]\n\tlahf\n\tseto %%al"                                 \
            : [d] "+r"(d), "=&a"(ax)                                                          \
            : [s] "r"(src), "c"(count)                                                        \
            : "cc");                                                                          \
        *dst = d;                                                                             \
        return status_flags(ax);                                                              \
    }

HOST_DOUBLE_SHIFT(shld, "shld")
HOST_DOUBLE_SHIFT(shrd, "shrd")
#undef HOST_DOUBLE_SHIFT

// dst = dst OP src with no carry in: imul (CF and OF defined), bsf and bsr
// (ZF defined; the destination kept for a zero source).
#define HOST_TWO_OPERAND(name, mnemonic)                                                       \
    template <typename T>                                                                     \
    inline uint64_t name(T *dst, T src) {                                                     \
        uint16_t ax;                                                                          \
        T d = *dst;                                                                           \
        asm(mnemonic " %[s], %[d]\n\tlahf\n\tseto %%al" : [d] "+r"(d), "=&a"(ax) : [s] "r"(src) : "cc"); \
        *dst = d;                                                                             \
        return status_flags(ax);                                                              \
    }

HOST_TWO_OPERAND(imul2, "imul")
HOST_TWO_OPERAND(bsf, "bsf")
HOST_TWO_OPERAND(bsr, "bsr")
#undef HOST_TWO_OPERAND

}  // namespace host_alu
