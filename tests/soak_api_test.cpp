// Integrity soak: a full table of machines fed and drained from many host
// threads at once, stopped and restarted midway; not one byte may go missing.
// NIMBRAVA_SOAK_BYTES sets the input per machine (default 4096) for a longer
// manual soak.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"

namespace {

constexpr int kMachines = MAX_VMS;
constexpr int kWriterThreads = 4;
constexpr int kReaderThreads = 4;
constexpr int kRestarts = 3;

size_t bytes_per_machine() {
    const char *setting = getenv("NIMBRAVA_SOAK_BYTES");
    const long value = setting != nullptr ? atol(setting) : 0;
    return value > 0 ? static_cast<size_t>(value) : 4096;
}

// A line the built-in guest repeats after "cmd: ": printable, at most 63
// bytes so it is kept whole, and never starting like a command (q, ex, u).
std::string random_line(std::mt19937 &rng) {
    static const std::string first = "abcdfghijklmnoprstvwxyzABCDEFGHIJKLMNOPRSTVWXYZ0123456789";
    std::uniform_int_distribution<int> length(1, 63);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::string line(1, first[std::uniform_int_distribution<size_t>(0, first.size() - 1)(rng)]);
    const int n = length(rng);
    while (static_cast<int>(line.size()) < n) line.push_back(static_cast<char>(printable(rng)));
    return line;
}

struct Machine {
    int id = 0;
    std::string input;     // everything typed, in order
    std::string expected;  // everything the guest must answer
    std::string output;    // what was read back
    std::atomic<size_t> sent{0};
    std::atomic<bool> all_sent{false};
};

void prepare(Machine &m, std::mt19937 &rng, size_t budget) {
    m.expected = console::kBanner + console::kPrompt;
    while (m.input.size() < budget) {
        const std::string line = random_line(rng);
        m.input += line + "\r";
        m.expected += line + "\r\ncmd: " + line + "\n" + console::kPrompt;
    }
    m.input += "exit\r";
    m.expected += "exit\r\n";
}

// Each machine has exactly one writer: input for one machine from several
// threads at once must be serialised by the caller.
void write_machines(std::vector<Machine> &machines, int first, int step, unsigned seed,
                    const std::atomic<bool> &paused, const std::atomic<bool> &restarts_done) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> chunk(1, 200);
    bool pending = true;
    while (pending) {
        pending = false;
        for (int i = first; i < kMachines; i += step) {
            Machine &m = machines[i];
            if (m.sent == m.input.size()) continue;
            pending = true;
            if (paused.load()) continue;
            // Hold back the final exit until everything before it was echoed
            // and the restarts are over.
            size_t end = m.input.size() - 5;
            if (m.sent >= end) {
                end = m.input.size();
                if (!m.all_sent.load() || !restarts_done.load()) continue;
            }
            const size_t n = std::min(chunk(rng), end - m.sent);
            const int accepted = vm_write_stdin(m.id, m.input.data() + m.sent, static_cast<int>(n));
            ASSERT_GE(accepted, 0);
            m.sent += static_cast<size_t>(accepted);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

TEST(Soak, EveryByteOfEveryMachineArrivesAcrossRestarts) {
    const size_t budget = bytes_per_machine();
    std::vector<Machine> machines(kMachines);
    std::mt19937 rng(20261222);
    for (Machine &m : machines) {
        m.id = vm_create("{\"memory_mb\":16}");
        ASSERT_GT(m.id, 0) << vm_last_error();
        prepare(m, rng, budget);
    }
    for (Machine &m : machines) ASSERT_EQ(vm_start(m.id), 0);

    std::atomic<bool> finished{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> restarts_done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriterThreads; w++) {
        threads.emplace_back(write_machines, std::ref(machines), w, kWriterThreads, 1000u + w, std::cref(paused),
                             std::cref(restarts_done));
    }
    for (int r = 0; r < kReaderThreads; r++) {
        threads.emplace_back([&, r] {
            char buf[1024];
            while (!finished.load()) {
                for (int i = r; i < kMachines; i += kReaderThreads) {
                    Machine &m = machines[i];
                    int n;
                    while ((n = vm_read_stdout(m.id, buf, sizeof buf)) > 0) m.output.append(buf, n);
                    ASSERT_GE(n, 0);
                    // Every line before the exit has been answered: release it.
                    if (!m.all_sent && m.output.size() >= m.expected.size() - 6) m.all_sent = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // One watcher: statistics calls for one machine must not run concurrently.
    threads.emplace_back([&] {
        while (!finished.load()) {
            for (const Machine &m : machines) {
                const std::string stats = vm_get_stats_json(m.id);
                EXPECT_EQ(stats.rfind("{\"vm_id\":", 0), 0u) << stats;
                const int status = vm_status(m.id);
                EXPECT_TRUE(status == VM_STATUS_RUNNING || status == VM_STATUS_STOPPED);
            }
            std::this_thread::yield();
        }
    });

    // Midway, once every machine has taken half its input, restart each a few times.
    const uint64_t deadline = get_time_ms() + 120000;
    for (const Machine &m : machines) {
        while (m.sent < m.input.size() / 2 && get_time_ms() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (int round = 0; round < kRestarts; round++) {
        paused = (round % 2 == 0);
        for (Machine &m : machines) {
            ASSERT_EQ(vm_stop(m.id), 0);
            EXPECT_EQ(vm_status(m.id), VM_STATUS_STOPPED);
            ASSERT_EQ(vm_start(m.id), 0);
        }
    }
    paused = false;
    restarts_done = true;

    for (const Machine &m : machines) {
        EXPECT_TRUE(console::wait_for_status(m.id, VM_STATUS_STOPPED, 120000))
            << "machine " << m.id << " did not power off; read " << m.output.size() << " of " << m.expected.size();
    }
    for (int w = 0; w < kWriterThreads; w++) threads[w].join();
    // Drain what the guests wrote after their last read.
    const uint64_t drain_until = get_time_ms() + 200;
    while (get_time_ms() < drain_until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
    for (size_t t = kWriterThreads; t < threads.size(); t++) threads[t].join();

    for (const Machine &m : machines) {
        EXPECT_EQ(m.output, m.expected) << "machine " << m.id;
        const std::string stats = vm_get_stats_json(m.id);
        EXPECT_NE(stats.find("\"stdin_bytes\":" + std::to_string(m.input.size()) + ","), std::string::npos)
            << stats;
        EXPECT_NE(stats.find("\"stdout_bytes\":" + std::to_string(m.expected.size()) + ","), std::string::npos)
            << stats;
        EXPECT_EQ(vm_stop(m.id), 0);
    }
}

}  // namespace
