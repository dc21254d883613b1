// The PC platform's side of a KVM machine: the in-kernel interrupt
// controllers and timer that the platform record's interrupt sink names.
// Reached from backend_kvm_init, and from the sink (platform.cpp) when a
// device raises a line on a KVM machine.
#pragma once

#include "nimbrava-vm.h"

// Interrupt controllers (PIC, I/O APIC, local APIC) and the timer (PIT) in the
// kernel.  Must run after KVM_CREATE_VM and before KVM_CREATE_VCPU: the vCPU
// takes its local APIC from the in-kernel controller when it is created.
// The PIC and PIT ports are then served by KVM and never reach the devices.
// 0, or -1 with a text in vm->error.
int pc_platform_create_interrupt_controller(vm_instance *vm);

// Puts `level` (0 or 1) on interrupt line `irq` of the in-kernel controller.
// Safe from any thread: it touches nothing in the record but vm_fd.  Does
// nothing without a VM descriptor (a record built by hand).
void pc_platform_kvm_set_irq_line(vm_instance *vm, uint32_t irq, int level);
