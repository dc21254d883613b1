// The PC platform's PCI bus: configuration mechanism #1 (the address
// register at 0xCF8, data at 0xCFC-0xCFF in bytes, words or dwords), bus 0
// with a host bridge at 00.0 and, when the machine has a disk, the virtio
// block device at 01.0 behind an I/O BAR.  Every other slot, function and
// bus reads all ones.  There is no firmware: the BAR and the interrupt line
// register come up assigned, as a PC BIOS leaves them, and a kernel finds
// the bus by probing the ports directly and takes the interrupt line
// register as the device's IRQ (no ACPI, MP or $PIR table is needed).
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"
#include "virtio/blk_device.h"

constexpr uint16_t kPciConfigAddressPort = 0xCF8;
constexpr uint16_t kPciConfigDataPort = 0xCFC;
constexpr uint16_t kPciDiskIoBase = 0xC000;  // the disk's BAR at power-on
constexpr uint8_t kPciDiskSlot = 1;
constexpr uint32_t kPcDiskIrq = 11;          // legacy INTA of the disk, through the PIC

// What the guest can change in a function's configuration header.
struct pci_function {
    bool present;
    uint16_t command;   // I/O, memory, bus master, INTx disable
    uint32_t bar0;      // I/O base, or 0 for a function without a BAR
    uint8_t irq_line;   // the interrupt line register: scratch for the OS
};

// The record behind vm_instance::pci, on "pc" only.
struct pci_bus {
    uint32_t config_address;  // the last dword written to 0xCF8
    pci_function bridge;
    pci_function disk;
    virtio_blk blk;           // behind `disk` when disk.present
};

// Power-on state: the host bridge, and the disk's function when `fd` is an
// open backing file (-1: no disk).
void pci_bus_reset(pci_bus *bus, int32_t fd, uint64_t capacity, bool readonly);

// Ports 0xCF8-0xCFF.
bool pci_is_config_port(uint16_t port);
uint32_t pci_config_port_in(vm_instance *vm, pci_bus *bus, uint16_t port, int size);
void pci_config_port_out(vm_instance *vm, pci_bus *bus, uint16_t port, uint32_t value, int size);

// A port that a function's I/O BAR decodes (its I/O space enabled): true
// and the access served, false when no BAR claims the port.
bool pci_io_in(vm_instance *vm, pci_bus *bus, uint16_t port, int size, uint32_t *value);
bool pci_io_out(vm_instance *vm, pci_bus *bus, uint16_t port, uint32_t value, int size);
