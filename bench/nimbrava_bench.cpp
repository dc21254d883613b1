// nimbrava-bench: the performance figures of libnimbrava-vm, measured through
// its public interface only, each next to its floor (the same work done with
// no library code, measured in the same run) and the target it should meet.
//
// Every figure runs in a child process of its own: a process can create at
// most 32 machines, and a child that hangs (a stop that never returns) is
// killed and reported instead of hanging the benchmark.  Children report
// through a pipe.  The table is printed for the backend the library chose
// ("hypervisor" in the statistics); run it once more with /dev/kvm hidden
// (tests/hide_kvm.sh) for the interpreter.
//
// Usage: nimbrava-bench [--only WORD] (WORD picks figures by child name; the
// creation child always runs, as it finds the backend).
//
// Host-side waits poll (a 10 us pause on the clock between two polls, or
// short sleeps), never a blocking wait: a woken thread can take milliseconds
// to run here.
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_images.h"
#include "bench_texts.h"
#include "console_idle.h"
#include "mini_console.h"
#include "nimbrava-vm.h"
#include "raw_kvm.h"

namespace {

constexpr uint64_t kGuestRamBytes = 128ull << 20;  // the default configuration

// ---- Clocks and statistics ------------------------------------------------

double process_cpu_us() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double voluntary_switches() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double median(const std::vector<double> &v) {
    return percentile(v, 0.5);
}

// Uniform in [lo, hi): think times between runs, so that a run meets the
// guest at a random point of its idle wait.
double jitter(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rand()) / (static_cast<double>(RAND_MAX) + 1.0));
}

// Between two empty polls of a console the measuring thread waits 10 us on
// the clock (on its own CPU, without a system call), so that its polling
// does not keep the ring's lock busy under the worker that fills it.
void pause_between_polls() {
    const double until = now_us() + 10;
    while (now_us() < until) {
    }
}

long resident_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kib;
}

// ---- CPU placement -----------------------------------------------------------
//
// The measuring thread polls without sleeping; sharing a CPU with a
// machine's worker it would delay the very work it times (the scheduler lets
// a new worker wait behind it for milliseconds).  So each child keeps
// its measuring thread on one CPU and starts every worker, the library's and
// the floors' alike, with the other CPUs as affinity, which a new thread
// inherits.

cpu_set_t g_host_cpu;
cpu_set_t g_worker_cpus;
bool g_pinned = false;

void pin_measuring_thread() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int host = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) host = cpu;
    }
    CPU_ZERO(&g_host_cpu);
    CPU_SET(host, &g_host_cpu);
    g_worker_cpus = allowed;
    CPU_CLR(host, &g_worker_cpus);
    g_pinned = sched_setaffinity(0, sizeof g_host_cpu, &g_host_cpu) == 0;
}

// Threads created in this scope run on the worker CPUs.
struct on_worker_cpus {
    on_worker_cpus() {
        if (g_pinned) sched_setaffinity(0, sizeof g_worker_cpus, &g_worker_cpus);
    }
    ~on_worker_cpus() {
        if (g_pinned) sched_setaffinity(0, sizeof g_host_cpu, &g_host_cpu);
    }
    on_worker_cpus(const on_worker_cpus &) = delete;
    on_worker_cpus &operator=(const on_worker_cpus &) = delete;
};

// ---- Child reports ---------------------------------------------------------

struct report {
    int ok;  // the child ran to its end
    char hypervisor[16];
    char problem[512];
    int count;
    struct entry {
        char key[40];
        double value;
    } entries[160];
};

void put(report &r, const char *key, double value) {
    if (r.count >= static_cast<int>(sizeof r.entries / sizeof r.entries[0])) return;
    snprintf(r.entries[r.count].key, sizeof r.entries[r.count].key, "%s", key);
    r.entries[r.count].value = value;
    r.count++;
}

// Median, spread and count of a sample under key.med, key.p10, key.p90, key.n.
void put_samples(report &r, const char *key, const std::vector<double> &v) {
    char k[40];
    snprintf(k, sizeof k, "%s.med", key);
    put(r, k, median(v));
    snprintf(k, sizeof k, "%s.p10", key);
    put(r, k, percentile(v, 0.1));
    snprintf(k, sizeof k, "%s.p90", key);
    put(r, k, percentile(v, 0.9));
    snprintf(k, sizeof k, "%s.n", key);
    put(r, k, static_cast<double>(v.size()));
}

double get(const report &r, const char *key) {
    for (int i = 0; i < r.count; i++) {
        if (strcmp(r.entries[i].key, key) == 0) return r.entries[i].value;
    }
    return NAN;
}

// Each sample under key#0, key#1, ... for figures pooled across children.
void put_each(report &r, const char *key, const std::vector<double> &v) {
    for (size_t i = 0; i < v.size(); i++) {
        char k[40];
        snprintf(k, sizeof k, "%s#%zu", key, i);
        put(r, k, v[i]);
    }
}

std::vector<double> get_each(const report &r, const char *key) {
    std::vector<double> v;
    for (size_t i = 0;; i++) {
        char k[40];
        snprintf(k, sizeof k, "%s#%zu", key, i);
        const double x = get(r, k);
        if (isnan(x)) return v;
        v.push_back(x);
    }
}

double get_med(const report &r, const char *key) {
    return get(r, (std::string(key) + ".med").c_str());
}

__attribute__((format(printf, 2, 3))) void problem(report &r, const char *fmt, ...) {
    const size_t used = strlen(r.problem);
    if (used + 4 >= sizeof r.problem) return;
    if (used > 0) {
        strcat(r.problem, "; ");
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.problem + strlen(r.problem), sizeof r.problem - strlen(r.problem), fmt, ap);
    va_end(ap);
}

// Runs `body` in a child process and returns its report; a child that does
// not finish within `timeout_s` is killed.
report run_child(const char *name, int timeout_s, void (*body)(report &)) {
    fprintf(stderr, "nimbrava-bench: %s ...\n", name);
    report r;
    memset(&r, 0, sizeof r);
    int fds[2];
    if (pipe(fds) != 0) {
        problem(r, "pipe failed");
        return r;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        problem(r, "fork failed");
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        srand(static_cast<unsigned>(getpid()));
        pin_measuring_thread();
        report mine;
        memset(&mine, 0, sizeof mine);
        body(mine);
        mine.ok = 1;
        const char *p = reinterpret_cast<const char *>(&mine);
        size_t left = sizeof mine;
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // Workers may still run; _exit ends them without running the
        // library's (nonexistent) teardown.
        _exit(0);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char *dst = reinterpret_cast<char *>(&r);
    size_t got = 0;
    const double deadline = now_us() + timeout_s * 1e6;
    bool timed_out = false;
    for (;;) {
        const ssize_t n = read(fds[0], dst + got, sizeof r - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (got == sizeof r) break;
            continue;
        }
        if (n == 0) break;
        if (now_us() > deadline) {
            timed_out = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        poll(&p, 1, 50);
    }
    close(fds[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof r) {
        memset(&r, 0, sizeof r);
        if (timed_out) {
            problem(r, "did not finish within %d s (killed)", timeout_s);
        } else if (WIFSIGNALED(status)) {
            problem(r, "child died of signal %d", WTERMSIG(status));
        } else {
            problem(r, "child ended without a report");
        }
    }
    return r;
}

// Set in the parent before the figure children are forked.
bool g_kvm = false;

// ---- The library, through its public interface ---------------------------

std::string hypervisor_of(int id) {
    const char *json = vm_get_stats_json(id);
    const char *key = strstr(json, "\"hypervisor\":\"");
    if (key == nullptr) return "?";
    key += strlen("\"hypervisor\":\"");
    const char *end = strchr(key, '"');
    return end == nullptr ? "?" : std::string(key, static_cast<size_t>(end - key));
}

// Reads until `want` bytes have arrived in total, spinning with sched_yield.
bool read_exactly(int id, std::string &out, size_t want, double deadline_us) {
    char buf[8192];
    while (out.size() < want) {
        const size_t room = std::min(want - out.size(), sizeof buf);
        const int n = vm_read_stdout(id, buf, static_cast<int>(room));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (now_us() > deadline_us) return false;
        pause_between_polls();
    }
    return true;
}

bool wait_status(int id, int status, double deadline_us) {
    while (vm_status(id) != status) {
        if (now_us() > deadline_us) return false;
        sleep_us(100);
    }
    return true;
}

// A machine with the default configuration, started, at its first prompt.
int started_machine(report &r, const char *config) {
    const int id = vm_create(config);
    if (id < 0) {
        problem(r, "vm_create failed: %s", vm_last_error());
        return -1;
    }
    int started;
    {
        on_worker_cpus placement;
        started = vm_start(id);
    }
    if (started != 0) {
        problem(r, "vm_start failed: %s", vm_last_error());
        return -1;
    }
    return id;
}

bool read_banner(report &r, int id, double timeout_us) {
    std::string out;
    if (!read_exactly(id, out, bench_texts::kBannerAndPromptBytes, now_us() + timeout_us)) {
        problem(r, "machine %d: no banner and prompt (%zu bytes seen)", id, out.size());
        return false;
    }
    if (out != std::string(bench_texts::kBanner) + bench_texts::kPrompt) {
        problem(r, "machine %d: unexpected banner", id);
        return false;
    }
    return true;
}

// ---- Floors that need no hypervisor --------------------------------------

// Guest RAM as the library lays it out: the anonymous mapping and the page
// tables and GDT written into it.  Nothing else is touched.
uint8_t *map_guest_ram() {
    void *mem = mmap(nullptr, kGuestRamBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    raw_kvm::write_long_mode_tables(static_cast<uint8_t *>(mem));
    return static_cast<uint8_t *>(mem);
}

// A thread that polls a flag, for the floor of telling a worker to end and
// joining it.
struct polling_thread {
    int stop;
    pthread_t thread;
};

void *poll_flag(void *arg) {
    polling_thread *t = static_cast<polling_thread *>(arg);
    while (!__atomic_load_n(&t->stop, __ATOMIC_ACQUIRE)) sched_yield();
    return nullptr;
}

double stop_floor_once() {
    polling_thread t{};
    {
        on_worker_cpus placement;
        pthread_create(&t.thread, nullptr, poll_flag, &t);
    }
    sleep_us(2000);
    const double t0 = now_us();
    __atomic_store_n(&t.stop, 1, __ATOMIC_RELEASE);
    pthread_join(t.thread, nullptr);
    return now_us() - t0;
}

// ---- Raw KVM helpers -------------------------------------------------------

struct raw_worker {
    raw_kvm::machine m;
    uint64_t max_exits;
    uint8_t in_value;
    int stop;
    uint64_t served;
    unsigned idle_sleep_us;  // nonzero: sleep this long after every exit
    pthread_t thread;
    double entered_us;  // when the thread began to run (atomic)
};

void *raw_worker_main(void *arg) {
    raw_worker *w = static_cast<raw_worker *>(arg);
    __atomic_store_n(reinterpret_cast<uint64_t *>(&w->entered_us), std::bit_cast<uint64_t>(now_us()),
                     __ATOMIC_RELEASE);
    if (w->idle_sleep_us == 0) {
        raw_kvm::run(&w->m, w->max_exits, w->in_value, &w->stop, &w->served);
        return nullptr;
    }
    while (!__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        const raw_kvm::exit_kind kind = raw_kvm::step(&w->m, w->in_value);
        if (kind == raw_kvm::exit_kind::failed || kind == raw_kvm::exit_kind::shutdown) break;
        usleep(w->idle_sleep_us);
    }
    return nullptr;
}

bool raw_machine(raw_kvm::machine *m, uint64_t ram_bytes) {
    void *mem = mmap(nullptr, ram_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    raw_kvm::write_long_mode_tables(static_cast<uint8_t *>(mem));
    return raw_kvm::create(m, static_cast<uint8_t *>(mem), ram_bytes);
}

void empty_handler(int) {}

// ---- Figures 1, 2, 7a: creation, first banner, stop of an idle machine ----

constexpr int kCreateRuns = 12;

void body_create(report &r) {
    // The first creation pays for first-use costs of the process; it is not
    // counted.
    const int warm = vm_create(nullptr);
    if (warm < 0) {
        problem(r, "vm_create failed: %s", vm_last_error());
        return;
    }
    const std::string hv = hypervisor_of(warm);
    snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hv.c_str());
    const bool kvm = hv == "kvm";

    std::vector<double> lib, floor, ids;
    std::vector<raw_kvm::machine> raw(kCreateRuns), raw_here(kCreateRuns);
    for (int i = 0; i < kCreateRuns; i++) {
        double t0 = now_us();
        const int id = vm_create(nullptr);
        double t1 = now_us();
        if (id < 0) {
            problem(r, "vm_create failed: %s", vm_last_error());
            break;
        }
        lib.push_back(t1 - t0);
        ids.push_back(id);

        t0 = now_us();
        uint8_t *mem = map_guest_ram();
        bool made = mem != nullptr;
        if (made && kvm) made = raw_kvm::create(&raw[i], mem, kGuestRamBytes);
        t1 = now_us();
        if (!made) {
            problem(r, "raw creation floor failed");
            break;
        }
        floor.push_back(t1 - t0);
        // Not timed: a second raw machine for the banner floor run on this,
        // its creating thread.
        uint8_t *mem_here = kvm ? map_guest_ram() : nullptr;
        if (kvm && (mem_here == nullptr || !raw_kvm::create(&raw_here[i], mem_here, kGuestRamBytes))) {
            problem(r, "raw creation floor failed");
            break;
        }
    }
    put_samples(r, "create", lib);
    put_samples(r, "create_floor", floor);
    put_each(r, "create", lib);
    put_each(r, "create_floor", floor);

    // What committing all of guest RAM costs (clearing it page by page).
    std::vector<double> clear;
    for (int i = 0; i < 3; i++) {
        const double t0 = now_us();
        void *mem = mmap(nullptr, kGuestRamBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) break;
        memset(mem, 0, kGuestRamBytes);
        clear.push_back(now_us() - t0);
        munmap(mem, kGuestRamBytes);
    }
    put_samples(r, "clear_ram", clear);

    // Where creation's time beyond the floor can go: the record filled as
    // creation fills it (fields, mutexes, serial and CMOS registers), the
    // same with both rings' 64 KiB data cleared, and the KVM probe.
    std::vector<double> record, record_cleared, probe;
    for (int i = 0; i < 5; i++) {
        for (int clear_rings = 0; clear_rings < 2; clear_rings++) {
            const double t0 = now_us();
            vm_instance *v = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
            if (v == nullptr) break;
            v->vm_id = 1;
            v->disk_fd = v->kvm_fd = v->vm_fd = v->vcpu_fd = -1;
            pthread_mutex_init(&v->lock, nullptr);
            for (ring_buffer *rb : {&v->stdin_rb, &v->stdout_rb}) {
                if (clear_rings) memset(rb->data, 0, sizeof rb->data);
                rb->head = rb->tail = rb->count = 0;
                pthread_mutex_init(&rb->lock, nullptr);
            }
            v->memory_mb = 128;
            v->cpus = 1;
            v->uart.iir = 1;
            memset(v->cmos, 0, sizeof v->cmos);
            v->regs.rip = GUEST_ENTRY;
            (clear_rings ? record_cleared : record).push_back(now_us() - t0);
        }
        const double t0 = now_us();
        const int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            (void)ioctl(fd, 0xAE00 /* KVM_GET_API_VERSION */, 0);
            close(fd);
        }
        probe.push_back(now_us() - t0);
    }
    put_samples(r, "record_setup", record);
    put_samples(r, "record_setup_cleared", record_cleared);
    put_samples(r, "kvm_probe", probe);

    // Figure 2 and 7a on each counted machine: start to banner, then a stop
    // once it has idled at its prompt for a while.
    std::vector<double> banner, first_byte, stop;
    for (double d : ids) {
        const int id = static_cast<int>(d);
        std::string out;
        const double t0 = now_us();
        {
            on_worker_cpus placement;
            vm_start(id);
        }
        double first = NAN;
        char buf[128];
        while (out.size() < static_cast<size_t>(bench_texts::kBannerAndPromptBytes) && now_us() < t0 + 20e6) {
            const int n = vm_read_stdout(id, buf, bench_texts::kBannerAndPromptBytes - static_cast<int>(out.size()));
            if (n > 0) {
                if (out.empty()) first = now_us();
                out.append(buf, static_cast<size_t>(n));
            } else {
                pause_between_polls();
            }
        }
        const double t1 = now_us();
        if (out != std::string(bench_texts::kBanner) + bench_texts::kPrompt) {
            problem(r, "machine %d: no banner and prompt (%zu bytes seen)", id, out.size());
            continue;
        }
        first_byte.push_back(first - t0);
        banner.push_back(t1 - t0);
        sleep_us(jitter(20000, 30000));
        const double t2 = now_us();
        vm_stop(id);
        stop.push_back(now_us() - t2);
    }
    put_samples(r, "banner", banner);
    put_samples(r, "banner_first_byte", first_byte);
    put_samples(r, "stop_idle", stop);
    put_each(r, "stop_idle", stop);

    // Floor of figure 2.  KVM: a fresh raw vCPU (one of the floor's machines
    // above, never run) on a new thread running the built-in guest's serial
    // set-up and a text loop of 81 bytes, up to its 86th exit: a fresh vCPU
    // runs its first few hundred instructions markedly slower than a warm
    // one, so this is measured rather than summed from unit costs.
    // Interpreter: the dialogue thread up to its prompt.
    if (kvm) {
        // The same on a fresh thread, as the library runs a machine: the
        // thread's start (pthread_create until its first instruction), then
        // the vCPU's first exit, then the rest.
        std::vector<double> fresh, spawn, fresh_first;
        constexpr uint64_t kBannerExits = 86;
        for (int i = 0; i < static_cast<int>(floor.size()); i++) {
            raw_worker *w = new raw_worker{};
            w->m = raw[i];
            w->max_exits = kBannerExits;
            w->in_value = 0x60;
            if (!raw_kvm::load_code(&w->m, raw_kvm::banner_like())) {
                problem(r, "raw load failed");
                break;
            }
            double first = NAN;
            sleep_us(jitter(20000, 30000));
            const double t0 = now_us();
            {
                on_worker_cpus placement;
                pthread_create(&w->thread, nullptr, raw_worker_main, w);
            }
            uint64_t served = 0;
            while ((served = __atomic_load_n(&w->served, __ATOMIC_ACQUIRE)) < kBannerExits && now_us() < t0 + 5e6) {
                if (served > 0 && isnan(first)) first = now_us();
                pause_between_polls();
            }
            fresh.push_back(now_us() - t0);
            pthread_join(w->thread, nullptr);
            spawn.push_back(w->entered_us - t0);
            fresh_first.push_back(first - w->entered_us);
        }
        put_samples(r, "banner_floor", fresh);
        put_samples(r, "banner_floor_spawn", spawn);
        put_samples(r, "banner_floor_first_exit", fresh_first);

        // And on the thread that created the vCPU (this one), with no thread
        // to start: the leanest raw loop.
        std::vector<double> here, here_first;
        for (int i = 0; i < static_cast<int>(floor.size()); i++) {
            raw_kvm::machine *m = &raw_here[i];
            if (m->run == nullptr || !raw_kvm::load_code(m, raw_kvm::banner_like())) {
                problem(r, "raw load failed");
                break;
            }
            sleep_us(jitter(20000, 30000));
            const double t0 = now_us();
            raw_kvm::run(m, 1, 0x60, nullptr, nullptr);
            const double t1 = now_us();
            raw_kvm::run(m, kBannerExits - 1, 0x60, nullptr, nullptr);
            here.push_back(now_us() - t0);
            here_first.push_back(t1 - t0);
        }
        put_samples(r, "banner_floor_here", here);
        put_samples(r, "banner_floor_here_first_exit", here_first);
    } else {
        std::vector<double> mini;
        for (int i = 0; i < kCreateRuns; i++) {
            mini_console::console *c = mini_console::create(mini_console::program::console, 0);
            std::string out;
            char buf[256];
            const double t0 = now_us();
            {
                on_worker_cpus placement;
                mini_console::start(c);
            }
            while (out.size() < static_cast<size_t>(bench_texts::kBannerAndPromptBytes) && now_us() < t0 + 5e6) {
                const int n = mini_console::read_output(c, buf, sizeof buf);
                if (n > 0) {
                    out.append(buf, static_cast<size_t>(n));
                } else {
                    pause_between_polls();
                }
            }
            mini.push_back(now_us() - t0);
            mini_console::stop(c);
        }
        put_samples(r, "banner_floor", mini);
    }

    std::vector<double> stop_floor;
    for (int i = 0; i < kCreateRuns; i++) stop_floor.push_back(stop_floor_once());
    put_samples(r, "stop_idle_floor", stop_floor);
}

// ---- Raw KVM unit costs and floors (KVM only) -------------------------------

void body_raw(report &r) {
    raw_kvm::machine m;
    if (!raw_machine(&m, 16u << 20)) {
        problem(r, "raw KVM machine could not be created");
        return;
    }
    // Unit costs: one guest instruction, one OUT exit, one IN exit (each
    // exit including the IN or OUT instruction itself).  Every program runs
    // to its hlt: an exit's I/O completes only at the next KVM_RUN, so the
    // registers must not be reset before.
    constexpr uint32_t kLoop = 4000;
    constexpr uint64_t kToHalt = ~0ull;
    std::vector<double> instr, out_exit, in_exit;
    for (int rep = 0; rep < 7; rep++) {
        raw_kvm::load_code(&m, raw_kvm::instruction_loop(kLoop));
        double t0 = now_us();
        raw_kvm::run(&m, kToHalt, 0x60, nullptr, nullptr);
        const double per_instr = (now_us() - t0) / (2.0 * kLoop);
        instr.push_back(per_instr);

        // One exit to warm up, then the loop (the final hlt exit is within
        // the noise of 4000 exits).
        raw_kvm::load_code(&m, raw_kvm::out_loop(kLoop + 1));
        raw_kvm::run(&m, 1, 0x60, nullptr, nullptr);
        t0 = now_us();
        raw_kvm::run(&m, kToHalt, 0x60, nullptr, nullptr);
        out_exit.push_back((now_us() - t0) / kLoop - 2 * per_instr);

        raw_kvm::load_code(&m, raw_kvm::in_loop(kLoop + 1));
        raw_kvm::run(&m, 1, 0x60, nullptr, nullptr);
        t0 = now_us();
        raw_kvm::run(&m, kToHalt, 0x60, nullptr, nullptr);
        in_exit.push_back((now_us() - t0) / kLoop - 2 * per_instr);
    }
    put_samples(r, "unit_instr", instr);
    put_samples(r, "unit_out_exit", out_exit);
    put_samples(r, "unit_in_exit", in_exit);

    // The built-in guest's own loops: a transmitted text byte and a received
    // (echoed and stored) byte; and the transmitting benchmark guest itself.
    constexpr uint32_t kBytes = 1500;
    std::vector<double> tx, rx, transmitter;
    for (int rep = 0; rep < 5; rep++) {
        raw_kvm::load_code(&m, raw_kvm::text_loop(kBytes + 1));
        raw_kvm::run(&m, 1, 0x60, nullptr, nullptr);
        double t0 = now_us();
        raw_kvm::run(&m, kToHalt, 0x60, nullptr, nullptr);
        tx.push_back((now_us() - t0) / kBytes);

        raw_kvm::load_code(&m, raw_kvm::receive_loop());
        raw_kvm::run(&m, 3, 'a', nullptr, nullptr);
        t0 = now_us();
        raw_kvm::run(&m, 3 * kBytes, 'a', nullptr, nullptr);
        rx.push_back((now_us() - t0) / kBytes);
        raw_kvm::run(&m, kToHalt, '\r', nullptr, nullptr);

        raw_kvm::load_code(&m, bench_images::transmitting_guest(kBytes + 1));
        raw_kvm::run(&m, 2, 0x60, nullptr, nullptr);
        t0 = now_us();
        raw_kvm::run(&m, kToHalt, 0x60, nullptr, nullptr);
        transmitter.push_back((now_us() - t0) / kBytes);
    }
    put_samples(r, "unit_tx_byte", tx);
    put_samples(r, "unit_rx_byte", rx);
    put_samples(r, "transmit_byte_floor", transmitter);

    // Floor of a stop of a spinning guest: a vCPU in jmp $ is taken out of
    // KVM_RUN by immediate_exit and a signal, and its thread joined.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = empty_handler;
    sigaction(SIGUSR1, &sa, nullptr);
    std::vector<double> spin_stop;
    for (int rep = 0; rep < 8; rep++) {
        raw_worker *w = new raw_worker{};
        w->m = m;
        w->max_exits = ~0ull;
        raw_kvm::load_code(&w->m, raw_kvm::spin());
        raw_kvm::set_immediate_exit(&w->m, false);
        {
            on_worker_cpus placement;
            pthread_create(&w->thread, nullptr, raw_worker_main, w);
        }
        sleep_us(20000);
        const double t0 = now_us();
        __atomic_store_n(&w->stop, 1, __ATOMIC_RELEASE);
        raw_kvm::set_immediate_exit(&w->m, true);
        pthread_kill(w->thread, SIGUSR1);
        pthread_join(w->thread, nullptr);
        spin_stop.push_back(now_us() - t0);
        raw_kvm::set_immediate_exit(&w->m, false);
    }
    put_samples(r, "stop_spin_floor", spin_stop);
}

// ---- Figures 3 and 4: round trip and console throughput --------------------

const std::string kUnameExchange = std::string("uname\r") + "\n" + bench_texts::kUnameReply + bench_texts::kPrompt;

// A 60-letter line that is no command: it does not begin with q, ex or u.
std::string letter_line(int i) {
    std::string line = "l";
    for (int k = 1; k < 60; k++) line.push_back(static_cast<char>('a' + (i + k) % 26));
    return line;
}

struct console_io {
    // Either a library machine (id > 0) or the floor's dialogue thread.
    int id;
    mini_console::console *mini;
    int write(const void *data, int len) {
        return id > 0 ? vm_write_stdin(id, data, len) : mini_console::write_input(mini, data, len);
    }
    int read(void *buf, int size) {
        return id > 0 ? vm_read_stdout(id, buf, size) : mini_console::read_output(mini, buf, size);
    }
};

// Times `runs` round trips (median); the think time before each run lets the
// guest settle into its idle wait first.
std::vector<double> round_trips(report &r, console_io io, int runs) {
    std::vector<double> v;
    std::string out;
    char buf[512];
    for (int i = 0; i < runs; i++) {
        sleep_us(jitter(2000, 3000));
        out.clear();
        const double t0 = now_us();
        io.write("uname\r", 6);
        while (out.size() < kUnameExchange.size()) {
            const int n = io.read(buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (now_us() > t0 + 10e6) {
                break;
            } else {
                pause_between_polls();
            }
        }
        const double t1 = now_us();
        if (out != kUnameExchange) {
            problem(r, "round trip %d: unexpected reply (%zu bytes)", i, out.size());
            break;
        }
        v.push_back(t1 - t0);
    }
    return v;
}

// Input bytes per second for `lines` 60-letter lines written as fast as the
// input ring takes them while all output is read back and checked.
std::vector<double> throughput(report &r, console_io io, int lines, int runs) {
    std::string input, expected;
    for (int i = 0; i < lines; i++) {
        const std::string line = letter_line(i);
        input += line + "\r";
        expected += line + "\r\n" + "cmd: " + line + "\n" + bench_texts::kPrompt;
    }
    std::vector<double> v;
    std::vector<char> out(expected.size());
    for (int run = 0; run < runs; run++) {
        size_t sent = 0, got = 0;
        const double t0 = now_us();
        while (got < expected.size()) {
            if (sent < input.size()) {
                const int chunk = static_cast<int>(std::min<size_t>(input.size() - sent, 65536));
                const int n = io.write(input.data() + sent, chunk);
                if (n > 0) sent += static_cast<size_t>(n);
            }
            const int n = io.read(out.data() + got, static_cast<int>(std::min<size_t>(expected.size() - got, 65536)));
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (now_us() > t0 + 20e6) {
                break;
            } else {
                pause_between_polls();
            }
        }
        const double t1 = now_us();
        if (got != expected.size() || memcmp(out.data(), expected.data(), got) != 0) {
            problem(r, "throughput run %d: output differs (%zu of %zu bytes)", run, got, expected.size());
            break;
        }
        v.push_back(static_cast<double>(input.size()) / ((t1 - t0) / 1e6));
        sleep_us(5000);
    }
    return v;
}

int round_trip_runs() {
    return g_kvm ? 100 : 300;
}
int throughput_lines() {
    return g_kvm ? 100 : 4000;
}

void body_console(report &r) {
    const int id = started_machine(r, nullptr);
    if (id < 0) return;
    snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hypervisor_of(id).c_str());
    if (!read_banner(r, id, 20e6)) return;
    put_samples(r, "round_trip", round_trips(r, console_io{id, nullptr}, round_trip_runs()));
    put_samples(r, "throughput", throughput(r, console_io{id, nullptr}, throughput_lines(), 5));
    vm_stop(id);

    if (!g_kvm) {
        mini_console::console *c = mini_console::create(mini_console::program::console, 0);
        {
            on_worker_cpus placement;
            mini_console::start(c);
        }
        std::string out;
        char buf[256];
        const double t0 = now_us();
        while (out.size() < static_cast<size_t>(bench_texts::kBannerAndPromptBytes) && now_us() < t0 + 5e6) {
            const int n = mini_console::read_output(c, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else {
                pause_between_polls();
            }
        }
        put_samples(r, "round_trip_floor", round_trips(r, console_io{0, c}, round_trip_runs()));
        put_samples(r, "throughput_floor", throughput(r, console_io{0, c}, throughput_lines(), 5));
        mini_console::stop(c);
    }
}

// ---- Figures 5, 6 (and more of 7a): memory and CPU of idle machines ---------

constexpr int kIdleMachines = 16;
constexpr int kIdleCpuMachines = 8;
constexpr int kIdleWindows = 6;
constexpr double kIdleWindowUs = 500000;  // 6 windows: 3 s
// The idle cadences the floors are built around: the interpreter sleeps
// 500 us per pause of the guest's poll; an idle KVM machine waits for input
// or a stop, but enters its guest again after 10 ms at the latest.  The
// interpreter now holds an idle poll's read as KVM does, so an idle
// interpreter machine costs less than its floor.
constexpr unsigned kUserIdleSleepUs = 500;
constexpr unsigned kKvmIdleHoldUs = 10000;

unsigned idle_cadence_us() {
    return g_kvm ? kKvmIdleHoldUs : kUserIdleSleepUs;
}

// Process CPU over kIdleWindows windows, in percent of one core per
// `machines` (1 for the total).
std::vector<double> idle_cpu_windows(int machines, std::vector<double> *wakeups) {
    std::vector<double> pct;
    for (int w = 0; w < kIdleWindows; w++) {
        const double c0 = process_cpu_us(), s0 = voluntary_switches(), t0 = now_us();
        sleep_us(kIdleWindowUs);
        const double c1 = process_cpu_us(), s1 = voluntary_switches(), t1 = now_us();
        pct.push_back((c1 - c0) / (t1 - t0) * 100.0 / machines);
        if (wakeups != nullptr) wakeups->push_back((s1 - s0) / ((t1 - t0) / 1e6) / machines);
    }
    return pct;
}

void body_idle(report &r) {
    std::vector<double> deltas, ids;
    const long before = resident_kib();
    long last = before;
    for (int i = 0; i < kIdleMachines; i++) {
        const int id = started_machine(r, nullptr);
        if (id < 0) return;
        if (i == 0) snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hypervisor_of(id).c_str());
        if (!read_banner(r, id, 20e6)) return;
        ids.push_back(id);
        const long now = resident_kib();
        deltas.push_back(static_cast<double>(now - last) * 1024.0);
        last = now;
    }
    put_samples(r, "rss_delta", deltas);
    put(r, "rss_mean", static_cast<double>(last - before) * 1024.0 / kIdleMachines);

    // Half of them are stopped (more samples for figure 7a) ...
    sleep_us(100000);
    std::vector<double> stops;
    for (int i = kIdleCpuMachines; i < kIdleMachines; i++) {
        sleep_us(jitter(5000, 15000));
        const double t0 = now_us();
        vm_stop(static_cast<int>(ids[i]));
        stops.push_back(now_us() - t0);
    }
    put_samples(r, "stop_idle2", stops);
    put_each(r, "stop_idle", stops);

    // ... and the other half idle at their prompts for 3 s.
    sleep_us(200000);
    std::vector<double> wakeups;
    put_samples(r, "idle_cpu", idle_cpu_windows(kIdleCpuMachines, &wakeups));
    put_samples(r, "idle_wakeups", wakeups);
}

// Figure 6b: as many machines as a process can have, all idle at their
// prompts, in percent of one core together.
void body_idle_all(report &r) {
    std::vector<int> ids;
    for (int i = 0; i < MAX_VMS; i++) {
        const int id = started_machine(r, nullptr);
        if (id < 0) return;
        if (i == 0) snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hypervisor_of(id).c_str());
        ids.push_back(id);
    }
    for (int id : ids) {
        if (!read_banner(r, id, 20e6)) return;
    }
    sleep_us(200000);
    put_samples(r, "idle_cpu_all", idle_cpu_windows(1, nullptr));
    for (int id : ids) vm_stop(id);
}

// The idle floor: pollers that sleep for the backend's idle cadence between
// polls, measured the same way.  Plain threads that only sleep (the
// interpreter's floor), and under KVM raw vCPUs that run the built-in
// guest's poll loop and exit once per poll.
void *sleep_poller(void *arg) {
    raw_worker *me = static_cast<raw_worker *>(arg);
    while (!__atomic_load_n(&me->stop, __ATOMIC_ACQUIRE)) usleep(me->idle_sleep_us);
    return nullptr;
}

// Percent of one core per poller (`per_poller`) or for all `pollers` together.
std::vector<double> idle_floor(report &r, bool with_kvm, int pollers, bool per_poller) {
    std::vector<raw_worker *> workers;
    for (int i = 0; i < pollers; i++) {
        on_worker_cpus placement;
        raw_worker *w = new raw_worker{};
        w->idle_sleep_us = idle_cadence_us();
        w->in_value = 0x60;
        if (with_kvm) {
            if (!raw_machine(&w->m, 16u << 20) || !raw_kvm::load_code(&w->m, raw_kvm::idle_poll())) {
                problem(r, "raw KVM machine could not be created");
                break;
            }
            pthread_create(&w->thread, nullptr, raw_worker_main, w);
        } else {
            pthread_create(&w->thread, nullptr, sleep_poller, w);
        }
        workers.push_back(w);
    }
    sleep_us(200000);
    const std::vector<double> pct = idle_cpu_windows(per_poller ? pollers : 1, nullptr);
    for (raw_worker *w : workers) __atomic_store_n(&w->stop, 1, __ATOMIC_RELEASE);
    for (raw_worker *w : workers) pthread_join(w->thread, nullptr);
    return pct;
}

void body_idle_floor(report &r) {
    put_samples(r, "idle_cpu_sleep_floor", idle_floor(r, false, kIdleCpuMachines, true));
    if (g_kvm) put_samples(r, "idle_cpu_kvm_floor", idle_floor(r, true, kIdleCpuMachines, true));
    put_samples(r, "idle_cpu_all_floor", idle_floor(r, g_kvm, MAX_VMS, false));

    // How long one idle sleep really takes here.
    std::vector<double> slept;
    for (int i = 0; i < 100; i++) {
        const double t0 = now_us();
        usleep(idle_cadence_us());
        slept.push_back(now_us() - t0);
    }
    put_samples(r, "idle_sleep", slept);
}

// ---- Figure 7b: stop of a guest that spins without exits -----------------

void body_spin(report &r) {
    const std::string path = bench_images::write_bzimage(bench_images::spinning_guest());
    if (path.empty()) {
        problem(r, "cannot write the spinning guest's image");
        return;
    }
    const std::string config = "{\"kernel_path\":\"" + path + "\"}";
    std::vector<double> stops;
    for (int i = 0; i < 8; i++) {
        const int id = started_machine(r, config.c_str());
        if (id < 0) break;
        if (i == 0) snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hypervisor_of(id).c_str());
        if (!wait_status(id, VM_STATUS_RUNNING, now_us() + 5e6)) {
            problem(r, "spinning machine %d never ran", id);
            break;
        }
        sleep_us(20000);
        char buf[128];
        if (vm_read_stdout(id, buf, sizeof buf) > 0) {
            problem(r, "the spinning image was not used (the built-in guest ran)");
            break;
        }
        const double t0 = now_us();
        vm_stop(id);
        stops.push_back(now_us() - t0);
    }
    unlink(path.c_str());
    put_samples(r, "stop_spin", stops);
}

// ---- Figure 8: a transmitter that reads the line status before each byte --

uint32_t transmit_count() {
    return g_kvm ? 6000 : 4000000;
}

// Bytes per second between the first and the last byte received.
double transmit_rate(report &r, console_io io, uint32_t count, double deadline_us) {
    std::vector<char> buf(65536);
    uint64_t got = 0;
    double first = 0, last = 0;
    bool clean = true;
    while (got < count && now_us() < deadline_us) {
        const int n = io.read(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            pause_between_polls();
            continue;
        }
        last = now_us();
        if (got == 0) first = last;
        for (int k = 0; k < n; k++) clean = clean && buf[k] == 'x';
        got += static_cast<uint64_t>(n);
    }
    if (!clean) problem(r, "transmitter: unexpected bytes");
    if (got < count) problem(r, "transmitter: %llu of %u bytes within the deadline", (unsigned long long)got, count);
    return got > 1 && last > first ? static_cast<double>(got - 1) / ((last - first) / 1e6) : NAN;
}

void body_transmit(report &r) {
    const uint32_t count = transmit_count();
    const std::string path = bench_images::write_bzimage(bench_images::transmitting_guest(count));
    if (path.empty()) {
        problem(r, "cannot write the transmitting guest's image");
        return;
    }
    const std::string config = "{\"kernel_path\":\"" + path + "\"}";
    std::vector<double> rates;
    for (int i = 0; i < 3; i++) {
        const int id = started_machine(r, config.c_str());
        if (id < 0) break;
        if (i == 0) snprintf(r.hypervisor, sizeof r.hypervisor, "%s", hypervisor_of(id).c_str());
        const double rate = transmit_rate(r, console_io{id, nullptr}, count, now_us() + 8e6);
        if (!isnan(rate)) rates.push_back(rate);
        if (!wait_status(id, VM_STATUS_STOPPED, now_us() + 5e6)) problem(r, "transmitter did not power off");
        vm_stop(id);
    }
    unlink(path.c_str());
    put_samples(r, "transmit", rates);

    if (!g_kvm) {
        std::vector<double> floor;
        for (int i = 0; i < 3; i++) {
            mini_console::console *c = mini_console::create(mini_console::program::transmitter, count);
            {
                on_worker_cpus placement;
                mini_console::start(c);
            }
            const double rate = transmit_rate(r, console_io{0, c}, count, now_us() + 8e6);
            if (!isnan(rate)) floor.push_back(rate);
            mini_console::stop(c);
        }
        put_samples(r, "transmit_floor", floor);
    }
}

// ---- The guest's work, counted from the built-in program's code ----------
//
// Under KVM the floors of figures 3 and 4 are sums of unit costs measured by
// the raw child: the built-in guest's text loop per transmitted byte (tx: 6
// instructions, one OUT), its POLL/echo/store path per received byte (rx: 16
// instructions; line status IN, data IN, echo OUT), and for the few
// instructions outside these loops one OUT exit or one plain instruction
// each.  The counts below are taken from the program's code.
struct guest_work {
    double rx_bytes;      // received, echoed and stored (a CR counts as one, 5 instructions shorter)
    double tx_bytes;      // sent by a text loop
    double out_exits;     // sent by a lone mov dx / mov al / out
    double instructions;  // outside the loops, net
};

// "uname" and CR, from the POLL read that finds the first byte to the last
// OUT of the next prompt: 6 received bytes (the CR 5 instructions short),
// end of line and dispatch (11 instructions and the LF's OUT), reply (61,
// NUL test 3) and prompt (2, lea 1).
constexpr guest_work kRoundTripWork = {6, 63, 1, -5 + 11 + 3 + 1};
// One 60-letter line and CR, steady state: 61 received bytes (the CR 5
// instructions short), end of line and dispatch (10 instructions and the
// LF's OUT), "cmd: " (5) and the text (60) each with lea and NUL test (1 +
// 3), LF (2 instructions and OUT) and jmp, prompt (2, lea and NUL test),
// new line (lea, xor).
constexpr guest_work kLineWork = {61, 67, 2, -5 + 10 + (1 + 3) + (1 + 3) + (2 + 1) + 4 + 2};
constexpr double kLineInputBytes = 61;

struct unit_costs {
    double instr, out_exit, tx_byte, rx_byte;  // us
    bool known() const { return !isnan(instr) && !isnan(out_exit) && !isnan(tx_byte) && !isnan(rx_byte); }
    double of(const guest_work &w) const {
        return w.rx_bytes * rx_byte + w.tx_bytes * tx_byte + w.out_exits * out_exit + w.instructions * instr;
    }
};

// ---- Figure 9: nimbrava-run's console, idle at the built-in guest's prompt --

// The console's wait between looks once nothing has moved for a while, with
// the built-in guest (nimbrava-run's QUIET_WAIT_US).
constexpr unsigned kConsoleQuietWaitUs = 10000;

void body_console_idle(report &r) {
    const console_idle::samples s =
        console_idle::measure_runner(NIMBRAVA_RUN_PATH, g_pinned ? &g_worker_cpus : nullptr, kIdleWindows,
                                     kIdleWindowUs);
    if (!s.problem.empty()) problem(r, "%s", s.problem.c_str());
    snprintf(r.hypervisor, sizeof r.hypervisor, "%s", s.hypervisor.c_str());
    put_samples(r, "console_idle", s.console_pct);
    put_samples(r, "console_idle_wakeups", s.wakeups);
    put_samples(r, "console_idle_worker", s.worker_pct);
    put_samples(r, "console_idle_floor", console_idle::measure_floor(kConsoleQuietWaitUs, kIdleWindows, kIdleWindowUs));
}

// ---- The table ---------------------------------------------------------------

enum class unit { time, bytes, rate, percent };

std::string format(double v, unit u) {
    if (isnan(v)) return "n/a";
    char s[64];
    switch (u) {
        case unit::time:
            if (v >= 1e6) {
                snprintf(s, sizeof s, "%.2f s", v / 1e6);
            } else if (v >= 1000) {
                snprintf(s, sizeof s, "%.2f ms", v / 1000);
            } else {
                snprintf(s, sizeof s, "%.1f us", v);
            }
            break;
        case unit::bytes:
            if (v >= 1048576) {
                snprintf(s, sizeof s, "%.1f MiB", v / 1048576);
            } else {
                snprintf(s, sizeof s, "%.0f KiB", v / 1024);
            }
            break;
        case unit::rate:
            if (v >= 1e6) {
                snprintf(s, sizeof s, "%.2f MB/s", v / 1e6);
            } else {
                snprintf(s, sizeof s, "%.1f KB/s", v / 1e3);
            }
            break;
        case unit::percent: snprintf(s, sizeof s, "%.2f %%", v); break;
    }
    return s;
}

struct row {
    const char *id;
    const char *name;
    double n;
    double median;
    double floor;
    unit u;
    bool higher_is_better;
    std::string target;  // text
    int verdict;         // 1 met, 0 missed, -1 no target, -2 no data
};

int judge(bool have, bool met) {
    return have ? (met ? 1 : 0) : -2;
}

void print_row(const row &x) {
    double ratio = NAN;
    if (!isnan(x.median) && !isnan(x.floor) && x.floor > 0 && x.median > 0) {
        ratio = x.higher_is_better ? x.floor / x.median : x.median / x.floor;
    }
    char ratio_text[32];
    if (isnan(ratio)) {
        snprintf(ratio_text, sizeof ratio_text, "n/a");
    } else {
        snprintf(ratio_text, sizeof ratio_text, "%.2fx", ratio);
    }
    const char *verdict = x.verdict == 1 ? "met" : x.verdict == 0 ? "MISSED" : x.verdict == -1 ? "-" : "no data";
    printf("%-3s %-40s %4.0f  %12s  %12s  %8s  %-30s %s\n", x.id, x.name, isnan(x.n) ? 0.0 : x.n,
           format(x.median, x.u).c_str(), format(x.floor, x.u).c_str(), ratio_text, x.target.c_str(), verdict);
}

std::string machine_description() {
    char model[256] = "unknown";
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (f != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr) {
            if (strncmp(line, "model name", 10) == 0) {
                const char *colon = strchr(line, ':');
                if (colon != nullptr) {
                    snprintf(model, sizeof model, "%s", colon + 2);
                    model[strcspn(model, "\n")] = '\0';
                }
                break;
            }
        }
        fclose(f);
    }
    utsname u;
    uname(&u);
    char s[512];
    snprintf(s, sizeof s, "%ld cpus, %s, Linux %s", sysconf(_SC_NPROCESSORS_ONLN), model, u.release);
    return s;
}

void print_problems(const char *name, const report &r) {
    if (r.problem[0] != '\0') printf("  problem (%s): %s\n", name, r.problem);
}

}  // namespace

// `--only WORD`: besides creation (which finds the backend), run only the
// figures whose child name contains WORD; the rest print as "no data".
const char *g_only = nullptr;

report run_selected(const char *name, int timeout_s, void (*body)(report &)) {
    if (g_only != nullptr && strstr(name, g_only) == nullptr) {
        report r;
        memset(&r, 0, sizeof r);
        return r;
    }
    return run_child(name, timeout_s, body);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--only") == 0) {
        g_only = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [--only WORD]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double started = now_us();

    const report create = run_child("creation, first banner, idle stop", 120, body_create);
    std::string hv = create.hypervisor[0] != '\0' ? create.hypervisor : (vm_hypervisor_available() ? "kvm?" : "user?");
    g_kvm = hv == "kvm";

    report raw;
    memset(&raw, 0, sizeof raw);
    if (g_kvm) raw = run_selected("raw KVM unit costs", 60, body_raw);
    const report console = run_selected("round trip and throughput", 120, body_console);
    const report idle = run_selected("idle machines: memory, CPU, stop", 90, body_idle);
    const report idle_all = run_selected("idle machines: all 32 together", 120, body_idle_all);
    const report idle_floor = run_selected("idle floor", 90, body_idle_floor);
    const report spin = run_selected("stop of a spinning guest", 60, body_spin);
    const report transmit = run_selected("line-status-polling transmitter", 90, body_transmit);
    const report console_idle = run_selected("idle console of nimbrava-run", 90, body_console_idle);

    const unit_costs costs = {get_med(raw, "unit_instr"), get_med(raw, "unit_out_exit"), get_med(raw, "unit_tx_byte"),
                              get_med(raw, "unit_rx_byte")};

    printf("\nnimbrava-bench, library %s, backend \"%s\" (%s)\n", vm_version(), hv.c_str(),
           machine_description().c_str());
    printf("Medians of n runs.  floor: the same work without library code, measured in this run.\n");
    printf("ratio: figure/floor (floor/figure for rates), so 1.00x is the floor and more is worse.\n\n");
    printf("%-3s %-40s %4s  %12s  %12s  %8s  %-30s %s\n", "#", "figure", "n", "median", "floor", "ratio", "target",
           "result");

    std::vector<row> rows;
    {
        const double med = get_med(create, "create"), floor = get_med(create, "create_floor");
        rows.push_back({"1", "vm_create, default configuration", get(create, "create.n"), med, floor, unit::time, false,
                        g_kvm ? "<= 1.2x floor (mmap+tables+KVM)" : "<= 1.2x floor (mmap+tables)",
                        judge(!isnan(med) && !isnan(floor), med <= 1.2 * floor)});
    }
    {
        const double med = get_med(create, "banner");
        const double floor = get_med(create, "banner_floor");
        rows.push_back({"2", "vm_start to banner and prompt (81 B)", get(create, "banner.n"), med, floor, unit::time,
                        false, g_kvm ? "<= 1.2x floor (fresh thread)" : "(none given)",
                        g_kvm ? judge(!isnan(med) && !isnan(floor), med <= 1.2 * floor) : -1});
    }
    {
        const double med = get_med(console, "round_trip");
        double floor = get_med(console, "round_trip_floor");
        std::string target = "<= 0.5 ms";
        bool met = med <= 500;
        if (g_kvm) {
            floor = costs.known() ? costs.of(kRoundTripWork) : NAN;
            target = "<= 1.2x floor + 100 us";
            met = med <= 1.2 * floor + 100;
        }
        rows.push_back({"3", "round trip \"uname\\r\" to next prompt", get(console, "round_trip.n"), med, floor,
                        unit::time, false, target, judge(!isnan(med) && !isnan(floor), met)});
    }
    {
        const double med = get_med(console, "throughput");
        double floor = get_med(console, "throughput_floor");
        std::string target = ">= 3 MB/s";
        bool met = med >= 3e6;
        if (g_kvm) {
            floor = costs.known() ? kLineInputBytes / (costs.of(kLineWork) / 1e6) : NAN;
            target = ">= floor/1.2";
            met = med >= floor / 1.2;
        }
        rows.push_back({"4", "console throughput, 60-letter lines", get(console, "throughput.n"), med, floor,
                        unit::rate, true, target, judge(!isnan(med) && !isnan(floor), met)});
    }
    {
        const double med = get_med(idle, "rss_delta");
        const double floor = static_cast<double>(sizeof(vm_instance));
        rows.push_back({"5", "resident memory per idle machine", get(idle, "rss_delta.n"), med, floor, unit::bytes,
                        false, "<= record + 1 MiB", judge(!isnan(med), med <= floor + 1048576)});
    }
    {
        const double med = get_med(idle, "idle_cpu");
        const double floor = get_med(idle_floor, g_kvm ? "idle_cpu_kvm_floor" : "idle_cpu_sleep_floor");
        const double limit = g_kvm ? 0.3 : 2.0;
        rows.push_back({"6", "idle CPU per machine (8 machines, 3 s)", get(idle, "idle_cpu.n"), med, floor,
                        unit::percent, false, g_kvm ? "<= 0.3 % of one core" : "<= 2 % of one core",
                        judge(!isnan(med), med <= limit)});
    }
    {
        const double med = get_med(idle_all, "idle_cpu_all");
        const double floor = get_med(idle_floor, "idle_cpu_all_floor");
        rows.push_back({"6b", "idle CPU, 32 machines together (3 s)", get(idle_all, "idle_cpu_all.n"), med, floor,
                        unit::percent, false, g_kvm ? "<= 10 % of one core" : "(none given)",
                        g_kvm ? judge(!isnan(med), med <= 10.0) : -1});
    }
    {
        std::vector<double> all = get_each(create, "stop_idle");
        for (double x : get_each(idle, "stop_idle")) all.push_back(x);
        const double med = median(all), n = static_cast<double>(all.size());
        rows.push_back({"7a", "vm_stop, idle machine", n, med, get_med(create, "stop_idle_floor"), unit::time, false,
                        "<= 1 ms", judge(!isnan(med), med <= 1000)});
    }
    {
        const double med = get_med(spin, "stop_spin");
        rows.push_back({"7b", "vm_stop, guest spinning without exits", get(spin, "stop_spin.n"), med,
                        g_kvm ? get_med(raw, "stop_spin_floor") : get_med(create, "stop_idle_floor"), unit::time,
                        false, g_kvm ? "<= 5 ms" : "(none given)", g_kvm ? judge(!isnan(med), med <= 5000) : -1});
    }
    {
        const double med = get_med(transmit, "transmit");
        double floor = get_med(transmit, "transmit_floor");
        if (g_kvm) floor = 1e6 / get_med(raw, "transmit_byte_floor");
        rows.push_back({"8", "transmitter polling line status per byte", get(transmit, "transmit.n"), med, floor,
                        unit::rate, true, g_kvm ? ">= floor/1.2 (full speed)" : "(none given)",
                        g_kvm ? judge(!isnan(med) && !isnan(floor), med >= floor / 1.2) : -1});
    }
    {
        const double med = get_med(console_idle, "console_idle");
        rows.push_back({"9", "idle console, nimbrava-run (3 s)", get(console_idle, "console_idle.n"), med,
                        get_med(console_idle, "console_idle_floor"), unit::percent, false, "(none given)", -1});
    }
    for (const row &x : rows) print_row(x);

    printf("\nDetails\n");
    printf("  1: vm_create p10..p90 %s..%s; floor p10..p90 %s..%s; mmap+memset of 128 MiB (clearing all guest RAM) %s\n",
           format(get(create, "create.p10"), unit::time).c_str(), format(get(create, "create.p90"), unit::time).c_str(),
           format(get(create, "create_floor.p10"), unit::time).c_str(),
           format(get(create, "create_floor.p90"), unit::time).c_str(),
           format(get_med(create, "clear_ram"), unit::time).c_str());
    printf("     beyond the floor: record set-up %s, or %s when both rings' 64 KiB data are cleared; KVM probe (open, "
           "API version, close) %s\n",
           format(get_med(create, "record_setup"), unit::time).c_str(),
           format(get_med(create, "record_setup_cleared"), unit::time).c_str(),
           format(get_med(create, "kvm_probe"), unit::time).c_str());
    for (const char *key : {"create", "create_floor"}) {
        printf("     %s runs in order (ms):", key);
        for (double x : get_each(create, key)) printf(" %.2f", x / 1000);
        printf("\n");
    }
    if (g_kvm) {
        printf("  raw KVM unit costs: %.3f us per plain guest instruction, %.2f us per OUT exit, %.2f us per IN exit "
               "(each exit with its own instruction); built-in loops: %.2f us per transmitted text byte, %.2f us per "
               "received byte\n",
               costs.instr, costs.out_exit, get_med(raw, "unit_in_exit"), costs.tx_byte, costs.rx_byte);
        const double here = get_med(create, "banner_floor_here");
        printf("  2: floor = a fresh raw vCPU on a new thread running the guest's serial set-up and an 81-byte "
               "text loop (86 OUT exits); the library's first banner byte came after %s\n",
               format(get_med(create, "banner_first_byte"), unit::time).c_str());
        printf("     floor's parts: thread start (pthread_create to its first instruction) %s (p10..p90 %s..%s), "
               "first exit %s\n",
               format(get_med(create, "banner_floor_spawn"), unit::time).c_str(),
               format(get(create, "banner_floor_spawn.p10"), unit::time).c_str(),
               format(get(create, "banner_floor_spawn.p90"), unit::time).c_str(),
               format(get_med(create, "banner_floor_first_exit"), unit::time).c_str());
        printf("     the same raw loop on the vCPU's creating thread (no thread to start): %s, first exit %s; the "
               "library is %.2fx of it\n",
               format(here, unit::time).c_str(),
               format(get_med(create, "banner_floor_here_first_exit"), unit::time).c_str(),
               get_med(create, "banner") / here);
        printf("  3: floor = %.0f rx + %.0f tx bytes, %.0f OUT, %.0f instructions; p10..p90 %s..%s\n",
               kRoundTripWork.rx_bytes, kRoundTripWork.tx_bytes, kRoundTripWork.out_exits, kRoundTripWork.instructions,
               format(get(console, "round_trip.p10"), unit::time).c_str(),
               format(get(console, "round_trip.p90"), unit::time).c_str());
        printf("  4: floor per line (61 input bytes) = %.0f rx + %.0f tx bytes, %.0f OUT, %.0f instructions = %s\n",
               kLineWork.rx_bytes, kLineWork.tx_bytes, kLineWork.out_exits, kLineWork.instructions,
               format(costs.of(kLineWork), unit::time).c_str());
        printf("  8: floor = the same guest code under the raw loop: %s per byte (10 instructions, 1 IN + 1 OUT)\n",
               format(get_med(raw, "transmit_byte_floor"), unit::time).c_str());
    } else {
        printf("  2-4, 8 floors: the same dialogue from a plain host thread through two locked rings (no "
               "interpretation, no sleeps)\n");
        printf("  3: p10..p90 %s..%s (floor p10..p90 %s..%s)\n",
               format(get(console, "round_trip.p10"), unit::time).c_str(),
               format(get(console, "round_trip.p90"), unit::time).c_str(),
               format(get(console, "round_trip_floor.p10"), unit::time).c_str(),
               format(get(console, "round_trip_floor.p90"), unit::time).c_str());
    }
    printf("  5: record (sizeof vm_instance) %s; mean over %d machines %s; per-machine p10..p90 %s..%s\n",
           format(static_cast<double>(sizeof(vm_instance)), unit::bytes).c_str(), kIdleMachines,
           format(get(idle, "rss_mean"), unit::bytes).c_str(), format(get(idle, "rss_delta.p10"), unit::bytes).c_str(),
           format(get(idle, "rss_delta.p90"), unit::bytes).c_str());
    printf("  6: %.0f voluntary context switches per second per idle machine; floor = 8 pollers sleeping %u us "
           "between polls%s; usleep(%u) takes %s here\n",
           get_med(idle, "idle_wakeups"), idle_cadence_us(),
           g_kvm ? " (each poll one raw KVM exit of the guest's poll loop)" : "", idle_cadence_us(),
           format(get_med(idle_floor, "idle_sleep"), unit::time).c_str());
    if (g_kvm) {
        printf("     pollers that only sleep, without entering a guest: %s per poller\n",
               format(get_med(idle_floor, "idle_cpu_sleep_floor"), unit::percent).c_str());
    }
    printf("  6b: p10..p90 %s..%s; floor = 32 such pollers together\n",
           format(get(idle_all, "idle_cpu_all.p10"), unit::percent).c_str(),
           format(get(idle_all, "idle_cpu_all.p90"), unit::percent).c_str());
    printf("  7a: p90 %s (first child), %s (second child); floor = telling a polling thread to end and joining it\n",
           format(get(create, "stop_idle.p90"), unit::time).c_str(),
           format(get(idle, "stop_idle2.p90"), unit::time).c_str());
    printf("  7b: p90 %s; floor = %s\n", format(get(spin, "stop_spin.p90"), unit::time).c_str(),
           g_kvm ? "raw vCPU in jmp $ taken out of KVM_RUN by immediate_exit and a signal, joined"
                 : "as 7a (the interpreter tests the stop at every instruction)");
    print_problems("creation", create);
    if (g_kvm) print_problems("raw KVM", raw);
    print_problems("console", console);
    print_problems("idle", idle);
    print_problems("idle, all machines", idle_all);
    print_problems("idle floor", idle_floor);
    print_problems("spin", spin);
    printf("  9: the console's own thread at the built-in guest's prompt: %.0f wake-ups a second; the machine's worker "
           "beside it %s; floor = a thread in ppoll on an empty pipe with the console's quiet wait of %u us\n",
           get_med(console_idle, "console_idle_wakeups"),
           format(get_med(console_idle, "console_idle_worker"), unit::percent).c_str(), kConsoleQuietWaitUs);
    print_problems("transmitter", transmit);
    print_problems("idle console", console_idle);
    for (const report *r : {&console, &idle, &idle_all, &spin, &transmit, &console_idle}) {
        if (r->hypervisor[0] != '\0' && hv != r->hypervisor) {
            printf("  note: a child ran on \"%s\", not \"%s\"\n", r->hypervisor, hv.c_str());
        }
    }
    printf("  whole run: %.1f s\n", (now_us() - started) / 1e6);
    return 0;
}
