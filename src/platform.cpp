// The interrupt sink the devices raise their lines through.
#include "platform.h"

#include "pc/pc_platform.h"
#include "x86/system_cpu.h"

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
