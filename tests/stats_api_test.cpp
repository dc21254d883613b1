// The statistics measure: CPU usage follows what the worker really does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/worker_tasks.h"

namespace {

double usage_of(const std::string &stats) {
    return console::stat_number(stats, "cpu_usage_pct");
}

// A bzImage whose 64-bit entry spins on `jmp $` without ever exiting.
std::string write_spinning_kernel() {
    const size_t setup = 2 * 512;  // setup_sects 1
    std::vector<unsigned char> image(setup + 0x400, 0);
    image[0x1f1] = 1;
    memcpy(&image[0x202], "HdrS", 4);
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

// CPU time the kernel has charged to the worker "nimbrava-vm-<id>", in ms,
// from /proc: an account independent of the library's own figure.
double worker_cpu_ms_from_proc(int id) {
    const std::string name = "nimbrava-vm-" + std::to_string(id);
    double ms = -1.0;
    for (const std::string &task : tasks_named(name.c_str())) {
        char path[300], text[1024] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", task.c_str());
        FILE *f = fopen(path, "r");
        if (f == nullptr) continue;
        if (fgets(text, sizeof text, f) != nullptr) {
            // Fields 14 and 15 (utime, stime) follow the command in parentheses.
            const char *p = strrchr(text, ')');
            unsigned long long utime = 0, stime = 0;
            if (p != nullptr && sscanf(p + 2, "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime,
                                       &stime) == 2) {
                ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
            }
        }
        fclose(f);
    }
    return ms;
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

// A spinning guest uses what CPU the host gives it; how much depends on the
// load of the machine, so the figure is compared with the kernel's own
// account of the worker thread over the same interval.
TEST(CpuUsage, SpinningGuestMatchesTheKernelsAccountOfTheWorker) {
    const std::string kernel = write_spinning_kernel();
    ASSERT_FALSE(kernel.empty());
    const std::string config = "{\"memory_mb\":16,\"kernel_path\":\"" + kernel + "\"}";
    const int id = vm_create(config.c_str());
    unlink(kernel.c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    usage_after_running(id, 1500);
    const double kernel_ms = worker_cpu_ms_from_proc(id);
    const std::string stats = vm_get_stats_json(id);
    ASSERT_GE(kernel_ms, 0.0) << "worker thread not found";
    const double reported = usage_of(stats);
    const double accounted = kernel_ms * 100.0 / console::stat_number(stats, "uptime_ms");
    EXPECT_GT(reported, 10.0) << stats;
    EXPECT_LE(reported, 100.0) << stats;
    EXPECT_NEAR(reported, accounted > 100.0 ? 100.0 : accounted, 15.0) << stats;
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
            if (stats.find("\"status\":\"running\"") != std::string::npos) {
                EXPECT_LE(console::stat_number(stats, "uptime_ms"), static_cast<double>(since)) << stats;
                break;
            }
            ASSERT_LT(since, 20000u);
        }
        ASSERT_EQ(vm_stop(id), 0);
    }
}

}  // namespace
