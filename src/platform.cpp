// The two platforms' records, and the interrupt sink the devices raise
// their lines through.
#include "platform.h"

#include "devices_internal.h"
#include "pc/memory_map.h"
#include "pc/pc_platform.h"
#include "x86/system_cpu.h"

namespace {

// The original machine: the ports of a polled console, RAM in one piece,
// interrupts enabled at entry and nothing that could raise one.
constexpr platform_record kMinimal = {
    .name = "minimal",
    .ports = &devices_minimal_ports,
    .ram_hole_start = UINT64_MAX,
    .ram_high_start = UINT64_MAX,
    .ram_huge_pages = false,
    .loads_initrd = false,
    .pci_bus = false,
    .boot_rflags = 0x202,
    .cpuid = kCpuidLongModeOnly,
    .interrupts = kInterruptsNone,
    .interpreter = kConsoleInterpreter,
    .serial_irq = kNoIrqLine,
    .serial_mcr_at_reset = 0x08,  // OUT2, as it always was
    .serial_transmitter_waits = false,
};

// What a stock Linux kernel needs: interrupt controllers and a timer, PCI,
// the hole below 4 GiB, a whole processor, and interrupts off at entry as
// Linux's boot protocol asks.
constexpr platform_record kPc = {
    .name = "pc",
    .ports = &devices_pc_ports,
    .ram_hole_start = kPcHoleStart,
    .ram_high_start = kPcHighRamStart,
    .ram_huge_pages = true,
    .loads_initrd = true,
    .pci_bus = true,
    .boot_rflags = 0x002,
    .cpuid = kCpuidFullModel,
    .interrupts = kInterruptsPic,
    .interpreter = kSystemInterpreter,
    .serial_irq = VM_PC_SERIAL_IRQ,
    // A 16550 resets MCR to 0: the interrupt gate (OUT2) stays closed until
    // the driver opens it, after its probe has toggled IER.
    .serial_mcr_at_reset = 0x00,
    // So that a guest that waits for THRE loses no byte to a slow reader.
    .serial_transmitter_waits = true,
};

}  // namespace

const platform_record *platform_of(const vm_instance *vm) {
    return vm->platform == VM_PLATFORM_PC ? &kPc : &kMinimal;
}

void platform_set_irq_line(vm_instance *vm, uint32_t irq, int level) {
    if (platform_of(vm)->interrupts == kInterruptsNone) return;
    // The controller is the system interpreter's when it runs the machine,
    // else the kernel's.
    if (vm->system_cpu != nullptr) {
        system_cpu_set_irq_line(vm, irq, level);
    } else {
        pc_platform_kvm_set_irq_line(vm, irq, level);
    }
}

void platform_guest_ram_written(vm_instance *vm, const uint8_t *host, uint64_t len) {
    system_cpu_ram_written(vm, host, len);
}
