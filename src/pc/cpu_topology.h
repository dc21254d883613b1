// The PC platform's CPU topology: one vCPU, APIC ID 0.  KVM reports the
// leaves that describe the topology as the host CPU that ran the request
// sees them (its own APIC ID, its count of cores and threads), and leaves
// them to userspace to fill; this writes the values of a single-core,
// single-thread package over them, so the table is the same whatever host
// CPU created the machine and agrees with the vCPU's local APIC.
#pragma once

#include <linux/kvm.h>
#include <stdint.h>

// Rewrites the `*count` entries of `entries` (room for `capacity`) in place:
//   leaf 1: EBX[31:24] initial APIC ID 0, EBX[23:16] one logical processor;
//   leaves 0xB and 0x1F, when present: exactly an SMT level and a core level
//     of one logical processor each, x2APIC ID 0 (the core level only when
//     the table has room for it; an absent subleaf reads as invalid);
//   leaf 4 and 0x8000001D: no cache shared with another thread or core;
//   0x80000008: one core (ECX NC and ApicIdSize 0);
//   0x8000001E: extended APIC ID 0, core 0 with one thread, node 0 of one.
// Everything else is left as it was.
void cpu_topology_single_vcpu(kvm_cpuid_entry2 *entries, uint32_t *count, uint32_t capacity);
