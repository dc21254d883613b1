// A host's own signals never stop a machine nor reach its worker thread: a
// profiling timer, a storm of children, resizes and user signals sent to the
// process, a signal aimed straight at the worker, and stops and continues of
// the whole process (job control), each while a console dialogue streams
// through the machine.  The worker's mask is read back from
// /proc.  Runs on whichever backend a new machine gets here (and, in the
// second build of this file, on the interpreter with /dev/kvm hidden).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/worker_tasks.h"

namespace {

constexpr int kDeadlineMs = 60000;
constexpr uint64_t kDialogueMs = 2000;
constexpr size_t kChildren = 50;
constexpr int kLinesInFlight = 4;
constexpr int kStops = 5;

// The stop signal the library sends its KVM workers.
int stop_signal() {
    return SIGRTMAX - 2;
}

// What the host's handlers saw.  The worker's task id is set once it is
// known; a handler that runs on it is the fault these tests look for.
int s_deliveries[_NSIG];
int s_worker_tid = -1;
int s_ran_on_worker = 0;

void count_delivery(int sig) {
    __atomic_fetch_add(&s_deliveries[sig], 1, __ATOMIC_RELAXED);
    if (gettid() == __atomic_load_n(&s_worker_tid, __ATOMIC_RELAXED)) {
        __atomic_store_n(&s_ran_on_worker, 1, __ATOMIC_RELAXED);
    }
}

int deliveries(int sig) {
    return __atomic_load_n(&s_deliveries[sig], __ATOMIC_RELAXED);
}

// No SA_RESTART, as many hosts install theirs: an interrupted call fails.
void handle(int sig) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_delivery;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(sig, &action, nullptr), 0);
}

sigset_t set_of(const std::vector<int> &signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    return set;
}

// One line of /proc/self/task/<tid>/status ("SigBlk", "SigPnd"...) as a bit
// set, bit n-1 for signal n; all ones when the line cannot be read.
uint64_t task_signal_bits(const std::string &tid, const char *field) {
    const std::string path = "/proc/self/task/" + tid + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return ~uint64_t{0};
    char line[256];
    uint64_t bits = ~uint64_t{0};
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') bits = strtoull(line + n + 1, nullptr, 16);
    }
    fclose(f);
    return bits;
}

uint64_t bit(int sig) {
    return uint64_t{1} << (sig - 1);
}

std::string this_tid() {
    return std::to_string(gettid());
}

// The worker of machine `id`, found by the name it gives itself; "" when it
// does not show up within the deadline.  `previous`, a worker already joined,
// may linger in /proc for a moment and is passed over.
std::string worker_of(int id, const std::string &previous = "") {
    const std::string name = "nimbrava-vm-" + std::to_string(id);
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    for (;;) {
        for (const std::string &tid : tasks_named(name.c_str())) {
            if (tid != previous) return tid;
        }
        if (get_time_ms() > deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A host thread that starts the machine with `unblocked` open on it and then
// waits, so that it is the host's thread able to take those signals.
class starter {
public:
    starter(int id, const sigset_t &unblocked) {
        thread_ = std::thread([this, id, unblocked] {
            pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
            started_ = vm_start(id);
            ready_ = true;
            while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~starter() { finish(); }
    starter(const starter &) = delete;
    starter &operator=(const starter &) = delete;

    int wait_started() {
        while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return started_.load();
    }
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<int> started_{-1};
    std::atomic<bool> ready_{false};
    std::atomic<bool> done_{false};
};

enum class source { profiling_timer, process_storm, aimed_at_worker, stop_and_continue };

// Whether process `pid` is stopped, from the state in /proc/PID/stat.  Only
// async-signal-safe calls: a forked child of this threaded process uses it.
bool process_is_stopped(pid_t pid) {
    char path[64] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t rest = pid; rest > 0 && n < 15; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
    size_t at = strlen(path);
    while (n > 0) path[at++] = digits[--n];
    memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    char stat[512];
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return false;
    stat[got] = '\0';
    // "pid (name) S ...": the state follows the last parenthesis.
    const char *paren = strrchr(stat, ')');
    return paren != nullptr && paren[1] == ' ' && (paren[2] == 'T' || paren[2] == 't');
}

struct signal_source {
    const char *name;
    source what;
    std::vector<int> signals;  // handled by the host, open only on the starting thread
    bool host_takes_them;      // the host's handlers must run, on the host's own thread
};

// The built-in guest repeats each line after "cmd: "; these start with a
// letter that begins no command.  Appended piece by piece: GCC 12 at -O3
// warns falsely (restrict) about "text" + std::string.
std::string line_number(int n) {
    std::string line = "l";
    line += std::to_string(n);
    line += " the quick brown fox jumps over the lazy dog";
    return line;
}

void PrintTo(const signal_source &row, std::ostream *out) {
    *out << row.name;
}

class HostSignals : public ::testing::TestWithParam<signal_source> {
protected:
    void SetUp() override {
        for (int &n : s_deliveries) __atomic_store_n(&n, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&s_ran_on_worker, 0, __ATOMIC_RELAXED);
    }

    // Sends the source's signals once; called between dialogue lines.
    void poke(const signal_source &row, const std::string &worker) {
        switch (row.what) {
            case source::profiling_timer:
                break;
            case source::process_storm:
                if (children_.size() < kChildren) {
                    const pid_t pid = fork();
                    if (pid == 0) _exit(0);
                    ASSERT_GT(pid, 0);
                    children_.push_back(pid);
                }
                kill(getpid(), SIGWINCH);
                kill(getpid(), SIGUSR1);
                break;
            case source::aimed_at_worker:
                if (!aimed_) {
                    ASSERT_EQ(syscall(SYS_tgkill, getpid(), atoi(worker.c_str()), SIGUSR1), 0);
                    aimed_ = true;
                }
                break;
            case source::stop_and_continue:
                // As Ctrl-Z and fg do, or a debugger that attaches: a child
                // continues this process once it has stopped.
                if (children_.size() < kStops) {
                    const pid_t self = getpid();
                    const pid_t pid = fork();
                    if (pid == 0) {
                        while (!process_is_stopped(self)) usleep(1000);
                        kill(self, SIGCONT);
                        _exit(0);
                    }
                    ASSERT_GT(pid, 0);
                    children_.push_back(pid);
                    kill(self, SIGSTOP);
                }
                break;
        }
    }

    // The storm and the stops go on until all their children have been forked.
    bool poked_enough(const signal_source &row) const {
        if (row.what == source::process_storm) return children_.size() >= kChildren;
        if (row.what == source::stop_and_continue) return children_.size() >= kStops;
        return true;
    }

    void reap_children() {
        for (pid_t pid : children_) {
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
        }
        children_.clear();
    }

    std::vector<pid_t> children_;
    bool aimed_ = false;
};

TEST_P(HostSignals, NeverEndTheRunNorRunOnTheWorker) {
    const signal_source &row = GetParam();
    for (int sig : row.signals) handle(sig);
    // This thread (which streams the dialogue) keeps the signals blocked:
    // only the starting thread and, if the library let them, the worker can
    // take them.
    const sigset_t signals = set_of(row.signals);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals, nullptr), 0);

    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    starter host(id, signals);
    ASSERT_EQ(host.wait_started(), 0) << vm_last_error();
    const std::string worker = worker_of(id);
    ASSERT_NE(worker, "") << "no task named for machine " << id;
    __atomic_store_n(&s_worker_tid, atoi(worker.c_str()), __ATOMIC_RELAXED);

    if (row.what == source::profiling_timer) {
        const struct itimerval every_ms = {{0, 1000}, {0, 1000}};
        ASSERT_EQ(setitimer(ITIMER_PROF, &every_ms, nullptr), 0);
    }

    std::string expected = console::kBanner + console::kPrompt;
    std::string output;
    std::vector<size_t> answered_at;  // output size once each sent line is answered
    const uint64_t start = get_time_ms();
    const uint64_t deadline = start + kDeadlineMs;
    int sent = 0;
    bool still_running = true;
    for (;;) {
        char buf[4096];
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
        int in_flight = 0;
        for (size_t at : answered_at) in_flight += output.size() < at ? 1 : 0;
        const bool streaming = get_time_ms() - start < kDialogueMs || !poked_enough(row);
        if (streaming && in_flight < kLinesInFlight) {
            const std::string line = line_number(sent++);
            ASSERT_EQ(console::write_all(id, line + "\r"), static_cast<int>(line.size() + 1));
            expected += line + "\r\ncmd: " + line + "\n" + console::kPrompt;
            answered_at.push_back(expected.size());
            poke(row, worker);
        }
        still_running = vm_status(id) == VM_STATUS_RUNNING;
        if (!still_running || get_time_ms() > deadline) break;
        if (!streaming && output.size() >= expected.size()) break;
        if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (row.what == source::profiling_timer) {
        const struct itimerval off = {};
        setitimer(ITIMER_PROF, &off, nullptr);
    }
    const uint64_t pending_on_worker = task_signal_bits(worker, "SigPnd");

    EXPECT_TRUE(still_running) << "a host signal ended the run; " << output.size() << " of " << expected.size()
                               << " bytes answered";
    EXPECT_EQ(output, expected);
    EXPECT_EQ(__atomic_load_n(&s_ran_on_worker, __ATOMIC_RELAXED), 0) << "a host handler ran on the worker";
    for (int sig : row.signals) {
        if (row.host_takes_them) {
            EXPECT_GT(deliveries(sig), 0) << "signal " << sig << " never reached the host's thread";
        } else {
            EXPECT_EQ(deliveries(sig), 0) << "signal " << sig << " was delivered";
            EXPECT_NE(pending_on_worker & bit(sig), 0u) << "signal " << sig << " is not pending on the worker";
        }
    }
    EXPECT_EQ(vm_stop(id), 0);
    host.finish();
    reap_children();
}

const signal_source kSources[] = {
    {"ProfilingTimerAt1kHz", source::profiling_timer, {SIGPROF}, true},
    {"ChildrenResizesAndUserSignalsSentToTheProcess", source::process_storm, {SIGCHLD, SIGWINCH, SIGUSR1}, true},
    {"UserSignalAimedAtTheWorker", source::aimed_at_worker, {SIGUSR1}, false},
    {"StopsAndContinuesOfTheProcess", source::stop_and_continue, {SIGCONT}, true},
};

INSTANTIATE_TEST_SUITE_P(Sources, HostSignals, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<signal_source> &info) { return info.param.name; });

// SigBlk of a thread that blocked everything: what the C library lets a
// thread block (never SIGKILL, SIGSTOP or its own internal signals).
uint64_t everything_blockable() {
    uint64_t bits = 0;
    std::thread([&bits] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        bits = task_signal_bits(this_tid(), "SigBlk");
    }).join();
    return bits;
}

// The worker blocks the same whatever the starting thread blocked, and the
// starting thread gets its own mask back.
TEST(WorkerSignalMask, BlocksEveryAsynchronousSignalButTheStopSignal) {
    const uint64_t open_on_worker = bit(SIGSEGV) | bit(SIGBUS) | bit(SIGFPE) | bit(SIGILL) | bit(SIGTRAP) |
                                    bit(SIGSYS) | bit(stop_signal());
    const uint64_t expected = everything_blockable() & ~open_on_worker;
    ASSERT_NE(expected, ~uint64_t{0});

    sigset_t all;
    sigfillset(&all);
    const struct {
        const char *why;
        sigset_t starter_mask;
    } rows[] = {
        {"started from a thread that blocks nothing", set_of({})},
        {"started from a thread that blocks everything", all},
        {"started from a thread that blocks the stop and fault signals",
         set_of({stop_signal(), SIGSEGV, SIGBUS, SIGTRAP, SIGSYS})},
        {"started from a thread that blocks a few host signals", set_of({SIGUSR1, SIGCHLD, SIGPROF})},
    };
    const int id = vm_create("{\"memory_mb\":16}");
    ASSERT_GT(id, 0) << vm_last_error();
    std::string previous;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        uint64_t starter_before = 0, starter_after = 1;
        std::thread([&] {
            pthread_sigmask(SIG_SETMASK, &row.starter_mask, nullptr);
            starter_before = task_signal_bits(this_tid(), "SigBlk");
            EXPECT_EQ(vm_start(id), 0) << vm_last_error();
            starter_after = task_signal_bits(this_tid(), "SigBlk");
        }).join();
        const std::string worker = worker_of(id, previous);
        ASSERT_NE(worker, "");
        previous = worker;
        const uint64_t blocked = task_signal_bits(worker, "SigBlk");
        EXPECT_EQ(blocked, expected) << std::hex << "worker SigBlk " << blocked << ", expected " << expected;
        EXPECT_EQ(starter_after, starter_before) << "vm_start left its caller's mask changed";
        ASSERT_EQ(vm_stop(id), 0);
    }
}

}  // namespace
