// Helper of kvm_fault_test, run by it in a fresh process, usually under the
// fault-injection preload.  It creates one machine and prints what it finds,
// one "key: value" line each, for the parent to compare:
//
//   kvm_fault_child report        creation facts (error text, descriptors,
//                                 backend, last error, leaked descriptors) and,
//                                 on KVM, whether a snippet's port output runs
//   kvm_fault_child pc-report B   creates a "pc" machine with "backend" B and
//                                 reports the result and the backend, and what
//                                 a failure left open or mapped
//   kvm_fault_child host-handler  installs a handler for the kick signal
//                                 first, then creates, starts and stops a
//                                 spinning guest, and reports who handles it
//   kvm_fault_child exits         runs a guest that leaves with an OUT on
//                                 every loop (the preload may forge what those
//                                 exits report) and reports whether the run
//                                 ended by itself, how (the exit reason and
//                                 vm_exit_error's text up to its rip) and
//                                 whether a new start enters the guest again
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "backend_kvm_internal.h"
#include "nimbrava-vm.h"
#include "vm_internal.h"

namespace {

constexpr uint32_t kDone = 0x5100;
constexpr uint32_t kCount = 0x5000;
constexpr uint64_t kDeadlineMs = 20000;

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

const char *descriptor_state(int fd, const std::set<int> &opened) {
    if (fd == -1) return "none";
    if (fd < 0) return "negative";
    if (fcntl(fd, F_GETFD) < 0) return "stale";
    return opened.count(fd) != 0 ? "open" : "not-ours";
}

std::string hypervisor_of(int id) {
    const std::string stats = vm_get_stats_json(id);
    const std::string key = "\"hypervisor\":\"";
    const size_t at = stats.find(key);
    if (at == std::string::npos) return "?";
    const size_t end = stats.find('"', at + key.size());
    return stats.substr(at + key.size(), end - at - key.size());
}

std::string exit_reason_of(int id) {
    const std::string stats = vm_get_stats_json(id);
    const std::string key = "\"exit_reason\":\"";
    const size_t at = stats.find(key);
    if (at == std::string::npos) return "none";
    return stats.substr(at + key.size(), stats.find('"', at + key.size()) - at - key.size());
}

uint32_t guest_u32(vm_instance *vm, uint32_t addr) {
    return __atomic_load_n(reinterpret_cast<uint32_t *>(vm->guest_mem + addr), __ATOMIC_RELAXED);
}

bool wait_for_guest_above(vm_instance *vm, uint32_t addr, uint32_t floor) {
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    while (guest_u32(vm, addr) <= floor) {
        if (get_time_ms() > deadline) return false;
        usleep(200);
    }
    return true;
}

bool wait_for_guest(vm_instance *vm, uint32_t addr) {
    return wait_for_guest_above(vm, addr, 0);
}

// mov edx, 0x3F8; mov al, 'k'; out dx, al; mov dword [kDone], 1; hlt; jmp hlt
void place_output_snippet(vm_instance *vm) {
    const uint8_t code[] = {0xBA, 0xF8, 0x03, 0x00, 0x00, 0xB0, 'k',  0xEE, 0xC7, 0x04, 0x25, 0x00, 0x51,
                            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF4, 0xEB, 0xFD};
    memcpy(vm->guest_mem + vm->entry_point, code, sizeof code);
}

// inc dword [kCount]; jmp back: never leaves the guest on its own.
void place_spinning_snippet(vm_instance *vm) {
    const uint8_t code[] = {0xFF, 0x04, 0x25, 0x00, 0x50, 0x00, 0x00, 0xEB, 0xF7};
    memcpy(vm->guest_mem + vm->entry_point, code, sizeof code);
}

int report() {
    vm_start(0); // leaves a known last error behind
    const std::string last_error = vm_last_error();
    const std::set<int> before = open_descriptors();
    const int id = vm_create("{\"memory_mb\":16}");
    if (id < 0) {
        printf("create: failed: %s\n", vm_last_error());
        return 1;
    }
    std::set<int> opened;
    for (int fd : open_descriptors()) {
        if (before.count(fd) == 0) opened.insert(fd);
    }
    vm_instance *vm = vm_instance_for_id(id);
    int leaked = 0;
    for (int fd : opened) {
        if (fd != vm->kvm_fd && fd != vm->vm_fd && fd != vm->vcpu_fd) leaked++;
    }
    printf("error: %s\n", vm->error);
    printf("kvm_fd: %s\n", descriptor_state(vm->kvm_fd, opened));
    printf("vm_fd: %s\n", descriptor_state(vm->vm_fd, opened));
    printf("vcpu_fd: %s\n", descriptor_state(vm->vcpu_fd, opened));
    printf("kvm_run: %s\n", vm->kvm_run != nullptr ? "mapped" : "null");
    printf("hypervisor: %s\n", hypervisor_of(id).c_str());
    printf("last error: %s\n", last_error == vm_last_error() ? "unchanged" : vm_last_error());
    printf("leaked descriptors: %d\n", leaked);
    if (vm->backend == BACKEND_KVM) {
        place_output_snippet(vm);
        vm_start(id);
        const bool ran = wait_for_guest(vm, kDone);
        vm_stop(id);
        char out[16];
        const int n = vm_read_stdout(id, out, sizeof out);
        printf("guest: %s, console bytes: %d\n", ran ? "ran" : "stuck", n < 0 ? 0 : n);
    }
    return 0;
}

// Bytes of address space mapped outside the malloc heap (which keeps what
// it grew by): adjacent mappings merge, so their number would not show a
// leaked one.
unsigned long long mapped_bytes() {
    unsigned long long total = 0;
    if (FILE *maps = fopen("/proc/self/maps", "r")) {
        unsigned long long start, end;
        char line[512];
        while (fgets(line, sizeof line, maps) != nullptr) {
            if (strstr(line, "[heap]") == nullptr && sscanf(line, "%llx-%llx", &start, &end) == 2) total += end - start;
        }
        fclose(maps);
    }
    return total;
}

int pc_report(const char *backend) {
    const std::set<int> before = open_descriptors();
    const unsigned long long mapped_before = mapped_bytes();
    const std::string config = std::string("{\"platform\":\"pc\",\"memory_mb\":16,\"backend\":\"") + backend + "\"}";
    const int id = vm_create(config.c_str());
    if (id < 0) {
        printf("create: failed: %s\n", vm_last_error());
        printf("leaked descriptors: %zu\n", open_descriptors().size() - before.size());
        printf("leaked mapped bytes: %lld\n", static_cast<long long>(mapped_bytes() - mapped_before));
        return 0;
    }
    printf("create: %d\n", id);
    vm_instance *vm = vm_instance_for_id(id);
    printf("backend: %s\n", vm->backend == BACKEND_KVM ? "kvm" : vm->system_cpu != nullptr ? "system interpreter" : "other");
    printf("kvm descriptors left: %d\n", (vm->kvm_fd >= 0) + (vm->vm_fd >= 0) + (vm->vcpu_fd >= 0) + (vm->kvm_run != nullptr));
    return 0;
}

int s_host_handler_calls = 0;
void on_host_signal(int, siginfo_t *, void *) {
    __atomic_fetch_add(&s_host_handler_calls, 1, __ATOMIC_RELAXED);
}

int keep_host_handler() {
    struct sigaction mine;
    memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = on_host_signal;
    mine.sa_flags = SA_SIGINFO;
    sigemptyset(&mine.sa_mask);
    sigaction(kvm_kick_signal(), &mine, nullptr);

    const int id = vm_create("{\"memory_mb\":16}");
    vm_instance *vm = vm_instance_for_id(id);
    if (vm == nullptr || vm->backend != BACKEND_KVM) {
        printf("create: not on kvm\n");
        return 1;
    }
    struct sigaction now;
    sigaction(kvm_kick_signal(), nullptr, &now);
    printf("handler after create: %s\n", (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_host_signal ? "host's" : "replaced");

    place_spinning_snippet(vm);
    vm_start(id);
    printf("guest: %s\n", wait_for_guest(vm, kCount) ? "ran" : "stuck");
    vm_stop(id);
    printf("stopped: %s\n", vm_status(id) == VM_STATUS_STOPPED ? "yes" : "no");
    printf("host handler called: %s\n", __atomic_load_n(&s_host_handler_calls, __ATOMIC_RELAXED) > 0 ? "yes" : "no");
    return 0;
}

// Loops the guest counts before a run that has not ended counts as going on.
constexpr uint32_t kLoopsThatProveARunGoesOn = 1000;

// mov edx, 0x400; loop: inc dword [kCount]; out dx, al; jmp loop
void place_exiting_snippet(vm_instance *vm) {
    const uint8_t code[] = {0xBA, 0x00, 0x04, 0x00, 0x00, 0xFF, 0x04, 0x25, 0x00,
                            0x50, 0x00, 0x00, 0xEE, 0xEB, 0xF6};
    memcpy(vm->guest_mem + vm->entry_point, code, sizeof code);
}

// Waits until the run ends or the guest has looped well past `floor`.
bool run_ends_by_itself(int id, vm_instance *vm, uint32_t floor) {
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    while (get_time_ms() <= deadline) {
        if (vm_status(id) == VM_STATUS_STOPPED) return true;
        if (guest_u32(vm, kCount) > floor + kLoopsThatProveARunGoesOn) return false;
        usleep(200);
    }
    return false;
}

int report_exits() {
    const int id = vm_create("{\"memory_mb\":16}");
    vm_instance *vm = vm_instance_for_id(id);
    if (vm == nullptr || vm->backend != BACKEND_KVM) {
        printf("create: not on kvm\n");
        return 1;
    }
    place_exiting_snippet(vm);
    vm_start(id);
    // Once the guest has run, the worker has marked the machine running.
    if (!wait_for_guest(vm, kCount)) {
        printf("guest: stuck\n");
        return 1;
    }
    const bool ended = run_ends_by_itself(id, vm, 0);
    printf("run ended by itself: %s\n", ended ? "yes" : "no");
    printf("stop requested: %s\n", __atomic_load_n(&vm->stop_requested, __ATOMIC_ACQUIRE) ? "yes" : "no");
    printf("exit reason: %s\n", exit_reason_of(id).c_str());
    // The guest's rip follows the text: where the loop was when KVM failed.
    const std::string error = vm_exit_error(id);
    printf("exit error: %s\n", error.substr(0, error.find(" at rip 0x")).c_str());
    printf("rip given: %s\n", error.find(" at rip 0x1002") != std::string::npos ? "yes" : "no");
    vm_stop(id);
    const uint32_t at_stop = guest_u32(vm, kCount);
    vm_start(id);
    // The guest counts on, or the new run ends too (vm_start made the
    // reason "running", so another one is that run's end).
    bool entered = false;
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    while (get_time_ms() <= deadline) {
        if (guest_u32(vm, kCount) > at_stop) {
            entered = true;
            break;
        }
        if (vm_status(id) == VM_STATUS_STOPPED && exit_reason_of(id) != "running") break;
        usleep(200);
    }
    printf("a new start enters the guest: %s\n", entered ? "yes" : "no");
    vm_stop(id);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "report") == 0) return report();
    if (argc == 3 && strcmp(argv[1], "pc-report") == 0) return pc_report(argv[2]);
    if (argc == 2 && strcmp(argv[1], "host-handler") == 0) return keep_host_handler();
    if (argc == 2 && strcmp(argv[1], "exits") == 0) return report_exits();
    fprintf(stderr, "usage: %s report|pc-report BACKEND|host-handler|exits\n", argv[0]);
    return 2;
}
