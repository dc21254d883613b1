// The PC platform's disk driven as a hostile guest would: register and
// configuration-space accesses through the port map, random descriptors,
// rings and available entries over a small guest RAM, well-formed requests
// with random types, sectors and lengths, notifies, stops and resets.
//
// Checked: every host read and write of the backing file stays inside the
// file and moves bytes only between the file and guest RAM (preadv and
// pwritev are interposed here), and after each run every byte of the file
// outside the ranges written equals what it held before.  The sanitizers
// catch any other access outside RAM (which is a heap block of exactly its
// size).
//
// Input: [RAM size] [disk size] [queue size] then operations, each an
// opcode byte and its operands; a missing operand byte reads as zero.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nimbrava-vm.h"
#include "pc/pci.h"
#include "virtio/blk_device.h"

namespace {

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "virtio_blk_fuzz: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

constexpr size_t kMaxWrites = 4096;

// What the interposed calls check against, set for each run.
struct run_state {
    int fd;
    uint64_t file_size;
    const uint8_t *ram;
    uint64_t ram_size;
    uint64_t written_from[kMaxWrites];
    uint64_t written_to[kMaxWrites];
    size_t writes;
    bool overflowed;  // more writes than recorded: the comparison is skipped
};

run_state s_run = {-1, 0, nullptr, 0, {}, {}, 0, false};

// The iovecs lie in guest RAM and the range in the file; returns the total.
uint64_t check_transfer(int fd, const struct iovec *iov, int count, off_t offset) {
    CHECK(count >= 0 && count <= 1024);
    CHECK(offset >= 0);
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        const uint8_t *base = static_cast<const uint8_t *>(iov[i].iov_base);
        CHECK(base >= s_run.ram && base + iov[i].iov_len <= s_run.ram + s_run.ram_size);
        total += iov[i].iov_len;
    }
    if (fd == s_run.fd) CHECK(static_cast<uint64_t>(offset) + total <= s_run.file_size);
    return total;
}

class reader {
public:
    reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

constexpr uint64_t kRamSizes[] = {64 << 10, 256 << 10, 1 << 20};
constexpr uint32_t kDiskSectors[] = {1, 8, 33, 256};
constexpr uint16_t kQueueSizes[] = {256, 128, 16, 2, 1, 3, 100, 255};

uint8_t pattern(uint64_t i) {
    return static_cast<uint8_t>(i * 13 + 5);
}

// An address the guest might name: mostly inside RAM, sometimes at its
// edge or anywhere at all.
uint64_t guest_address(reader &in, uint64_t ram) {
    switch (in.u8() & 3) {
        case 0: return in.u64();
        case 1: return ram - (in.u16() & 0xFFF);
        default: return in.u32() % ram;
    }
}

uint32_t guest_length(reader &in) {
    switch (in.u8() & 3) {
        case 0: return in.u32();
        case 1: return 0;
        default: return in.u16() & 0x3FFF;
    }
}

}  // namespace

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    check_transfer(fd, iov, count, offset);
    return syscall(SYS_preadv, fd, iov, count, static_cast<long>(offset), 0L);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
    const uint64_t total = check_transfer(fd, iov, count, offset);
    if (fd == s_run.fd) {
        if (s_run.writes < kMaxWrites) {
            s_run.written_from[s_run.writes] = static_cast<uint64_t>(offset);
            s_run.written_to[s_run.writes] = static_cast<uint64_t>(offset) + total;
            s_run.writes++;
        } else {
            s_run.overflowed = true;
        }
    }
    return syscall(SYS_pwritev, fd, iov, count, static_cast<long>(offset), 0L);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in(data, size);
    const uint64_t ram_size = kRamSizes[in.u8() % 3];
    const uint32_t sectors = kDiskSectors[in.u8() % 4];
    const uint16_t queue_size = kQueueSizes[in.u8() % 8];
    const uint64_t file_size = uint64_t{sectors} * kDiskSectorBytes;

    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    CHECK(vm != nullptr);
    vm->platform = VM_PLATFORM_PC;
    vm->disk_fd = vm->kvm_fd = vm->vm_fd = vm->vcpu_fd = -1;
    vm->guest_mem = static_cast<uint8_t *>(calloc(1, ram_size));
    vm->guest_mem_size = ram_size;
    const int fd = memfd_create("virtio_blk_fuzz", MFD_CLOEXEC);
    CHECK(fd >= 0);
    uint8_t *original = static_cast<uint8_t *>(malloc(file_size));
    for (uint64_t i = 0; i < file_size; i++) original[i] = pattern(i);
    CHECK(pwrite(fd, original, file_size, 0) == static_cast<ssize_t>(file_size));
    s_run = {fd, file_size, vm->guest_mem, ram_size, {}, {}, 0, false};

    pci_bus *bus = static_cast<pci_bus *>(calloc(1, sizeof(pci_bus)));
    pci_bus_reset(bus, fd, file_size, (sectors & 1) != 0 && sectors > 1);
    bus->blk.queue.size = queue_size;  // a size the device never offers, to be refused
    vm->pci = bus;
    devices_handle_out(vm, 0xCF8, 0x80000804, 4);
    devices_handle_out(vm, 0xCFC, 1, 2);  // I/O space on

    const uint16_t io = kPciDiskIoBase;
    while (!in.done()) {
        switch (in.u8() % 10) {
            case 0: {  // a register write
                const uint16_t offset = in.u8() % 72;
                const int width = 1 << (in.u8() % 3);
                devices_handle_out(vm, static_cast<uint16_t>(io + offset), in.u32(), width);
                break;
            }
            case 1: {  // a register read
                const uint16_t offset = in.u8() % 72;
                devices_handle_in(vm, static_cast<uint16_t>(io + offset), 1 << (in.u8() % 3));
                break;
            }
            case 2: {  // the driver's set-up, rings at a chosen page
                devices_handle_out(vm, io + kVirtioRegStatus, 0, 1);
                devices_handle_out(vm, io + kVirtioRegStatus, 3, 1);
                devices_handle_out(vm, io + kVirtioRegGuestFeatures, in.u32(), 4);
                devices_handle_out(vm, io + kVirtioRegQueuePfn, in.u8() % 2 ? in.u32() : in.u8() % 64, 4);
                devices_handle_out(vm, io + kVirtioRegStatus, 7, 1);
                break;
            }
            case 3: {  // bytes of guest RAM
                const uint64_t at = in.u32() % ram_size;
                const uint8_t n = in.u8();
                for (uint8_t i = 0; i < n && at + i < ram_size; i++) vm->guest_mem[at + i] = in.u8();
                break;
            }
            case 4: {  // a descriptor, written where the rings are (or anywhere)
                const virtqueue *q = &bus->blk.queue;
                const uint16_t index = in.u16();
                const uint64_t addr = guest_address(in, ram_size);
                const uint32_t len = guest_length(in);
                const uint16_t flags = in.u8() & 7;
                const uint16_t next = in.u8() % 2 ? in.u16() : in.u8();
                if (q->desc == nullptr || index >= q->size) break;
                uint8_t *d = q->desc + 16 * index;
                memcpy(d, &addr, 8);
                memcpy(d + 8, &len, 4);
                memcpy(d + 12, &flags, 2);
                memcpy(d + 14, &next, 2);
                break;
            }
            case 5: {  // an available entry and index, then maybe a notify
                const virtqueue *q = &bus->blk.queue;
                const uint16_t slot = in.u16();
                const uint16_t head = in.u8() % 2 ? in.u16() : in.u8() % 8;
                const uint16_t idx = in.u8() % 4 ? static_cast<uint16_t>(q->last_avail + 1 + in.u8() % 4) : in.u16();
                if (q->avail == nullptr) break;
                memcpy(q->avail + 4 + 2 * (slot % q->size), &head, 2);
                memcpy(q->avail + 2, &idx, 2);
                if (in.u8() & 1) devices_handle_out(vm, io + kVirtioRegQueueNotify, 0, 2);
                break;
            }
            case 6: {  // a well-formed request header at a chosen place
                const uint64_t at = in.u32() % ram_size;
                const uint32_t type = in.u8() % 3 == 0 ? in.u32() : (in.u8() & 1 ? kVirtioBlkOut : kVirtioBlkIn);
                uint64_t sector = 0;
                switch (in.u8() % 4) {
                    case 0: sector = in.u64(); break;
                    case 1: sector = sectors + (in.u8() % 4) - 2; break;  // about the end
                    default: sector = in.u16() % (sectors + 2); break;
                }
                if (at + 16 > ram_size) break;
                memcpy(vm->guest_mem + at, &type, 4);
                memcpy(vm->guest_mem + at + 8, &sector, 8);
                break;
            }
            case 7:  // a notify
                devices_handle_out(vm, static_cast<uint16_t>(io + kVirtioRegQueueNotify), in.u8() % 4 == 0 ? 1 : 0, 2);
                break;
            case 8: {  // configuration space, the BAR included
                devices_handle_out(vm, 0xCF8, 0x80000000u | (in.u8() % 3) << 11 | (in.u8() & 0xFC), 4);
                const uint16_t port = static_cast<uint16_t>(0xCFC + (in.u8() & 3));
                if (in.u8() & 1) {
                    devices_handle_out(vm, port, in.u32(), 1 << (in.u8() % 3));
                } else {
                    devices_handle_in(vm, port, 1 << (in.u8() % 3));
                }
                break;
            }
            case 9:  // a stop, and the next run's resume
                __atomic_store_n(&vm->stop_requested, in.u8() & 1, __ATOMIC_RELEASE);
                if (in.u8() & 1) virtio_blk_resume(vm, &bus->blk);
                break;
        }
    }
    __atomic_store_n(&vm->stop_requested, 0, __ATOMIC_RELEASE);
    virtio_blk_resume(vm, &bus->blk);

    // Outside the written ranges the file is what it was.
    if (!s_run.overflowed) {
        uint8_t *now = static_cast<uint8_t *>(malloc(file_size));
        CHECK(pread(fd, now, file_size, 0) == static_cast<ssize_t>(file_size));
        for (uint64_t i = 0; i < file_size; i++) {
            bool written = false;
            for (size_t w = 0; w < s_run.writes && !written; w++) {
                written = i >= s_run.written_from[w] && i < s_run.written_to[w];
            }
            if (!written) CHECK(now[i] == original[i]);
        }
        free(now);
    }
    s_run.fd = -1;
    close(fd);
    free(original);
    free(bus);
    free(vm->guest_mem);
    free(vm);
    return 0;
}
