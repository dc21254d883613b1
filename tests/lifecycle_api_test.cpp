// The machine table, lifecycle, streams and statistics through the public
// interface only.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/bzimage_builder.h"

namespace {

// Drives machines through the public C calls and compares ids, return codes, error text and
// statistics lines exactly. A typical path creates a machine, starts it, waits for its worker to
// report running, stops it and reads the statistics as JSON. Several tests require their first
// vm_create to return 1 or expect an untouched error text, so they depend on a machine table and
// last-error text that no earlier test has used.
constexpr const char *kSmall = "{\"memory_mb\":16}";

// A machine never started has not ended yet: its exit reason is "running".
std::string stopped_stats(int id, const char *hypervisor, unsigned long long memory_mb, unsigned long long in,
                          unsigned long long out, const char *exit_reason = "running") {
    // Processor count, uptime, CPU use and disk counters are fixed in the format, so this line
    // fits only a one-processor machine that is stopped and has done no disk traffic.
    char text[512];
    snprintf(text, sizeof text,
             "{\"vm_id\":%d,\"status\":\"stopped\",\"hypervisor\":\"%s\",\"memory_mb\":%llu,\"cpus\":1,"
             "\"uptime_ms\":0,\"cpu_usage_pct\":0.0,\"stdin_bytes\":%llu,\"stdout_bytes\":%llu,"
             "\"disk_read_bytes\":0,\"disk_write_bytes\":0,\"exit_reason\":\"%s\"}",
             id, hypervisor, memory_mb, in, out, exit_reason);
    return text;
}

TEST(Lifecycle, VersionAndEmptyLastErrorBeforeAnyFailure) {
    EXPECT_STREQ(vm_version(), "1.0.0");
    // This has to be read before any failing call, because an error text stays in place through
    // later successes.
    EXPECT_STREQ(vm_last_error(), "");
    ASSERT_EQ(vm_create(kSmall), 1);
    EXPECT_STREQ(vm_last_error(), "") << "success writes no text";
}

TEST(Lifecycle, InvalidIdsAreRejectedWithTheIdInTheText) {
    // Id 1 is taken so that 2 and 5 test free slots inside the valid range, while 0, 33 and the
    // negative ids lie outside it. Both kinds must give the same text.
    ASSERT_EQ(vm_create(kSmall), 1);
    const struct {
        int (*call)(int);
        int id;
        const char *text;
    } rows[] = {
        {vm_start, 0, "Invalid vm_id 0"},   {vm_start, 33, "Invalid vm_id 33"}, {vm_stop, -1, "Invalid vm_id -1"},
        {vm_stop, 2, "Invalid vm_id 2"},    {vm_start, 5, "Invalid vm_id 5"},   {vm_start, 1000000, "Invalid vm_id 1000000"},
        {vm_stop, INT32_MIN, "Invalid vm_id -2147483648"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.call(row.id), -1) << row.text;
        EXPECT_STREQ(vm_last_error(), row.text);
    }
    for (int id : {0, -1, 33, 2, 5}) {
        EXPECT_EQ(vm_status(id), -1) << id;
        EXPECT_STREQ(vm_get_stats_json(id), "{}") << id;
    }
    // The text still belongs to the last row of the table above, so a row added after that one
    // changes what is expected here.
    EXPECT_STREQ(vm_last_error(), "Invalid vm_id -2147483648") << "status and statistics write no text";
}

TEST(Lifecycle, LastErrorSurvivesLaterSuccesses) {
    EXPECT_EQ(vm_start(0), -1);
    ASSERT_GT(vm_create(kSmall), 0);
    // Id 1 is written out, so this relies on the creation above being the first in the table.
    EXPECT_EQ(vm_stop(1), 0);
    EXPECT_STREQ(vm_last_error(), "Invalid vm_id 0");
}

TEST(Lifecycle, FailedCreationReportsTheConfiguredSizeAndKeepsItsId) {
    ASSERT_EQ(vm_create(kSmall), 1);
    // 2^30 MiB is a petabyte: no host maps that.
    EXPECT_EQ(vm_create("{\"memory_mb\":1073741824}"), -1);
    EXPECT_STREQ(vm_last_error(), "Failed to allocate 1073741824 MB guest RAM");
    EXPECT_EQ(vm_status(2), -1) << "the slot stays free";
    EXPECT_EQ(vm_create(kSmall), 2) << "the next creation gets the same id";
}

// Ids run from 1 to MAX_VMS inclusive. The refusal is repeated to show that a failed creation
// changes nothing, and the last machine must still answer to its id afterwards.
TEST(Lifecycle, TheTableHoldsThirtyTwoMachinesForEver) {
    for (int expected = 1; expected <= MAX_VMS; expected++) ASSERT_EQ(vm_create(kSmall), expected);
    for (int attempt = 0; attempt < 3; attempt++) {
        EXPECT_EQ(vm_create(kSmall), -1);
        EXPECT_STREQ(vm_last_error(), "Maximum VM instances (32) reached");
    }
    EXPECT_EQ(vm_status(32), VM_STATUS_STOPPED);
}

TEST(Lifecycle, StopOfANeverStartedMachineIsHarmless) {
    const int id = vm_create(kSmall);
    EXPECT_EQ(vm_stop(id), 0);
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
    EXPECT_EQ(vm_stop(id), 0);
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
}

TEST(Lifecycle, StartTwiceRunsOneMachineAndStopEndsIt) {
    const int id = vm_create(kSmall);
    EXPECT_EQ(vm_start(id), 0);
    // This second start may arrive before the worker reports running, and the one after the wait
    // arrives when it certainly has. Both must return 0.
    EXPECT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    EXPECT_EQ(vm_start(id), 0);
    EXPECT_EQ(vm_stop(id), 0);
    // The status is read without waiting, so vm_stop may return only once the machine reports
    // stopped.
    EXPECT_EQ(vm_status(id), VM_STATUS_STOPPED);
    EXPECT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    EXPECT_EQ(vm_stop(id), 0);
}

// A kernel entry that prints one byte and powers the machine off; a restart
// resumes after the power-off write and jumps back to print again.
const std::vector<uint8_t> kOneBytePerStart = {
    0x66, 0xba, 0xf8, 0x03,  // mov dx, 0x3f8
    0xb0, '*',               // mov al, '*'
    0xee,                    // out dx, al
    0x66, 0xba, 0x01, 0x05,  // mov dx, 0x501
    0xee,                    // out dx, al: power off
    0xeb, 0xf2,              // jmp back to the first mov
};

// Starts the machine as soon as it reports stopped, `starts` times; returns
// how many starts ran the guest before the first that printed nothing.
int restart_on_power_off(int id, int starts) {
    for (int i = 0; i < starts; i++) {
        if (vm_start(id) != 0) return i;
        char byte;
        // One deadline covers both waits of a round: the one for the byte and the one for the
        // stop.
        const uint64_t deadline = get_time_ms() + console::kDefaultDeadlineMs;
        // The byte is awaited before the status is looked at, because the status can still read
        // stopped from the previous round just after vm_start. Without this wait a start that
        // never ran the guest would pass unnoticed.
        while (vm_read_stdout(id, &byte, 1) != 1) {
            if (get_time_ms() > deadline) return i;
            sched_yield();
        }
        // No pause between seeing "stopped" and the next start: that is
        // when the worker that stopped is still on its way out.
        while (vm_status(id) != VM_STATUS_STOPPED) {
            if (get_time_ms() > deadline) return i;
        }
    }
    return starts;
}

// Each machine gets its own host thread, which restarts it over and over. The clamp gives one
// machine on 4 hardware threads and two on 8 or more; an unknown count of 0 also gives one.
TEST(Lifecycle, AStartRightAfterThePowerOffStartsTheGuestAgain) {
    // Several machines at once make the narrow moment come up often enough.
    const unsigned machines = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    constexpr int kStarts = 3000;
    bzimage::temp_dir dir;
    const std::string path = dir.file("one-byte-per-start");
    ASSERT_TRUE(bzimage::write_file(path, bzimage::make_bzimage({.entry_code = kOneBytePerStart})));
    const std::string config = "{\"memory_mb\":16,\"kernel_path\":\"" + path + "\"}";
    std::vector<int> ids;
    for (unsigned m = 0; m < machines; m++) {
        ids.push_back(vm_create(config.c_str()));
        ASSERT_GT(ids.back(), 0) << vm_last_error();
    }
    std::vector<int> ran(machines);
    std::vector<std::thread> hosts;
    for (unsigned m = 0; m < machines; m++) {
        // Every thread writes only its own element of a vector sized beforehand, so no lock is
        // needed. The index is captured by value because the loop goes on changing it, and the
        // results are read only after the joins.
        hosts.emplace_back([&, m] { ran[m] = restart_on_power_off(ids[m], kStarts); });
    }
    for (std::thread &t : hosts) t.join();
    for (unsigned m = 0; m < machines; m++) {
        EXPECT_EQ(ran[m], kStarts) << "machine " << ids[m] << ": start " << ran[m] + 1
                                   << " returned without running the guest";
        const std::string stats = vm_get_stats_json(ids[m]);
        // The totals hold only when every round completed: one byte per start makes exactly 3000.
        // A shorter run has already failed above.
        if (ran[m] == kStarts) {
            // The trailing comma keeps a longer number such as 30001 from matching.
            EXPECT_NE(stats.find("\"stdout_bytes\":" + std::to_string(kStarts) + ","), std::string::npos) << stats;
            EXPECT_NE(stats.find("\"exit_reason\":\"poweroff\"}"), std::string::npos) << stats;
        }
        EXPECT_EQ(vm_stop(ids[m]), 0);
    }
}

// Each bad argument is tried in both directions. The machine is the only one in the table, so id +
// 1 names a free slot.
TEST(Streams, BadArgumentsGiveMinusOne) {
    const int id = vm_create(kSmall);
    char buf[4];
    const struct {
        int id;
        bool null_buffer;
        int len;
        const char *why;
    } rows[] = {
        {0, false, 1, "id 0"},         {33, false, 1, "id 33"},          {id + 1, false, 1, "empty slot"},
        {id, true, 1, "null pointer"}, {id, false, 0, "zero length"},    {id, false, -1, "negative length"},
    };
    for (const auto &row : rows) {
        void *p = row.null_buffer ? nullptr : buf;
        EXPECT_EQ(vm_write_stdin(row.id, p, row.len), -1) << row.why;
        EXPECT_EQ(vm_read_stdout(row.id, p, row.len), -1) << row.why;
    }
    // An empty queue gives 0, which callers can tell from the -1 of a bad argument.
    EXPECT_EQ(vm_read_stdout(id, buf, sizeof buf), 0) << "nothing queued";
    // Both byte counters must still be 0 after the refused calls.
    EXPECT_EQ(stopped_stats(id, console::expected_hypervisor(), 16, 0, 0), vm_get_stats_json(id));
}

TEST(Streams, InputRingAcceptsSixtyFourKibThenNothing) {
    const int id = vm_create(kSmall);
    std::vector<char> bytes(70000, 'a');
    // The machine is never started, so nothing drains the ring: 65536 of the 70000 bytes fit and
    // 4464 are left over. A full ring then accepts 0 bytes, which is not an error, and the counter
    // shows accepted bytes rather than offered ones.
    EXPECT_EQ(vm_write_stdin(id, bytes.data(), 70000), 65536);
    EXPECT_EQ(vm_write_stdin(id, bytes.data(), 10), 0);
    EXPECT_EQ(stopped_stats(id, console::expected_hypervisor(), 16, 65536, 0), vm_get_stats_json(id));
}

TEST(Statistics, StoppedMachineLineIsExact) {
    // A null configuration gives the defaults, here 128 MB and one processor.
    const int id = vm_create(nullptr);
    EXPECT_EQ(stopped_stats(id, console::expected_hypervisor(), 128, 0, 0), vm_get_stats_json(id));
}

// The line with every run of digits after uptime_ms, cpu_usage_pct and
// stdout_bytes replaced by N, so its shape can be compared exactly.
std::string digits_masked(const std::string &stats) {
    std::string out;
    bool masking = false;
    for (size_t i = 0; i < stats.size(); i++) {
        const char c = stats[i];
        // Each colon decides afresh by the key just copied to the output, so digits in other
        // values, such as vm_id, stay as they are.
        if (c == ':') {
            masking = out.ends_with("\"uptime_ms\"") || out.ends_with("\"cpu_usage_pct\"") ||
                      out.ends_with("\"stdout_bytes\"");
        } else if (c == ',' || c == '}') {
            masking = false;
        }
        if (masking && c >= '0' && c <= '9') {
            // A run of digits becomes a single N, and the decimal point ends the run: 12.5 turns
            // into N.N, and so does 0.0.
            if (out.empty() || out.back() != 'N') out.push_back('N');
            continue;
        }
        out.push_back(c);
    }
    return out;
}

TEST(Statistics, RunningMachineLineHasTheFixedShape) {
    const int id = vm_create("{\"memory_mb\":16,\"cpus\":3}");
    // Input is queued before the start, so stdin_bytes is 2 whether or not the guest has read it
    // yet.
    ASSERT_EQ(console::write_all(id, "ab"), 2);
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    const std::string stats = vm_get_stats_json(id);
    const std::string expected = std::string("{\"vm_id\":1,\"status\":\"running\",\"hypervisor\":\"") +
                                 console::expected_hypervisor() +
                                 "\",\"memory_mb\":16,\"cpus\":3,\"uptime_ms\":N,\"cpu_usage_pct\":N.N,"
                                 "\"stdin_bytes\":2,\"stdout_bytes\":N,\"disk_read_bytes\":0,"
                                 "\"disk_write_bytes\":0,\"exit_reason\":\"running\"}";
    EXPECT_EQ(digits_masked(stats), expected) << stats;
    EXPECT_NE(stats.find(console::expected_hypervisor()), std::string::npos) << stats;
    EXPECT_EQ(vm_stop(id), 0);
    const std::string after = vm_get_stats_json(id);
    EXPECT_NE(after.find("\"status\":\"stopped\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"uptime_ms\":0,\"cpu_usage_pct\":0.0,"), std::string::npos) << after;
}

TEST(Statistics, UptimeCountsFromTheCurrentStartAndCountersCarryOn) {
    const int id = vm_create(kSmall);
    ASSERT_EQ(console::write_all(id, "xyz"), 3);
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(console::wait_for_status(id, VM_STATUS_RUNNING));
    // Let the first run last long enough to tell the two starts apart.
    const uint64_t first_start = get_time_ms();
    while (get_time_ms() < first_start + 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(vm_stop(id), 0);
    // Taken before vm_start, so the measured span cannot begin later than the machine's own
    // uptime.
    const uint64_t before_restart = get_time_ms();
    ASSERT_EQ(vm_start(id), 0);
    // Poll until it reports running: from then on the uptime must never
    // exceed the time since this start.
    for (;;) {
        const std::string stats = vm_get_stats_json(id);
        // The clock is read after the statistics, which makes this span an upper limit for the
        // uptime in them. An uptime still counted from the first start would exceed it by about
        // 300 ms or more.
        const uint64_t since = get_time_ms() - before_restart;
        if (stats.find("\"status\":\"running\"") != std::string::npos) {
            EXPECT_LE(console::stat_number(stats, "uptime_ms"), static_cast<double>(since)) << stats;
            // The three bytes were written before the first start, so the counter must survive the
            // stop and the restart.
            EXPECT_EQ(console::stat_number(stats, "stdin_bytes"), 3.0) << stats;
            break;
        }
        ASSERT_LT(since, 20000u) << "never reported running";
    }
    EXPECT_EQ(vm_stop(id), 0);
}

}  // namespace
