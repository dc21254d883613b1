// CPUID tables set on a KVM vCPU: the long-mode minimum of the default
// platform and the host's supported table of the PC platform, with the
// topology of one vCPU.
#include <linux/kvm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include "kvm_cpuid.h"
#include "pc/cpu_topology.h"

namespace {

// KVM answers E2BIG when the table has more entries than this; hosts report
// well under a hundred.
constexpr uint32_t kMaxCpuidEntries = 256;
constexpr uint32_t kExtendedMaxLeaf = 0x80000000;
constexpr uint32_t kExtendedFeatures = 0x80000001;
constexpr uint32_t kLongModeBit = 1u << 29;

// The kernel's header declares kvm_cpuid2's flexible array in a way that C++
// sizes at 12 bytes rather than the kernel's 8, and the size is part of the
// request codes: header and codes are built here from the kernel's layout.
struct cpuid_table_header {
    uint32_t nent;
    uint32_t padding;
};
static_assert(sizeof(cpuid_table_header) == 8 && sizeof(kvm_cpuid_entry2) == 40);
constexpr unsigned long kGetSupportedCpuid = _IOWR(KVMIO, 0x05, cpuid_table_header);
constexpr unsigned long kSetCpuid2 = _IOW(KVMIO, 0x90, cpuid_table_header);

// A header followed by its entries, as the requests take them.
template <uint32_t Entries>
struct cpuid_table {
    cpuid_table_header header;
    kvm_cpuid_entry2 entries[Entries];
};

void set_error(vm_instance *vm, const char *text) {
    snprintf(vm->error, sizeof vm->error, "%s", text);
}

}  // namespace

int kvm_cpuid_set_long_mode_only(vm_instance *vm) {
    cpuid_table<2> table;
    memset(&table, 0, sizeof table);
    table.header.nent = 2;
    table.entries[0].function = kExtendedMaxLeaf;
    table.entries[0].eax = kExtendedFeatures;
    table.entries[1].function = kExtendedFeatures;
    table.entries[1].edx = kLongModeBit;
    if (ioctl(vm->vcpu_fd, kSetCpuid2, &table) < 0) {
        set_error(vm, "KVM_SET_CPUID2 failed");
        return -1;
    }
    return 0;
}

int kvm_cpuid_set_supported(vm_instance *vm) {
    // About 10 KiB: on the heap, one per call, so concurrent creations never
    // share it.
    auto *table = static_cast<cpuid_table<kMaxCpuidEntries> *>(calloc(1, sizeof(cpuid_table<kMaxCpuidEntries>)));
    if (table == nullptr) {
        set_error(vm, "KVM_GET_SUPPORTED_CPUID failed");
        return -1;
    }
    int result = 0;
    table->header.nent = kMaxCpuidEntries;
    if (ioctl(vm->kvm_fd, kGetSupportedCpuid, table) < 0) {
        set_error(vm, "KVM_GET_SUPPORTED_CPUID failed");
        result = -1;
    } else {
        // As reported, the table describes the host CPU this thread ran on.
        cpu_topology_single_vcpu(table->entries, &table->header.nent, kMaxCpuidEntries);
        if (ioctl(vm->vcpu_fd, kSetCpuid2, table) < 0) {
            set_error(vm, "KVM_SET_CPUID2 failed");
            result = -1;
        }
    }
    free(table);
    return result;
}
