// The statistics measure: CPU usage follows what the worker really does.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"

namespace {

double usage_of(const std::string &stats) {
    const size_t at = stats.find("\"cpu_usage_pct\":");
    if (at == std::string::npos) return -1.0;
    return strtod(stats.c_str() + at + 16, nullptr);
}

// A bzImage whose 64-bit entry spins on `jmp $` without ever exiting.
std::string write_spinning_kernel() {
    const size_t setup = 2 * 512;  // setup_sects 1
    std::vector<unsigned char> image(setup + 0x400, 0);
    image[0x1f1] = 1;
    image[0x206] = 0x00;
    image[0x207] = 0x02;
    image[setup + 0x200] = 0xEB;
    image[setup + 0x201] = 0xFE;
    char path[] = "/tmp/nimbrava-spin-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    return ok ? path : "";
}

// Samples the usage once the machine has run for a while.
double usage_after_running(int id, int run_ms) {
    const uint64_t until = get_time_ms() + static_cast<uint64_t>(run_ms);
    std::string sink;
    while (get_time_ms() < until) {
        char buf[512];
        vm_read_stdout(id, buf, sizeof buf);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return usage_of(vm_get_stats_json(id));
}

TEST(CpuUsage, IdleConsoleIsLowAndStoppedIsExactlyZero) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0);
    ASSERT_EQ(vm_start(id), 0);
    std::string out;
    ASSERT_TRUE(console::read_until(id, out, console::kPrompt)) << out;
    const double idle = usage_after_running(id, 1500);
    EXPECT_GE(idle, 0.0);
    EXPECT_LT(idle, 50.0) << vm_get_stats_json(id);
    ASSERT_EQ(vm_stop(id), 0);
    EXPECT_EQ(usage_of(vm_get_stats_json(id)), 0.0);
    EXPECT_NE(std::string(vm_get_stats_json(id)).find("\"cpu_usage_pct\":0.0,"), std::string::npos);
}

TEST(CpuUsage, SpinningGuestIsHighAndFormattedWithOneDecimal) {
    const std::string kernel = write_spinning_kernel();
    ASSERT_FALSE(kernel.empty());
    const std::string config = "{\"memory_mb\":16,\"kernel_path\":\"" + kernel + "\"}";
    const int id = vm_create(config.c_str());
    unlink(kernel.c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    const double busy = usage_after_running(id, 1500);
    EXPECT_GT(busy, 50.0) << vm_get_stats_json(id);
    EXPECT_LE(busy, 100.0);
    const std::string stats = vm_get_stats_json(id);
    const size_t at = stats.find("\"cpu_usage_pct\":") + 16;
    const size_t dot = stats.find('.', at);
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(stats[dot + 2], ',') << "one decimal: " << stats;
    EXPECT_EQ(vm_stop(id), 0) << "a guest that never exits still stops";
    EXPECT_EQ(usage_of(vm_get_stats_json(id)), 0.0);
}

TEST(CpuUsage, UptimeRightAfterStartNeverPredatesIt) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0);
    for (int round = 0; round < 3; round++) {
        const uint64_t before = get_time_ms();
        ASSERT_EQ(vm_start(id), 0);
        for (;;) {
            const std::string stats = vm_get_stats_json(id);
            const uint64_t since = get_time_ms() - before;
            if (stats.find("\"running\"") != std::string::npos) {
                const size_t at = stats.find("\"uptime_ms\":") + 12;
                EXPECT_LE(strtoull(stats.c_str() + at, nullptr, 10), since) << stats;
                break;
            }
            ASSERT_LT(since, 20000u);
        }
        ASSERT_EQ(vm_stop(id), 0);
    }
}

}  // namespace
