// A Debian distribution kernel on the system interpreter with the CPU model
// switched to one that speculates (a Core 2 without IA32_ARCH_CAPABILITIES):
// the kernel then takes every mitigated path it has (PTI's CR3 switches on
// each entry and exit, verw buffer clearing on the way back to user mode,
// retpolines, return-stack filling) and must still reach its shell and run
// programs there.  The plain paths, with the model as it is by default, are
// booted by tests/linux/boot_linux.py --debian.
//
// Needs NIMBRAVA_DEBIAN_KERNEL (a vmlinuz) and NIMBRAVA_DEBIAN_INITRD (the
// test initramfs, whose init prints "nimbrava-init: userspace is up" and
// starts a shell); `make linux-test` sets both.  Skipped without them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "vm_internal.h"
#include "x86/machine.h"

namespace {

constexpr int kBootDeadlineMs = 400000;  // generous: the mitigated paths cost time, and the machine is shared
constexpr int kStepDeadlineMs = 60000;
const std::string kPrompt = "nimbrava-guest# ";

class MitigatedDebianKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *kernel = getenv("NIMBRAVA_DEBIAN_KERNEL");
        const char *initrd = getenv("NIMBRAVA_DEBIAN_INITRD");
        if (kernel == nullptr || initrd == nullptr || *kernel == '\0' || *initrd == '\0') {
            GTEST_SKIP() << "NIMBRAVA_DEBIAN_KERNEL and NIMBRAVA_DEBIAN_INITRD are not set (make linux-test sets them)";
        }
        const std::string config = std::string("{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":512,") +
                                   "\"kernel_path\":\"" + kernel + "\",\"initrd_path\":\"" + initrd +
                                   "\",\"cmdline\":\"console=ttyS0 reboot=t\"}";
        id_ = vm_create(config.c_str());
        ASSERT_GT(id_, 0) << vm_last_error();
        vm_instance *vm = vm_instance_for_id(id_);
        ASSERT_NE(vm, nullptr);
        ASSERT_NE(vm->system_cpu, nullptr) << "not on the system interpreter";
        vm->system_cpu->speculating_model = true;
        ASSERT_EQ(vm_start(id_), 0) << vm_last_error();
    }
    void TearDown() override {
        if (id_ > 0) vm_stop(id_);
    }

    // Reads the boot until the shell's prompt; false at the deadline, at a
    // panic, or when the machine ended.
    bool wait_for_shell() {
        const uint64_t deadline = get_time_ms() + kBootDeadlineMs;
        while (get_time_ms() < deadline) {
            if (console::read_until(id_, out_, kPrompt, 1000, true)) return true;
            if (out_.find("Kernel panic") != std::string::npos || vm_status(id_) == VM_STATUS_STOPPED) {
                console::read_until(id_, out_, "---[ end Kernel panic", 5000, true);
                return false;
            }
        }
        return false;
    }

    // Types `command` and returns what it printed up to the next prompt.
    std::string run(const std::string &command) {
        const size_t from = out_.size();
        console::write_all(id_, command + "\r");
        // The reply starts after the echoed line; the prompt ends it.
        if (!console::read_until(id_, out_, "\n" + kPrompt, kStepDeadlineMs, true) ||
            out_.find("\n" + kPrompt, from) == std::string::npos) {
            ADD_FAILURE() << "no prompt after " << command << ": " << out_.substr(from);
            return "";
        }
        const size_t end = out_.find("\n" + kPrompt, from);
        std::string reply = out_.substr(from, end - from);
        // Later replies are looked for after this one.
        out_.erase(0, end + 1);
        return reply;
    }

    int id_ = -1;
    std::string out_;
};

TEST_F(MitigatedDebianKernel, TakesItsMitigatedPathsToTheShellAndRunsPrograms) {
    ASSERT_TRUE(wait_for_shell())
        << "no shell; the console's last bytes: " << out_.substr(out_.size() > 3000 ? out_.size() - 3000 : 0);
    EXPECT_NE(out_.find("nimbrava-init: userspace is up"), std::string::npos);
    out_.erase(0, out_.find(kPrompt) + kPrompt.size());

    const std::string bugs = run("grep '^bugs' /proc/cpuinfo");
    for (const char *bug : {"cpu_meltdown", "spectre_v1", "spectre_v2", "mds"}) {
        EXPECT_NE(bugs.find(bug), std::string::npos) << bug << " missing: " << bugs;
    }
    const std::string dir = "/sys/devices/system/cpu/vulnerabilities/";
    EXPECT_NE(run("cat " + dir + "meltdown").find("Mitigation: PTI"), std::string::npos);
    EXPECT_NE(run("cat " + dir + "mds").find("Clear CPU buffers"), std::string::npos);
    EXPECT_NE(run("cat " + dir + "spectre_v2").find("Retpolines"), std::string::npos);

    // Processes, pipes and many system calls, each through PTI's CR3 switch
    // and the verw on its way out.
    const std::string count = run("ls /bin | wc -l");
    EXPECT_GT(atoi(count.substr(count.find('\n') + 1).c_str()), 10) << count;
    const std::string sum = run("seq 1 200 | while read n; do echo $n; done | wc -l");
    EXPECT_NE(sum.find("\n200\r"), std::string::npos) << sum;

    console::write_all(id_, "reboot -f\r");
    EXPECT_TRUE(console::wait_for_status(id_, VM_STATUS_STOPPED, kStepDeadlineMs)) << "the guest's reset did not end the machine";
}

}  // namespace
