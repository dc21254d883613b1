// Lifecycle details that need a look inside the record or the process.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/worker_tasks.h"
#include "vm_internal.h"

namespace {

// The name prefix carries no machine id, so the count covers the workers of all machines. Tests
// therefore compare it with a count taken beforehand.
int thread_count() {
    return static_cast<int>(tasks_named("nimbrava-vm-").size());
}

// A thread that was just joined can linger in /proc for a moment; a second
// worker would not go away, so waiting for the count to settle is sound.
bool thread_count_settles_to(int expected) {
    // Returns at the first match, so it does not show that the count stays there. After five
    // seconds it gives false instead of hanging.
    const uint64_t deadline = get_time_ms() + 5000;
    while (thread_count() != expected) {
        if (get_time_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Lifecycle, CreatedRecordHoldsItsIdentityAndNoDescriptors) {
    const int id = vm_create("{\"memory_mb\":16}");
    // The exact id needs a process in which no earlier machine holds number 1.
    ASSERT_EQ(id, 1);
    const vm_instance *vm = vm_instance_for_id(id);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->vm_id, 1);
    EXPECT_EQ(vm->status, VM_STATUS_STOPPED);
    EXPECT_EQ(vm->stop_requested, 0);
    // Descriptor 0 is a valid one, so "none" has to be -1.
    EXPECT_EQ(vm->disk_fd, -1);
    EXPECT_EQ(vm->thread, pthread_t{});
    EXPECT_TRUE(vm->backend == BACKEND_KVM || vm->backend == BACKEND_USER);
    // The KVM fields are checked only where KVM is unavailable; a user-backend record on a host
    // with KVM passes unchecked.
    if (vm->backend == BACKEND_USER && !vm_hypervisor_available()) {
        EXPECT_EQ(vm->kvm_fd, -1);
        EXPECT_EQ(vm->vm_fd, -1);
        EXPECT_EQ(vm->vcpu_fd, -1);
        EXPECT_EQ(vm->kvm_run, nullptr);
    }
    EXPECT_EQ(vm_instance_for_id(0), nullptr);
    EXPECT_EQ(vm_instance_for_id(2), nullptr);
    EXPECT_EQ(vm_instance_for_id(33), nullptr);
}

TEST(Lifecycle, QuickRepeatedStartsCreateOneWorker) {
    const int id = vm_create("{\"memory_mb\":16}");
    const int before = thread_count();
    // A start on a machine that already has a worker must also return 0. Five starts leave before
    // + 1 threads, not before + 5.
    for (int i = 0; i < 5; i++) ASSERT_EQ(vm_start(id), 0);
    EXPECT_TRUE(thread_count_settles_to(before + 1)) << thread_count();
    ASSERT_EQ(vm_stop(id), 0);
    EXPECT_TRUE(thread_count_settles_to(before)) << thread_count();
    // After the stop the handle equals the value it had at creation.
    EXPECT_EQ(vm_instance_for_id(id)->thread, pthread_t{});
    EXPECT_EQ(vm_instance_for_id(id)->stop_requested, 1) << "kept until the next start";
}

TEST(Lifecycle, ConcurrentStartsFromManyThreadsCreateOneWorker) {
    const int id = vm_create("{\"memory_mb\":16}");
    const int before = thread_count();
    std::atomic<int> go{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 6; t++) {
        starters.emplace_back([&] {
            // Spinning until all threads exist makes the starts overlap; otherwise the first could
            // finish before the last was spawned.
            while (!go.load()) {
            }
            EXPECT_EQ(vm_start(id), 0);
        });
    }
    go = 1;
    for (auto &t : starters) t.join();
    EXPECT_TRUE(thread_count_settles_to(before + 1)) << thread_count();
    ASSERT_EQ(vm_stop(id), 0);
}

TEST(Lifecycle, ConcurrentFirstCreationsGetDistinctIds) {
    std::atomic<int> go{0};
    std::vector<int> ids(8, 0);
    std::vector<std::thread> creators;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        creators.emplace_back([&, t] {
            while (!go.load()) {
            }
            // Each thread writes its own element and the vector is not resized meanwhile, so no
            // lock is needed.
            ids[t] = vm_create("{\"memory_mb\":16}");
        });
    }
    go = 1;
    for (auto &t : creators) t.join();
    // A set drops duplicates: if two threads both got 3, at most seven members would remain and
    // the comparison would fail.
    const std::set<int> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (int id : ids) EXPECT_EQ(vm_instance_for_id(id)->vm_id, id);
}

// Host threads use one machine from every side at once; ThreadSanitizer
// checks the sharing rules (make tsan).
TEST(Lifecycle, StartStopStreamsAndStatisticsRaceCleanly) {
    const int id = vm_create("{\"memory_mb\":16}");
    std::atomic<bool> done{false};
    std::thread lifecycle([&] {
        // EXPECT does not leave the lambda on failure, so done is still set afterwards; without
        // that the other three loops would never end.
        for (int i = 0; i < 40; i++) {
            EXPECT_EQ(vm_start(id), 0);
            EXPECT_EQ(vm_stop(id), 0);
        }
        done = true;
    });
    std::thread writer([&] {
        while (!done) {
            // A short or zero count passes, as the machine may be stopped at this moment.
            EXPECT_GE(vm_write_stdin(id, "abc\r", 4), 0);
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        char buf[256];
        while (!done) {
            EXPECT_GE(vm_read_stdout(id, buf, sizeof buf), 0);
            std::this_thread::yield();
        }
    });
    std::thread watcher([&] {
        while (!done) {
            EXPECT_NE(vm_get_stats_json(id)[0], '\0');
            // Read once, so both comparisons see the same value even if the state changes between
            // them.
            const int status = vm_status(id);
            EXPECT_TRUE(status == VM_STATUS_STOPPED || status == VM_STATUS_RUNNING);
            std::this_thread::yield();
        }
    });
    lifecycle.join();
    writer.join();
    reader.join();
    watcher.join();
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
}

}  // namespace
