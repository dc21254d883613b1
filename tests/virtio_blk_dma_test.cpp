// The disk's stores into guest RAM happen behind the system interpreter's
// back: code the interpreter decoded from a page that a disk read then
// overwrites must not run again as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "nimbrava-vm.h"
#include "pc/pci.h"
#include "support/device_record.h"
#include "virtio/blk_device.h"
#include "x86/machine.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

constexpr uint64_t kCode = 0x300000;    // identity-mapped, above the boot structures
// The rings take three pages from 0x200000, so they end at 0x203000, clear of the header, the
// status byte and the code page.
constexpr uint32_t kRingPfn = 0x200;    // rings at 2 MiB
constexpr uint64_t kHeader = 0x280000, kStatus = 0x280100;

void put(vm_instance *vm, uint64_t at, const void *bytes, size_t n) {
    memcpy(vm->guest_mem + at, bytes, n);
}

void reg_out(vm_instance *vm, uint16_t offset, uint32_t value, int size) {
    devices_handle_out(vm, static_cast<uint16_t>(kPciDiskIoBase + offset), value, size);
}

// Clears the halted flag because the previous run ended in hlt. Exactly two steps are taken, so
// the code at rip must be one mov and one hlt for RAX to be the result.
uint64_t run_from(x86_machine *m, uint64_t rip) {
    m->cpu.rip = rip;
    m->cpu.halted = false;
    for (int i = 0; i < 2; i++) x86_step(m);  // mov eax, imm32; hlt
    return m->cpu.gpr[X86_RAX];
}

TEST(VirtioBlkDma, ADiskReadOverCodeTheInterpreterDecodedRunsTheNewCode) {
    device_record record(16, device_record::reset::devices, VM_PLATFORM_PC);
    vm_instance *vm = record.vm();
    ASSERT_EQ(boot_setup_linux(vm), 0) << vm->error;
    ASSERT_EQ(system_cpu_init(vm), 0) << vm->error;
    x86_machine *m = vm->system_cpu;

    const uint8_t old_code[] = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xF4};  // mov eax, 1; hlt
    const uint8_t new_code[] = {0xB8, 0x02, 0x00, 0x00, 0x00, 0xF4};  // mov eax, 2; hlt
    put(vm, kCode, old_code, sizeof old_code);
    ASSERT_EQ(run_from(m, kCode), 1u);
    ASSERT_EQ(run_from(m, kCode), 1u) << "decoded once, run again";

    char path[] = "/tmp/nimbrava-disk-dma-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive after its name is gone, so nothing is left in /tmp
    // even if a later assertion ends the test early.
    unlink(path);
    uint8_t sector[512] = {};
    memcpy(sector, new_code, sizeof new_code);
    ASSERT_EQ(pwrite(fd, sector, sizeof sector, 0), 512);
    pci_bus bus;
    pci_bus_reset(&bus, fd, 512, false);
    vm->pci = &bus;
    // Selects the command register of slot 1; the 1 written next enables I/O space. Without it the
    // register writes below would reach no device, since the BAR does not decode.
    devices_handle_out(vm, 0xCF8, 0x80000804, 4);
    devices_handle_out(vm, 0xCFC, 1, 2);
    reg_out(vm, kVirtioRegStatus, kVirtioStatusAcknowledge | kVirtioStatusDriver, 1);
    reg_out(vm, kVirtioRegQueuePfn, kRingPfn, 4);
    reg_out(vm, kVirtioRegStatus, kVirtioStatusAcknowledge | kVirtioStatusDriver | kVirtioStatusDriverOk, 1);

    // IN of sector 0 straight over the code: header, data, status.
    const uint32_t type = kVirtioBlkIn;
    const uint64_t sector_number = 0;
    put(vm, kHeader, &type, 4);
    put(vm, kHeader + 8, &sector_number, 8);
    struct desc {
        uint64_t addr;
        uint32_t len;
        uint16_t flags, next;
    };
    // The data descriptor points at kCode itself, so the device stores the new instructions
    // without the interpreter executing any store. The interpreter must learn of the change from
    // the device's side.
    const desc chain[] = {{kHeader, 16, kDescNext, 1}, {kCode, 512, kDescNext | kDescWrite, 2}, {kStatus, 1, kDescWrite, 0}};
    put(vm, uint64_t{kRingPfn} << 12, chain, sizeof chain);
    const uint64_t avail = (uint64_t{kRingPfn} << 12) + 16 * kVirtqueueSize;
    const uint16_t head = 0, idx = 1;
    put(vm, avail + 4, &head, 2);
    put(vm, avail + 2, &idx, 2);
    reg_out(vm, kVirtioRegQueueNotify, 0, 2);
    ASSERT_EQ(vm->guest_mem[kStatus], kVirtioBlkStatusOk);
    ASSERT_EQ(memcmp(vm->guest_mem + kCode, new_code, sizeof new_code), 0);

    // RAM is already known to hold the new bytes, so a result of 1 here could come only from
    // instructions kept from the earlier decode.
    EXPECT_EQ(run_from(m, kCode), 2u) << "the code the disk brought, not what was decoded before";

    // The bus is a local, so the machine must let go of it before the scope ends.
    vm->pci = nullptr;
    close(fd);
    system_cpu_cleanup(vm);
    munmap(vm->guest_mem, vm->guest_mem_size);
}

}  // namespace
