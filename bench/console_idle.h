// Figure 9: what an idle console costs.  nimbrava-run is started with its
// input and output on pipes, left at the built-in guest's prompt, and its
// threads' CPU time and wake-ups are read from the scheduler's accounting in
// /proc while nothing moves.  The floor is a plain thread that waits on a
// pipe in ppoll with the console's quiet wait, measured the same way.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace console_idle {

struct samples {
    std::vector<double> console_pct;  // the console's own thread, percent of one core per window
    std::vector<double> wakeups;      // its voluntary context switches per second
    std::vector<double> worker_pct;   // the machine's worker thread
    std::string hypervisor;           // from the statistics line at exit
    std::string problem;              // empty when all went well
};

// Runs `runner` (with `cpus` as its affinity, unless null) through `windows`
// windows of `window_us` each.
samples measure_runner(const char *runner, const cpu_set_t *cpus, int windows, double window_us);

// The floor: a thread in ppoll on an empty pipe with a timeout of `wait_us`,
// percent of one core per window.
std::vector<double> measure_floor(unsigned wait_us, int windows, double window_us);

}  // namespace console_idle
