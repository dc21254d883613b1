// Why a run ended, as the statistics line's last key reports it: one small
// guest per way a machine can end, each on the backend this run has (KVM,
// or the interpreters with /dev/kvm hidden).  KVM's own failures are forged
// in kvm_fault_test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/bzimage_builder.h"
#include "support/pc_test_kernel.h"

namespace {

std::string exit_reason_of(int id) {
    const std::string stats = vm_get_stats_json(id);
    const std::string key = "\"exit_reason\":\"";
    const size_t at = stats.find(key);
    if (at == std::string::npos) return "(no exit_reason in " + stats + ")";
    return stats.substr(at + key.size(), stats.find('"', at + key.size()) - at - key.size());
}

// Waits for the run to end by itself; true when it did.  vm_start made the
// reason "running", so any other reason is this run's end.
bool wait_for_end(int id) {
    const uint64_t deadline = get_time_ms() + console::kDefaultDeadlineMs;
    while (exit_reason_of(id) == "running" || vm_status(id) != VM_STATUS_STOPPED) {
        if (get_time_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

std::string config_for(const std::string &kernel, const char *platform, const char *extra = "") {
    return std::string("{\"memory_mb\":32,\"platform\":\"") + platform + "\",\"kernel_path\":\"" + kernel + "\"" +
           extra + "}";
}

struct guest_row {
    const char *why;
    std::vector<uint8_t> code;  // the kernel's 64-bit entry
    const char *reason;         // how the run must end
};

// On the PC platform, under KVM and on the system interpreter.
TEST(ExitReason, EachWayAPcGuestEndsItsRunIsNamed) {
    const guest_row rows[] = {
        // mov dx, 0x604; mov ax, 0x2000; out dx, ax; hlt; jmp hlt
        {"the ACPI power-off port", {0x66, 0xBA, 0x04, 0x06, 0x66, 0xB8, 0x00, 0x20, 0x66, 0xEF, 0xF4, 0xEB, 0xFD},
         "poweroff"},
        // mov dx, 0x501; out dx, al; jmp $
        {"the other power-off port", {0x66, 0xBA, 0x01, 0x05, 0xEE, 0xEB, 0xFE}, "poweroff"},
        // ud2 with no IDT: #UD, #DF, shutdown
        {"a triple fault", {0x0F, 0x0B}, "reset"},
        // mov al, 0xFE; out 0x64, al; jmp $
        {"the keyboard controller's reset", {0xB0, 0xFE, 0xE6, 0x64, 0xEB, 0xFE}, "reset"},
        // cli; hlt; jmp hlt: nothing can wake it
        {"hlt with interrupts off", {0xFA, 0xF4, 0xEB, 0xFD}, "halted"},
    };
    bzimage::temp_dir dir;
    for (const guest_row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::string path = dir.file("bzImage");
        ASSERT_TRUE(bzimage::write_file(path, bzimage::make_bzimage({.entry_code = r.code})));
        const int id = vm_create(config_for(path, "pc").c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        EXPECT_EQ(exit_reason_of(id), "running") << "before the first start";
        ASSERT_EQ(vm_start(id), 0);
        ASSERT_TRUE(wait_for_end(id)) << vm_get_stats_json(id);
        EXPECT_EQ(exit_reason_of(id), r.reason);
        EXPECT_STREQ(vm_exit_error(id), "");
        ASSERT_EQ(vm_stop(id), 0);
        EXPECT_EQ(exit_reason_of(id), r.reason) << "a stop after the end keeps its reason";
    }
}

// A halted guest whose interrupts are on is woken by its timer and goes on:
// the test kernel's timer program halts for each of ten ticks, then powers
// off.
TEST(ExitReason, AHaltThatTheTimerEndsIsNoEnd) {
    bzimage::temp_dir dir;
    const std::string path = dir.file("bzImage");
    ASSERT_TRUE(bzimage::write_file(path, bzimage::make_bzimage({.entry_code = pc_test_kernel::entry_code()})));
    const int id = vm_create(("{\"memory_mb\":32,\"platform\":\"pc\",\"cmdline\":\"t\",\"kernel_path\":\"" + path +
                              "\"}").c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    std::string out;
    EXPECT_TRUE(console::read_until(id, out, "timer interrupts: 10\r\n")) << out;
    ASSERT_TRUE(wait_for_end(id));
    EXPECT_EQ(exit_reason_of(id), "poweroff");
    vm_stop(id);
}

// The default platform keeps its hlt: a pause, after which the guest goes on.
// The console interpreter leaving RAM ends the run as "left_ram".
TEST(ExitReason, TheDefaultPlatformHaltsAndGoesOnAndLeavingRamIsNamed) {
    bzimage::temp_dir dir;
    const std::string halting = dir.file("halting");
    // mov dx, 0x3F8; mov al, 'A'; again: hlt; out dx, al; jmp again
    ASSERT_TRUE(bzimage::write_file(
        halting, bzimage::make_bzimage({.entry_code = {0x66, 0xBA, 0xF8, 0x03, 0xB0, 'A', 0xF4, 0xEE, 0xEB, 0xFC}})));
    const int id = vm_create(config_for(halting, "minimal").c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    const std::string twenty_halts(20, 'A');
    EXPECT_EQ(console::read_exactly(id, twenty_halts.size()), twenty_halts);
    EXPECT_EQ(vm_status(id), VM_STATUS_RUNNING);
    EXPECT_EQ(exit_reason_of(id), "running");
    vm_stop(id);

    const std::string leaving = dir.file("leaving");
    // jmp rel32 past the end of the 32 MiB of RAM
    ASSERT_TRUE(bzimage::write_file(leaving,
                                    bzimage::make_bzimage({.entry_code = {0xE9, 0x00, 0x00, 0x00, 0x04}})));
    const int left = vm_create(config_for(leaving, "minimal", ",\"backend\":\"interpreter\"").c_str());
    ASSERT_GT(left, 0) << vm_last_error();
    ASSERT_EQ(vm_start(left), 0);
    ASSERT_TRUE(wait_for_end(left));
    EXPECT_EQ(exit_reason_of(left), "left_ram");
    vm_stop(left);
}

// vm_stop ends a run as "stopped", and every start makes it "running" again,
// also after a guest's own end: the power-off guest, resumed, halts with
// interrupts off.
TEST(ExitReason, EveryStartRunsAgainUntilTheNextEnd) {
    bzimage::temp_dir dir;
    const std::string spinning = dir.file("spinning");
    ASSERT_TRUE(bzimage::write_file(spinning, bzimage::make_bzimage({.entry_code = {0xEB, 0xFE}})));  // jmp $
    const int id = vm_create(config_for(spinning, "pc").c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vm_start(id), 0);
        EXPECT_EQ(exit_reason_of(id), "running") << "set by the start itself";
        ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
        ASSERT_EQ(vm_stop(id), 0);
        EXPECT_EQ(exit_reason_of(id), "stopped");
    }

    const std::string powering_off = dir.file("powering-off");
    // mov dx, 0x604; mov ax, 0x2000; out dx, ax; hlt; jmp hlt
    ASSERT_TRUE(bzimage::write_file(
        powering_off,
        bzimage::make_bzimage({.entry_code = {0x66, 0xBA, 0x04, 0x06, 0x66, 0xB8, 0x00, 0x20, 0x66, 0xEF, 0xF4, 0xEB,
                                              0xFD}})));
    const int off = vm_create(config_for(powering_off, "pc").c_str());
    ASSERT_GT(off, 0) << vm_last_error();
    ASSERT_EQ(vm_start(off), 0);
    ASSERT_TRUE(wait_for_end(off));
    EXPECT_EQ(exit_reason_of(off), "poweroff");
    // The resumed guest may halt at once: wait_for_end would take the
    // earlier "poweroff" for this run's end, so the reason itself is awaited.
    ASSERT_EQ(vm_start(off), 0);
    const uint64_t deadline = get_time_ms() + console::kDefaultDeadlineMs;
    while (exit_reason_of(off) != "halted" && get_time_ms() <= deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(exit_reason_of(off), "halted");
    vm_stop(off);
}

}  // namespace
