// Width dispatch for the host-computed arithmetic: the guest's operand size
// picks the host instruction of the same width.
#pragma once

#include <stdint.h>

#include "host_alu.h"

// The eight ALU operations in opcode order: add, or, adc, sbb, and, sub,
// xor, cmp.  cmp computes like sub and keeps the destination.
template <typename T>
inline uint64_t alu_typed(unsigned op, uint64_t *dst, uint64_t src, uint64_t rflags) {
    T d = static_cast<T>(*dst);
    const T s = static_cast<T>(src);
    uint64_t flags = 0;
    switch (op & 7) {
        case 0: flags = host_alu::add(&d, s, rflags); break;
        case 1: flags = host_alu::or_(&d, s, rflags); break;
        case 2: flags = host_alu::adc(&d, s, rflags); break;
        case 3: flags = host_alu::sbb(&d, s, rflags); break;
        case 4: flags = host_alu::and_(&d, s, rflags); break;
        case 5: flags = host_alu::sub(&d, s, rflags); break;
        case 6: flags = host_alu::xor_(&d, s, rflags); break;
        default: flags = host_alu::sub(&d, s, rflags); return flags;
    }
    *dst = d;
    return flags;
}

inline uint64_t alu_sized(unsigned op, unsigned size, uint64_t *dst, uint64_t src, uint64_t rflags) {
    switch (size) {
        case 1: return alu_typed<uint8_t>(op, dst, src, rflags);
        case 2: return alu_typed<uint16_t>(op, dst, src, rflags);
        case 4: return alu_typed<uint32_t>(op, dst, src, rflags);
        default: return alu_typed<uint64_t>(op, dst, src, rflags);
    }
}

// inc, dec, neg (0, 1, 2) and the shifts (ModRM.reg order: rol, ror, rcl,
// rcr, shl, shr, shl, sar) by width.  Rotates define CF and OF only.
template <typename T>
inline uint64_t unary_typed(unsigned op, uint64_t *dst) {
    T d = static_cast<T>(*dst);
    uint64_t flags;
    switch (op) {
        case 0: flags = host_alu::inc(&d); break;
        case 1: flags = host_alu::dec(&d); break;
        default: flags = host_alu::neg(&d); break;
    }
    *dst = d;
    return flags;
}

inline uint64_t unary_sized(unsigned op, unsigned size, uint64_t *dst) {
    switch (size) {
        case 1: return unary_typed<uint8_t>(op, dst);
        case 2: return unary_typed<uint16_t>(op, dst);
        case 4: return unary_typed<uint32_t>(op, dst);
        default: return unary_typed<uint64_t>(op, dst);
    }
}

template <typename T>
inline uint64_t shift_typed(unsigned op, uint64_t *dst, uint8_t count, uint64_t rflags) {
    T d = static_cast<T>(*dst);
    uint64_t flags;
    switch (op & 7) {
        case 0: flags = host_alu::rol(&d, count, rflags); break;
        case 1: flags = host_alu::ror(&d, count, rflags); break;
        case 2: flags = host_alu::rcl(&d, count, rflags); break;
        case 3: flags = host_alu::rcr(&d, count, rflags); break;
        case 5: flags = host_alu::shr(&d, count, rflags); break;
        case 7: flags = host_alu::sar(&d, count, rflags); break;
        default: flags = host_alu::shl(&d, count, rflags); break;
    }
    *dst = d;
    return flags;
}

inline uint64_t shift_sized(unsigned op, unsigned size, uint64_t *dst, uint8_t count, uint64_t rflags) {
    switch (size) {
        case 1: return shift_typed<uint8_t>(op, dst, count, rflags);
        case 2: return shift_typed<uint16_t>(op, dst, count, rflags);
        case 4: return shift_typed<uint32_t>(op, dst, count, rflags);
        default: return shift_typed<uint64_t>(op, dst, count, rflags);
    }
}
