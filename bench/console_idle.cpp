/*
 * Measures CPU use and wake-ups of an idle console process and of a bare polling thread, so the
 * two can be compared. One path forks the runner on three pipes, waits for its prompt, samples its
 * threads' counters at both ends of each window, then types exit and picks the backend's name out
 * of the text on stderr. The other samples a thread of this process that shares a stop flag and
 * its thread id with the measuring thread. Both let things settle for 300 ms before the first
 * window.
 */
#include "console_idle.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"
#include "thread_usage.h"

namespace console_idle {
namespace {

// Reads `fd` into `out` until `marker` has come (or, with a null marker, the
// end), or the deadline passes.
bool read_until(int fd, const char *marker, double deadline_us, std::string &out) {
    for (;;) {
        // The search covers all text so far, so a marker split across two reads is still found.
        if (marker != nullptr && out.find(marker) != std::string::npos) return true;
        const double left_us = deadline_us - now_us();
        if (left_us <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        // Adding 1 keeps a remainder below a millisecond from becoming a zero timeout: 400 us left
        // waits 1 ms. Timeouts and interrupted polls go back to the deadline test.
        if (poll(&p, 1, static_cast<int>(left_us / 1000) + 1) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return marker == nullptr;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string hypervisor_in(const std::string &stats) {
    const char *key = "\"hypervisor\":\"";
    const size_t at = stats.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + strlen(key);
    const size_t end = stats.find('"', from);
    return end == std::string::npos ? "" : stats.substr(from, end - from);
}

// Lives on measure_floor's stack; stop and tid cross threads and are accessed atomically.
struct poller {
    int fd;
    unsigned wait_us;
    int stop;
    pid_t tid;
};

void *poll_loop(void *arg) {
    poller *p = static_cast<poller *>(arg);
    // The accounting needs the kernel's thread id; a nonzero value also tells measure_floor that
    // the thread runs.
    __atomic_store_n(&p->tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
    // The wait must stay below one second, as tv_nsec cannot hold more: 10000 us gives 10000000
    // ns.
    const timespec wait = {0, static_cast<long>(p->wait_us) * 1000};
    while (!__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) {
        pollfd pfd = {p->fd, POLLIN, 0};
        ppoll(&pfd, 1, &wait, nullptr);
    }
    return nullptr;
}

}  // namespace

samples measure_runner(const char *runner, const cpu_set_t *cpus, int windows, double window_us) {
    samples s;
    int in[2], out[2], err[2];
    // Close-on-exec drops the runner's spare copies of the pipe ends; the duplicates made by dup2
    // survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        s.problem = "pipe failed";
        return s;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        s.problem = "fork failed";
        return s;
    }
    if (pid == 0) {
        // Set before exec, so the runner and the threads it starts inherit the affinity.
        if (cpus != nullptr) sched_setaffinity(0, sizeof *cpus, cpus);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(runner, runner, "--stats", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Unless the parent drops its write ends, reading the output to its end would never finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    std::string seen;
    // The banner holds "#1" but no "# ", so this matches the prompt alone.
    if (!read_until(out[0], "# ", now_us() + 20e6, seen)) {
        s.problem = "nimbrava-run showed no prompt within 20 s";
    } else {
        sleep_us(300000);  // past the console's active spell after the banner
        const std::vector<pid_t> workers = workers_of(pid);
        for (int w = 0; w < windows; w++) {
            // A process's main thread has the process id as its thread id.
            const thread_usage c0 = usage_of(pid, pid);
            const double k0 = usage_of_all(pid, workers).cpu_us, t0 = now_us();
            sleep_us(window_us);
            const thread_usage c1 = usage_of(pid, pid);
            const double k1 = usage_of_all(pid, workers).cpu_us, t1 = now_us();
            if (!c0.ok || !c1.ok) {
                s.problem = "the console thread's accounting could not be read";
                break;
            }
            // CPU time over elapsed time: 500 us in a 500000 us window is 0.1 percent.
            s.console_pct.push_back((c1.cpu_us - c0.cpu_us) / (t1 - t0) * 100.0);
            s.wakeups.push_back((c1.switches - c0.switches) / ((t1 - t0) / 1e6));
            s.worker_pct.push_back((k1 - k0) / (t1 - t0) * 100.0);
        }
    }

    // The guest powers off; the statistics at exit name the backend.
    if (write(in[1], "exit\r", 5) != 5) s.problem = "cannot type exit";
    close(in[1]);
    std::string rest, stats;
    read_until(out[0], nullptr, now_us() + 20e6, rest);
    read_until(err[0], nullptr, now_us() + 20e6, stats);
    close(out[0]);
    close(err[0]);
    s.hypervisor = hypervisor_in(stats);
    int status = 0;
    const double deadline = now_us() + 20e6;
    // Zero means still running; after SIGKILL the blocking wait reaps the child.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_us() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            s.problem = "nimbrava-run did not exit after the guest powered off";
            break;
        }
        sleep_us(10000);
    }
    return s;
}

std::vector<double> measure_floor(unsigned wait_us, int windows, double window_us) {
    std::vector<double> pct;
    int fds[2];
    if (pipe(fds) != 0) return pct;
    poller p = {fds[0], wait_us, 0, 0};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, poll_loop, &p) != 0) {
        close(fds[0]);
        close(fds[1]);
        return pct;
    }
    while (__atomic_load_n(&p.tid, __ATOMIC_ACQUIRE) == 0) sleep_us(1000);
    sleep_us(300000);
    for (int w = 0; w < windows; w++) {
        const thread_usage a = usage_of(getpid(), p.tid);
        const double t0 = now_us();
        sleep_us(window_us);
        const thread_usage b = usage_of(getpid(), p.tid);
        const double t1 = now_us();
        // A window with unreadable accounting is skipped, so the result may hold fewer than
        // `windows` values.
        if (a.ok && b.ok) pct.push_back((b.cpu_us - a.cpu_us) / (t1 - t0) * 100.0);
    }
    __atomic_store_n(&p.stop, 1, __ATOMIC_RELEASE);
    // The thread sees the flag once its current ppoll returns; joining comes first because it
    // still uses p and the pipe.
    pthread_join(thread, nullptr);
    close(fds[0]);
    close(fds[1]);
    return pct;
}

}  // namespace console_idle
