// Helpers for tests that talk to a machine's console through the public
// interface.  Waits are deadline loops with short sleeps: never a fixed sleep
// as the assertion, and generous deadlines, since a nested KVM is slow.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <thread>
#include <chrono>

#include "nimbrava-vm.h"

namespace console {

constexpr int kDefaultDeadlineMs = 20000;

inline const std::string kBanner =
    "Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\nnimbrava microvm online\r\n";
inline const std::string kPrompt = "# ";
inline const std::string kUnameReply = "Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n";

// Reads output until `out` ends with `suffix` (or holds it, when
// `anywhere`), or the deadline passes.  Returns whether it was seen.
inline bool read_until(int vm_id, std::string &out, std::string_view suffix, int deadline_ms = kDefaultDeadlineMs,
                       bool anywhere = false) {
    const uint64_t deadline = get_time_ms() + static_cast<uint64_t>(deadline_ms);
    char buf[4096];
    for (;;) {
        int n = vm_read_stdout(vm_id, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        const bool seen = anywhere ? out.find(suffix) != std::string::npos
                                   : (out.size() >= suffix.size() &&
                                      std::string_view(out).substr(out.size() - suffix.size()) == suffix);
        if (seen) return true;
        if (get_time_ms() > deadline) return false;
        if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Reads until exactly `want` bytes have arrived (or the deadline passes).
inline std::string read_exactly(int vm_id, size_t want, int deadline_ms = kDefaultDeadlineMs) {
    std::string out;
    const uint64_t deadline = get_time_ms() + static_cast<uint64_t>(deadline_ms);
    char buf[4096];
    while (out.size() < want && get_time_ms() <= deadline) {
        const size_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
        int n = vm_read_stdout(vm_id, buf, static_cast<int>(room));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return out;
}

// Waits until vm_status reports `status`.
inline bool wait_for_status(int vm_id, int status, int deadline_ms = kDefaultDeadlineMs) {
    const uint64_t deadline = get_time_ms() + static_cast<uint64_t>(deadline_ms);
    while (vm_status(vm_id) != status) {
        if (get_time_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The number after "key": in a statistics line, or -1 when the key is absent.
inline double stat_number(const std::string &stats, const std::string &key) {
    const size_t at = stats.find("\"" + key + "\":");
    if (at == std::string::npos) return -1.0;
    return strtod(stats.c_str() + at + key.size() + 3, nullptr);
}

inline int write_all(int vm_id, std::string_view bytes) {
    return vm_write_stdin(vm_id, bytes.data(), static_cast<int>(bytes.size()));
}

// Whether this run hides /dev/kvm (tests/hide_kvm.sh says so).
inline bool kvm_hidden_in_this_run() {
    const char *hidden = getenv("NIMBRAVA_TEST_KVM_HIDDEN");
    return hidden != nullptr && hidden[0] == '1';
}

// The hypervisor word the statistics must show for a new machine here.
inline const char *expected_hypervisor() {
    if (kvm_hidden_in_this_run()) return "user";
    return vm_hypervisor_available() ? "kvm" : "user";
}

}  // namespace console
