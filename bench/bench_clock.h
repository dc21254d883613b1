// The benchmark's clock: microseconds of the monotonic clock, and a sleep
// in the same unit.  Shared by the figures' files.
#pragma once

#include <time.h>

inline double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

inline void sleep_us(double us) {
    timespec t;
    t.tv_sec = static_cast<time_t>(us / 1e6);
    t.tv_nsec = static_cast<long>((us - static_cast<double>(t.tv_sec) * 1e6) * 1e3);
    nanosleep(&t, nullptr);
}
