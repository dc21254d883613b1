// KVM initialisation failures, one step at a time, against the real library
// and the real /dev/kvm: each row runs kvm_fault_child in a fresh process
// under the kvm_fault_inject preload, which makes that one step fail, and
// compares what the child reports about the machine it created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nimbrava-vm.h"

extern char **environ;

namespace {

// A preload does not mix with a sanitizer runtime, which must come first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

#define SKIP_UNLESS_PRELOAD_CAN_RUN()                                                          \
    do {                                                                                       \
        if (kUnderSanitizer) {                                                                 \
            GTEST_SKIP() << "fault injection by LD_PRELOAD does not run under a sanitizer";  \
        }                                                                                      \
        if (backend_kvm_available() == 0) {                                                    \
            GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";                \
        }                                                                                      \
    } while (0)

constexpr int kChildDeadlineMs = 60000;

struct child_run {
    bool finished = false;
    int exit_code = -1;
    std::string out;
};

// Runs the helper with `mode` and the given variables added to (or replacing
// their namesakes in) this process's environment.
child_run run_child(const char *mode, const std::vector<std::string> &variables, const char *argument = nullptr) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &v : variables) replaced |= entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), variables.begin(), variables.end());
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    child_run result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char child_path[] = KVM_FAULT_CHILD;
    char *argv[] = {child_path, const_cast<char *>(mode), const_cast<char *>(argument), nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, child_path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }

    const uint64_t deadline = get_time_ms() + kChildDeadlineMs;
    char buf[1024];
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            result.out.append(buf, static_cast<size_t>(n));
        }
        if (get_time_ms() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.finished = WIFEXITED(status);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The CPUID requests as the library issues them, sized by the kernel's 8-byte
// kvm_cpuid2 header (C++ sizes the header's own record at 12).
constexpr unsigned long kGetSupportedCpuid = 0xc008ae05;
constexpr unsigned long kSetCpuid2 = 0x4008ae90;

std::string hex(unsigned long request) {
    char text[32];
    snprintf(text, sizeof text, "ioctl:0x%lx", request);
    return text;
}

TEST(KvmInitFaults, EachFailingStepClosesWhatItMadeAndFallsBackToTheInterpreter) {
    SKIP_UNLESS_PRELOAD_CAN_RUN();
    struct row {
        const char *why;
        std::string fault;
        int pass; // matching calls let through first
        std::string report;
    };
    const std::string on_interpreter =
        "hypervisor: user\nlast error: unchanged\nleaked descriptors: 0\n";
    const std::string kvm_ran_and_printed =
        "hypervisor: kvm\nlast error: unchanged\nleaked descriptors: 0\nguest: ran, console bytes: 1\n";
    const row rows[] = {
        {"the probe's open succeeds, initialisation's fails", "open", 1,
         "error: Cannot open /dev/kvm\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"a failed VM creation closes the KVM descriptor", hex(KVM_CREATE_VM), 0,
         "error: KVM_CREATE_VM failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"the memory slot is refused", hex(KVM_SET_USER_MEMORY_REGION), 0,
         "error: KVM_SET_USER_MEMORY_REGION failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" +
             on_interpreter},
        {"no vCPU", hex(KVM_CREATE_VCPU), 0,
         "error: KVM_CREATE_VCPU failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"a run area that cannot be mapped is never used", "mmap", 0,
         "error: KVM run area mapping failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" +
             on_interpreter},
        {"the long-mode CPUID table is refused", hex(kSetCpuid2), 0,
         "error: KVM_SET_CPUID2 failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"special registers cannot be read", hex(KVM_GET_SREGS), 0,
         "error: KVM_GET_SREGS failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"special registers cannot be set", hex(KVM_SET_SREGS), 0,
         "error: KVM_SET_SREGS failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"general registers cannot be set", hex(KVM_SET_REGS), 0,
         "error: KVM_SET_REGS failed\nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"an API version that cannot be read means no KVM at all", hex(KVM_GET_API_VERSION), 0,
         "error: \nkvm_fd: none\nvm_fd: none\nvcpu_fd: none\nkvm_run: null\n" + on_interpreter},
        {"the task-state address is not needed", hex(KVM_SET_TSS_ADDR), 0,
         "error: \nkvm_fd: open\nvm_fd: open\nvcpu_fd: open\nkvm_run: mapped\n" + kvm_ran_and_printed},
        {"without the run-area size one page is mapped, and port data beyond it is not touched",
         hex(KVM_GET_VCPU_MMAP_SIZE), 0,
         "error: \nkvm_fd: open\nvm_fd: open\nvcpu_fd: open\nkvm_run: mapped\nhypervisor: kvm\nlast error: "
         "unchanged\nleaked descriptors: 0\nguest: ran, console bytes: 0\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const child_run run = run_child("report", {std::string("LD_PRELOAD=") + KVM_FAULT_INJECT_LIBRARY,
                                                   "NIMBRAVA_KVM_FAULT=" + r.fault,
                                                   "NIMBRAVA_KVM_FAULT_PASS=" + std::to_string(r.pass)});
        ASSERT_TRUE(run.finished) << run.out;
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, r.report) << "fault " << r.fault;
    }
}

// An internal error or a failed entry means KVM cannot run the vCPU: the run
// ends as for a shutdown, with no stop request, so a new start tries again.
// Any other exit is served by entering the guest again.
TEST(KvmRunExits, AVcpuKvmCannotRunEndsTheRunAndOtherExitsGoOn) {
    SKIP_UNLESS_PRELOAD_CAN_RUN();
    const struct {
        const char *why;
        uint32_t reason;
        const char *ended;
    } rows[] = {
        {"an internal error", KVM_EXIT_INTERNAL_ERROR, "yes"},
        {"a failed entry", KVM_EXIT_FAIL_ENTRY, "yes"},
        {"an interrupt window", KVM_EXIT_IRQ_WINDOW_OPEN, "no"},
        {"an unknown exit", KVM_EXIT_UNKNOWN, "no"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.why);
        char fault[32];
        snprintf(fault, sizeof fault, "exit:0x%x", r.reason);
        const child_run run = run_child("exits", {std::string("LD_PRELOAD=") + KVM_FAULT_INJECT_LIBRARY,
                                                  std::string("NIMBRAVA_KVM_FAULT=") + fault});
        ASSERT_TRUE(run.finished) << run.out;
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, std::string("run ended by itself: ") + r.ended +
                               "\nstop requested: no\na new start enters the guest: yes\n");
    }
}

// A PC machine that requires KVM is refused when a step of KVM's set-up
// fails, and the creation closes and unmaps everything it had made; left to
// the automatic choice, the same machine runs on the system interpreter with
// no KVM descriptor left open.
TEST(KvmInitFaults, APcMachineWhoseKvmSetUpFailsIsRefusedOrFallsBack) {
    SKIP_UNLESS_PRELOAD_CAN_RUN();
    struct row {
        std::string fault;
        std::string text;
    };
    const row rows[] = {
        {hex(KVM_CREATE_IRQCHIP), "KVM_CREATE_IRQCHIP failed"},
        {hex(KVM_CREATE_PIT2), "KVM_CREATE_PIT2 failed"},
        {hex(KVM_CREATE_VCPU), "KVM_CREATE_VCPU failed"},
        {"mmap", "KVM run area mapping failed"},
        {hex(kGetSupportedCpuid), "KVM_GET_SUPPORTED_CPUID failed"},
        {hex(kSetCpuid2), "KVM_SET_CPUID2 failed"},
        {hex(KVM_GET_REGS), "KVM_GET_REGS failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.fault);
        const std::vector<std::string> env = {std::string("LD_PRELOAD=") + KVM_FAULT_INJECT_LIBRARY,
                                              "NIMBRAVA_KVM_FAULT=" + r.fault, "NIMBRAVA_KVM_FAULT_PASS=0"};
        const child_run required = run_child("pc-report", env, "kvm");
        ASSERT_TRUE(required.finished) << required.out;
        EXPECT_EQ(required.out, "create: failed: Platform \"pc\" could not be set up: " + r.text +
                                    "\nleaked descriptors: 0\nleaked mapped bytes: 0\n");
        const child_run automatic = run_child("pc-report", env, "auto");
        ASSERT_TRUE(automatic.finished) << automatic.out;
        EXPECT_EQ(automatic.out, "create: 1\nbackend: system interpreter\nkvm descriptors left: 0\n");
    }
    const child_run clean = run_child("pc-report", {}, "kvm");
    EXPECT_EQ(clean.out, "create: 1\nbackend: kvm\nkvm descriptors left: 4\n") << "without a fault the same machine is created";
}

// The library takes the kick signal only when nobody handles it yet.  A host
// handler installed first stays, and still brings a spinning guest out.
TEST(KvmKickSignal, AHandlerTheHostInstalledFirstIsKeptAndStillStopsTheGuest) {
    if (backend_kvm_available() == 0) {
        GTEST_SKIP() << "no usable /dev/kvm (API version 12) on this host";
    }
    const child_run run = run_child("host-handler", {});
    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "handler after create: host's\nguest: ran\nstopped: yes\nhost handler called: yes\n");
}

}  // namespace
