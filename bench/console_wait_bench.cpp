// What a console costs while its guest waits at a prompt, and what it adds
// to a typed line's round trip.  Each console (nimbrava-run, python -m
// nimbrava) is started on pipes, left at the prompt, and read from the
// scheduler's accounting in /proc: its main thread (the console loop) and
// the machine's worker apart, CPU time and voluntary context switches (its
// wake-ups).  Then lines are typed and timed to their reply's prompt.  The
// library's own round trip, for comparison, is the same line through
// vm_write_stdin and a thread that waits on vm_event_fd and drains
// vm_read_stdout; Machine.expect's comes from a Python child.
//
// nimbrava-bench-console RUNNER PYTHON_DIR [BZIMAGE INITRD]
//   RUNNER      nimbrava-run to measure
//   PYTHON_DIR  the directory holding the nimbrava package to measure
//   BZIMAGE, INITRD  also measure the test kernel's idle shell prompt (on
//               the system interpreter, where it reaches the shell)
// The library is the one RUNNER and NIMBRAVA_VM_LIBRARY name.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "thread_usage.h"
#include "nimbrava-vm.h"

namespace {

constexpr int kWindows = 6;
constexpr double kWindowUs = 500000;
constexpr int kRoundTrips = 30;

struct guest {
    const char *name;
    std::vector<std::string> runner_args;  // beside --stats
    std::string config;                    // the same machine for vm_create and Machine
    std::string prompt;
    std::string line;   // typed, CR included
    std::string reply;  // what ends the reply (before the prompt)
    std::string quit;
};

// Reads what `fd` has until `out` ends with `suffix` or the deadline
// passes; answers the busybox line editor's cursor query as a terminal
// would, so that it does not wait for the answer.
bool read_until(int out_fd, int in_fd, std::string &out, const std::string &suffix, double deadline_us) {
    for (;;) {
        if (out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
        const double left = deadline_us - now_us();
        if (left <= 0) return false;
        pollfd p = {out_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) return false;
        const size_t before = out.size();
        out.append(buf, static_cast<size_t>(n));
        for (size_t at = out.find("\x1b[6n", before >= 3 ? before - 3 : 0); at != std::string::npos;
             at = out.find("\x1b[6n", at + 1)) {
            if (write(in_fd, "\x1b[1;1R", 6) != 6) return false;
        }
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void think() {
    sleep_us(2000 + static_cast<double>(rand() % 1000));
}

struct console_figures {
    std::vector<double> console_pct, console_wakeups, worker_pct, worker_wakeups, round_trip_us;
    std::string problem;
};

console_figures measure_console(const std::vector<std::string> &argv, const guest &g) {
    console_figures f;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        f.problem = "pipe failed";
        return f;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string seen;
    if (!read_until(out[0], in[1], seen, g.prompt, now_us() + 60e6)) {
        f.problem = "no prompt within 60 s";
    } else {
        sleep_us(500000);  // past whatever the boot left behind
        const std::vector<pid_t> workers = workers_of(pid);
        for (int w = 0; w < kWindows; w++) {
            const thread_usage c0 = usage_of(pid, pid), k0 = usage_of_all(pid, workers);
            const double t0 = now_us();
            sleep_us(kWindowUs);
            const thread_usage c1 = usage_of(pid, pid), k1 = usage_of_all(pid, workers);
            const double s = (now_us() - t0) / 1e6;
            f.console_pct.push_back((c1.cpu_us - c0.cpu_us) / (s * 1e4));
            f.console_wakeups.push_back((c1.switches - c0.switches) / s);
            f.worker_pct.push_back((k1.cpu_us - k0.cpu_us) / (s * 1e4));
            f.worker_wakeups.push_back((k1.switches - k0.switches) / s);
        }
        for (int i = 0; i < kRoundTrips && f.problem.empty(); i++) {
            think();
            seen.clear();
            const double t0 = now_us();
            if (write(in[1], g.line.data(), g.line.size()) != static_cast<ssize_t>(g.line.size()) ||
                !read_until(out[0], in[1], seen, g.reply + g.prompt, now_us() + 20e6)) {
                f.problem = "a typed line got no reply within 20 s";
                break;
            }
            f.round_trip_us.push_back(now_us() - t0);
        }
    }
    if (write(in[1], g.quit.data(), g.quit.size()) < 0) f.problem = "cannot type the power-off";
    close(in[1]);
    std::string rest;
    read_until(out[0], -1, rest, "\x01never", now_us() + 10e6);
    close(out[0]);
    int status = 0;
    const double deadline = now_us() + 10e6;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_us() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        sleep_us(10000);
    }
    return f;
}

// The library's own round trip: the line through vm_write_stdin, the reply
// read by this thread, which waits on the machine's event descriptor as the
// header describes (no pipe, no second process).
std::vector<double> library_round_trips(const guest &g) {
    std::vector<double> times;
    const int id = vm_create(g.config.c_str());
    if (id < 0 || vm_start(id) != 0) return times;
    const int fd = vm_event_fd(id);
    std::string out;
    auto read_until_reply = [&](const std::string &suffix, double deadline_us) {
        char buf[4096];
        while (now_us() < deadline_us) {
            uint64_t count;
            if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return false;
            const int n = vm_read_stdout(id, buf, sizeof buf);
            if (n > 0) {
                const size_t before = out.size();
                out.append(buf, static_cast<size_t>(n));
                for (size_t at = out.find("\x1b[6n", before >= 3 ? before - 3 : 0); at != std::string::npos;
                     at = out.find("\x1b[6n", at + 1))
                    vm_write_stdin(id, "\x1b[1;1R", 6);
            }
            if (n > 0) continue;  // drained only once a read returns 0
            if (out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1000);
        }
        return false;
    };
    if (read_until_reply(g.prompt, now_us() + 60e6)) {
        for (int i = 0; i < kRoundTrips; i++) {
            think();
            out.clear();
            const double t0 = now_us();
            vm_write_stdin(id, g.line.data(), static_cast<int>(g.line.size()));
            if (!read_until_reply(g.reply + g.prompt, now_us() + 20e6)) break;
            times.push_back(now_us() - t0);
        }
    }
    vm_stop(id);
    return times;
}

// Machine.expect's round trip, from a Python child using the package in
// `python_dir`; it prints one time in microseconds per line.
std::vector<double> machine_round_trips(const std::string &python_dir, const guest &g) {
    std::string script =
        "import random, re, sys, time\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from nimbrava import Machine\n"
        "m = Machine._from_configuration_text(sys.argv[2].encode())\n"
        "m.start()\n"
        "prompt, line, reply = re.escape(sys.argv[3].encode()), sys.argv[4], re.escape(sys.argv[5].encode())\n"
        "m.expect(prompt, timeout=60)\n"
        "for _ in range(int(sys.argv[6])):\n"
        "    time.sleep(random.uniform(0.002, 0.003))\n"
        "    t0 = time.monotonic()\n"
        "    m.write(line)\n"
        "    m.expect(reply + prompt, timeout=20)\n"
        "    print((time.monotonic() - t0) * 1e6, flush=True)\n"
        "m.stop()\n";
    // The kernel's cursor query is answered with the line: busybox reads
    // it as the terminal's answer to the query after its prompt.
    const bool queries = g.prompt.find("\x1b[6n") != std::string::npos;
    const std::string line = queries ? "\x1b[1;1R" + g.line : g.line;
    int out[2];
    std::vector<double> times;
    if (pipe(out) != 0) return times;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execlp("python3", "python3", "-c", script.c_str(), python_dir.c_str(), g.config.c_str(), g.prompt.c_str(),
               line.c_str(), g.reply.c_str(), std::to_string(kRoundTrips).c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text, rest;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        times.push_back(strtod(text.c_str() + at, nullptr));
        at = end + 1;
    }
    return times;
}

void print_console(const char *what, const console_figures &f) {
    if (!f.problem.empty()) {
        printf("  %-34s problem: %s\n", what, f.problem.c_str());
        return;
    }
    printf("  %-34s console %.3f %% %6.1f wake-ups/s | worker %.2f %% %6.1f wake-ups/s | round trip %.0f us\n",
           what, median(f.console_pct), median(f.console_wakeups), median(f.worker_pct), median(f.worker_wakeups),
           median(f.round_trip_us));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s RUNNER PYTHON_DIR [BZIMAGE INITRD]\n", argv[0]);
        return 2;
    }
    // A console that ends early (a library it cannot find) is reported as
    // that console's problem; a write into its closed input must not end
    // the benchmark.
    signal(SIGPIPE, SIG_IGN);
    const std::string runner = argv[1], python_dir = argv[2];
    std::vector<guest> guests = {
        {"built-in guest", {}, "{\"memory_mb\":64}", "# ", "uname\r", "x86_64\r\n", "exit\r"},
    };
    if (argc == 5) {
        const std::string kernel = argv[3], initrd = argv[4];
        guests.push_back({"test kernel's shell (interpreter)",
                          {"--memory", "128", "--kernel", kernel, "--initrd", initrd, "--backend", "interpreter",
                           "--cmdline", "console=ttyS0 reboot=t"},
                          "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":128,\"kernel_path\":\"" +
                              kernel + "\",\"initrd_path\":\"" + initrd + "\",\"cmdline\":\"console=ttyS0 reboot=t\"}",
                          "nimbrava-guest# \x1b[6n", "echo nimbrava-echo\r", "nimbrava-echo\r\n", "reboot -f\r"});
    }
    printf("console idle at the prompt (medians of %d windows of %.1f s) and a typed line's round trip (median of %d)\n",
           kWindows, kWindowUs / 1e6, kRoundTrips);
    for (const guest &g : guests) {
        printf("%s (%s)\n", g.name, vm_hypervisor_available() ? "KVM where the configuration allows" : "interpreter");
        std::vector<std::string> run_argv = {runner, "--stats"};
        run_argv.insert(run_argv.end(), g.runner_args.begin(), g.runner_args.end());
        print_console("nimbrava-run", measure_console(run_argv, g));
        std::vector<std::string> py_argv = {"env", "PYTHONPATH=" + python_dir, "python3", "-m", "nimbrava", "--stats"};
        py_argv.insert(py_argv.end(), g.runner_args.begin(), g.runner_args.end());
        print_console("python -m nimbrava", measure_console(py_argv, g));
        printf("  %-34s round trip %.0f us\n", "library (vm_ calls, event fd)", median(library_round_trips(g)));
        printf("  %-34s round trip %.0f us\n", "Machine.expect", median(machine_round_trips(python_dir, g)));
    }
    return 0;
}
