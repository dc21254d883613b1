// The guest state two engines must agree on after the same code, as text:
// empty when they agree, else each field that differs with both values.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "x86/machine.h"

inline std::string hex(uint64_t v) {
    char text[24];
    snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// Registers, rip, flags, the last fault, the halt, the ring, a shutdown and
// the instruction count of `a` against `b` (the reference).
inline std::string cpu_state_differences(const x86_machine *a, const x86_machine *b) {
    static const char *const kGpr[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    const x86_cpu &x = a->cpu, &y = b->cpu;
    std::string why;
    auto field = [&why](const char *name, uint64_t p, uint64_t q) {
        if (p != q) why += std::string(" ") + name + ": " + hex(p) + " want " + hex(q);
    };
    for (unsigned i = 0; i < 16; i++) field(kGpr[i], x.gpr[i], y.gpr[i]);
    field("rip", x.rip, y.rip);
    field("rflags", x.rflags, y.rflags);
    field("cr2", x.cr2, y.cr2);
    field("fault vector", x.fault_vector, y.fault_vector);
    field("fault error", x.fault_error, y.fault_error);
    field("fault has error", x.fault_has_error, y.fault_has_error);
    field("halted", x.halted, y.halted);
    field("cpl", x.cpl, y.cpl);
    field("shutdown", a->shutdown, b->shutdown);
    field("instructions", a->instructions, b->instructions);
    return why;
}
