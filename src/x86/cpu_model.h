// What the system interpreter tells the guest it is: the CPUID leaves and
// the model-specific registers, as data in one place, so what is announced
// and what is implemented can be compared at a glance.
#pragma once

#include <stdint.h>

#include "machine.h"

struct x86_cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

// `speculating`: the answers of the speculating model (x86_machine's
// speculating_model), else those of the default one.
x86_cpuid_result x86_cpuid(uint32_t leaf, uint32_t subleaf, bool speculating = false);

// rdmsr and wrmsr: false with #GP raised for an MSR the model does not have
// or a value it refuses.
bool x86_read_msr(x86_machine *m, uint32_t msr, uint64_t *value);
bool x86_write_msr(x86_machine *m, uint32_t msr, uint64_t value);

// The guest's time stamp counter now: 1 GHz from the host's monotonic clock,
// so it advances with real time, also while the guest halts.
uint64_t x86_read_tsc(x86_machine *m);
constexpr uint64_t kTscHz = 1000000000;
