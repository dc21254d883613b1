// CPUID tables for a KVM vCPU.  KVM checks the special registers against the
// CPU model the vCPU's table describes (a long-mode EFER needs a table that
// announces long mode), so a table is set before KVM_SET_SREGS on every
// platform.
#pragma once

#include "nimbrava-vm.h"

// The smallest table that makes the long-mode boot state valid: leaf
// 0x80000000 announcing 0x80000001, and 0x80000001 with only the long-mode
// bit (EDX bit 29).  0, or -1 with "KVM_SET_CPUID2 failed" in vm->error.
int kvm_cpuid_set_long_mode_only(vm_instance *vm);

// The table KVM supports on this host, set on the vCPU with the topology of
// one vCPU whose APIC ID is 0 (pc/cpu_topology.h) in place of the host's.
// 0, or -1 with "KVM_GET_SUPPORTED_CPUID failed" or "KVM_SET_CPUID2 failed"
// in vm->error.
int kvm_cpuid_set_supported(vm_instance *vm);
