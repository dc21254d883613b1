// Arithmetic with exact status flags, computed by the host processor: the
// library runs on x86-64 only, and the host's own instruction gives every
// flag (AF, PF, OF of every width) as a processor of this architecture does.
// Each helper takes the guest's RFLAGS for a carry in and returns the host's
// RFLAGS after the operation.
#pragma once

#include <stdint.h>

namespace host_alu {

// dst = dst OP src for the widths 1, 2, 4, 8.  `carry_in` is the guest's CF
// for adc and sbb.
#define HOST_ALU_BINARY(name, mnemonic)                                                         \
    template <typename T>                                                                      \
    inline uint64_t name(T *dst, T src, uint64_t carry_in) {                                   \
        uint64_t flags;                                                                        \
        T d = *dst;                                                                            \
        asm("bt $0, %[c]\n\t" mnemonic " %[s], %[d]\n\tpushfq\n\tpopq %[f]"                    \
            : [d] "+r"(d), [f] "=r"(flags)                                                     \
            : [s] "r"(src), [c] "r"(carry_in)                                                  \
            : "cc");                                                                           \
        *dst = d;                                                                              \
        return flags;                                                                          \
    }

HOST_ALU_BINARY(add, "add")
HOST_ALU_BINARY(or_, "or")
HOST_ALU_BINARY(adc, "adc")
HOST_ALU_BINARY(sbb, "sbb")
HOST_ALU_BINARY(and_, "and")
HOST_ALU_BINARY(sub, "sub")
HOST_ALU_BINARY(xor_, "xor")
#undef HOST_ALU_BINARY

#define HOST_ALU_UNARY(name, mnemonic)                                                          \
    template <typename T>                                                                      \
    inline uint64_t name(T *dst, uint64_t flags_in) {                                          \
        uint64_t flags;                                                                        \
        T d = *dst;                                                                            \
        asm("pushq %[i]\n\tpopfq\n\t" mnemonic " %[d]\n\tpushfq\n\tpopq %[f]"                  \
            : [d] "+r"(d), [f] "=r"(flags)                                                     \
            : [i] "r"(flags_in & 0x8D5)                                                        \
            : "cc");                                                                           \
        *dst = d;                                                                              \
        return flags;                                                                          \
    }

HOST_ALU_UNARY(inc, "inc")
HOST_ALU_UNARY(dec, "dec")
HOST_ALU_UNARY(neg, "neg")
#undef HOST_ALU_UNARY

// Shifts and rotates by `count` (already the instruction's count, masked by
// the host as the guest's processor masks it).  The incoming status flags
// are the guest's, so a count that changes no flag leaves them as they were.
#define HOST_SHIFT(name, mnemonic)                                                              \
    template <typename T>                                                                      \
    inline uint64_t name(T *dst, uint8_t count, uint64_t flags_in) {                           \
        uint64_t flags;                                                                        \
        T d = *dst;                                                                            \
        asm("pushq %[i]\n\tpopfq\n\t" mnemonic " %%cl, %[d]\n\tpushfq\n\tpopq %[f]"            \
            : [d] "+r"(d), [f] "=r"(flags)                                                     \
            : [i] "r"(flags_in & 0x8D5), "c"(count)                                            \
            : "cc");                                                                           \
        *dst = d;                                                                              \
        return flags;                                                                          \
    }

HOST_SHIFT(rol, "rol")
HOST_SHIFT(ror, "ror")
HOST_SHIFT(rcl, "rcl")
HOST_SHIFT(rcr, "rcr")
HOST_SHIFT(shl, "shl")
HOST_SHIFT(shr, "shr")
HOST_SHIFT(sar, "sar")
#undef HOST_SHIFT

// Double-precision shifts: dst = dst:src shifted by count.
#define HOST_DOUBLE_SHIFT(name, mnemonic)                                                       \
    template <typename T>                                                                      \
    inline uint64_t name(T *dst, T src, uint8_t count, uint64_t flags_in) {                    \
        uint64_t flags;                                                                        \
        T d = *dst;                                                                            \
        asm("pushq %[i]\n\tpopfq\n\t" mnemonic " %%cl, %[s], %[d]\n\tpushfq\n\tpopq %[f]"      \
            : [d] "+r"(d), [f] "=r"(flags)                                                     \
            : [s] "r"(src), [i] "r"(flags_in & 0x8D5), "c"(count)                              \
            : "cc");                                                                           \
        *dst = d;                                                                              \
        return flags;                                                                          \
    }

HOST_DOUBLE_SHIFT(shld, "shld")
HOST_DOUBLE_SHIFT(shrd, "shrd")
#undef HOST_DOUBLE_SHIFT

// Multiplications: the flags (CF, OF; the rest as the host leaves them).
template <typename T>
inline uint64_t imul2(T *dst, T src) {
    uint64_t flags;
    T d = *dst;
    asm("imul %[s], %[d]\n\tpushfq\n\tpopq %[f]" : [d] "+r"(d), [f] "=r"(flags) : [s] "r"(src) : "cc");
    *dst = d;
    return flags;
}

// Bit scans and tests.
template <typename T>
inline uint64_t bsf(T *dst, T src) {
    uint64_t flags;
    T d = *dst;
    asm("bsf %[s], %[d]\n\tpushfq\n\tpopq %[f]" : [d] "+r"(d), [f] "=r"(flags) : [s] "r"(src) : "cc");
    *dst = d;
    return flags;
}

template <typename T>
inline uint64_t bsr(T *dst, T src) {
    uint64_t flags;
    T d = *dst;
    asm("bsr %[s], %[d]\n\tpushfq\n\tpopq %[f]" : [d] "+r"(d), [f] "=r"(flags) : [s] "r"(src) : "cc");
    *dst = d;
    return flags;
}

}  // namespace host_alu
