// vm_event_fd: a machine's console and status waited for on a descriptor,
// with no timed look at all.  Every wait here is a poll on the descriptor
// with a generous deadline; a lost wake-up shows as that deadline passing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console_support.h"
#include "nimbrava-vm.h"

namespace {

using console::kBanner;
using console::kPrompt;
using console::kUnameReply;

constexpr int kDeadlineMs = 20000;

bool readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The count the descriptor has gathered since the last take; 0 when none.
uint64_t take_count(int fd) {
    uint64_t count = 0;
    return read(fd, &count, sizeof count) == sizeof count ? count : 0;
}

// A host that follows the header's protocol on `fd` (the machine's own
// descriptor, or a dup of it), and keeps what it read.
struct protocol_host {
    int vm_id;
    int fd;
    std::string out;

    // Steps 1 and 2: consume, then drain until a read returns 0.
    void consume_and_drain() {
        take_count(fd);
        char buf[4096];
        int n;
        while ((n = vm_read_stdout(vm_id, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }

    // Waits until the output ends with `suffix`, or the status is `status`
    // when that is not -1.  False when the deadline passed first.
    bool wait_for(const std::string &suffix, int status = -1) {
        const uint64_t deadline = get_time_ms() + kDeadlineMs;
        for (;;) {
            consume_and_drain();
            if (status >= 0 ? vm_status(vm_id) == status
                            : out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(),
                                                                         suffix) == 0)
                return true;
            const uint64_t now = get_time_ms();
            if (now >= deadline || !readable(fd, static_cast<int>(deadline - now))) return false;
        }
    }
};

// Waits, without reading any output, until the guest has sent `total` bytes
// since its creation (the statistics count them).
bool wait_for_stdout_bytes(int vm_id, double total) {
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    while (console::stat_number(vm_get_stats_json(vm_id), "stdout_bytes") < total) {
        if (get_time_ms() > deadline) return false;
        usleep(1000);
    }
    return true;
}

TEST(EventFd, UnknownIdsHaveNoneAndAMachineKeepsOneDescriptorForLife) {
    for (int id : {0, -1, 1, 33}) EXPECT_EQ(vm_event_fd(id), -1) << "id " << id << " before any machine";
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_EQ(id, 1) << vm_last_error();
    EXPECT_EQ(vm_event_fd(2), -1) << "an id whose slot is empty";
    const int fd = vm_event_fd(id);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vm_event_fd(id), fd);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "non-blocking";
    char target[64] = "";
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "anon_inode:[eventfd]");
    EXPECT_TRUE(readable(fd, 0)) << "readable at first, so a new waiter looks once";
    EXPECT_EQ(take_count(fd), 1u);
    EXPECT_EQ(take_count(fd), 0u) << "an empty read is EAGAIN, not a block";

    // Nothing reads the output, so only the two status changes signal.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(vm_start(id), 0);
        ASSERT_TRUE(readable(fd, kDeadlineMs)) << "round " << round << ": the worker's start signals";
        EXPECT_EQ(vm_status(id), VM_STATUS_RUNNING);
        EXPECT_EQ(take_count(fd), 1u) << "round " << round;
        ASSERT_EQ(vm_stop(id), 0);
        EXPECT_TRUE(readable(fd, 0)) << "round " << round << ": the run's end signalled before vm_stop returned";
        EXPECT_EQ(take_count(fd), 1u) << "round " << round;
        EXPECT_EQ(vm_event_fd(id), fd) << "round " << round << ": a restarted machine keeps its descriptor";
    }
}

TEST(EventFd, ADialogueRunsOnADupOfTheDescriptorAlone) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    const int fd = vm_event_fd(id);
    ASSERT_GE(fd, 0);
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    protocol_host host{id, copy, ""};
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(host.wait_for(kBanner + kPrompt)) << "got: " << host.out;
    host.out.clear();
    ASSERT_EQ(console::write_all(id, "uname\r"), 6);
    ASSERT_TRUE(host.wait_for("uname\r\n" + kUnameReply + kPrompt)) << "got: " << host.out;
    host.out.clear();
    ASSERT_EQ(console::write_all(id, "exit\r"), 5);
    ASSERT_TRUE(host.wait_for("", VM_STATUS_STOPPED)) << "the power-off signals";
    host.consume_and_drain();
    EXPECT_EQ(host.out, "exit\r\n");
    close(copy);
    EXPECT_EQ(vm_event_fd(id), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closing the dup leaves the machine's own open";
    vm_stop(id);
}

TEST(EventFd, ABurstOfOutputSignalsOnceNotPerByte) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    const int fd = vm_event_fd(id);
    ASSERT_GE(fd, 0);
    protocol_host host{id, fd, ""};
    ASSERT_EQ(vm_start(id), 0);
    ASSERT_TRUE(host.wait_for(kBanner + kPrompt));
    take_count(fd);  // the edges of the banner, which the drain took

    // 100 lines of 50 letters: each is echoed (51 bytes), then "\r\n",
    // "cmd: ", the letters, "\n" and the prompt (60): 11,100 bytes in all,
    // well below the ring's 64 KiB, sent while nothing reads.
    const std::string line(50, 'a');
    std::string input;
    for (int i = 0; i < 100; i++) input += line + "\r";
    const double before = console::stat_number(vm_get_stats_json(id), "stdout_bytes");
    ASSERT_EQ(console::write_all(id, input), static_cast<int>(input.size()));
    const double burst = 100.0 * (51 + 1 + 5 + 50 + 1 + 2);
    ASSERT_TRUE(wait_for_stdout_bytes(id, before + burst));
    EXPECT_EQ(take_count(fd), 1u) << "the first byte into the drained ring signals, the other 11,099 do not";
    host.out.clear();
    host.consume_and_drain();
    EXPECT_EQ(host.out.size(), static_cast<size_t>(burst));
    vm_stop(id);
}

TEST(EventFd, RoomInAFullInputRingSignals) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    const int fd = vm_event_fd(id);
    ASSERT_GE(fd, 0);
    const std::string lines(RING_BUFFER_SIZE, '\r');
    ASSERT_EQ(console::write_all(id, lines), RING_BUFFER_SIZE);
    ASSERT_EQ(console::write_all(id, "\r"), 0) << "the ring is full before the start";
    take_count(fd);
    ASSERT_EQ(vm_start(id), 0);
    // Nothing reads the output, so what signals is the start and the room
    // the guest's first receive makes.
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    uint64_t count = 0;
    while (count < 2 && get_time_ms() < deadline) {
        if (readable(fd, kDeadlineMs)) count += take_count(fd);
    }
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(console::write_all(id, "\r"), 1) << "the room it announced is there";
    vm_stop(id);
}

TEST(EventFd, AForkChildGetsADescriptorOfItsOwn) {
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    const int fd = vm_event_fd(id);
    ASSERT_GE(fd, 0);
    take_count(fd);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Same number, a fresh eventfd: readable once, and what is written
        // here stays here.
        int failures = 0;
        if (vm_event_fd(id) != fd) failures |= 1;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) failures |= 2;
        const uint64_t five = 5;
        if (write(fd, &five, sizeof five) != sizeof five) failures |= 4;
        if (take_count(fd) != 6) failures |= 8;
        if (write(fd, &five, sizeof five) != sizeof five) failures |= 16;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 number, 2 close-on-exec, 4 write, 8 own count, 16 second write";
    EXPECT_FALSE(readable(fd, 0)) << "the child's writes never reached the parent's descriptor";
    ASSERT_EQ(vm_start(id), 0);
    EXPECT_TRUE(readable(fd, kDeadlineMs)) << "the parent's machine still signals its own";
    vm_stop(id);
}

}  // namespace
