// The PC platform under KVM: in-kernel interrupt controllers and timer, the
// host's CPUID table, entry with interrupts disabled, and the interrupt line
// the serial port raises.
#include <linux/kvm.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "pc_platform.h"

namespace {

// KVM answers E2BIG when the table has more entries than this; hosts report
// well under a hundred.
constexpr uint32_t kMaxCpuidEntries = 256;
constexpr uint64_t kEntryRflags = 0x002;  // bit 1 is always set; IF clear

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

// The header, then room for the entries, in one buffer.
alignas(8) uint8_t s_cpuid_table[sizeof(cpuid_table_header) + kMaxCpuidEntries * sizeof(kvm_cpuid_entry2)];

void set_error(vm_instance *vm, const char *text) {
    snprintf(vm->error, sizeof vm->error, "%s", text);
}

}  // namespace

int pc_platform_create_interrupt_controller(vm_instance *vm) {
    if (ioctl(vm->vm_fd, KVM_CREATE_IRQCHIP, 0) < 0) {
        set_error(vm, "KVM_CREATE_IRQCHIP failed");
        return -1;
    }
    // Flags 0: no dummy speaker port, so port 0x61 keeps the device map.
    kvm_pit_config pit;
    memset(&pit, 0, sizeof pit);
    if (ioctl(vm->vm_fd, KVM_CREATE_PIT2, &pit) < 0) {
        set_error(vm, "KVM_CREATE_PIT2 failed");
        return -1;
    }
    return 0;
}

int pc_platform_prepare_vcpu(vm_instance *vm) {
    // Static: about 10 KiB, more than a caller's stack should take; creation
    // runs under the process-wide lock, so one table serves every machine.
    memset(s_cpuid_table, 0, sizeof s_cpuid_table);
    cpuid_table_header *table = reinterpret_cast<cpuid_table_header *>(s_cpuid_table);
    table->nent = kMaxCpuidEntries;
    if (ioctl(vm->kvm_fd, kGetSupportedCpuid, table) < 0) {
        set_error(vm, "KVM_GET_SUPPORTED_CPUID failed");
        return -1;
    }
    if (ioctl(vm->vcpu_fd, kSetCpuid2, table) < 0) {
        set_error(vm, "KVM_SET_CPUID2 failed");
        return -1;
    }
    kvm_regs regs;
    if (ioctl(vm->vcpu_fd, KVM_GET_REGS, &regs) < 0) {
        set_error(vm, "KVM_GET_REGS failed");
        return -1;
    }
    regs.rflags = kEntryRflags;
    if (ioctl(vm->vcpu_fd, KVM_SET_REGS, &regs) < 0) {
        set_error(vm, "KVM_SET_REGS failed");
        return -1;
    }
    return 0;
}

void pc_platform_set_irq_line(vm_instance *vm, uint32_t irq, int level) {
    if (vm->vm_fd < 0) return;
    kvm_irq_level line;
    memset(&line, 0, sizeof line);
    line.irq = irq;
    line.level = level;
    // A failure has no one to report to; the level is retried at the next change.
    ioctl(vm->vm_fd, KVM_IRQ_LINE, &line);
}
