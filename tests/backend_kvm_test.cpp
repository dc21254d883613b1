// The KVM backend, on records built by hand: the boot CPU state, the run loop
// serving small guest snippets placed at the entry point, and the stop path
// that must bring a guest out of KVM_RUN even when it never exits.  The port
// I/O transfer and the idle-poll counter are also driven without KVM, on a
// run area built in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kvm.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend_kvm_internal.h"
#include "nimbrava-vm.h"
#include "shared_state.h"
#include "support/device_record.h"
#include "vm_internal.h"

namespace {

#define SKIP_WITHOUT_KVM()                                                                \
    do {                                                                                  \
        if (backend_kvm_available() == 0) {                                               \
            GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";           \
        }                                                                                 \
    } while (0)

constexpr uint64_t kDeadlineMs = 20000;
constexpr uint32_t kResult = 0x5000; // where snippets store what they saw
constexpr uint32_t kDone = 0x5100;   // snippets' epilogues store 1 here
constexpr uint16_t kUnclaimedPort = 0x400;
constexpr uint16_t kLineStatus = 0x3FD;

// ---- x86-64 encodings used by the snippets --------------------------------

using code = std::vector<uint8_t>;

code imm32(uint8_t opcode, uint32_t v) {
    return {opcode, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
code mov_eax(uint32_t v) { return imm32(0xB8, v); }
code mov_ebx(uint32_t v) { return imm32(0xBB, v); }
code mov_edx(uint32_t v) { return imm32(0xBA, v); }
code mov_ax(uint16_t v) { return {0x66, 0xB8, uint8_t(v), uint8_t(v >> 8)}; }
code disp32(std::initializer_list<uint8_t> prefix, uint32_t addr) {
    code c(prefix);
    for (int i = 0; i < 4; i++) c.push_back(uint8_t(addr >> (8 * i)));
    return c;
}
code store_eax(uint32_t addr) { return disp32({0x89, 0x04, 0x25}, addr); } // mov [addr], eax
code store_ebx(uint32_t addr) { return disp32({0x89, 0x1C, 0x25}, addr); } // mov [addr], ebx
code store_edx(uint32_t addr) { return disp32({0x89, 0x14, 0x25}, addr); } // mov [addr], edx
code store_imm(uint32_t addr, uint32_t v) {                                 // mov dword [addr], v
    code c = disp32({0xC7, 0x04, 0x25}, addr);
    for (int i = 0; i < 4; i++) c.push_back(uint8_t(v >> (8 * i)));
    return c;
}
code inc_qword(uint32_t addr) { return disp32({0x48, 0xFF, 0x04, 0x25}, addr); } // inc qword [addr]
const code in_al = {0xEC}, in_ax = {0x66, 0xED}, in_eax = {0xED};
const code out_al = {0xEE}, out_ax = {0x66, 0xEF}, out_eax = {0xEF};
const code jmp_self = {0xEB, 0xFE};
const code cpuid = {0x0F, 0xA2};
// hlt; jmp back to the hlt: parks the guest without spinning.
const code halt_forever = {0xF4, 0xEB, 0xFD};

code program(std::initializer_list<code> parts) {
    code all;
    for (const code &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Marks the snippet as finished and parks it.
code finished() { return program({store_imm(kDone, 1), halt_forever}); }

// ---- Fixtures --------------------------------------------------------------

// A record as vm_create would assemble it, with 16 MiB of RAM.
class Machine {
public:
    explicit Machine(int cpus = 1) : vm_(record_.vm()) {
        vm_->cpus = cpus;
        setup_ok_ = boot_setup_linux(vm_) == 0;
    }
    ~Machine() {
        backend_kvm_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    vm_instance *vm() { return vm_; }

    // Boot set-up, then the snippet at the entry point, then the backend.
    ::testing::AssertionResult init_with(const code &snippet) {
        if (!setup_ok_) return ::testing::AssertionFailure() << "boot_setup_linux failed: " << vm_->error;
        memcpy(vm_->guest_mem + vm_->entry_point, snippet.data(), snippet.size());
        if (backend_kvm_init(vm_) != 0) return ::testing::AssertionFailure() << "backend_kvm_init: " << vm_->error;
        return ::testing::AssertionSuccess();
    }

    // Guest memory as the vCPU writes it, read from another thread.
    uint64_t guest_u64(uint32_t addr) {
        return __atomic_load_n(reinterpret_cast<uint64_t *>(vm_->guest_mem + addr), __ATOMIC_RELAXED);
    }
    uint32_t guest_u32(uint32_t addr) {
        return __atomic_load_n(reinterpret_cast<uint32_t *>(vm_->guest_mem + addr), __ATOMIC_RELAXED);
    }
    bool wait_for_guest(uint32_t addr, uint32_t value) {
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (guest_u32(addr) != value) {
            if (get_time_ms() > deadline) return false;
            usleep(200);
        }
        return true;
    }
    bool wait_for_count_above(uint32_t addr, uint64_t floor) {
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (guest_u64(addr) <= floor) {
            if (get_time_ms() > deadline) return false;
            usleep(200);
        }
        return true;
    }

    // The port data bytes of the run area, as the last I/O exit left them.
    const uint8_t *run_data() {
        return reinterpret_cast<const uint8_t *>(vm_->kvm_run) + vm_->kvm_run->io.data_offset;
    }

private:
    device_record record_;
    vm_instance *vm_;
    bool setup_ok_ = false;
};

bool join_within(pthread_t thread, uint64_t ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, nullptr, &until) == 0;
}

// vm_stop from a thread of its own, so that a stop that never returns fails
// the test instead of hanging it.
bool vm_stop_returns_within(int id, uint64_t ms) {
    static int stop_id;
    stop_id = id;
    pthread_t stopper;
    if (pthread_create(&stopper, nullptr, [](void *arg) -> void * {
            vm_stop(*static_cast<int *>(arg));
            return nullptr;
        }, &stop_id) != 0) {
        return false;
    }
    return join_within(stopper, ms);
}

// backend_kvm_run on a thread of its own, as vm_start runs it.  stop() is
// what vm_stop does: request the stop, call the backend's stop, join.
class Worker {
public:
    explicit Worker(vm_instance *vm) : vm_(vm) {}
    ~Worker() {
        if (running_) stop();
    }
    void start() {
        ASSERT_FALSE(running_);
        clear_stop_request(vm_);
        ASSERT_EQ(pthread_create(&thread_, nullptr, body, vm_), 0);
        vm_->thread = thread_;
        running_ = true;
    }
    // True when the run ended (by itself or after the stop) within the deadline.
    bool stop() {
        request_stop(vm_);
        backend_kvm_stop(vm_);
        return join();
    }
    bool ended_by_itself() { return join(); }
    // Without waiting: whether the run has ended by itself (it is then joined).
    bool has_ended() {
        if (running_ && pthread_tryjoin_np(thread_, nullptr) == 0) {
            running_ = false;
            vm_->thread = 0;
        }
        return !running_;
    }
    pthread_t thread() const { return thread_; }

private:
    static void *body(void *arg) {
        backend_kvm_run(static_cast<vm_instance *>(arg));
        return nullptr;
    }
    bool join() {
        if (!running_) return true;
        if (!join_within(thread_, kDeadlineMs)) return false;
        running_ = false;
        vm_->thread = 0;
        return true;
    }
    vm_instance *vm_;
    pthread_t thread_{};
    bool running_ = false;
};

// ---- Initialisation -------------------------------------------------------

TEST(BackendKvmInit, LoadsTheBootCpuState) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(halt_forever));
    kvm_sregs s;
    kvm_regs r;
    ASSERT_EQ(ioctl(m.vm()->vcpu_fd, KVM_GET_SREGS, &s), 0);
    ASSERT_EQ(ioctl(m.vm()->vcpu_fd, KVM_GET_REGS, &r), 0);

    struct row {
        const char *what;
        uint64_t actual, expected;
    };
    std::vector<row> rows = {
        {"cr0: protected mode with paging", s.cr0, 0x80050033},
        {"cr3: the PML4", s.cr3, GUEST_PML4},
        {"cr4: PAE, OSFXSR, OSXMMEXCPT", s.cr4, 0x620},
        {"efer: LME and LMA", s.efer, 0x500},
        {"gdt base", s.gdt.base, GUEST_GDT},
        {"gdt limit: three descriptors", s.gdt.limit, 0x17},
        {"idt base", s.idt.base, 0},
        {"idt limit", s.idt.limit, 0},
        {"rip: the entry point", r.rip, GUEST_ENTRY},
        {"rsp: the stack top", r.rsp, GUEST_STACK_TOP},
        {"rsi: the boot parameters", r.rsi, GUEST_BOOT_PARAMS},
        {"rflags: IF and the fixed bit", r.rflags, 0x202},
    };
    const uint64_t zero_regs[] = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rbp, r.r8,  r.r9,
                                  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    for (uint64_t v : zero_regs) rows.push_back({"general registers other than rsi and rsp", v, 0});

    struct segment_row {
        const char *name;
        const kvm_segment &seg;
        uint16_t selector;
        uint8_t type, db, l;
    };
    const segment_row segments[] = {
        {"cs", s.cs, 0x08, 0xA, 0, 1}, {"ds", s.ds, 0x10, 0x2, 1, 0}, {"es", s.es, 0x10, 0x2, 1, 0},
        {"fs", s.fs, 0x10, 0x2, 1, 0}, {"gs", s.gs, 0x10, 0x2, 1, 0}, {"ss", s.ss, 0x10, 0x2, 1, 0},
    };
    for (const segment_row &g : segments) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.seg.base, 0u);
        EXPECT_EQ(g.seg.limit, 0xFFFFFFFFu);
        EXPECT_EQ(g.seg.selector, g.selector);
        EXPECT_EQ(g.seg.type, g.type);
        EXPECT_EQ(g.seg.present, 1);
        EXPECT_EQ(g.seg.dpl, 0);
        EXPECT_EQ(g.seg.db, g.db);
        EXPECT_EQ(g.seg.s, 1);
        EXPECT_EQ(g.seg.l, g.l);
        EXPECT_EQ(g.seg.g, 1);
        EXPECT_EQ(g.seg.avl, 0);
        EXPECT_EQ(g.seg.unusable, 0);
    }
    for (const row &x : rows) EXPECT_EQ(x.actual, x.expected) << x.what;
}

// KVM accepts a long-mode vCPU only when its CPUID table announces long mode;
// the guest sees that bit and the extended leaf that announces it.
TEST(BackendKvmInit, TheGuestsCpuidAnnouncesLongMode) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(program({mov_eax(0x80000000), cpuid, store_eax(kResult), mov_eax(0x80000001), cpuid,
                                     store_edx(kResult + 4), finished()})));
    Worker worker(m.vm());
    worker.start();
    ASSERT_TRUE(m.wait_for_guest(kDone, 1)) << "the snippet did not finish";
    EXPECT_TRUE(worker.stop());
    EXPECT_GE(m.guest_u32(kResult), 0x80000001u) << "the highest extended leaf";
    EXPECT_NE(m.guest_u32(kResult + 4) & (1u << 29), 0u) << "CPUID.80000001h:EDX.LM";
}

TEST(BackendKvmInit, HoldsCloseOnExecDescriptorsAndAMappedRunArea) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(halt_forever));
    const struct {
        const char *name;
        int fd;
    } fds[] = {{"kvm_fd", m.vm()->kvm_fd}, {"vm_fd", m.vm()->vm_fd}, {"vcpu_fd", m.vm()->vcpu_fd}};
    for (const auto &f : fds) {
        ASSERT_GE(f.fd, 0) << f.name;
        const int flags = fcntl(f.fd, F_GETFD);
        ASSERT_GE(flags, 0) << f.name;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << f.name << " would leak into a program the host executes";
    }
    EXPECT_NE(m.vm()->kvm_run, nullptr);
}

TEST(BackendKvmInit, CreatesOneVcpuWhateverCpusSays) {
    SKIP_WITHOUT_KVM();
    Machine m(4);
    ASSERT_TRUE(m.init_with(halt_forever));
    // vCPU 0 exists; vCPU 1 does not, so creating it here succeeds.
    EXPECT_LT(ioctl(m.vm()->vm_fd, KVM_CREATE_VCPU, 0), 0);
    EXPECT_EQ(errno, EEXIST);
    const int second = ioctl(m.vm()->vm_fd, KVM_CREATE_VCPU, 1);
    EXPECT_GE(second, 0) << "a vCPU with id 1 already existed";
    if (second >= 0) close(second);
}

TEST(BackendKvmInit, CatchesTheKickSignalWithoutRestartingCalls) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(halt_forever));
    struct sigaction action;
    ASSERT_EQ(sigaction(kvm_kick_signal(), nullptr, &action), 0);
    EXPECT_NE(action.sa_handler, SIG_DFL);
    EXPECT_NE(action.sa_handler, SIG_IGN);
    EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
    EXPECT_GE(kvm_kick_signal(), SIGRTMIN);
    EXPECT_LE(kvm_kick_signal(), SIGRTMAX);
}

// ---- The run loop ----------------------------------------------------------

TEST(BackendKvmRun, InTransfersExactlyItsWidth) {
    SKIP_WITHOUT_KVM();
    constexpr uint32_t kPrimed = 0xA1B2C3D4; // left in the run area's data by an OUT
    constexpr uint32_t kPreset = 0x11223344; // rax before the IN
    const struct {
        const char *why;
        uint16_t port;
        code in;
        unsigned width;
        uint32_t expected_eax;
    } rows[] = {
        {"a byte IN of the line status replaces al only", kLineStatus, in_al, 1, 0x11223360},
        {"a 16-bit IN of an unclaimed port replaces ax only", kUnclaimedPort, in_ax, 2, 0x1122FFFF},
        {"a 32-bit IN of an unclaimed port reads all ones", kUnclaimedPort, in_eax, 4, 0xFFFFFFFF},
        {"a 32-bit IN of the interrupt controller reads zero", 0x20, in_eax, 4, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        Machine m;
        ASSERT_TRUE(m.init_with(program({mov_eax(kPrimed), mov_edx(kUnclaimedPort), out_eax, mov_eax(kPreset),
                                         mov_edx(row.port), row.in, store_eax(kResult), finished()})));
        Worker w(m.vm());
        w.start();
        ASSERT_TRUE(m.wait_for_guest(kDone, 1));
        ASSERT_TRUE(w.stop());
        EXPECT_EQ(m.guest_u32(kResult), row.expected_eax);
        // The bytes past the access's width are still the primed OUT's.
        const uint8_t *data = m.run_data();
        for (unsigned i = row.width; i < 4; i++) {
            EXPECT_EQ(data[i], uint8_t(kPrimed >> (8 * i))) << "run area byte " << i << " was written";
        }
    }
}

// rep outsb and rep insb reach the serial port whole, however KVM splits
// them into exits.
TEST(BackendKvmRun, RepOutsAndRepInsMoveTheirWholeCount) {
    SKIP_WITHOUT_KVM();
    constexpr uint32_t kText = 0x6000, kTaken = 0x7000;
    const code mov_esi = {0xBE}, mov_ecx = {0xB9}, mov_edi = {0xBF};
    auto with_imm = [](const code &op, uint32_t v) {
        code c = op;
        for (int i = 0; i < 4; i++) c.push_back(uint8_t(v >> (8 * i)));
        return c;
    };
    Machine m;
    ASSERT_TRUE(m.init_with(program({with_imm(mov_esi, kText), with_imm(mov_ecx, 100), mov_edx(0x3F8),
                                     {0xF3, 0x6E},  // rep outsb
                                     with_imm(mov_edi, kTaken), with_imm(mov_ecx, 4), {0xF3, 0x6C},  // rep insb
                                     finished()})));
    std::string text;
    for (int i = 0; i < 100; i++) text.push_back(static_cast<char>('A' + i % 26));
    memcpy(m.vm()->guest_mem + kText, text.data(), text.size());
    ASSERT_EQ(ring_buffer_write(&m.vm()->stdin_rb, "wxyz", 4), 4);
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(m.wait_for_guest(kDone, 1));
    ASSERT_TRUE(w.stop());
    char out[256];
    const int n = ring_buffer_read(&m.vm()->stdout_rb, out, sizeof out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), text);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.vm()->guest_mem + kTaken), 4), "wxyz");
}

TEST(BackendKvmRun, PowerOffEndsTheRunBeforeTheNextInstruction) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(program(
        {mov_ebx(0xCAFEBABE), mov_ax(0x2000), mov_edx(0x604), out_ax, store_ebx(kResult), finished()})));
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(w.ended_by_itself());
    EXPECT_TRUE(stop_is_requested(m.vm()));
    EXPECT_EQ(m.guest_u32(kResult), 0u) << "the instruction after the power-off ran";

    // A new start continues after the OUT with the registers as they were.
    w.start();
    ASSERT_TRUE(m.wait_for_guest(kDone, 1));
    EXPECT_EQ(m.guest_u32(kResult), 0xCAFEBABEu);
    EXPECT_TRUE(w.stop());
}

TEST(BackendKvmRun, HaltWithoutAStopEntersTheGuestAgain) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(program({code{0xF4}, store_imm(kResult, 7), finished()})));
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(m.wait_for_guest(kDone, 1));
    EXPECT_EQ(m.guest_u32(kResult), 7u);
    EXPECT_TRUE(w.stop());
}

TEST(BackendKvmRun, AnExitWithNothingToServeEntersTheGuestAgain) {
    SKIP_WITHOUT_KVM();
    Machine m;
    // 512 MiB is mapped by the page tables but lies outside the 16 MiB of
    // RAM: the store leaves the guest as an MMIO exit.
    ASSERT_TRUE(m.init_with(program({mov_eax(1), store_eax(0x20000000), finished()})));
    Worker w(m.vm());
    w.start();
    EXPECT_TRUE(m.wait_for_guest(kDone, 1)) << "the run did not go on after the MMIO exit";
    EXPECT_TRUE(w.stop());
}

TEST(BackendKvmRun, ATripleFaultEndsTheRun) {
    SKIP_WITHOUT_KVM();
    Machine m;
    // ud2 with no interrupt descriptor table: the fault cannot be delivered.
    ASSERT_TRUE(m.init_with(code{0x0F, 0x0B}));
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(w.ended_by_itself());
    EXPECT_EQ(m.vm()->kvm_run->exit_reason, uint32_t{KVM_EXIT_SHUTDOWN});
    EXPECT_FALSE(stop_is_requested(m.vm()));
}

// A 64-bit interrupt gate for `vector` at `idt` (16 bytes per entry), leading
// to `handler` through the code segment.
void place_interrupt_gate(vm_instance *vm, uint32_t idt, int vector, uint64_t handler) {
    uint8_t *gate = vm->guest_mem + idt + 16 * vector;
    memset(gate, 0, 16);
    gate[0] = uint8_t(handler);
    gate[1] = uint8_t(handler >> 8);
    gate[2] = 0x08;  // selector: the code segment
    gate[5] = 0x8E;  // present, DPL 0, 64-bit interrupt gate
    gate[6] = uint8_t(handler >> 16);
    gate[7] = uint8_t(handler >> 24);
    for (int i = 0; i < 4; i++) gate[8 + i] = uint8_t(handler >> (32 + 8 * i));
}

// This host's KVM cannot run a guest through int3 and answers every entry
// with the same internal error; a host whose KVM delivers the breakpoint
// shows the handler's mark instead.
TEST(BackendKvmRun, AnInternalErrorEndsTheRunWithoutAStopRequest) {
    SKIP_WITHOUT_KVM();
    constexpr uint32_t kIdt = 0x6000, kIdtr = 0x6800, kHandlerOffset = 0x100;
    Machine m;
    // lidt [kIdtr]; int3; then the handler, which marks itself and parks.
    const code body = program({disp32({0x0F, 0x01, 0x1C, 0x25}, kIdtr), code{0xCC}, halt_forever});
    code image = body;
    image.resize(kHandlerOffset, 0x90);
    const code handler = program({store_imm(kResult, 3), finished()});
    image.insert(image.end(), handler.begin(), handler.end());
    ASSERT_TRUE(m.init_with(image));
    place_interrupt_gate(m.vm(), kIdt, 3, m.vm()->entry_point + kHandlerOffset);
    uint8_t *idtr = m.vm()->guest_mem + kIdtr;
    idtr[0] = 0xFF;  // limit: 256 gates
    idtr[1] = 0x0F;
    for (int i = 0; i < 8; i++) idtr[2 + i] = uint8_t(uint64_t{kIdt} >> (8 * i));

    Worker w(m.vm());
    w.start();
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    while (!w.has_ended() && m.guest_u32(kDone) == 0 && get_time_ms() <= deadline) usleep(200);
    if (!w.has_ended() && m.guest_u32(kDone) == 1) {
        EXPECT_EQ(m.guest_u32(kResult), 3u) << "the breakpoint handler did not run";
        EXPECT_TRUE(w.stop());
        GTEST_SKIP() << "this host's KVM delivers int3 to the guest: no internal error to end the run";
    }
    ASSERT_TRUE(w.has_ended()) << "the worker kept entering a vCPU that KVM cannot run";
    EXPECT_EQ(m.vm()->kvm_run->exit_reason, uint32_t{KVM_EXIT_INTERNAL_ERROR});
    EXPECT_FALSE(stop_is_requested(m.vm()));
}

// CPU time of a thread over a stretch of wall time, in percent of one core.
double cpu_percent_over(pthread_t thread, uint64_t wall_ms) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
    struct timespec a, b;
    clock_gettime(clock, &a);
    const uint64_t start = get_time_ms();
    while (get_time_ms() - start < wall_ms) usleep(10000);
    clock_gettime(clock, &b);
    const uint64_t elapsed = get_time_ms() - start;
    const double used_ms = double(b.tv_sec - a.tv_sec) * 1000.0 + double(b.tv_nsec - a.tv_nsec) / 1e6;
    return used_ms * 100.0 / double(elapsed);
}

// A loose bound on sleeping, not on KVM's speed: a guest that spins on the
// line status while no input waits must not keep a host core busy.
TEST(BackendKvmRun, AGuestPollingAnIdleConsoleLeavesTheCoreMostlyIdle) {
    SKIP_WITHOUT_KVM();
    Machine m;
    // poll: inc count; in al, dx; test al, 1; jz poll
    const code poll = program({inc_qword(kResult), in_al, code{0xA8, 0x01}, code{0x74, 0xF3}});
    ASSERT_TRUE(m.init_with(program({mov_edx(kLineStatus), poll, finished()})));
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(m.wait_for_count_above(kResult, kIdlePollReads + 10));
    const double pct = cpu_percent_over(w.thread(), 1000);
    EXPECT_GE(pct, 0.0);
    EXPECT_LT(pct, 50.0) << "the idle poll loop spins a host core";
    // Input ends the poll loop: the guest still sees the line status.
    ring_buffer_write(&m.vm()->stdin_rb, "x", 1);
    EXPECT_TRUE(m.wait_for_guest(kDone, 1));
    EXPECT_TRUE(w.stop());
}

// ---- Stopping --------------------------------------------------------------

TEST(BackendKvmStop, EndsAGuestThatNeverExitsAndARestartResumesIt) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(program({inc_qword(kResult), code{0xEB, 0xF6}}))); // inc; jmp back to inc
    Worker w(m.vm());
    w.start();
    ASSERT_TRUE(m.wait_for_count_above(kResult, 0));
    ASSERT_TRUE(w.stop()) << "the spinning guest kept the worker in KVM_RUN";
    const uint64_t at_stop = m.guest_u64(kResult);

    w.start();
    EXPECT_TRUE(m.wait_for_count_above(kResult, at_stop)) << "the restarted guest did not run";
    ASSERT_TRUE(w.stop());
}

// A stop can land anywhere in a start: before the stop test, between it and
// KVM_RUN, or inside the guest.  None of these may leave the worker spinning.
TEST(BackendKvmStop, AStopRacingTheStartNeverLeavesTheGuestRunning) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(jmp_self));
    for (int i = 0; i < 200; i++) {
        Worker w(m.vm());
        w.start();
        if (i % 4 == 1) sched_yield();
        if (i % 4 == 2) usleep(static_cast<useconds_t>(i));
        ASSERT_TRUE(w.stop()) << "iteration " << i;
    }
}

// The narrow case the race test can rarely hit: the stop's signal came and
// went before the worker entered KVM_RUN.  The stop must still keep that
// KVM_RUN from entering the spinning guest.
TEST(BackendKvmStop, AStopBeforeKvmRunIsEnteredStillEndsIt) {
    SKIP_WITHOUT_KVM();
    Machine m;
    ASSERT_TRUE(m.init_with(jmp_self));
    m.vm()->thread = 0; // no worker to signal
    backend_kvm_stop(m.vm());

    struct late_entry {
        int vcpu_fd;
        int rc = 0, error = 0;
    } late{m.vm()->vcpu_fd};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *arg) -> void * {
        auto *e = static_cast<late_entry *>(arg);
        e->rc = ioctl(e->vcpu_fd, KVM_RUN, 0);
        e->error = errno;
        return nullptr;
    }, &late), 0);
    const bool returned = join_within(thread, kDeadlineMs);
    if (!returned) {
        pthread_kill(thread, kvm_kick_signal());
        pthread_join(thread, nullptr);
    }
    ASSERT_TRUE(returned) << "KVM_RUN entered the guest after the stop";
    EXPECT_EQ(late.rc, -1);
    EXPECT_EQ(late.error, EINTR);
}

TEST(BackendKvmStop, VmStopEndsASpinningGuestPromptlyAndVmStartResumesIt) {
    SKIP_WITHOUT_KVM();
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    vm_instance *vm = vm_instance_for_id(id);
    if (vm->backend != BACKEND_KVM) GTEST_SKIP() << "KVM initialisation failed here: " << vm->error;
    const code spin = program({inc_qword(kResult), code{0xEB, 0xF6}});
    memcpy(vm->guest_mem + vm->entry_point, spin.data(), spin.size());
    auto count = [vm] { return __atomic_load_n(reinterpret_cast<uint64_t *>(vm->guest_mem + kResult), __ATOMIC_RELAXED); };
    auto wait_above = [&](uint64_t floor) {
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (count() <= floor && get_time_ms() <= deadline) usleep(200);
        return count() > floor;
    };

    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(wait_above(0));
    ASSERT_TRUE(vm_stop_returns_within(id, kDeadlineMs)) << "vm_stop did not return";
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
    const uint64_t at_stop = count();

    ASSERT_EQ(vm_start(id), 0);
    EXPECT_TRUE(wait_above(at_stop));
    EXPECT_EQ(vm_stop(id), 0);
}

// ---- Port I/O on a run area built in memory (no KVM needed) ----------------

constexpr uint64_t kFakeDataOffset = 4096;
constexpr uint64_t kFakeRunSize = 3 * 4096;

// A zero-filled record with rings and devices, the run area beside it.
class FakeExit {
public:
    FakeExit() : area_(kFakeRunSize / 8) {}

    vm_instance *vm() { return record_.vm(); }
    kvm_run *run() { return reinterpret_cast<kvm_run *>(area_.data()); }
    uint8_t *data() { return reinterpret_cast<uint8_t *>(area_.data()) + kFakeDataOffset; }

    void set(uint8_t direction, uint8_t size, uint16_t port, uint64_t data_offset = kFakeDataOffset,
             uint32_t count = 1) {
        run()->exit_reason = KVM_EXIT_IO;
        run()->io.direction = direction;
        run()->io.size = size;
        run()->io.port = port;
        run()->io.count = count;
        run()->io.data_offset = data_offset;
    }

private:
    device_record record_;
    std::vector<uint64_t> area_;
};

TEST(KvmPortIo, MovesOneElementOfTheExitsWidthLittleEndian) {
    using bytes = std::vector<uint8_t>;
    const bytes primed = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    const struct {
        const char *why;
        uint8_t direction, size;
        uint16_t port;
        bytes before, after;
        bool stops;
        uint64_t data_offset;
    } rows[] = {
        {"byte IN writes one byte", KVM_EXIT_IO_IN, 1, kUnclaimedPort, primed,
         {0xFF, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, false, kFakeDataOffset},
        {"byte IN of the line status with no input", KVM_EXIT_IO_IN, 1, kLineStatus, primed,
         {0x60, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, false, kFakeDataOffset},
        {"16-bit IN writes two bytes", KVM_EXIT_IO_IN, 2, kUnclaimedPort, primed,
         {0xFF, 0xFF, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, false, kFakeDataOffset},
        {"32-bit IN writes four bytes", KVM_EXIT_IO_IN, 4, 0x20, primed,
         {0x00, 0x00, 0x00, 0x00, 0x5A, 0x5A, 0x5A, 0x5A}, false, kFakeDataOffset},
        {"an 8-byte IN transfers nothing", KVM_EXIT_IO_IN, 8, kUnclaimedPort, primed, primed, false,
         kFakeDataOffset},
        {"a 3-byte IN transfers nothing", KVM_EXIT_IO_IN, 3, kUnclaimedPort, primed, primed, false, kFakeDataOffset},
        {"16-bit OUT of 0x2000 powers off", KVM_EXIT_IO_OUT, 2, 0x604, {0x00, 0x20, 0xFF, 0xFF}, {}, true,
         kFakeDataOffset},
        {"32-bit OUT of 0x2001 powers off", KVM_EXIT_IO_OUT, 4, 0x604, {0x01, 0x20, 0x00, 0x00}, {}, true,
         kFakeDataOffset},
        {"byte OUT of 0 takes no higher byte", KVM_EXIT_IO_OUT, 1, 0x604, {0x00, 0x11, 0x22, 0x33}, {}, true,
         kFakeDataOffset},
        {"16-bit OUT of 0x1000 does nothing", KVM_EXIT_IO_OUT, 2, 0x604, {0x00, 0x10, 0x00, 0x00}, {}, false,
         kFakeDataOffset},
        {"an 8-byte OUT transfers nothing", KVM_EXIT_IO_OUT, 8, 0x604, {0, 0, 0, 0, 0, 0, 0, 0}, {}, false,
         kFakeDataOffset},
        {"a zero-byte OUT transfers nothing", KVM_EXIT_IO_OUT, 0, 0x604, {0, 0, 0, 0}, {}, false, kFakeDataOffset},
        {"an OUT whose data lies past the run area transfers nothing", KVM_EXIT_IO_OUT, 2, 0x604, {}, {}, false,
         kFakeRunSize - 1},
        {"an IN whose data lies past the run area transfers nothing", KVM_EXIT_IO_IN, 4, kUnclaimedPort, {}, {},
         false, ~uint64_t{0} - 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        FakeExit fake;
        if (!row.before.empty()) memcpy(fake.data(), row.before.data(), row.before.size());
        fake.set(row.direction, row.size, row.port, row.data_offset);
        kvm_idle_poll idle = {};
        kvm_serve_port_io(fake.vm(), fake.run(), kFakeRunSize, &idle);
        if (!row.after.empty()) {
            EXPECT_EQ(bytes(fake.data(), fake.data() + row.after.size()), row.after);
        }
        EXPECT_EQ(stop_is_requested(fake.vm()), row.stops);
    }
}

TEST(KvmPortIo, AByteOutToTheSerialPortTransmitsTheLowByte) {
    FakeExit fake;
    const uint8_t sent[] = {'A', 'B', 'C', 'D'};
    memcpy(fake.data(), sent, sizeof sent);
    fake.set(KVM_EXIT_IO_OUT, 4, 0x3F8);
    kvm_idle_poll idle = {};
    kvm_serve_port_io(fake.vm(), fake.run(), kFakeRunSize, &idle);
    char got[8] = {};
    EXPECT_EQ(ring_buffer_read(&fake.vm()->stdout_rb, got, sizeof got), 1);
    EXPECT_EQ(got[0], 'A');
}

// rep outs and rep ins: one exit describes `count` elements side by side in
// the data area, and every one of them reaches the device, in order.
TEST(KvmPortIo, AStringInstructionsExitMovesEveryElement) {
    using bytes = std::vector<uint8_t>;
    const struct {
        const char *why;
        uint8_t direction, size;
        uint32_t count;
        uint64_t data_offset;
        std::string input;  // queued for the guest first
        bytes data;         // the area before
        std::string output; // what the serial port transmitted
        bytes after;        // the area after, from its start
    } rows[] = {
        {"rep outsb of 100 bytes transmits all 100", KVM_EXIT_IO_OUT, 1, 100, kFakeDataOffset, "",
         bytes(100, 'q'), std::string(100, 'q'), {}},
        {"rep outsw transmits each element's low byte", KVM_EXIT_IO_OUT, 2, 3, kFakeDataOffset, "",
         {'a', 0x11, 'b', 0x22, 'c', 0x33}, "abc", {}},
        {"rep insb takes as many input bytes as the count", KVM_EXIT_IO_IN, 1, 3, kFakeDataOffset, "wxyz",
         {0x5A, 0x5A, 0x5A, 0x5A}, "", {'w', 'x', 'y', 0x5A}},
        {"rep insd fills four bytes per element", KVM_EXIT_IO_IN, 4, 2, kFakeDataOffset, "ab",
         {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, "", {'a', 0, 0, 0, 'b', 0, 0, 0, 0x5A}},
        {"elements that would run past the area move none", KVM_EXIT_IO_OUT, 4, 1025, kFakeRunSize - 4096, "",
         {}, "", {}},
        {"a count of 0 moves nothing", KVM_EXIT_IO_OUT, 1, 0, kFakeDataOffset, "", {'z'}, "", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        FakeExit fake;
        vm_instance *vm = fake.vm();
        ring_buffer_write(&vm->stdin_rb, row.input.data(), static_cast<int>(row.input.size()));
        uint8_t *area = reinterpret_cast<uint8_t *>(fake.run()) + row.data_offset;
        if (!row.data.empty()) memcpy(area, row.data.data(), row.data.size());
        fake.set(row.direction, row.size, 0x3F8, row.data_offset, row.count);
        kvm_idle_poll idle = {};
        EXPECT_FALSE(kvm_serve_port_io(vm, fake.run(), kFakeRunSize, &idle));
        char out[256] = {};
        const int n = ring_buffer_read(&vm->stdout_rb, out, sizeof out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), row.output);
        if (!row.after.empty()) {
            EXPECT_EQ(bytes(area, area + row.after.size()), row.after);
        }
    }
}

// ---- The idle-poll counter -------------------------------------------------

struct access {
    bool in;
    uint16_t port;
    uint32_t value;
    int repeat;
};
constexpr access empty_status(int n) { return {true, kLineStatus, 0x60, n}; }
constexpr access input_waiting = {true, kLineStatus, 0x61, 1};
constexpr access transmit = {false, 0x3F8, 'x', 1};

TEST(KvmIdlePoll, SleepsFromTheSixtyFourthEmptyLineStatusReadOn) {
    const struct {
        const char *why;
        std::vector<access> accesses;
        int expected_sleeps;
    } rows[] = {
        {"63 empty reads are free", {empty_status(63)}, 0},
        {"the 64th empty read sleeps", {empty_status(64)}, 1},
        {"each further empty read sleeps again", {empty_status(70)}, 7},
        {"a read that finds input starts the count again", {empty_status(63), input_waiting, empty_status(63)}, 0},
        {"a transmit starts the count again", {empty_status(63), transmit, empty_status(63)}, 0},
        {"a sleeping run is ended by a transmit", {empty_status(66), transmit, empty_status(65)}, 3 + 2},
        {"an IN of another port starts the count again",
         {empty_status(63), {true, 0x3F8, 0, 1}, empty_status(63)}, 0},
        {"an OUT to the line status port starts the count again",
         {empty_status(63), {false, kLineStatus, 0, 1}, empty_status(63)}, 0},
        {"a 32-bit read sees bit 0 of the whole value", {{true, kLineStatus, 0xFFFFFF60, 64}}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        kvm_idle_poll idle = {};
        int sleeps = 0;
        for (const access &a : row.accesses) {
            for (int i = 0; i < a.repeat; i++) sleeps += kvm_note_port_access(&idle, a.in, a.port, a.value) ? 1 : 0;
        }
        EXPECT_EQ(sleeps, row.expected_sleeps);
    }
}

// Linux's serial driver reads the line status before every byte it sends.
TEST(KvmIdlePoll, AGuestThatChecksBeforeEachTransmitNeverSleeps) {
    kvm_idle_poll idle = {};
    int sleeps = 0;
    for (int i = 0; i < 10000; i++) {
        sleeps += kvm_note_port_access(&idle, true, kLineStatus, 0x60) ? 1 : 0;
        sleeps += kvm_note_port_access(&idle, false, 0x3F8, 'x') ? 1 : 0;
    }
    EXPECT_EQ(sleeps, 0);
}

TEST(KvmIdlePoll, AnIoExitThatTransfersNothingEndsTheRun) {
    FakeExit fake;
    kvm_idle_poll idle = {};
    for (int i = 0; i < 63; i++) kvm_note_port_access(&idle, true, kLineStatus, 0x60);
    fake.set(KVM_EXIT_IO_IN, 8, kLineStatus);
    EXPECT_FALSE(kvm_serve_port_io(fake.vm(), fake.run(), kFakeRunSize, &idle));
    fake.set(KVM_EXIT_IO_IN, 1, kLineStatus);
    EXPECT_FALSE(kvm_serve_port_io(fake.vm(), fake.run(), kFakeRunSize, &idle))
        << "the count went on across an access that was not a line-status read";
}

}  // namespace

// An idle guest's pending line-status read is answered from the host: input
// that arrives during the hold reaches it, a stop ends the hold, and with
// neither the guest is entered again after the hold.
TEST(KvmIdlePoll, AHeldLineStatusReadPicksUpInputOrAStop) {
    const struct {
        const char *why;
        uint8_t size;
        bool input, stop;
        bool result;
        std::vector<uint8_t> after;
    } rows[] = {
        {"input during the hold: data ready", 1, true, false, true, {0x61, 0x5A}},
        {"a 16-bit read gets both bytes", 2, true, false, true, {0x61, 0x00}},
        {"a stop ends the run", 1, false, true, false, {0x60, 0x5A}},
        {"nothing: the guest polls again", 1, false, false, true, {0x60, 0x5A}},
    };
    for (const auto &row : rows) {
        FakeExit fx;
        fx.set(KVM_EXIT_IO_IN, row.size, kLineStatus);
        fx.data()[0] = 0x60;
        fx.data()[1] = 0x5A;
        kvm_idle_poll idle = {kIdlePollReads};
        if (row.input) ring_buffer_write(&fx.vm()->stdin_rb, "k", 1);
        if (row.stop) request_stop(fx.vm());
        EXPECT_EQ(kvm_hold_idle_poll(fx.vm(), fx.run(), &idle, kIdleHoldUs), row.result) << row.why;
        EXPECT_EQ(std::vector<uint8_t>(fx.data(), fx.data() + 2), row.after) << row.why;
        EXPECT_EQ(idle.empty_line_status_reads, row.input ? 0u : kIdlePollReads) << row.why;
        EXPECT_EQ(fx.vm()->stdin_rb.count, row.input ? 1u : 0u) << row.why << ": the byte stays for the guest";
    }
}

// ---- The idle wait: woken, not slept out ------------------------------------

namespace {

// Far longer than any deadline below: a hold this long ends in time only if
// something wakes it.
constexpr unsigned kLongHoldUs = 2 * kDeadlineMs * 1000;

// kvm_hold_idle_poll on a thread of its own, for a pending one-byte
// line-status read (the guest was answered `seen`) in a run area built in
// memory beside `vm`.
class ParkedHold {
public:
    explicit ParkedHold(vm_instance *vm, uint8_t seen = 0x60) : vm_(vm), area_(kFakeRunSize / 8) {
        kvm_run *r = run();
        r->exit_reason = KVM_EXIT_IO;
        r->io.direction = KVM_EXIT_IO_IN;
        r->io.size = 1;
        r->io.port = kLineStatus;
        r->io.count = 1;
        r->io.data_offset = kFakeDataOffset;
        data()[0] = seen;
    }
    ~ParkedHold() {
        if (started_) pthread_join(thread_, nullptr);
    }
    ParkedHold(const ParkedHold &) = delete;
    ParkedHold &operator=(const ParkedHold &) = delete;

    // Starts the hold and waits until it has announced its wait.
    ::testing::AssertionResult park() {
        if (pthread_create(&thread_, nullptr, body, this) != 0) return ::testing::AssertionFailure() << "no thread";
        started_ = true;
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (!idle_wait_is_announced(vm_)) {
            if (get_time_ms() > deadline) return ::testing::AssertionFailure() << "the hold never announced its wait";
        }
        return ::testing::AssertionSuccess();
    }
    // True when the hold returned within the deadline.
    bool ended() {
        if (!join_within(thread_, kDeadlineMs)) return false;
        started_ = false;
        return true;
    }
    bool result() const { return result_; }
    uint8_t answer() { return data()[0]; }

private:
    kvm_run *run() { return reinterpret_cast<kvm_run *>(area_.data()); }
    uint8_t *data() { return reinterpret_cast<uint8_t *>(area_.data()) + kFakeDataOffset; }
    static void *body(void *arg) {
        auto *self = static_cast<ParkedHold *>(arg);
        kvm_idle_poll idle = {kIdlePollReads};
        self->result_ = kvm_hold_idle_poll(self->vm_, self->run(), &idle, kLongHoldUs);
        return nullptr;
    }

    vm_instance *vm_;
    std::vector<uint64_t> area_;
    pthread_t thread_{};
    bool started_ = false;
    bool result_ = false;
};

}  // namespace

// Each reason to go on ends a parked hold at once, wherever it lands in the
// worker's announce, look and sleep: right after the announcement, or once
// the worker is asleep.  A lost wake-up leaves the hold asleep far past the
// deadline.
TEST(KvmIdleWait, InputAStopOrAPowerOffEndsAParkedHold) {
    // Half the rounds act the moment the announcement shows, which is when
    // the worker is between its look and its sleep, where a wake-up is lost.
    constexpr int kRounds = 400;
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    vm_instance *vm = vm_instance_for_id(id);
    const struct {
        const char *why;
        void (*act)(int id, vm_instance *vm);
        bool result;
        uint8_t answer;
    } rows[] = {
        {"vm_write_stdin", [](int id, vm_instance *) { ASSERT_EQ(vm_write_stdin(id, "k", 1), 1); }, true, 0x61},
        {"the KVM stop", [](int, vm_instance *vm) { backend_kvm_stop(vm); }, false, 0x60},
        {"a power-off written to the ports", [](int, vm_instance *vm) { devices_handle_out(vm, 0x501, 0, 1); },
         false, 0x60},
    };
    for (const auto &row : rows) {
        for (int i = 0; i < kRounds; i++) {
            SCOPED_TRACE(std::string(row.why) + ", round " + std::to_string(i));
            clear_stop_request(vm);
            ParkedHold hold(vm);
            ASSERT_TRUE(hold.park());
            if (i % 4 == 2) sched_yield();
            if (i % 4 == 3) usleep(static_cast<useconds_t>(50 + i % 100));
            row.act(id, vm);
            ASSERT_TRUE(hold.ended()) << "the hold slept on";
            EXPECT_EQ(hold.result(), row.result);
            EXPECT_EQ(hold.answer(), row.answer);
            EXPECT_FALSE(idle_wait_is_announced(vm)) << "a finished hold left its wait announced";
            char drained;
            while (ring_buffer_read(&vm->stdin_rb, &drained, 1) == 1) {
            }
        }
    }
    clear_stop_request(vm);
}

// On "pc" a guest that polls the line status while its transmitter is busy
// (the output ring without room) waits for the host, and the host's read
// that makes room ends the hold at once, handing the guest THRE.
TEST(KvmIdleWait, TheHostsReadEndsAHoldOnABusyTransmitter) {
    SKIP_WITHOUT_KVM();
    constexpr int kRounds = 400;
    const int id = vm_create("{\"platform\": \"pc\", \"memory_mb\": 16}");
    ASSERT_GT(id, 0) << vm_last_error();
    vm_instance *vm = vm_instance_for_id(id);
    static char full[RING_BUFFER_SIZE];
    ASSERT_EQ(ring_buffer_write(&vm->stdout_rb, full, RING_BUFFER_SIZE), RING_BUFFER_SIZE);
    ASSERT_EQ(devices_handle_in(vm, kLineStatus, 1), 0x00u) << "busy: neither THRE nor TEMT";
    for (int i = 0; i < kRounds; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        ParkedHold hold(vm, 0x00);
        ASSERT_TRUE(hold.park());
        if (i % 4 == 2) sched_yield();
        if (i % 4 == 3) usleep(static_cast<useconds_t>(50 + i % 100));
        char taken[16];
        ASSERT_EQ(vm_read_stdout(id, taken, sizeof taken), 16);
        ASSERT_TRUE(hold.ended()) << "the hold slept on";
        EXPECT_TRUE(hold.result());
        EXPECT_EQ(hold.answer(), 0x60) << "THRE and TEMT for the pending read";
        EXPECT_FALSE(idle_wait_is_announced(vm));
        ASSERT_EQ(ring_buffer_write(&vm->stdout_rb, full, 16), 16) << "busy again for the next round";
    }
}

// The same on a running machine: its worker, parked at the prompt, answers
// input, and a stop ends its run.
TEST(KvmIdleWait, AParkedWorkerAnswersInputAndEndsOnAStop) {
    SKIP_WITHOUT_KVM();
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    vm_instance *vm = vm_instance_for_id(id);
    if (vm->backend != BACKEND_KVM) GTEST_SKIP() << "KVM initialisation failed here: " << vm->error;
    auto wait_parked = [vm] {
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (!idle_wait_is_announced(vm) && get_time_ms() <= deadline) usleep(100);
        return idle_wait_is_announced(vm);
    };
    auto read_until = [id](const std::string &suffix) {
        std::string out;
        char buf[512];
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        while (get_time_ms() <= deadline) {
            const int n = vm_read_stdout(id, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            const bool ends_with = out.size() >= suffix.size() &&
                                   out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (ends_with) break;
            if (n <= 0) usleep(200);
        }
        return out;
    };
    const std::string reply = "uname\r\nLinux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n# ";

    ASSERT_EQ(vm_start(id), 0);
    const std::string greeting = read_until("# ");
    ASSERT_GE(greeting.size(), 2u);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        ASSERT_TRUE(wait_parked()) << "the idle worker never waited";
        ASSERT_EQ(vm_write_stdin(id, "uname\r", 6), 6);
        EXPECT_EQ(read_until(reply), reply);
    }
    ASSERT_TRUE(wait_parked());
    ASSERT_TRUE(vm_stop_returns_within(id, kDeadlineMs)) << "vm_stop did not return";
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
    EXPECT_FALSE(idle_wait_is_announced(vm));
}
