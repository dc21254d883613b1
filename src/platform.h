// What differs between the two platforms, decided once: each platform is one
// constant record, and vm->platform (set by vm_create from "platform", or by
// a direct caller before the first device or boot call) selects it.  Both
// backends and every device read the record instead of asking which
// platform, or which backend, they serve: the port table routes the guest's
// port I/O, the memory map places RAM, the boot CPU state and the CPUID
// policy are loaded by the backend, and a device raises an interrupt line
// through platform_set_irq_line whoever holds the interrupt controller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nimbrava-vm.h"
#include "pc/memory_map.h"

// One range of the guest's port space and the device that serves it.  The
// value is 32 bits wide; only the PCI registers look at the access size.
struct port_range {
    uint16_t first;
    uint16_t last;
    uint32_t (*in)(vm_instance *vm, uint16_t port, int size);
    void (*out)(vm_instance *vm, uint16_t port, uint32_t value, int size);
};

// A platform's port map: the first range that holds the port serves it; a
// port no range holds reads all ones and ignores writes.
struct port_table {
    const port_range *ranges;
    size_t count;
};

// What the guest's CPUID tells it.
enum cpuid_policy : uint8_t {
    // Leaf 0x80000001's long-mode bit and nothing else: the smallest table
    // that makes a long-mode boot state valid under KVM.
    kCpuidLongModeOnly,
    // A whole processor: under KVM the host's supported table with the
    // topology of one vCPU, on the system interpreter its own CPU model.
    kCpuidFullModel,
};

// Where the devices' interrupt lines go.
enum interrupt_sink : uint8_t {
    kInterruptsNone,  // no controller: a raised line goes nowhere
    // An 8259A pair: KVM's in-kernel controllers (with the I/O APIC and the
    // PIT, which then serve their own ports) or the system interpreter's.
    kInterruptsPic,
};

// Which interpreter runs the machine where KVM does not.
enum interpreter_kind : uint8_t {
    kConsoleInterpreter,  // backend_user: the instruction forms of the built-in guest
    kSystemInterpreter,   // system_cpu: a whole x86-64 processor
};

struct platform_record {
    const char *name;
    const port_table *ports;
    // Memory map: RAM from ram_hole_start up moves to ram_high_start, so
    // that no RAM lies in between (UINT64_MAX: RAM is one piece at 0).
    uint64_t ram_hole_start;
    uint64_t ram_high_start;
    bool ram_huge_pages;  // guest RAM is advised onto 2 MiB host pages
    bool loads_initrd;    // initrd_path is loaded beside the kernel
    bool pci_bus;         // a PCI bus, with the disk when disk_path names one
    uint64_t boot_rflags; // the one boot register the platforms set apart
    cpuid_policy cpuid;
    interrupt_sink interrupts;
    interpreter_kind interpreter;
    // The serial port: its interrupt line (kNoIrqLine: none, and IER, IIR
    // and FCR are plain storage), its MCR at reset, and whether the
    // transmitter reports itself busy while stdout_rb has no room.
    int32_t serial_irq;
    uint8_t serial_mcr_at_reset;
    bool serial_transmitter_waits;
};

constexpr int32_t kNoIrqLine = -1;

// The two platforms' port tables (devices.cpp).
extern const port_table devices_minimal_ports;
extern const port_table devices_pc_ports;

// The original machine: the ports of a polled console, RAM in one piece,
// interrupts enabled at entry and nothing that could raise one.
inline constexpr platform_record kMinimalPlatform = {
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
inline constexpr platform_record kPcPlatform = {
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

// The record of vm->platform; any value but VM_PLATFORM_PC is the default
// platform's.  Inline: the interpreter's page walks reach it through the
// memory map.
inline const platform_record *platform_of(const vm_instance *vm) {
    return vm->platform == VM_PLATFORM_PC ? &kPcPlatform : &kMinimalPlatform;
}

// Any thread: puts `level` (0 or 1) on interrupt line `irq` of the
// platform's interrupt controller, whichever backend holds it (nothing
// without one, or on a record that has none yet).
void platform_set_irq_line(vm_instance *vm, uint32_t irq, int level);

// A device stored `len` bytes into guest RAM at `host` (DMA): on the system
// interpreter, code decoded from those pages is retired, as the guest's own
// write would retire it; under KVM there is nothing to do.
void platform_guest_ram_written(vm_instance *vm, const uint8_t *host, uint64_t len);
