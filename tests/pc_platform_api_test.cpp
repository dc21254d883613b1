// The PC platform through the public interface: a small test kernel (built
// here from tests/support/pc_test_kernel.h) reads CPUID and the memory map,
// takes timer and serial interrupts in both directions, probes and floods
// the serial port and reads its initrd back; the built-in guest keeps its
// dialogue and lifecycle; and what cannot be set up is refused with its
// text.  With /dev/kvm hidden the same programs run on the system
// interpreter, except those that need KVM's CPUID table or its APICs.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/bzimage_builder.h"
#include "support/pc_test_kernel.h"

namespace {


#define SKIP_WITHOUT_KVM()                                                                   \
    do {                                                                                     \
        if (vm_hypervisor_available() == 0) {                                                \
            GTEST_SKIP() << "the pc platform needs KVM, and /dev/kvm is not usable here";    \
        }                                                                                    \
    } while (0)

// The test kernel as a bzImage in its own directory, with header fields a
// real kernel carries, so an initrd can be placed above it.
struct test_kernel {
    bzimage::temp_dir dir;
    std::string path = dir.file("bzImage");
    test_kernel() {
        bzimage::write_file(path, bzimage::make_bzimage({.entry_code = pc_test_kernel::entry_code(),
                                                         .initrd_addr_max = 0x7fffffff,
                                                         .pref_address = 0x1000000,
                                                         .init_size = 0x100000}));
    }
};

std::string pc_config(const std::string &kernel, const std::string &program, const std::string &extra = "") {
    return "{\"platform\": \"pc\", \"memory_mb\": 64, \"kernel_path\": \"" + kernel + "\", \"cmdline\": \"" +
           program + "\"" + extra + "}";
}

// A started pc machine running one program of the test kernel, or -1 (the
// failure already reported).
int start_program(const std::string &kernel, const std::string &program) {
    const int id = vm_create(pc_config(kernel, program).c_str());
    if (id <= 0) {
        ADD_FAILURE() << "vm_create: " << vm_last_error();
        return -1;
    }
    if (vm_start(id) != 0) {
        ADD_FAILURE() << "vm_start: " << vm_last_error();
        return -1;
    }
    return id;
}

// Everything a machine prints until it powers itself off; its ended worker
// is reclaimed.
std::string output_until_power_off(int id) {
    std::string out;
    char buf[4096];
    // vm_status reads "stopped" just after vm_start as well as after the
    // power-off: the program has run once it was seen running or its output
    // came (read before the status, so a stop seen after it is the end).
    // Reading meanwhile keeps a busy transmitter from holding the guest.
    bool started = false, stopped = false;
    const uint64_t deadline = get_time_ms() + console::kDefaultDeadlineMs;
    while (!stopped && get_time_ms() <= deadline) {
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        const int status = vm_status(id);
        started = started || status == VM_STATUS_RUNNING || !out.empty();
        stopped = started && status == VM_STATUS_STOPPED;
        if (!stopped && n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(stopped) << "the program powers the machine off";
    int n;
    while ((n = vm_read_stdout(id, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    vm_stop(id);
    return out;
}

std::string host_vendor() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(0, &eax, &ebx, &ecx, &edx);
    char vendor[12];
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    return std::string(vendor, 12);
}

size_t open_descriptors() {
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) n++;
        closedir(dir);
    }
    return n;
}

// What is mapped: bytes outside the malloc heap (adjacent mappings merge,
// so their number would not show a leaked one), and vCPU run areas.
struct address_space {
    uint64_t bytes = 0;
    int run_areas = 0;
};

address_space mapped_now() {
    address_space now;
    if (FILE *maps = fopen("/proc/self/maps", "r")) {
        unsigned long long start, end;
        char line[512];
        while (fgets(line, sizeof line, maps) != nullptr) {
            if (strstr(line, "kvm-vcpu") != nullptr) now.run_areas++;
            if (strstr(line, "[heap]") == nullptr && sscanf(line, "%llx-%llx", &start, &end) == 2) {
                now.bytes += end - start;
            }
        }
        fclose(maps);
    }
    return now;
}

TEST(PcPlatform, CpuidShowsTheHostVendorAndTheHypervisorLeaves) {
    SKIP_WITHOUT_KVM();
    test_kernel kernel;
    const std::string kvm_signature("KVMKVMKVM\0\0\0", 12);
    struct row {
        std::string platform_member;
        bool pc;
        const char *why;
    };
    const row rows[] = {
        {"\"platform\": \"pc\", ", true, "the host's supported table, hypervisor leaves included"},
        {"", false, "the minimal platform sets no CPUID table"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::string config = "{" + r.platform_member + "\"kernel_path\": \"" + kernel.path + "\", \"cmdline\": \"c\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        ASSERT_EQ(vm_start(id), 0);
        const std::string out = output_until_power_off(id);
        const std::string vendor_line = "vendor " + host_vendor() + "\r\n";
        const std::string hypervisor_line = "hypervisor " + kvm_signature + "\r\n";
        if (r.pc) {
            EXPECT_EQ(out, vendor_line + hypervisor_line);
        } else {
            EXPECT_EQ(out.find(hypervisor_line), std::string::npos) << "no KVM signature on the minimal platform";
            EXPECT_EQ(out.find(vendor_line), std::string::npos);
        }
    }
}

// What the test kernel's program o reads on a machine created while the
// creating thread runs on host CPU `cpu` only.
std::string topology_seen_when_created_on(const std::string &kernel, int cpu) {
    cpu_set_t before, only;
    if (sched_getaffinity(0, sizeof before, &before) != 0) return "no affinity";
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0) return "cannot run on that CPU";
    const int id = vm_create(pc_config(kernel, "o").c_str());
    sched_setaffinity(0, sizeof before, &before);
    if (id <= 0 || vm_start(id) != 0) return std::string("not started: ") + vm_last_error();
    return output_until_power_off(id);
}

TEST(PcPlatform, TheGuestSeesOneProcessorWithApicIdZeroWhicheverHostCpuCreatedIt) {
    SKIP_WITHOUT_KVM();
    test_kernel kernel;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = -1, last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (first < 0) first = cpu;
        last = cpu;
    }
    ASSERT_GE(first, 0);
    const std::string on_first = topology_seen_when_created_on(kernel.path, first);
    const std::string on_last = topology_seen_when_created_on(kernel.path, last);
    EXPECT_EQ(on_first, on_last) << "created on CPU " << first << " and on CPU " << last;

    const std::string leaf1 = on_first.substr(0, on_first.find("\r\n"));
    ASSERT_EQ(leaf1.rfind("leaf 1 ebx ", 0), 0u) << on_first;
    const unsigned long ebx = strtoul(leaf1.c_str() + 11, nullptr, 16);
    EXPECT_EQ(ebx >> 24, 0u) << "initial APIC ID";
    EXPECT_EQ((ebx >> 16) & 0xff, 1u) << "one logical processor";
    EXPECT_NE(on_first.find("\r\nlapic 0\r\n"), std::string::npos) << "local APIC ID 0: " << on_first;
    if (__get_cpuid_max(0, nullptr) >= 0xb) {
        // SMT and core levels of one processor each, x2APIC ID 0.
        EXPECT_NE(on_first.find("\r\nleaf b.0 1 100 0\r\nleaf b.1 1 201 0\r\n"), std::string::npos) << on_first;
    }
}

TEST(PcPlatform, TenTimerInterruptsThroughThePicAndPit) {
    test_kernel kernel;
    const int id = start_program(kernel.path, "t");
    ASSERT_GT(id, 0);
    EXPECT_EQ(output_until_power_off(id), "TTTTTTTTTT\r\ntimer interrupts: 10\r\n")
        << "each handler ran and returned to the halted main loop";
}

TEST(PcPlatform, SerialReceiveInterruptWakesAHaltedGuest) {
    test_kernel kernel;
    const int id = start_program(kernel.path, "e");
    ASSERT_GT(id, 0);
    std::string out;
    ASSERT_TRUE(console::read_until(id, out, "echo ready\r\n")) << out;

    // The guest's main loop only halts: a byte is seen only if the writing
    // thread raises the interrupt, since a halted vCPU (inside KVM, or asleep
    // in the interpreter) never looks by itself.
    struct row {
        std::vector<std::string> writes;  // back to back, no wait between them
        const char *why;
    };
    std::vector<std::string> single_bytes;
    for (int i = 0; i < 500; i++) single_bytes.push_back(std::string(1, static_cast<char>('!' + i % 90)));
    std::string block;
    for (int i = 0; i < 8000; i++) block.push_back(static_cast<char>('a' + i % 26));
    const row rows[] = {
        {{"a"}, "one byte into an idle guest"},
        {{"hello, world"}, "several bytes in one write"},
        {single_bytes, "500 one-byte writes racing the handler that empties the ring"},
        {{block}, "8000 bytes in one write"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        std::string expected;
        for (const std::string &w : r.writes) {
            ASSERT_EQ(console::write_all(id, w), static_cast<int>(w.size()));
            expected += w;
        }
        EXPECT_EQ(console::read_exactly(id, expected.size()), expected);
    }

    // A stop and a start keep the interrupt state: the guest still echoes.
    ASSERT_EQ(vm_stop(id), 0);
    ASSERT_EQ(console::write_all(id, "while stopped"), 13);
    ASSERT_EQ(vm_start(id), 0);
    EXPECT_EQ(console::read_exactly(id, 13), "while stopped");
    ASSERT_EQ(console::write_all(id, "after"), 5);
    EXPECT_EQ(console::read_exactly(id, 5), "after");
    const std::string stats = vm_get_stats_json(id);
    EXPECT_EQ(console::stat_number(stats, "stdin_bytes"), 1 + 12 + 500 + 8000 + 13 + 5) << stats;
    EXPECT_EQ(vm_stop(id), 0);
}

// A 16550 resets MCR to 0, so the 8250 driver's probe, which enables every
// interrupt in IER for a moment before it opens the OUT2 gate, raises no
// line; with the gate open at reset the PIC would latch the edge while IRQ 4
// is masked and deliver it at the unmask, an interrupt with nothing pending.
TEST(PcPlatform, TheSerialProbeLeavesNoInterruptForTheUnmask) {
    test_kernel kernel;
    const int id = start_program(kernel.path, "p");
    ASSERT_GT(id, 0);
    EXPECT_EQ(output_until_power_off(id), "MCR at reset: 0, IRQ 4 after unmask: 0\r\n");
}

TEST(PcPlatform, TransmitLoopDrivenByTransmitterEmptyInterrupts) {
    test_kernel kernel;
    const int id = start_program(kernel.path, "x");
    ASSERT_GT(id, 0);
    // One interrupt per byte plus the one that finds the text's end; the
    // first IIR shows the FIFO enabled (0xC0) and THRE (0x02).
    const std::string expected = pc_test_kernel::kTransmitText + "\r\nTHRE interrupts: " +
                                 std::to_string(pc_test_kernel::kTransmitText.size() + 1) + ", first IIR: 194\r\n";
    EXPECT_EQ(output_until_power_off(id), expected);
}

// Reads a machine's console the slow way: nothing while the guest has not
// yet filled the output ring to the transmitter's limit (or powered off),
// then, 10 ms later, 4 KiB, and again.  A guest held back by its
// transmitter waits out the pause; one whose bytes are dropped instead
// sends on, and shows as more bytes transmitted than the ring holds beyond
// those read.  Returns everything read until the power-off.
std::string read_console_slowly(int id, uint64_t *most_unread) {
    constexpr uint64_t kFilled = RING_BUFFER_SIZE - 64;  // the limit lies above this
    std::string out;
    *most_unread = 0;
    char buf[4096];
    // vm_start may return before the worker reports the machine running.
    EXPECT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING) || vm_status(id) == VM_STATUS_STOPPED);
    for (;;) {
        const uint64_t deadline = get_time_ms() + 60000;
        bool stopped = false;
        for (;;) {
            stopped = vm_status(id) == VM_STATUS_STOPPED;
            const uint64_t sent = static_cast<uint64_t>(console::stat_number(vm_get_stats_json(id), "stdout_bytes"));
            const uint64_t unread = sent - out.size();
            if (unread > *most_unread) *most_unread = unread;
            if (stopped || unread >= kFilled) break;
            if (get_time_ms() > deadline) {
                ADD_FAILURE() << "the guest stalled with " << unread << " bytes unread";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!stopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint64_t sent = static_cast<uint64_t>(console::stat_number(vm_get_stats_json(id), "stdout_bytes"));
            if (sent - out.size() > *most_unread) *most_unread = sent - out.size();
        }
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (stopped && n <= 0) return out;
    }
}

// A PC's transmitter stays busy while the host has not read: a guest that
// waits for THRE loses no byte of its 1 MiB however slowly the host reads.
void expect_every_byte_of_the_stream(const char *program) {
    test_kernel kernel;
    std::string expected(pc_test_kernel::kStreamSize, '\0');
    for (size_t i = 0; i < expected.size(); i++) {
        expected[i] = static_cast<char>(pc_test_kernel::stream_byte(static_cast<uint32_t>(i)));
    }
    const int id = start_program(kernel.path, program);
    ASSERT_GT(id, 0);
    uint64_t most_unread = 0;
    const std::string out = read_console_slowly(id, &most_unread);
    vm_stop(id);
    EXPECT_LE(most_unread, static_cast<uint64_t>(RING_BUFFER_SIZE)) << "never more sent than the ring holds unread";
    EXPECT_GE(most_unread, static_cast<uint64_t>(RING_BUFFER_SIZE - 64)) << "the guest did fill the ring";
    ASSERT_EQ(out.size(), expected.size());
    size_t first_wrong = 0;
    while (first_wrong < out.size() && out[first_wrong] == expected[first_wrong]) first_wrong++;
    EXPECT_EQ(first_wrong, out.size()) << "every byte, in order";
    EXPECT_EQ(console::stat_number(vm_get_stats_json(id), "stdout_bytes"), static_cast<double>(expected.size()));
}

TEST(PcPlatform, APollingWriterLosesNoByteWhenTheHostReadsSlowly) {
    expect_every_byte_of_the_stream("w");
}

// 16 bytes per transmitter-empty interrupt that finds THRE set, as Linux's
// 8250 driver sends with a FIFO: the host's read must raise the interrupt
// for a guest halted while the ring was full.
TEST(PcPlatform, AnInterruptDrivenWriterLosesNoByteWhenTheHostReadsSlowly) {
    expect_every_byte_of_the_stream("b");
}

TEST(PcPlatform, InitrdBytesAndBootParametersSeenByTheKernel) {
    test_kernel kernel;
    struct row {
        uint64_t memory_mb;
        size_t size;
        const char *why;
    };
    const row rows[] = {
        {64, 3000, "below the end of 64 MiB of RAM"},
        {32, 4096, "a whole page, ending exactly at the end of 32 MiB"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        std::string content;
        for (size_t i = 0; i < r.size; i++) content.push_back(static_cast<char>('A' + i % 26));
        const std::string initrd = kernel.dir.file("initrd");
        ASSERT_TRUE(bzimage::write_file(initrd, std::vector<uint8_t>(content.begin(), content.end())));
        const std::string config = "{\"platform\": \"pc\", \"memory_mb\": " + std::to_string(r.memory_mb) +
                                   ", \"kernel_path\": \"" + kernel.path + "\", \"cmdline\": \"i\", \"initrd_path\": \"" +
                                   initrd + "\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        ASSERT_EQ(vm_start(id), 0);
        const uint64_t addr = ((r.memory_mb << 20) - r.size) & ~0xfffull;
        EXPECT_EQ(output_until_power_off(id),
                  "initrd " + std::to_string(addr) + " " + std::to_string(r.size) + ": " + content + "\r\n");
    }
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string e820_line(uint64_t start, uint64_t length, int type) {
    return "e820 " + hex(start) + " " + hex(length) + " " + hex(static_cast<uint64_t>(type)) + "\r\n";
}

// The lines of the test kernel's program m (the memory map) that follow
// the e820 table, keyed by their first word.
std::string line_starting(const std::string &out, const std::string &word) {
    const size_t at = out.find("\r\n" + word + " ");
    if (at == std::string::npos) return "";
    const size_t end = out.find("\r\n", at + 2);
    return out.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

// Under KVM the window holds the in-kernel I/O APIC and local APIC; the
// system interpreter has neither, and reads all ones there.  Either way it
// is no RAM, and RAM past 3 GiB is found from 4 GiB up.
TEST(PcPlatform, InterruptControllerWindowsStayClearOfRamAtAnySize) {
    test_kernel kernel;
    constexpr uint64_t kHole = 3ull << 30, kFourGiB = 4ull << 30;
    struct row {
        uint64_t memory_mb;
        const char *why;
    };
    const row rows[] = {
        {64, "far below the hole"},
        {3072, "RAM ending exactly where the hole starts"},
        {4077, "the first size whose RAM would cover the I/O APIC"},
        {5000, "RAM past 4 GiB"},
    };
    std::string lapic_at_64;
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const uint64_t size = r.memory_mb << 20;
        const std::string config = "{\"platform\": \"pc\", \"memory_mb\": " + std::to_string(r.memory_mb) +
                                   ", \"kernel_path\": \"" + kernel.path + "\", \"cmdline\": \"m\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        const bool kvm = std::string(vm_get_stats_json(id)).find("\"hypervisor\":\"kvm\"") != std::string::npos;
        ASSERT_EQ(vm_start(id), 0);
        const std::string out = output_until_power_off(id);

        std::string e820 = e820_line(0, 0x9fc00, 1) + e820_line(0x9fc00, 0x60400, 2) +
                           e820_line(0x100000, (size < kHole ? size : kHole) - 0x100000, 1);
        if (size > kHole) e820 += e820_line(kFourGiB, size - kHole, 1);
        EXPECT_EQ(out.substr(0, e820.size()), e820) << "RAM below the hole, the rest from 4 GiB: " << out;
        EXPECT_EQ(line_starting(out, "high"), size > kHole ? "high 4e494d4252415641" : "")
            << "RAM at 4 GiB keeps what the guest wrote";
        if (!kvm) {
            EXPECT_EQ(line_starting(out, "window"), "window ffffffff") << "no device and no RAM there";
            continue;
        }
        // KVM's I/O APIC: version 0x11, 24 pins.
        EXPECT_EQ(line_starting(out, "ioapic"), "ioapic 170011") << out;
        EXPECT_EQ(line_starting(out, "window"), "window 0") << "the write went to the I/O APIC, not to RAM";
        const std::string lapic = line_starting(out, "lapic");
        EXPECT_EQ(lapic.rfind("lapic 0 ", 0), 0u) << "local APIC ID 0: " << lapic;
        if (r.memory_mb == 64) lapic_at_64 = lapic;
        EXPECT_EQ(lapic, lapic_at_64) << "the local APIC's registers, not RAM";
        EXPECT_NE(lapic, "lapic 0 0");
    }
}

TEST(PcPlatform, RefusedMachinesReportWhyAndLeaveNothingBehind) {
    test_kernel kernel;
    const std::string empty = kernel.dir.file("empty");
    ASSERT_TRUE(bzimage::write_file(empty, {}));
    const std::string big = kernel.dir.file("big");
    ASSERT_TRUE(bzimage::write_file(big, std::vector<uint8_t>(3u << 20, 0x5a)));
    const std::string missing = kernel.dir.file("missing");
    const std::string builtin_with_initrd = "{\"platform\": \"pc\", \"initrd_path\": \"" + big + "\"}";
    struct row {
        std::string config;
        std::string text;
        const char *why;
    };
    const row rows[] = {
        {pc_config(kernel.path, "i", ", \"initrd_path\": \"" + missing + "\""),
         "Cannot open initrd " + missing + ": No such file or directory", "an initrd that cannot be read"},
        {pc_config(kernel.path, "i", ", \"initrd_path\": \"" + empty + "\""), "Initrd " + empty + " is empty",
         "an empty initrd"},
        {"{\"platform\": \"pc\", \"memory_mb\": 16, \"kernel_path\": \"" + kernel.path + "\", \"initrd_path\": \"" +
             big + "\"}",
         "Initrd " + big + " (3145728 bytes) does not fit in guest RAM between the kernel's end at 0x1100000 and 0x1000000",
         "an initrd too big for 16 MiB beside the kernel"},
        {builtin_with_initrd, "Initrd " + big + " needs a kernel, and the built-in guest runs",
         "an initrd for the built-in guest"},
    };
    if (console::kvm_hidden_in_this_run()) {
        ASSERT_EQ(vm_hypervisor_available(), 0) << "/dev/kvm is hidden in this run";
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(vm_create(r.config.c_str()), -1);
        EXPECT_EQ(std::string(vm_last_error()), r.text) << "with KVM or on the interpreter alike";
        // Measured around a second refusal: the first may leave the
        // allocator's own mappings, which are reused.
        const size_t descriptors = open_descriptors();
        const address_space before = mapped_now();
        EXPECT_EQ(vm_create(r.config.c_str()), -1);
        const address_space after = mapped_now();
        EXPECT_EQ(open_descriptors(), descriptors) << "no descriptor left open";
        EXPECT_EQ(after.run_areas, before.run_areas) << "no run area left mapped";
        // A sanitizer's allocator may keep the freed record mapped for a
        // while; guest RAM, 16 MiB at the least, is far more than that.
        EXPECT_LT(after.bytes - before.bytes, 16ull << 20) << "no guest RAM left mapped";
    }
    // Refusals take no id: the first machine created is still number 1.
    EXPECT_EQ(vm_create(nullptr), 1);
}

TEST(PcPlatform, EveryPlatformWordGivesAMachine) {
    const bool kvm = vm_hypervisor_available() != 0;
    // With or without KVM every one of them is created; which platform runs
    // shows in the guest's CPUID (the test above) and its devices.
    struct row {
        std::string config;
        const char *why;
    };
    const row rows[] = {
        {"{\"platform\": \"pc\"}", "the PC platform"},
        {"{\"platform\": \"PC\"}", "case matters"},
        {"{\"platform\": \"minimal\"}", "the default, named"},
        {"{\"platform\": \"\"}", "empty"},
        {"{\"platform\": 1}", "not a string"},
        {"{}", "absent"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const int id = vm_create(r.config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        EXPECT_NE(std::string(vm_get_stats_json(id)).find(kvm ? "\"hypervisor\":\"kvm\"" : "\"hypervisor\":\"user\""),
                  std::string::npos);
    }
}

// "backend" picks or requires an execution backend on either platform.
TEST(PcPlatform, TheBackendKeyChoosesOrRequiresTheExecutionBackend) {
    const bool kvm = vm_hypervisor_available() != 0;
    struct row {
        const char *config;
        const char *with_kvm;     // hypervisor word, or the refusal text
        const char *without_kvm;
    };
    const char *const needs = "Backend \"kvm\" needs /dev/kvm, and it is not usable here";
    const row rows[] = {
        {"{\"platform\": \"pc\", \"backend\": \"interpreter\"}", "user", "user"},
        {"{\"platform\": \"pc\", \"backend\": \"kvm\"}", "kvm", needs},
        {"{\"platform\": \"pc\", \"backend\": \"auto\"}", "kvm", "user"},
        {"{\"platform\": \"pc\", \"backend\": \"Interpreter\"}", "kvm", "user"},
        {"{\"backend\": \"interpreter\"}", "user", "user"},
        {"{\"backend\": \"kvm\"}", "kvm", needs},
        {"{\"backend\": \"\"}", "kvm", "user"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.config);
        const std::string want = kvm ? r.with_kvm : r.without_kvm;
        const int id = vm_create(r.config);
        if (want != "kvm" && want != "user") {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(std::string(vm_last_error()), want);
            continue;
        }
        ASSERT_GT(id, 0) << vm_last_error();
        EXPECT_NE(std::string(vm_get_stats_json(id)).find("\"hypervisor\":\"" + want + "\""), std::string::npos)
            << vm_get_stats_json(id);
    }
}

TEST(PcPlatform, BuiltinGuestKeepsItsDialogueStopStartAndPowerOff) {
    const int id = vm_create("{\"platform\": \"pc\", \"memory_mb\": 32}");
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    std::string out;
    ASSERT_TRUE(console::read_until(id, out, console::kBanner + console::kPrompt)) << out;
    ASSERT_EQ(console::write_all(id, "uname\n"), 6);
    out.clear();
    EXPECT_TRUE(console::read_until(id, out, "\n" + console::kUnameReply + console::kPrompt)) << out;

    ASSERT_EQ(vm_stop(id), 0);
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_EQ(console::write_all(id, "uname\n"), 6);
    out.clear();
    EXPECT_TRUE(console::read_until(id, out, "\n" + console::kUnameReply + console::kPrompt)) << "resumed: " << out;

    const std::string stats = vm_get_stats_json(id);
    const std::string hypervisor = vm_hypervisor_available() ? "kvm" : "user";
    EXPECT_NE(stats.find("\"hypervisor\":\"" + hypervisor + "\""), std::string::npos) << stats;
    EXPECT_EQ(console::stat_number(stats, "stdin_bytes"), 12) << stats;

    ASSERT_EQ(console::write_all(id, "exit\n"), 5);
    EXPECT_TRUE(console::wait_for_status(id, VM_STATUS_STOPPED)) << "exit powers the machine off";
    EXPECT_EQ(vm_stop(id), 0);
}

TEST(PcPlatform, TripleFaultEndsTheRun) {
    test_kernel kernel;
    const int id = start_program(kernel.path, "f");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(console::wait_for_status(id, VM_STATUS_STOPPED)) << "the guest's reset ends the run";
    EXPECT_EQ(vm_stop(id), 0);
}

}  // namespace
