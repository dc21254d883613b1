// A PC machine's PCI bus with a disk, driven the way a guest driver does it:
// guest RAM of a chosen size (mapped lazily, so a machine past 4 GiB costs
// nothing), a backing file of known contents, the rings at a fixed page and
// helpers that lay out descriptor chains and read the used ring back.  Every
// register access goes through the port map, as a guest's IN and OUT do.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_record.h"
#include "nimbrava-vm.h"
#include "pc/pci.h"
#include "virtio/blk_device.h"

struct rig_desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

class disk_rig {
public:
    static constexpr uint64_t kRingPfn = 0x10;        // rings from 64 KiB
    static constexpr uint64_t kHeaderAt = 0x20000;
    static constexpr uint64_t kStatusAt = 0x20100;
    static constexpr uint64_t kDataAt = 0x100000;      // 1 MiB: data buffers

    // `ram_bytes` of guest RAM; a file of `sectors` sectors, byte i of the
    // file holding pattern(i).
    disk_rig(uint64_t ram_bytes, uint32_t sectors, bool readonly = false)
        : record_(16, device_record::reset::devices, VM_PLATFORM_PC) {
        vm_instance *vm = record_.vm();
        void *ram = mmap(nullptr, ram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (ram == MAP_FAILED) abort();
        vm->guest_mem = static_cast<uint8_t *>(ram);
        vm->guest_mem_size = ram_bytes;
        char path[] = "/tmp/nimbrava-disk-rig-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) abort();
        path_ = path;
        original_.resize(static_cast<size_t>(sectors) * kDiskSectorBytes);
        for (size_t i = 0; i < original_.size(); i++) original_[i] = pattern(i);
        if (write(fd, original_.data(), original_.size()) != static_cast<ssize_t>(original_.size())) abort();
        close(fd);
        fd_ = open(path_.c_str(), readonly ? O_RDONLY : O_RDWR);
        pci_bus_reset(&bus_, fd_, original_.size(), readonly);
        vm->pci = &bus_;
        config_write(0x04, 0x0001, 2);  // I/O space on, as the kernel's enable does
    }
    ~disk_rig() {
        record_.vm()->pci = nullptr;
        munmap(record_.vm()->guest_mem, record_.vm()->guest_mem_size);
        close(fd_);
        unlink(path_.c_str());
    }
    disk_rig(const disk_rig &) = delete;
    disk_rig &operator=(const disk_rig &) = delete;

    static uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + i / 512) & 0xFF); }

    vm_instance *vm() { return record_.vm(); }
    pci_bus *bus() { return &bus_; }
    virtio_blk *blk() { return &bus_.blk; }
    const std::vector<uint8_t> &original() const { return original_; }

    uint32_t reg_in(uint16_t offset, int size) { return devices_handle_in(vm(), kPciDiskIoBase + offset, size); }
    void reg_out(uint16_t offset, uint32_t value, int size) { devices_handle_out(vm(), kPciDiskIoBase + offset, value, size); }

    // Configuration space of 00.`slot`.0 through 0xCF8/0xCFC.
    uint32_t config_read(uint8_t slot, uint8_t offset, int size) {
        devices_handle_out(vm(), 0xCF8, 0x80000000u | (uint32_t{slot} << 11) | (offset & 0xFC), 4);
        return devices_handle_in(vm(), static_cast<uint16_t>(0xCFC + (offset & 3)), size);
    }
    void config_write(uint8_t offset, uint32_t value, int size, uint8_t slot = kPciDiskSlot) {
        devices_handle_out(vm(), 0xCF8, 0x80000000u | (uint32_t{slot} << 11) | (offset & 0xFC), 4);
        devices_handle_out(vm(), static_cast<uint16_t>(0xCFC + (offset & 3)), value, size);
    }

    // What Linux's legacy driver does before its first request.
    void driver_ready(uint32_t pfn = kRingPfn) {
        reg_out(kVirtioRegStatus, 0, 1);
        reg_out(kVirtioRegStatus, kVirtioStatusAcknowledge, 1);
        reg_out(kVirtioRegStatus, kVirtioStatusAcknowledge | kVirtioStatusDriver, 1);
        reg_out(kVirtioRegGuestFeatures, reg_in(kVirtioRegHostFeatures, 4), 4);
        reg_out(kVirtioRegQueueSelect, 0, 2);
        reg_out(kVirtioRegQueuePfn, pfn, 4);
        reg_out(kVirtioRegStatus, kVirtioStatusAcknowledge | kVirtioStatusDriver | kVirtioStatusDriverOk, 1);
    }

    uint8_t *at(uint64_t guest) { return vm()->guest_mem + guest; }
    uint64_t ring() const { return kRingPfn << 12; }
    uint64_t avail() const { return ring() + 16 * kVirtqueueSize; }
    uint64_t used() const { return (avail() + 6 + 2 * kVirtqueueSize + 4095) & ~uint64_t{4095}; }

    void put_desc(uint16_t index, const rig_desc &d) {
        uint8_t *p = at(ring() + 16u * index);
        memcpy(p, &d.addr, 8);
        memcpy(p + 8, &d.len, 4);
        memcpy(p + 12, &d.flags, 2);
        memcpy(p + 14, &d.next, 2);
    }

    // Makes head available (advancing the avail index by `advance`) and notifies.
    void offer(uint16_t head, uint16_t advance = 1) {
        memcpy(at(avail() + 4 + 2 * (avail_idx_ % kVirtqueueSize)), &head, 2);
        avail_idx_ = static_cast<uint16_t>(avail_idx_ + advance);
        memcpy(at(avail() + 2), &avail_idx_, 2);
        reg_out(kVirtioRegQueueNotify, 0, 2);
    }

    // A well-formed request in descriptors 0..n+1: header, `data`, status.
    void put_request(uint32_t type, uint64_t sector, const std::vector<rig_desc> &data) {
        memcpy(at(kHeaderAt), &type, 4);
        memset(at(kHeaderAt + 4), 0, 4);
        memcpy(at(kHeaderAt + 8), &sector, 8);
        at(kStatusAt)[0] = 0xEE;
        uint16_t i = 0;
        put_desc(i, {kHeaderAt, 16, kDescNext, 1});
        for (const rig_desc &d : data) {
            i++;
            put_desc(i, {d.addr, d.len, static_cast<uint16_t>(d.flags | kDescNext), static_cast<uint16_t>(i + 1)});
        }
        put_desc(static_cast<uint16_t>(i + 1), {kStatusAt, 1, kDescWrite, 0});
    }
    void submit(uint32_t type, uint64_t sector, const std::vector<rig_desc> &data) {
        put_request(type, sector, data);
        offer(0);
    }

    uint8_t status_byte() { return at(kStatusAt)[0]; }
    uint16_t used_idx() {
        uint16_t v;
        memcpy(&v, at(used() + 2), 2);
        return v;
    }
    // The id and length of used entry `i`.
    std::pair<uint32_t, uint32_t> used_entry(uint16_t i) {
        uint32_t id, len;
        memcpy(&id, at(used() + 4 + 8 * (i % kVirtqueueSize)), 4);
        memcpy(&len, at(used() + 8 + 8 * (i % kVirtqueueSize)), 4);
        return {id, len};
    }
    bool broken() { return (reg_in(kVirtioRegStatus, 1) & kVirtioStatusNeedsReset) != 0; }

    std::vector<uint8_t> file_bytes() {
        std::vector<uint8_t> bytes(original_.size() + 1);
        const ssize_t n = pread(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }

private:
    device_record record_;
    pci_bus bus_;
    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> original_;
    uint16_t avail_idx_ = 0;
};
