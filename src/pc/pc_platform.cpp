// The PC platform under KVM: in-kernel interrupt controllers and timer, and
// the lines the devices raise into them.
#include <linux/kvm.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "pc_platform.h"

namespace {

void set_error(vm_instance *vm, const char *text) {
    snprintf(vm->error, sizeof vm->error, "%s", text);
}

}  // namespace

int pc_platform_create_interrupt_controller(vm_instance *vm) {
    if (ioctl(vm->vm_fd, KVM_CREATE_IRQCHIP, 0) < 0) {
        set_error(vm, "KVM_CREATE_IRQCHIP failed");
        return -1;
    }
    // Port 0x61 (channel 2's gate and output) is the timer's, as on the
    // system interpreter: the kernel's PIT serves it too.
    kvm_pit_config pit;
    memset(&pit, 0, sizeof pit);
    pit.flags = KVM_PIT_SPEAKER_DUMMY;
    if (ioctl(vm->vm_fd, KVM_CREATE_PIT2, &pit) < 0) {
        set_error(vm, "KVM_CREATE_PIT2 failed");
        return -1;
    }
    return 0;
}

void pc_platform_kvm_set_irq_line(vm_instance *vm, uint32_t irq, int level) {
    if (vm->vm_fd < 0) return;
    kvm_irq_level line;
    memset(&line, 0, sizeof line);
    line.irq = irq;
    line.level = level;
    // A failure has no one to report to; the level is retried at the next change.
    ioctl(vm->vm_fd, KVM_IRQ_LINE, &line);
}

