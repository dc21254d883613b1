// The PC platform's side of a KVM machine: what a stock Linux kernel needs
// and the minimal platform leaves out on purpose.  Reached from
// backend_kvm_init where the platforms differ, and from the devices that
// raise an interrupt line (the serial port, the disk).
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
void pc_platform_set_irq_line(vm_instance *vm, uint32_t irq, int level);

// A device stored `len` bytes into guest RAM at `host` (DMA): on the system
// interpreter, code decoded from those pages is retired, as the guest's own
// write would retire it; under KVM there is nothing to do.
void pc_platform_guest_ram_written(vm_instance *vm, const uint8_t *host, uint64_t len);
