// The PCI bus of the PC platform: configuration space of its two functions
// and the routing of the disk's BAR.
#include "pci.h"

#include <string.h>

namespace {

constexpr uint32_t kUnclaimed = 0xFFFFFFFFu;
constexpr uint32_t kConfigEnable = 0x80000000u;
constexpr uint32_t kConfigAddressMask = 0x80FFFFFCu;  // enable, bus, device, function, dword

constexpr uint16_t kHeaderBytes = 64;
constexpr uint16_t kCommandWritable = 0x0407;  // I/O, memory, bus master, INTx disable
constexpr uint16_t kCommandIo = 0x0001;
constexpr uint8_t kBarIoSpace = 0x01;

// Identities.  The host bridge needs only its class (a kernel's sanity check
// of mechanism #1 looks for a host bridge on bus 0); the disk is a
// transitional virtio device (legacy interface, revision 0) whose subsystem
// says "block".
constexpr uint16_t kVendorVirtio = 0x1AF4;
constexpr uint16_t kDeviceHostBridge = 0x10FF;
constexpr uint16_t kDeviceVirtioBlock = 0x1001;
constexpr uint16_t kSubsystemBlock = 2;
constexpr uint32_t kClassHostBridge = 0x060000;
constexpr uint32_t kClassStorageOther = 0x018000;
constexpr uint8_t kPinIntA = 1;

struct identity {
    uint16_t device;
    uint32_t class_code;
    uint16_t subsystem;
    uint8_t pin;
    uint16_t bar_bytes;  // 0: no BAR
};

constexpr identity kBridge = {kDeviceHostBridge, kClassHostBridge, 0, 0, 0};
constexpr identity kDisk = {kDeviceVirtioBlock, kClassStorageOther, kSubsystemBlock, kPinIntA, kVirtioBlkRegisterBytes};

void put(uint8_t *h, uint16_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) h[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 64-byte type 0 header; the rest of the 256 bytes reads 0 (no
// capability list: the status register says so).
void build_header(const pci_function *f, const identity *id, uint8_t *h) {
    memset(h, 0, kHeaderBytes);
    put(h, 0x00, kVendorVirtio, 2);
    put(h, 0x02, id->device, 2);
    put(h, 0x04, f->command, 2);
    put(h, 0x08, id->class_code << 8, 4);  // revision 0
    if (id->bar_bytes != 0) put(h, 0x10, f->bar0 | kBarIoSpace, 4);
    if (id->subsystem != 0) {
        put(h, 0x2C, kVendorVirtio, 2);
        put(h, 0x2E, id->subsystem, 2);
    }
    put(h, 0x3C, f->irq_line, 1);
    put(h, 0x3D, id->pin, 1);
}

// The function the address register selects, or null for an absent one.
pci_function *selected(pci_bus *bus, const identity **id) {
    const uint32_t a = bus->config_address;
    if ((a & kConfigEnable) == 0) return nullptr;
    const uint32_t bus_number = (a >> 16) & 0xFF;
    const uint32_t slot = (a >> 11) & 0x1F;
    const uint32_t function = (a >> 8) & 0x7;
    if (bus_number != 0 || function != 0) return nullptr;
    if (slot == 0 && bus->bridge.present) {
        *id = &kBridge;
        return &bus->bridge;
    }
    if (slot == kPciDiskSlot && bus->disk.present) {
        *id = &kDisk;
        return &bus->disk;
    }
    return nullptr;
}

// One byte of a configuration write.  Only the command register, the BAR
// (aligned to its size, in the 16-bit I/O space) and the interrupt line
// take writes; the size probe's all-ones write reads back as the size mask.
void write_config_byte(pci_function *f, const identity *id, uint32_t offset, uint8_t value) {
    if (offset == 0x04 || offset == 0x05) {
        const int shift = 8 * static_cast<int>(offset - 0x04);
        const uint16_t keep = static_cast<uint16_t>(f->command & ~(0xFF << shift));
        f->command = static_cast<uint16_t>((keep | (value << shift)) & kCommandWritable);
    } else if (offset >= 0x10 && offset <= 0x13 && id->bar_bytes != 0) {
        const int shift = 8 * static_cast<int>(offset - 0x10);
        const uint32_t merged = (f->bar0 & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
        f->bar0 = merged & 0xFFFFu & ~static_cast<uint32_t>(id->bar_bytes - 1);
    } else if (offset == 0x3C) {
        f->irq_line = value;
    }
}

bool decodes(const pci_function *f, uint16_t port) {
    return f->present && (f->command & kCommandIo) != 0 && f->bar0 != 0 && port >= f->bar0 &&
           port - f->bar0 < kVirtioBlkRegisterBytes;
}

}  // namespace

void pci_bus_reset(pci_bus *bus, int32_t fd, uint64_t capacity, bool readonly) {
    memset(bus, 0, sizeof *bus);
    bus->bridge.present = true;
    bus->disk.present = fd >= 0;
    bus->disk.bar0 = kPciDiskIoBase;
    bus->disk.irq_line = static_cast<uint8_t>(kPcDiskIrq);
    virtio_blk_reset_device(&bus->blk, fd, capacity, readonly, kPcDiskIrq);
}

bool pci_is_config_port(uint16_t port) {
    return port >= kPciConfigAddressPort && port <= kPciConfigDataPort + 3;
}

uint32_t pci_config_port_in(vm_instance *, pci_bus *bus, uint16_t port, int size) {
    // The address register answers dword reads only; byte and word accesses
    // to 0xCF8-0xCFB are not the bus's.
    if (port < kPciConfigDataPort) return port == kPciConfigAddressPort && size == 4 ? bus->config_address : kUnclaimed;
    const identity *id = nullptr;
    const pci_function *f = selected(bus, &id);
    if (f == nullptr) return kUnclaimed;
    uint8_t h[kHeaderBytes];
    build_header(f, id, h);
    const uint32_t first = (bus->config_address & 0xFC) + (port - kPciConfigDataPort);
    uint32_t value = 0;
    for (int i = 0; i < size; i++) {
        const uint32_t at = first + static_cast<uint32_t>(i);
        const uint8_t byte = at < kHeaderBytes ? h[at] : (at < 256 ? 0 : 0xFF);
        value |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return value;
}

void pci_config_port_out(vm_instance *, pci_bus *bus, uint16_t port, uint32_t value, int size) {
    if (port < kPciConfigDataPort) {
        if (port == kPciConfigAddressPort && size == 4) bus->config_address = value & kConfigAddressMask;
        return;
    }
    const identity *id = nullptr;
    pci_function *f = selected(bus, &id);
    if (f == nullptr) return;
    const uint32_t first = (bus->config_address & 0xFC) + (port - kPciConfigDataPort);
    for (int i = 0; i < size; i++) write_config_byte(f, id, first + static_cast<uint32_t>(i), static_cast<uint8_t>(value >> (8 * i)));
}

bool pci_io_in(vm_instance *vm, pci_bus *bus, uint16_t port, int size, uint32_t *value) {
    if (!decodes(&bus->disk, port)) return false;
    *value = virtio_blk_read(vm, &bus->blk, static_cast<uint16_t>(port - bus->disk.bar0), size);
    return true;
}

bool pci_io_out(vm_instance *vm, pci_bus *bus, uint16_t port, uint32_t value, int size) {
    if (!decodes(&bus->disk, port)) return false;
    virtio_blk_write(vm, &bus->blk, static_cast<uint16_t>(port - bus->disk.bar0), value, size);
    return true;
}
