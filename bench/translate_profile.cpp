// nimbrava-translate-profile: how much of a window of a boot runs as
// translated code, its host time, and (in a build with
// -DNIMBRAVA_TRANSLATE_PROFILE=ON, whose library counts it) what runs
// other than as translated code, and why (src/x86/translate_profile.h).
//
//   nimbrava-translate-profile KERNEL INITRD FROM TO [MEMORY_MB [ROWS]]
//
// Boots KERNEL on the system interpreter and counts from the console's
// first FROM ("" for vm_start) to its first TO: the machine is stopped at
// each mark while the counts are reset or written, so the window holds
// the guest's instructions between them (and those of the few
// milliseconds it takes to see a mark); the time is the window's own, from
// the run after the first stop to the second stop.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "nimbrava-vm.h"
#include "vm_internal.h"
#include "x86/code_cache.h"
#include "x86/machine.h"
#include "x86/translate_profile.h"

namespace {

bool read_until(int id, std::string &out, const std::string &want, double limit_s) {
    char buf[65536];
    const time_t t0 = time(nullptr);
    while (time(nullptr) - t0 < limit_s) {
        if (out.find(want) != std::string::npos) return true;
        const int n = vm_read_stdout(id, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else usleep(100);
    }
    return false;
}

// The worker's CPU time so far (ms), from the statistics' share of the uptime.
double worker_cpu_ms(int id) {
    const char *stats = vm_get_stats_json(id);
    auto number = [stats](const char *key) {
        const std::string k = std::string("\"") + key + "\":";
        const char *at = strstr(stats, k.c_str());
        return at == nullptr ? -1.0 : atof(at + k.size());
    };
    return number("cpu_usage_pct") / 100.0 * number("uptime_ms");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s KERNEL INITRD FROM TO [MEMORY_MB [ROWS]]\n", argv[0]);
        return 2;
    }
    const int memory = argc > 5 ? atoi(argv[5]) : 512;
    const unsigned rows = argc > 6 ? static_cast<unsigned>(atoi(argv[6])) : 40;
    setenv("NIMBRAVA_X86_BLOCKS", "1", 1);
    char config[1400];
    snprintf(config, sizeof config,
             "{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":%d,\"kernel_path\":\"%s\","
             "\"initrd_path\":\"%s\",\"cmdline\":\"console=ttyS0 reboot=t\"}",
             memory, argv[1], argv[2]);
    const int id = vm_create(config);
    if (id < 0) {
        fprintf(stderr, "no machine: %s\n", vm_last_error());
        return 1;
    }
    const x86_machine *m = vm_instance_for_id(id)->system_cpu;
    std::string out;
    x86_translate_profile_reset();
    vm_start(id);
    const std::string from = argv[3], to = argv[4];
    if (!from.empty()) {
        if (!read_until(id, out, from, 600)) return fprintf(stderr, "no \"%s\"\n", argv[3]), 1;
        vm_stop(id);
        x86_translate_profile_reset();
        out.clear();
    }
    const uint64_t instructions = m->instructions, translated = m->translated_instructions;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    vm_start(id);
    if (!read_until(id, out, to, 600)) return fprintf(stderr, "no \"%s\"\n", argv[4]), 1;
    // The worker started with the window's run.
    const double cpu = worker_cpu_ms(id) / 1000.0;
    vm_stop(id);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    const uint64_t all = m->instructions - instructions, run = m->translated_instructions - translated;
    printf("window \"%s\" to \"%s\": %.3f s (the worker's CPU %.3f s), %llu guest instructions (%.0f M/s), "
           "%llu translated (%.1f %%), %llu translated blocks\n",
           argv[3], argv[4], seconds, cpu, static_cast<unsigned long long>(all), static_cast<double>(all) / seconds / 1e6,
           static_cast<unsigned long long>(run), all != 0 ? 100.0 * static_cast<double>(run) / static_cast<double>(all) : 0.0,
           static_cast<unsigned long long>(m->translated_blocks));
    if (kTranslateProfile) x86_translate_profile_write(stdout, rows);
    // The code cache as it stands, to read beside a host profile's offsets
    // into it (objdump -D -b binary -m i386:x86-64).
    if (const char *path = getenv("NIMBRAVA_PROFILE_CODE"); path != nullptr && m->code_cache != nullptr) {
        if (FILE *f = fopen(path, "wb")) {
            fwrite(m->code_cache->writable, 1, m->code_cache->used, f);
            fclose(f);
        }
    }
    return 0;
}
