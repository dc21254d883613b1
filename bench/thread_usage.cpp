/*
 * Reads running totals of CPU time and voluntary switches per thread from /proc, so an interval is
 * the difference of two readings. The thread ids workers_of finds can go to usage_of_all, which
 * sums usage_of over them.
 */
#include "thread_usage.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

thread_usage usage_of(pid_t pid, pid_t tid) {
    thread_usage u;
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, tid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return u;
    unsigned long long run_ns = 0;
    // The first field is nanoseconds run on a CPU: 2500000 becomes 2500 us below.
    const bool have_cpu = fscanf(f, "%llu", &run_ns) == 1;
    fclose(f);
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", pid, tid);
    f = fopen(path, "r");
    if (f == nullptr) return u;
    char line[256];
    bool have_switches = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        // Comparing from the line's start keeps out nonvoluntary_ctxt_switches, which contains the
        // same text.
        if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) {
            u.switches = strtod(line + 24, nullptr);
            have_switches = true;
        }
    }
    fclose(f);
    u.cpu_us = static_cast<double>(run_ns) / 1e3;
    u.ok = have_cpu && have_switches;
    return u;
}

thread_usage usage_of_all(pid_t pid, const std::vector<pid_t> &tids) {
    thread_usage sum;
    // An empty list gives zeros with ok true; one unreadable thread clears ok for the whole sum.
    sum.ok = true;
    for (pid_t tid : tids) {
        const thread_usage u = usage_of(pid, tid);
        sum.cpu_us += u.cpu_us;
        sum.switches += u.switches;
        sum.ok = sum.ok && u.ok;
    }
    return sum;
}

std::vector<pid_t> workers_of(pid_t pid) {
    std::vector<pid_t> found;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *d = opendir(path);
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        // atoi turns "." and ".." into 0; the tid equal to pid is the main thread.
        if (tid <= 0 || tid == pid) continue;
        char comm_path[96], comm[64] = "";
        snprintf(comm_path, sizeof comm_path, "/proc/%d/task/%d/comm", pid, tid);
        FILE *f = fopen(comm_path, "r");
        // A thread can end after readdir listed it.
        if (f == nullptr) continue;
        if (fgets(comm, sizeof comm, f) != nullptr && strncmp(comm, "nimbrava-vm-", 12) == 0) found.push_back(tid);
        fclose(f);
    }
    closedir(d);
    return found;
}
