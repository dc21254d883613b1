// nimbrava-bench-system-cpu: the figures of the PC platform's system
// interpreter, beside those nimbrava-bench gives for KVM and the console
// interpreter.
//
//   nimbrava-bench-system-cpu [BZIMAGE INITRD [VMLINUZ[:INITRD]...]]
//
// Each figure is given for the translator of hot blocks (the default), the
// block engine without it ("jit": false) and the per-instruction reference
// path (NIMBRAVA_X86_BLOCKS=0), in one run.
//
// 1. Guest instructions per second on a fixed integer loop (add, xor, inc,
//    cmp, jne), counted by the interpreter itself.
// 2. vm_stop while the guest spins in that loop, and in `jmp $`: median and
//    worst of 20 each.
// 3. The built-in guest idle at its prompt: the worker's CPU in percent of
//    one core over 2 s.
// 4. With a kernel and an initrd (the test kernel's, whose init prints
//    "nimbrava-init: userspace is up"): the time from vm_start to the
//    kernel's banner, "Unpacking initramfs...", "Freeing initrd memory",
//    "Run /init as init process", the init's first line and the shell's
//    prompt (median of 3 boots), and the inflate phase between the second
//    and the third; the process's CPU at the idle prompt; and the time from typing
//    "echo WORD" to the reply's line, with the line editor's cursor query
//    answered as a terminal answers it.
// 5. With Debian kernels as well (make bench fetches linux-image-6.1.0-N-amd64
//    and -cloud-amd64, and packs each an initramfs with its own virtio
//    modules, the INITRD after the colon; without one a kernel boots from
//    the test kernel's): the time from vm_start to each line of a boot that
//    any of them prints, for every kernel beside the test kernel, one boot
//    each, with 512 MiB and the command line "console=ttyS0 reboot=t".
// 6. The guest's sequential read of a 64 MiB disk, `dd if=/dev/vda
//    of=/dev/null bs=1M` at the shell's prompt, from the typed line to the
//    next prompt: the test kernel on each engine
//    (median of 3 boots), and each Debian kernel whose initramfs carries
//    its modules (one boot, translated).
//
// NIMBRAVA_BENCH_ONLY=prompt runs figure 4 alone, on the translator and the
// block engine, with NIMBRAVA_BENCH_IDLE_S seconds at the idle prompt
// (default 2): for comparing binaries on the idle tick and the typed line.
// NIMBRAVA_BENCH_ONLY=rate runs figures 1 and 2 alone.
// NIMBRAVA_BENCH_ONLY=window KERNEL INITRD boots that kernel once as figure 5
// does (translated) and gives the window from its banner to its shell's
// prompt: the time, the worker's CPU, the guest instructions and the share
// run as translated code.  NIMBRAVA_BENCH_ONLY=window-blocks does the same on
// the block engine alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "vm_internal.h"
#include "x86/machine.h"

namespace {

double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// add rax, rbx; xor rcx, rax; inc rdx; cmp rdx, rsi; jne (the loop)
const unsigned char kLoop[] = {0x48, 0x01, 0xD8, 0x48, 0x31, 0xC1, 0x48, 0xFF, 0xC2,
                               0x48, 0x39, 0xF2, 0x75, 0xF2, 0xEB, 0xFE};

enum engine { kTranslated, kBlocks, kReference };
constexpr engine kEngines[] = {kTranslated, kBlocks, kReference};

// The engine the next machine created runs: translated hot blocks, the
// block engine alone, or the per-instruction reference path.
const char *use_engine(engine e) {
    setenv("NIMBRAVA_X86_BLOCKS", e == kReference ? "0" : "1", 1);
    return e == kTranslated ? "translated" : e == kBlocks ? "blocks" : "reference";
}

// The configuration's part that turns the translator off.
const char *jit_key(engine e) { return e == kTranslated ? "" : ",\"jit\":false"; }

const unsigned char kSpin[] = {0xEB, 0xFE};  // jmp $

int loop_machine(const unsigned char *code, size_t size, engine e) {
    char config[128];
    snprintf(config, sizeof config, "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":32%s}", jit_key(e));
    const int id = vm_create(config);
    if (id < 0) return -1;
    vm_instance *vm = vm_instance_for_id(id);
    memcpy(vm->guest_mem + vm->entry_point, code, size);
    vm->system_cpu->cpu.gpr[X86_RSI] = ~0ull;  // never leaves the loop
    return id;
}

void stop_times(const char *engine, const char *what, int id) {
    std::vector<double> stops;
    for (int run = 0; run < 20; run++) {
        vm_start(id);
        usleep(20000);
        const double t0 = now_s();
        vm_stop(id);
        stops.push_back((now_s() - t0) * 1e6);
    }
    std::sort(stops.begin(), stops.end());
    printf("[%s] vm_stop while the guest runs %s: median %.0f us, worst %.0f us (20 stops)\n", engine, what,
           median(stops), stops.back());
}

void instruction_rate(engine e) {
    const char *engine = use_engine(e);
    std::vector<double> rates;
    const int id = loop_machine(kLoop, sizeof kLoop, e);
    const int spin = loop_machine(kSpin, sizeof kSpin, e);
    if (id < 0 || spin < 0) {
        printf("instruction rate: no machine: %s\n", vm_last_error());
        return;
    }
    x86_machine *m = vm_instance_for_id(id)->system_cpu;
    for (int run = 0; run < 3; run++) {
        const uint64_t before = m->instructions;
        const double t0 = now_s();
        vm_start(id);
        usleep(1000000);
        vm_stop(id);
        rates.push_back(static_cast<double>(m->instructions - before) / (now_s() - t0) / 1e6);
    }
    printf("[%s] guest instructions per second, integer loop: %.0f M (median of 3 one-second runs)\n", engine,
           median(rates));
    stop_times(engine, "the integer loop", id);
    stop_times(engine, "jmp $", spin);
}

double stat_number(const char *json, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const char *at = strstr(json, k.c_str());
    return at == nullptr ? -1.0 : atof(at + k.size());
}

void idle_prompt() {
    const int id = vm_create("{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":32}");
    if (id < 0) return;
    vm_start(id);
    char buf[4096];
    const double until = now_s() + 10;
    std::string out;
    while (out.find("# ") == std::string::npos && now_s() < until) {
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        usleep(1000);
    }
    // Measured over a fresh start at the prompt, so the banner's work is out.
    vm_stop(id);
    vm_start(id);
    usleep(2000000);
    printf("built-in guest idle at its prompt: %.1f %% of a core\n", stat_number(vm_get_stats_json(id), "cpu_usage_pct"));
    vm_stop(id);
}

// The worker's CPU time so far, from the statistics' share of the uptime.
double worker_cpu_ms(int id) {
    const char *stats = vm_get_stats_json(id);
    return stat_number(stats, "cpu_usage_pct") / 100.0 * stat_number(stats, "uptime_ms");
}

// The whole process's CPU time (the worker, and any other thread of the
// library), in ms: the statistics' share is rounded to 0.1 %.
double process_cpu_ms() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double idle_seconds() {
    const char *s = getenv("NIMBRAVA_BENCH_IDLE_S");
    const double v = s != nullptr ? atof(s) : 0.0;
    return v > 0 ? v : 2.0;
}

// Reads the console into `out` until `want` appears after `from`, at most
// `limit_s`; the time it took, or -1.
double read_until(int id, std::string &out, const std::string &want, size_t from, double limit_s) {
    char buf[65536];
    const double t0 = now_s();
    while (now_s() - t0 < limit_s) {
        if (out.find(want, from) != std::string::npos) return now_s() - t0;
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else {
            usleep(50);
        }
    }
    return -1;
}

void boot_times(const char *kernel, const char *initrd, engine e) {
    const char *engine = use_engine(e);
    const char *marks[] = {"Linux version", "Unpacking initramfs...", "Freeing initrd memory",
                           "Run /init as init process", "nimbrava-init: userspace is up", "nimbrava-guest# "};
    constexpr size_t kMarks = sizeof marks / sizeof marks[0];
    std::vector<double> at[kMarks], idle, replies, inflate, inflate_cpu, share;
    for (int run = 0; run < 3; run++) {
        char config[1400];
        snprintf(config, sizeof config,
                 "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":128,\"kernel_path\":\"%s\","
                 "\"initrd_path\":\"%s\",\"cmdline\":\"console=ttyS0\"%s}",
                 kernel, initrd, jit_key(e));
        const int id = vm_create(config);
        if (id < 0) {
            printf("boot: no machine: %s\n", vm_last_error());
            return;
        }
        std::string out;
        const double t0 = now_s();
        vm_start(id);
        bool all = true;
        double cpu_at[kMarks] = {};
        for (size_t i = 0; i < kMarks && all; i++) {
            all = read_until(id, out, marks[i], 0, 60) >= 0;
            if (all) at[i].push_back(now_s() - t0), cpu_at[i] = worker_cpu_ms(id);
        }
        if (all) {
            inflate.push_back(at[2].back() - at[1].back());
            inflate_cpu.push_back((cpu_at[2] - cpu_at[1]) / 1000.0);
            const x86_machine *m = vm_instance_for_id(id)->system_cpu;
            if (m != nullptr && m->instructions != 0)
                share.push_back(100.0 * static_cast<double>(m->translated_instructions) / static_cast<double>(m->instructions));
            // The shell at its prompt: the kernel halts between its 100 Hz ticks.
            usleep(1500000);
            // This thread sleeps meanwhile: the process's time is the machine's.
            const double cpu0 = process_cpu_ms(), wall0 = now_s();
            usleep(static_cast<useconds_t>(idle_seconds() * 1e6));
            idle.push_back((process_cpu_ms() - cpu0) / ((now_s() - wall0) * 1000.0) * 100.0);
            for (int i = 0; i < 10; i++) {
                // busybox's line editor asks where the cursor is (ESC [ 6 n) at
                // each prompt and, when no answer came, sleeps 20 ms after the
                // line is entered: answered here as a terminal answers it.
                if (out.find("\x1b[6n", out.rfind("nimbrava-guest# ")) != std::string::npos) {
                    vm_write_stdin(id, "\x1b[1;17R", 7);
                    usleep(20000);
                }
                const std::string word = "w" + std::to_string(run) + "x" + std::to_string(i);
                const std::string line = "echo " + word + "\r";
                const size_t from = out.size();
                const double sent = now_s();
                vm_write_stdin(id, line.data(), static_cast<int>(line.size()));
                // The echo of the typed line, then the reply on a line of its own.
                if (read_until(id, out, "\n" + word + "\r\n", from, 10) < 0) break;
                replies.push_back((now_s() - sent) * 1000.0);
                read_until(id, out, "nimbrava-guest# ", from, 10);
                usleep(20000);
            }
        }
        vm_stop(id);
    }
    for (size_t i = 0; i < kMarks; i++) {
        printf("[%s] vm_start to \"%s\": %.2f s (median of %zu)\n", engine, marks[i], median(at[i]), at[i].size());
    }
    printf("[%s] inflate phase (\"Unpacking initramfs\" to \"Freeing initrd memory\"): %.2f s, the worker's CPU %.2f s "
           "(medians of %zu)\n",
           engine, median(inflate), median(inflate_cpu), inflate.size());
    printf("[%s] guest instructions to the prompt run as translated code: %.0f %% (median of %zu)\n", engine,
           median(share), share.size());
    printf("[%s] CPU at the shell prompt, idle: %.2f %% of a core (median of %zu)\n", engine, median(idle),
           idle.size());
    std::sort(replies.begin(), replies.end());
    printf("[%s] typed line (echo WORD) to its reply: median %.2f ms, worst %.2f ms (%zu lines)\n", engine,
           median(replies), replies.empty() ? 0.0 : replies.back(), replies.size());
}

// A machine for one of figure 5's boots: 512 MiB, the serial console, a
// reboot that resets.
int create_kernel_machine(const char *kernel, const char *initrd, engine e = kTranslated) {
    char config[1400];
    snprintf(config, sizeof config,
             "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":512,\"kernel_path\":\"%s\","
             "\"initrd_path\":\"%s\",\"cmdline\":\"console=ttyS0 reboot=t\"%s}",
             kernel, initrd, jit_key(e));
    return vm_create(config);
}

// One boot of `kernel` to the shell's prompt: the time from vm_start to the
// first appearance of each of `marks` (-1 for a line it never printed before
// the prompt, or when the prompt never came).
std::vector<double> boot_marks(const char *kernel, const char *initrd, const std::vector<std::string> &marks,
                               double limit_s) {
    std::vector<double> at(marks.size(), -1);
    const int id = create_kernel_machine(kernel, initrd);
    if (id < 0) {
        printf("boot of %s: no machine: %s\n", kernel, vm_last_error());
        return at;
    }
    std::string out;
    char buf[65536];
    size_t seen = 0;
    const double t0 = now_s();
    vm_start(id);
    while (now_s() - t0 < limit_s && at.back() < 0) {
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n <= 0) {
            usleep(200);
            continue;
        }
        out.append(buf, static_cast<size_t>(n));
        const double t = now_s() - t0;
        for (size_t i = 0; i < marks.size(); i++) {
            // A mark may straddle two reads: look from a little before the new bytes.
            if (at[i] < 0 && out.find(marks[i], seen > marks[i].size() ? seen - marks[i].size() : 0) != std::string::npos)
                at[i] = t;
        }
        seen = out.size();
    }
    vm_stop(id);
    if (at.back() < 0) {
        std::fill(at.begin(), at.end(), -1);
        printf("boot of %s: no shell within %.0f s\n", kernel, limit_s);
    }
    return at;
}

// The boot lines of the test kernel and of Debian's kernels, each kernel's
// time beside the others'.
// A kernel argument: VMLINUZ, or VMLINUZ:INITRD for one with an initramfs
// of its own.
struct kernel_arg {
    std::string kernel;
    std::string initrd;  // "" for the test kernel's
};

kernel_arg parse_kernel_arg(const char *arg) {
    const char *colon = strchr(arg, ':');
    if (colon == nullptr) return {arg, ""};
    return {std::string(arg, static_cast<size_t>(colon - arg)), colon + 1};
}

void distribution_boot_times(const char *initrd, const std::vector<kernel_arg> &kernels) {
    const std::vector<std::string> marks = {
        "Linux version", "printk: console [ttyS0] enabled", "Unpacking initramfs...",
        "Trying to unpack rootfs image as initramfs...", "Freeing initrd memory", "evm: HMAC attrs",
        "clk: Disabling unused clocks", "Freeing unused kernel image", "Run /init as init process",
        "nimbrava-init: userspace is up", "nimbrava-guest# "};
    std::vector<std::vector<double>> times;
    for (const kernel_arg &k : kernels) {
        times.push_back(boot_marks(k.kernel.c_str(), k.initrd.empty() ? initrd : k.initrd.c_str(), marks, 600));
    }
    printf("\nvm_start to each boot line, one boot each, 512 MiB, \"console=ttyS0 reboot=t\" (s; - not printed):\n");
    printf("%-46s", "");
    for (const kernel_arg &k : kernels) {
        const char *name = strrchr(k.kernel.c_str(), '/');
        printf(" %22.22s", name != nullptr ? name + 1 : k.kernel.c_str());
    }
    printf("\n");
    for (size_t i = 0; i < marks.size(); i++) {
        printf("%-46.46s", marks[i].c_str());
        for (const auto &t : times) {
            if (t[i] < 0) {
                printf(" %22s", "-");
            } else {
                printf(" %22.2f", t[i]);
            }
        }
        printf("\n");
    }
}


// A 64 MiB disk file of known bytes, unlinked once opened by the machine
// (the path stays valid until then); "" when it cannot be made.
std::string make_disk_file() {
    char path[] = "/tmp/nimbrava-bench-disk-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    std::vector<unsigned char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
    bool ok = true;
    for (int i = 0; i < 64 && ok; i++) ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    close(fd);
    if (!ok) {
        unlink(path);
        return "";
    }
    return path;
}

// The typed line to the next prompt (busybox dd reports only its record
// counts), or -1.
struct disk_read {
    double command_s;
};

// One boot to the prompt, then the guest's dd of the whole disk.
disk_read guest_disk_read(const char *kernel, const char *initrd, int memory_mb, engine e) {
    disk_read result = {-1};
    const std::string disk = make_disk_file();
    if (disk.empty()) return result;
    char config[2000];
    snprintf(config, sizeof config,
             "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":%d,\"kernel_path\":\"%s\","
             "\"initrd_path\":\"%s\",\"disk_path\":\"%s\",\"cmdline\":\"console=ttyS0 reboot=t\"%s}",
             memory_mb, kernel, initrd, disk.c_str(), jit_key(e));
    const int id = vm_create(config);
    unlink(disk.c_str());
    if (id < 0) {
        printf("disk read: no machine: %s\n", vm_last_error());
        return result;
    }
    std::string out;
    vm_start(id);
    if (read_until(id, out, "nimbrava-guest# ", 0, 600) >= 0) {
        usleep(300000);
        read_until(id, out, "\x1b[6n", out.rfind("nimbrava-guest# "), 1);
        if (out.find("\x1b[6n", out.rfind("nimbrava-guest# ")) != std::string::npos) vm_write_stdin(id, "\x1b[1;17R", 7);
        usleep(50000);
        const char line[] = "dd if=/dev/vda of=/dev/null bs=1M\r";
        const size_t from = out.size();
        const double sent = now_s();
        vm_write_stdin(id, line, static_cast<int>(sizeof line - 1));
        if (read_until(id, out, "records out", from, 300) >= 0 &&
            read_until(id, out, "nimbrava-guest# ", out.find("records out", from), 60) >= 0) {
            result.command_s = now_s() - sent;
        }
    }
    vm_stop(id);
    return result;
}

double mb_per_s(const disk_read &r) {
    return r.command_s > 0 ? 64.0 * 1.048576 / r.command_s : -1.0;
}

void guest_disk_reads(const char *kernel, const char *initrd) {
    for (engine e : kEngines) {
        const char *engine = use_engine(e);
        std::vector<double> rates;
        for (int run = 0; run < 3; run++) {
            const disk_read r = guest_disk_read(kernel, initrd, 256, e);
            if (r.command_s > 0) rates.push_back(mb_per_s(r));
        }
        std::sort(rates.begin(), rates.end());
        printf("[%s] guest dd if=/dev/vda of=/dev/null bs=1M of 64 MiB, typed line to prompt: %.1f MB/s "
               "(median of %zu boots, %.1f to %.1f; target >= 100 MB/s)\n",
               engine, median(rates), rates.size(), rates.empty() ? 0.0 : rates.front(),
               rates.empty() ? 0.0 : rates.back());
    }
    use_engine(kTranslated);
}

// The window from a kernel's banner to its shell's prompt (a "# " after
// "Run /init"), one boot, translated.
void banner_to_prompt(const char *kernel, const char *initrd, engine e) {
    use_engine(e);
    const int id = create_kernel_machine(kernel, initrd, e);
    if (id < 0) {
        printf("window: no machine: %s\n", vm_last_error());
        return;
    }
    const x86_machine *m = vm_instance_for_id(id)->system_cpu;
    std::string out;
    const double t0 = now_s();
    vm_start(id);
    const bool banner = read_until(id, out, "Linux version", 0, 120) >= 0;
    const double at_banner = now_s(), cpu_banner = worker_cpu_ms(id);
    const uint64_t ran = m->instructions, translated = m->translated_instructions;
    const size_t init = banner && read_until(id, out, "Run /init", 0, 120) >= 0 ? out.find("Run /init") : std::string::npos;
    const bool prompt = init != std::string::npos && read_until(id, out, "# ", init, 120) >= 0;
    const double window = now_s() - at_banner, cpu = (worker_cpu_ms(id) - cpu_banner) / 1000.0;
    const double guest = static_cast<double>(m->instructions - ran), share = static_cast<double>(m->translated_instructions - translated);
    vm_stop(id);
    if (!prompt) {
        printf("window: no %s within 120 s\n", banner ? "prompt" : "banner");
        return;
    }
    printf("[%s] banner at %.2f s; banner to prompt %.2f s, the worker's CPU %.2f s, %.0f M guest instructions, %.1f %% translated\n",
           e == kTranslated ? "translated" : "blocks", at_banner - t0, window, cpu, guest / 1e6, guest > 0 ? 100.0 * share / guest : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    const char *only = getenv("NIMBRAVA_BENCH_ONLY");
    if (only != nullptr && (strcmp(only, "window") == 0 || strcmp(only, "window-blocks") == 0) && argc >= 3) {
        banner_to_prompt(argv[1], argv[2], strcmp(only, "window") == 0 ? kTranslated : kBlocks);
        return 0;
    }
    if (only != nullptr && strcmp(only, "prompt") == 0 && argc >= 3) {
        for (engine e : {kTranslated, kBlocks}) boot_times(argv[1], argv[2], e);
        return 0;
    }
    for (engine e : kEngines) instruction_rate(e);
    if (only != nullptr && strcmp(only, "rate") == 0) return 0;
    use_engine(kTranslated);
    idle_prompt();
    const bool test_kernel = argc >= 3 && access(argv[1], R_OK) == 0 && access(argv[2], R_OK) == 0;
    if (test_kernel) {
        for (engine e : kEngines) boot_times(argv[1], argv[2], e);
    } else {
        printf("boot times: no kernel and initrd given (make linux-test builds them)\n");
    }
    if (test_kernel) guest_disk_reads(argv[1], argv[2]);
    if (test_kernel && argc > 3) {
        std::vector<kernel_arg> kernels = {{argv[1], ""}};
        for (int i = 3; i < argc; i++) kernels.push_back(parse_kernel_arg(argv[i]));
        use_engine(kTranslated);
        distribution_boot_times(argv[2], kernels);
        for (size_t i = 1; i < kernels.size(); i++) {
            if (kernels[i].initrd.empty()) continue;
            const disk_read r = guest_disk_read(kernels[i].kernel.c_str(), kernels[i].initrd.c_str(), 512, kTranslated);
            const char *name = strrchr(kernels[i].kernel.c_str(), '/');
            printf("[translated] %s, its own virtio modules: guest dd of 64 MiB, typed line to prompt: %.1f MB/s\n",
                   name != nullptr ? name + 1 : kernels[i].kernel.c_str(), mb_per_s(r));
        }
    } else {
        printf("Debian kernels' boot times: none given (make bench fetches them)\n");
    }
    return 0;
}
