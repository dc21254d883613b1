// nimbrava-bench-system-cpu: the figures of the PC platform's system
// interpreter, beside those nimbrava-bench gives for KVM and the console
// interpreter.
//
//   nimbrava-bench-system-cpu [BZIMAGE INITRD]
//
// 1. Guest instructions per second on a fixed integer loop (add, xor, inc,
//    cmp, jne), counted by the interpreter itself.
// 2. vm_stop while the guest spins in that loop: median and worst of 20.
// 3. The built-in guest idle at its prompt: the worker's CPU in percent of
//    one core over 2 s.
// 4. With a kernel and an initrd: the time from vm_start to the kernel's
//    banner, to "Unpacking initramfs...", and to "Run /init as init
//    process" (median of 3 boots).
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

int loop_machine() {
    const int id = vm_create("{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":32}");
    if (id < 0) return -1;
    vm_instance *vm = vm_instance_for_id(id);
    memcpy(vm->guest_mem + vm->entry_point, kLoop, sizeof kLoop);
    vm->system_cpu->cpu.gpr[X86_RSI] = ~0ull;  // never leaves the loop
    return id;
}

void instruction_rate() {
    std::vector<double> rates;
    const int id = loop_machine();
    if (id < 0) {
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
    printf("guest instructions per second, integer loop: %.0f M (median of 3 one-second runs)\n", median(rates));

    std::vector<double> stops;
    for (int run = 0; run < 20; run++) {
        vm_start(id);
        usleep(20000);
        const double t0 = now_s();
        vm_stop(id);
        stops.push_back((now_s() - t0) * 1e6);
    }
    std::sort(stops.begin(), stops.end());
    printf("vm_stop while the guest runs: median %.0f us, worst %.0f us (20 stops)\n", median(stops), stops.back());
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

void boot_times(const char *kernel, const char *initrd) {
    const char *marks[] = {"Linux version", "Unpacking initramfs...", "Run /init as init process"};
    std::vector<double> at[3];
    for (int run = 0; run < 3; run++) {
        char config[1400];
        snprintf(config, sizeof config,
                 "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":128,\"kernel_path\":\"%s\","
                 "\"initrd_path\":\"%s\",\"cmdline\":\"console=ttyS0\"}",
                 kernel, initrd);
        const int id = vm_create(config);
        if (id < 0) {
            printf("boot: no machine: %s\n", vm_last_error());
            return;
        }
        std::string out;
        char buf[65536];
        const double t0 = now_s();
        vm_start(id);
        size_t next = 0;
        while (next < 3 && now_s() - t0 < 60) {
            const int n = vm_read_stdout(id, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            while (next < 3 && out.find(marks[next]) != std::string::npos) at[next++].push_back(now_s() - t0);
            if (n <= 0) usleep(200);
        }
        vm_stop(id);
    }
    for (int i = 0; i < 3; i++) {
        printf("vm_start to \"%s\": %.2f s (median of %zu)\n", marks[i], median(at[i]), at[i].size());
    }
}

}  // namespace

int main(int argc, char **argv) {
    instruction_rate();
    idle_prompt();
    if (argc == 3 && access(argv[1], R_OK) == 0 && access(argv[2], R_OK) == 0) {
        boot_times(argv[1], argv[2]);
    } else {
        printf("boot times: no kernel and initrd given (make linux-test builds them)\n");
    }
    return 0;
}
