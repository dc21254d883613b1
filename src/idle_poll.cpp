// Counting the polls; the hold itself lives with the other idle waits in
// idle_sleep.cpp, which a fuzzing binary replaces.
#include "idle_poll.h"


namespace {

constexpr uint16_t kLineStatusPort = 0x3FD;
constexpr uint32_t kLineStatusDataReady = 0x01;

}  // namespace

bool idle_poll_note(uint32_t *empty_reads, bool is_in, uint16_t port, uint32_t value) {
    if (is_in && port == kLineStatusPort && (value & kLineStatusDataReady) == 0) {
        if (*empty_reads < kIdlePollReads) ++*empty_reads;
        return *empty_reads >= kIdlePollReads;
    }
    *empty_reads = 0;
    return false;
}
