// The host's monotonic clock in nanoseconds: the time base of the guest's
// TSC and timer.
#pragma once

#include <stdint.h>
#include <time.h>

inline uint64_t x86_now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}
