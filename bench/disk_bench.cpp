// The disk device's own host time, apart from any guest: 4 KiB requests
// served one per notify from a file in the page cache, and the time one
// request of a few MiB holds the worker (what a vm_stop may wait for).
// Drives the device model directly, as a guest driver's port accesses do.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "bench_clock.h"
#include "nimbrava-vm.h"
#include "pc/pci.h"
#include "virtio/blk_device.h"

namespace {

constexpr uint64_t kRam = 64u << 20;
constexpr uint64_t kDisk = 64u << 20;
constexpr uint32_t kRingPfn = 0x10;
constexpr uint64_t kHeader = 0x20000, kStatus = 0x20100, kData = 0x100000;

struct rig {
    vm_instance *vm;
    pci_bus bus;
    uint16_t avail_idx;
};

void reg_out(rig *r, uint16_t offset, uint32_t value, int size) {
    devices_handle_out(r->vm, static_cast<uint16_t>(kPciDiskIoBase + offset), value, size);
}

uint8_t *at(rig *r, uint64_t a) {
    return r->vm->guest_mem + a;
}

void put_desc(rig *r, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
    uint8_t *d = at(r, (uint64_t{kRingPfn} << 12) + 16u * i);
    memcpy(d, &addr, 8);
    memcpy(d + 8, &len, 4);
    memcpy(d + 12, &flags, 2);
    memcpy(d + 14, &next, 2);
}

// One request of `len` bytes at `sector`, served at its notify.
void request(rig *r, uint32_t type, uint64_t sector, uint32_t len) {
    memcpy(at(r, kHeader), &type, 4);
    memcpy(at(r, kHeader + 8), &sector, 8);
    const uint16_t device_writes = type == kVirtioBlkIn ? kDescWrite : 0;
    put_desc(r, 0, kHeader, 16, kDescNext, 1);
    put_desc(r, 1, kData, len, static_cast<uint16_t>(kDescNext | device_writes), 2);
    put_desc(r, 2, kStatus, 1, kDescWrite, 0);
    const uint64_t avail = (uint64_t{kRingPfn} << 12) + 16 * kVirtqueueSize;
    const uint16_t head = 0;
    memcpy(at(r, avail + 4 + 2 * (r->avail_idx % kVirtqueueSize)), &head, 2);
    r->avail_idx++;
    memcpy(at(r, avail + 2), &r->avail_idx, 2);
    reg_out(r, kVirtioRegQueueNotify, 0, 2);
    if (at(r, kStatus)[0] != kVirtioBlkStatusOk) {
        fprintf(stderr, "disk_bench: a request failed (type %u, sector %llu, status %u, device status %u)\n", type, (unsigned long long)sector, at(r, kStatus)[0], devices_handle_in(r->vm, kPciDiskIoBase + kVirtioRegStatus, 1));
        exit(1);
    }
    // The interrupt status, as the driver's handler reads it.
    devices_handle_in(r->vm, kPciDiskIoBase + kVirtioRegIsr, 1);
}

}  // namespace

int main() {
    static rig r;
    r.vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    r.vm->platform = VM_PLATFORM_PC;
    r.vm->vm_fd = -1;
    r.vm->guest_mem = static_cast<uint8_t *>(mmap(nullptr, kRam, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    r.vm->guest_mem_size = kRam;
    memset(r.vm->guest_mem, 0x11, kRam);
    char path[] = "/tmp/nimbrava-disk-bench-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    if (fd < 0 || ftruncate(fd, kDisk) != 0) return 1;
    // Fill the file so that it sits in the page cache.
    for (uint64_t off = 0; off < kDisk; off += 1 << 20) {
        if (pwrite(fd, r.vm->guest_mem, 1 << 20, static_cast<off_t>(off)) != 1 << 20) return 1;
    }
    memset(at(&r, uint64_t{kRingPfn} << 12), 0, 3 * 4096);  // a fresh ring, as a driver allocates it
    pci_bus_reset(&r.bus, fd, kDisk, false);
    r.vm->pci = &r.bus;
    devices_handle_out(r.vm, 0xCF8, 0x80000804, 4);
    devices_handle_out(r.vm, 0xCFC, 1, 2);
    reg_out(&r, kVirtioRegStatus, 3, 1);
    reg_out(&r, kVirtioRegQueuePfn, kRingPfn, 4);
    reg_out(&r, kVirtioRegStatus, 7, 1);

    const int rounds = 100000;
    for (int i = 0; i < 1000; i++) request(&r, kVirtioBlkIn, (i * 8) % (kDisk / 512 - 8), 4096);
    double start = now_us();
    for (int i = 0; i < rounds; i++) request(&r, kVirtioBlkIn, (uint64_t(i) * 8) % (kDisk / 512 - 8), 4096);
    const double read_us = (now_us() - start) / rounds;
    start = now_us();
    for (int i = 0; i < rounds; i++) request(&r, kVirtioBlkOut, (uint64_t(i) * 8) % (kDisk / 512 - 8), 4096);
    const double write_us = (now_us() - start) / rounds;
    printf("disk: 4 KiB read request  %6.2f us of device host time (target <= 5 us)\n", read_us);
    printf("disk: 4 KiB write request %6.2f us of device host time (target <= 5 us)\n", write_us);
    for (uint32_t mib : {1u, 4u}) {
        constexpr int kTimes = 21;
        double reads[kTimes], writes[kTimes];
        for (int i = 0; i < kTimes; i++) {
            start = now_us();
            request(&r, kVirtioBlkIn, 0, mib << 20);
            reads[i] = now_us() - start;
            start = now_us();
            request(&r, kVirtioBlkOut, 0, mib << 20);
            writes[i] = now_us() - start;
        }
        std::sort(reads, reads + kTimes);
        std::sort(writes, writes + kTimes);
        printf("disk: one %u MiB request holds the worker: read %.0f us, write %.0f us (median of %d; worst %.0f, %.0f)\n",
               mib, reads[kTimes / 2], writes[kTimes / 2], kTimes, reads[kTimes - 1], writes[kTimes - 1]);
    }
    return 0;
}
