// What the scheduler has counted for a process's threads, read from /proc:
// the benchmarks' measure of what an idle console or worker costs.
#pragma once

#include <sys/types.h>

#include <vector>

struct thread_usage {
    double cpu_us = 0;    // time on a CPU
    double switches = 0;  // voluntary context switches: each idle wait that ends in a wake-up
    bool ok = false;      // both were read
};

thread_usage usage_of(pid_t pid, pid_t tid);

// The sum over `tids` (ok when every one was read).
thread_usage usage_of_all(pid_t pid, const std::vector<pid_t> &tids);

// The machines' worker threads of process `pid`, found by the name each
// gives itself ("nimbrava-vm-ID").
std::vector<pid_t> workers_of(pid_t pid);
