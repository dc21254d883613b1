// The vCPU and VM state each platform leaves after backend_kvm_init, read
// back from KVM on records built by hand: entry flags, the in-kernel
// interrupt controller and timer, and the CPUID table; and where a guest's
// writes land in the host's mapping of its RAM.
#include <gtest/gtest.h>

#include <linux/kvm.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "pc/memory_map.h"
#include "support/bzimage_builder.h"
#include "support/device_record.h"
#include "support/pc_test_kernel.h"
#include "vm_internal.h"

namespace {

// kvm_cpuid2 as the kernel lays it out; C++ sizes the header's record at 12
// bytes, which would change the request code.
struct cpuid_table {
    uint32_t nent;
    uint32_t padding;
    kvm_cpuid_entry2 entries[256];
};
struct cpuid_header {
    uint32_t nent;
    uint32_t padding;
};
constexpr unsigned long kGetCpuid2 = _IOWR(KVMIO, 0x91, cpuid_header);

bool has_leaf(const cpuid_table &table, uint32_t function) {
    for (uint32_t i = 0; i < table.nent; i++) {
        if (table.entries[i].function == function) return true;
    }
    return false;
}

TEST(PcPlatformState, EachPlatformSetsUpTheVcpuItsWay) {
    if (backend_kvm_available() == 0) GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";
    struct row {
        int32_t platform;
        uint64_t rflags;
        bool irqchip;
        bool hypervisor_leaf;
        const char *why;
    };
    const row rows[] = {
        {VM_PLATFORM_PC, 0x002, true, true, "pc: interrupts off at entry, controllers in the kernel, host CPUID"},
        {VM_PLATFORM_MINIMAL, 0x202, false, false, "minimal: as before, nothing added"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        device_record record;
        vm_instance *vm = record.vm();
        vm->platform = r.platform;
        ASSERT_EQ(boot_setup_linux(vm), 0);
        ASSERT_EQ(backend_kvm_init(vm), 0) << vm->error;

        kvm_regs regs;
        ASSERT_EQ(ioctl(vm->vcpu_fd, KVM_GET_REGS, &regs), 0);
        EXPECT_EQ(regs.rflags, r.rflags);
        EXPECT_EQ(regs.rip, vm->entry_point);

        kvm_irqchip chip;
        memset(&chip, 0, sizeof chip);
        chip.chip_id = KVM_IRQCHIP_PIC_MASTER;
        EXPECT_EQ(ioctl(vm->vm_fd, KVM_GET_IRQCHIP, &chip) == 0, r.irqchip);
        kvm_pit_state2 pit;
        EXPECT_EQ(ioctl(vm->vm_fd, KVM_GET_PIT2, &pit) == 0, r.irqchip);

        static cpuid_table table;
        memset(&table, 0, sizeof table);
        table.nent = 256;
        ASSERT_EQ(ioctl(vm->vcpu_fd, kGetCpuid2, &table), 0);
        EXPECT_EQ(has_leaf(table, 0x40000000), r.hypervisor_leaf);
        EXPECT_EQ(has_leaf(table, 0), r.hypervisor_leaf) << "the basic leaves come with the table";

        backend_kvm_cleanup(vm);
        munmap(vm->guest_mem, vm->guest_mem_size);
    }
}

const kvm_cpuid_entry2 *find_entry(const cpuid_table &table, uint32_t function, uint32_t index) {
    for (uint32_t i = 0; i < table.nent; i++) {
        if (table.entries[i].function == function && table.entries[i].index == index) return &table.entries[i];
    }
    return nullptr;
}

bool same_entries(const cpuid_table &a, const cpuid_table &b) {
    if (a.nent != b.nent) return false;
    for (uint32_t i = 0; i < a.nent; i++) {
        const kvm_cpuid_entry2 &x = a.entries[i], &y = b.entries[i];
        if (x.function != y.function || x.index != y.index || x.flags != y.flags || x.eax != y.eax ||
            x.ebx != y.ebx || x.ecx != y.ecx || x.edx != y.edx) {
            return false;
        }
    }
    return true;
}

// What a pc vCPU created on host CPU `cpu` was given: its CPUID table and
// the ID in its local APIC.  False when the thread cannot run there or the
// machine cannot be set up.
bool pc_vcpu_created_on(int cpu, cpuid_table *table, uint32_t *lapic_id) {
    cpu_set_t before, only;
    if (sched_getaffinity(0, sizeof before, &before) != 0) return false;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0) return false;
    device_record record;
    vm_instance *vm = record.vm();
    vm->platform = VM_PLATFORM_PC;
    bool ok = boot_setup_linux(vm) == 0 && backend_kvm_init(vm) == 0;
    sched_setaffinity(0, sizeof before, &before);
    memset(table, 0, sizeof *table);
    table->nent = 256;
    kvm_lapic_state lapic;
    ok = ok && ioctl(vm->vcpu_fd, kGetCpuid2, table) == 0 && ioctl(vm->vcpu_fd, KVM_GET_LAPIC, &lapic) == 0;
    if (ok) {
        uint32_t id;
        memcpy(&id, lapic.regs + 0x20, sizeof id);
        *lapic_id = id >> 24;
    }
    backend_kvm_cleanup(vm);
    if (vm->guest_mem != nullptr) munmap(vm->guest_mem, vm->guest_mem_size);
    return ok;
}

// One vCPU whose APIC ID is 0, told so by every leaf that describes the
// topology, whichever host CPU ran the creation: the host reports its own
// APIC ID and its own count of logical processors in these leaves.
TEST(PcPlatformState, CpuidDescribesOneVcpuWithApicIdZeroFromEveryHostCpu) {
    if (backend_kvm_available() == 0) GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    static cpuid_table first, table;
    bool have_first = false;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        SCOPED_TRACE("created on host CPU " + std::to_string(cpu));
        uint32_t lapic_id = 0xff;
        ASSERT_TRUE(pc_vcpu_created_on(cpu, &table, &lapic_id));
        EXPECT_EQ(lapic_id, 0u) << "the local APIC's ID";

        const kvm_cpuid_entry2 *leaf1 = find_entry(table, 1, 0);
        ASSERT_NE(leaf1, nullptr);
        EXPECT_EQ(leaf1->ebx >> 24, lapic_id) << "leaf 1: initial APIC ID";
        EXPECT_EQ((leaf1->ebx >> 16) & 0xff, 1u) << "leaf 1: logical processors (KVM may set HTT with it)";
        for (const uint32_t leaf : {0xbu, 0x1fu}) {
            for (uint32_t i = 0; i < table.nent; i++) {
                const kvm_cpuid_entry2 &e = table.entries[i];
                if (e.function != leaf) continue;
                EXPECT_EQ(e.edx, lapic_id) << std::hex << "leaf 0x" << leaf << "." << e.index << ": x2APIC ID";
                EXPECT_LE(e.ebx & 0xffff, 1u) << std::hex << "leaf 0x" << leaf << "." << e.index << ": processors";
            }
            if (const kvm_cpuid_entry2 *smt = find_entry(table, leaf, 0)) {
                EXPECT_EQ(smt->ebx & 0xffff, 1u) << std::hex << "leaf 0x" << leaf << ": one logical processor";
                EXPECT_EQ((smt->ecx >> 8) & 0xff, 1u) << std::hex << "leaf 0x" << leaf << ".0 is the SMT level";
            }
        }
        for (uint32_t i = 0; i < table.nent; i++) {
            const kvm_cpuid_entry2 &e = table.entries[i];
            if (e.function == 4) {
                EXPECT_EQ(e.eax >> 14, 0u) << "leaf 4." << e.index << ": one core, no sharing";
            }
            if (e.function == 0x8000001d) {
                EXPECT_EQ((e.eax >> 14) & 0xfff, 0u) << "leaf 0x8000001d." << e.index << ": no sharing";
            }
        }
        if (const kvm_cpuid_entry2 *ext = find_entry(table, 0x8000001e, 0)) {
            EXPECT_EQ(ext->eax, 0u) << "leaf 0x8000001e: extended APIC ID";
            EXPECT_EQ(ext->ebx & 0xffff, 0u) << "leaf 0x8000001e: core 0, one thread";
            EXPECT_EQ(ext->ecx & 0x7ff, 0u) << "leaf 0x8000001e: node 0 of one";
        }
        if (const kvm_cpuid_entry2 *size = find_entry(table, 0x80000008, 0)) {
            EXPECT_EQ(size->ecx & 0xf0ff, 0u) << "leaf 0x80000008: one core";
        }

        if (!have_first) {
            first = table;
            have_first = true;
        } else {
            EXPECT_TRUE(same_entries(table, first)) << "the same table as from the first CPU";
        }
    }
    EXPECT_TRUE(have_first) << "the test could run on at least one CPU";
}

// Creations on several threads at once, as hosts that build records
// themselves may run them (backend_kvm_init takes no lock): each vCPU must
// get the whole table, never one that another creation is still filling.
TEST(PcPlatformState, ConcurrentCreationsEachGetTheWholeTable) {
    if (backend_kvm_available() == 0) GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";
    static cpuid_table reference;
    uint32_t lapic_id = 0;
    ASSERT_TRUE(pc_vcpu_created_on(0, &reference, &lapic_id) || pc_vcpu_created_on(sched_getcpu(), &reference, &lapic_id));
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    struct tally {
        int failed_inits = 0;
        int wrong_tables = 0;
        std::string first_error;
    };
    tally tallies[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&tallies, t] {
            static thread_local cpuid_table table;
            for (int round = 0; round < kRounds; round++) {
                device_record record;
                vm_instance *vm = record.vm();
                vm->platform = VM_PLATFORM_PC;
                if (boot_setup_linux(vm) != 0 || backend_kvm_init(vm) != 0) {
                    if (tallies[t].failed_inits++ == 0) tallies[t].first_error = vm->error;
                } else {
                    memset(&table, 0, sizeof table);
                    table.nent = 256;
                    if (ioctl(vm->vcpu_fd, kGetCpuid2, &table) != 0 || !same_entries(table, reference)) {
                        tallies[t].wrong_tables++;
                    }
                }
                backend_kvm_cleanup(vm);
                if (vm->guest_mem != nullptr) munmap(vm->guest_mem, vm->guest_mem_size);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(tallies[t].failed_inits, 0) << tallies[t].first_error;
        EXPECT_EQ(tallies[t].wrong_tables, 0) << "of " << kRounds << " vCPUs";
    }
}

uint64_t host_u64(const vm_instance *vm, uint64_t host_offset) {
    uint64_t value;
    memcpy(&value, vm->guest_mem + host_offset, sizeof value);
    return value;
}

// The test kernel's program m writes a marker at guest-physical 4 GiB and a
// pattern at 0xFEC00040, inside the I/O APIC's window: on a 5000 MiB
// machine the marker must land 3 GiB into the host mapping, where the
// memory map says 4 GiB lives, and the pattern nowhere in RAM.
TEST(PcPlatformState, AGuestsWritesLandWhereTheMemoryMapSays) {
    if (backend_kvm_available() == 0) GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";
    bzimage::temp_dir dir;
    const std::string kernel = dir.file("bzImage");
    ASSERT_TRUE(bzimage::write_file(kernel, bzimage::make_bzimage({.entry_code = pc_test_kernel::entry_code()})));
    const std::string config =
        "{\"platform\": \"pc\", \"memory_mb\": 5000, \"kernel_path\": \"" + kernel + "\", \"cmdline\": \"m\"}";
    const int id = vm_create(config.c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    std::string out;
    ASSERT_TRUE(console::read_until(id, out, "high 4e494d4252415641\r\n")) << out;
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_STOPPED));
    ASSERT_EQ(vm_stop(id), 0);

    const vm_instance *vm = vm_instance_for_id(id);
    constexpr uint64_t kMarker = 0x4e494d4252415641, kGiB = 1ull << 30;
    EXPECT_EQ(host_u64(vm, 3 * kGiB), kMarker) << "4 GiB is 3 GiB into the mapping";
    EXPECT_EQ(memory_map_host_pointer(vm, 4 * kGiB, 8), vm->guest_mem + 3 * kGiB);
    EXPECT_EQ(host_u64(vm, 4 * kGiB), 0u) << "not where one block from 0 would put it";
    EXPECT_EQ(host_u64(vm, 0xFEC00040), 0u) << "the I/O APIC window is not RAM";
    EXPECT_EQ(memory_map_host_pointer(vm, 0xFEC00040, 4), nullptr);
}

}  // namespace
