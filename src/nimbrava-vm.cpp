// The public machine interface: the table of machines, creation from the
// configuration text, the worker thread, console streams and statistics.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "console_events.h"
#include "devices_internal.h"
#include "exit_reason.h"
#include "idle_wait.h"
#include "nimbrava-vm.h"
#include "shared_state.h"
#include "pc/pci.h"
#include "platform.h"
#include "vm_internal.h"
#include "virtio/disk_file.h"
#include "worker_signals.h"
#include "x86/system_cpu.h"

namespace {

// Where a machine's worker is, as vm_start needs to know it:
//   none:    no worker, or one that has been joined;
//   active:  from vm_start's thread creation until the run loop returns, so
//            two quick starts never create two workers;
//   leaving: the run loop has returned and the worker only has its last
//            stores left; a start waits for it and creates a new one.
enum worker_phase : int32_t {
    kWorkerNone = 0,
    kWorkerActive = 1,
    kWorkerLeaving = 2,
};

// Per-slot facts about the worker that the fixed record has no field for.
//   phase:      a worker_phase, written by vm_start, vm_stop and the worker.
//   generation: odd while a worker runs; bumped on its entry and on its exit,
//               so the statistics can tell whether the CPU clock they read
//               still belonged to the current worker.
//   cpu_clock:  the running worker's thread CPU-time clock.
struct worker_slot {
    int32_t phase;
    uint32_t generation;
    clockid_t cpu_clock;
};

// Release and acquire: a start that sees a worker leaving also sees
// everything that worker did before it left.
int32_t load_phase(const worker_slot *slot) {
    return __atomic_load_n(&slot->phase, __ATOMIC_ACQUIRE);
}

void store_phase(worker_slot *slot, worker_phase phase) {
    __atomic_store_n(&slot->phase, phase, __ATOMIC_RELEASE);
}

int32_t s_initialized = 0;
pthread_mutex_t s_global_lock = PTHREAD_MUTEX_INITIALIZER;
vm_instance *s_vms[MAX_VMS];
char s_global_error[512];
worker_slot s_workers[MAX_VMS];

constexpr const char kStatsForUnknownId[] = "{}";

// The mutex is statically initialised (default attributes), so concurrent
// first calls cannot race on it; the flag only records that it is ready.
void lazy_init() {
    __atomic_store_n(&s_initialized, 1, __ATOMIC_RELEASE);
}

vm_instance *load_slot(int slot) {
    return __atomic_load_n(&s_vms[slot], __ATOMIC_ACQUIRE);
}

// Storing the pointer is the last step of creation and publishes the record.
void publish_slot(int slot, vm_instance *vm) {
    __atomic_store_n(&s_vms[slot], vm, __ATOMIC_RELEASE);
}

vm_instance *lookup(int vm_id) {
    if (vm_id < 1 || vm_id > MAX_VMS) return nullptr;
    return load_slot(vm_id - 1);
}

// Takes the process-wide lock and resolves the id.  An invalid id is
// reported and the lock released again: the caller only returns -1.
vm_instance *lock_and_lookup(int vm_id) {
    lazy_init();
    pthread_mutex_lock(&s_global_lock);
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr) {
        snprintf(s_global_error, sizeof s_global_error, "Invalid vm_id %d", vm_id);
        pthread_mutex_unlock(&s_global_lock);
    }
    return vm;
}

bool is_separator(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':';
}

// The first byte after the first occurrence of the quoted key and any
// separators, or null when the key is absent or has no value.
const char *find_value(const char *text, const char *key) {
    if (text == nullptr) return nullptr;
    char pattern[128];
    snprintf(pattern, sizeof pattern, "\"%s\"", key);
    const char *p = strstr(text, pattern);
    if (p == nullptr) return nullptr;
    p += strlen(pattern);
    while (is_separator(*p)) p++;
    return *p == '\0' ? nullptr : p;
}

void read_configuration(vm_instance *vm, const char *text) {
    vm->memory_mb = parse_json_uint(text, "memory_mb", 128);
    vm->cpus = static_cast<int32_t>(static_cast<uint32_t>(parse_json_uint(text, "cpus", 1)));
    parse_json_str(text, "kernel_path", vm->kernel_path, sizeof vm->kernel_path);
    parse_json_str(text, "initrd_path", vm->initrd_path, sizeof vm->initrd_path);
    parse_json_str(text, "cmdline", vm->cmdline, sizeof vm->cmdline);
    parse_json_str(text, "disk_path", vm->disk_path, sizeof vm->disk_path);
    vm->platform = parse_platform(text);
    const char *jit = find_value(text, "jit");
    vm->jit_off = jit != nullptr && strncmp(jit, "false", 5) == 0;
}

// KVM when it is usable and allowed, else the platform's interpreter.  A
// failed KVM initialisation is not reported in the automatic choice: its
// text stays in vm->error and the machine runs on the interpreter.  False
// with s_global_error set when "kvm" was required and failed, or the
// system interpreter could not be set up.
bool choose_backend(vm_instance *vm, backend_choice choice) {
    const platform_record *platform = platform_of(vm);
    if (choice != kBackendInterpreter && vm_hypervisor_available()) {
        vm->backend = BACKEND_KVM;
        if (backend_kvm_init(vm) == 0) return true;
        if (choice == kBackendKvm) {
            // With the interrupt controllers in the kernel, the platform's
            // devices are part of what failed.
            if (platform->interrupts != kInterruptsNone) {
                snprintf(s_global_error, sizeof s_global_error, "Platform \"%s\" could not be set up: %.400s",
                         platform->name, vm->error);
            } else {
                snprintf(s_global_error, sizeof s_global_error, "Backend \"kvm\" could not be set up: %.400s",
                         vm->error);
            }
            return false;
        }
        // What KVM made is released: the interpreter needs none of it.
        backend_kvm_cleanup(vm);
    }
    if (choice == kBackendKvm) {
        snprintf(s_global_error, sizeof s_global_error, "Backend \"kvm\" could not be set up: %.400s", vm->error);
        return false;
    }
    vm->backend = BACKEND_USER;
    if (platform->interpreter == kConsoleInterpreter) {
        backend_user_init(vm);
        return true;
    }
    if (system_cpu_init(vm) == 0) return true;
    snprintf(s_global_error, sizeof s_global_error, "%s", vm->error);
    return false;
}

// The PC platform's PCI bus, with the disk behind it when disk_path names
// one: opened here, before guest RAM is mapped, so that a disk the machine
// cannot use fails the creation with its reason.  False with
// s_global_error set and nothing left open.
bool create_pci_bus(vm_instance *vm, const char *text) {
    auto *bus = static_cast<pci_bus *>(calloc(1, sizeof(pci_bus)));
    if (bus == nullptr) {
        snprintf(s_global_error, sizeof s_global_error, "Memory allocation failed for the PCI bus");
        return false;
    }
    const bool readonly = parse_json_true(text, "disk_readonly");
    if (vm->disk_path[0] != '\0' && disk_file_open(vm, vm->disk_path, readonly) != 0) {
        snprintf(s_global_error, sizeof s_global_error, "%s", vm->error);
        free(bus);
        return false;
    }
    pci_bus_reset(bus, vm->disk_fd, static_cast<uint64_t>(vm->disk_size), readonly);
    vm->pci = bus;
    return true;
}

// A creation that fails after boot set-up gives back what the backend and
// guest RAM took.
void release_backend_and_ram(vm_instance *vm) {
    backend_kvm_cleanup(vm);
    system_cpu_cleanup(vm);
    munmap(vm->guest_mem, vm->guest_mem_size);
    vm->guest_mem = nullptr;
}

void release_failed_record(vm_instance *vm) {
    virtio_blk_cleanup(vm);
    free(vm->pci);
    pthread_mutex_destroy(&vm->serial_irq_lock);
    ring_buffer_destroy(&vm->stdin_rb);
    ring_buffer_destroy(&vm->stdout_rb);
    pthread_mutex_destroy(&vm->lock);
    free(vm);
}

void *vm_worker_thread(void *arg) {
    vm_instance *vm = static_cast<vm_instance *>(arg);
    worker_slot *slot = &s_workers[vm->vm_id - 1];

    // A name tells the machine's worker apart in top, gdb and /proc.
    char name[16];
    snprintf(name, sizeof name, "nimbrava-vm-%d", vm->vm_id);
    pthread_setname_np(pthread_self(), name);

    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
    __atomic_store_n(&slot->cpu_clock, clock, __ATOMIC_RELAXED);
    __atomic_fetch_add(&slot->generation, 1, __ATOMIC_RELEASE);

    // The start time is stamped before "running" is published, so a reader
    // that sees a running machine measures its uptime from this start.
    store_counter(&vm->start_time_ms, get_time_ms());
    store_status(vm, VM_STATUS_RUNNING);
    console_events_status_changed(vm);

    // Requests a stop cut short are finished before the guest runs on.
    if (vm->pci != nullptr) virtio_blk_resume(vm, &vm->pci->blk);

    if (vm->backend == BACKEND_KVM) {
        backend_kvm_run(vm);
    } else if (vm->system_cpu != nullptr) {
        system_cpu_run(vm);
    } else {
        backend_user_run(vm);
    }

    // A run loop that ended for a stop it did not record (the kick signal
    // from outside, a backend's stop called directly) ended as stopped.
    exit_reason_note(vm, kExitStopped);

    // Leaving before "stopped": a host that has seen the power-off and
    // starts the machine again must find a worker it can wait for, never
    // one that still counts as running.
    store_phase(slot, kWorkerLeaving);
    store_status(vm, VM_STATUS_STOPPED);
    console_events_status_changed(vm);
    __atomic_fetch_add(&slot->generation, 1, __ATOMIC_RELEASE);
    return nullptr;
}

// CPU time of the machine's current worker over its wall time since the
// start, in percent of one core; 0.0 when the worker ends while we look.
double worker_cpu_usage_pct(int vm_id, uint64_t uptime_ms) {
    if (uptime_ms == 0) return 0.0;
    worker_slot *slot = &s_workers[vm_id - 1];
    const uint32_t before = __atomic_load_n(&slot->generation, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0) return 0.0;
    const clockid_t clock = __atomic_load_n(&slot->cpu_clock, __ATOMIC_RELAXED);
    struct timespec used;
    const int rc = clock_gettime(clock, &used);
    // A read-modify-write that adds nothing: ordered after the clock read, so
    // an unchanged generation proves the worker was alive when we read it.
    if (rc != 0 || __atomic_fetch_add(&slot->generation, 0, __ATOMIC_ACQ_REL) != before) return 0.0;
    const double used_ms = static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
    const double pct = used_ms * 100.0 / static_cast<double>(uptime_ms);
    return pct > 100.0 ? 100.0 : pct;
}

const char *status_word(int32_t status) {
    switch (status) {
        case VM_STATUS_RUNNING: return "running";
        case VM_STATUS_PAUSED: return "paused";
        default: return "stopped";
    }
}

const char *hypervisor_word(int32_t backend) {
    switch (backend) {
        case BACKEND_WHPX: return "whpx";
        case BACKEND_KVM: return "kvm";
        default: return "user";
    }
}

}  // namespace

uint64_t parse_json_uint(const char *text, const char *key, uint64_t default_value) {
    const char *value = find_value(text, key);
    if (value == nullptr || *value < '0' || *value > '9') return default_value;
    // strtoull saturates at the 64-bit maximum for longer runs of digits.
    return strtoull(value, nullptr, 10);
}

void parse_json_str(const char *text, const char *key, char *dest, size_t capacity) {
    dest[0] = '\0';
    const char *value = find_value(text, key);
    if (value == nullptr || *value != '"') return;
    value++;
    size_t n = 0;
    // No escapes: a backslash is an ordinary byte and the next quote ends the value.
    while (n + 1 < capacity && value[n] != '\0' && value[n] != '"') {
        dest[n] = value[n];
        n++;
    }
    dest[n] = '\0';
}

bool parse_json_true(const char *text, const char *key) {
    const char *value = find_value(text, key);
    return value != nullptr && strncmp(value, "true", 4) == 0;
}

int32_t parse_platform(const char *text) {
    char value[8];
    parse_json_str(text, "platform", value, sizeof value);
    return strcmp(value, "pc") == 0 ? VM_PLATFORM_PC : VM_PLATFORM_MINIMAL;
}

backend_choice parse_backend_choice(const char *text) {
    char value[16];
    parse_json_str(text, "backend", value, sizeof value);
    if (strcmp(value, "kvm") == 0) return kBackendKvm;
    if (strcmp(value, "interpreter") == 0) return kBackendInterpreter;
    return kBackendAuto;
}

vm_instance *vm_instance_for_id(int vm_id) {
    return lookup(vm_id);
}

const char *vm_version(void) {
    return "1.0.0";
}

const char *vm_last_error(void) {
    return s_global_error;
}

int vm_hypervisor_available(void) {
    return backend_kvm_available();
}

int vm_create(const char *config_json) {
    lazy_init();
    pthread_mutex_lock(&s_global_lock);

    int slot = 0;
    while (slot < MAX_VMS && load_slot(slot) != nullptr) slot++;
    if (slot == MAX_VMS) {
        snprintf(s_global_error, sizeof s_global_error, "Maximum VM instances (%d) reached", MAX_VMS);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }

    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    if (vm == nullptr) {
        snprintf(s_global_error, sizeof s_global_error, "Memory allocation failed for vm_instance");
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }
    vm->status = VM_STATUS_STOPPED;
    vm->vm_id = slot + 1;
    vm->disk_fd = -1;
    vm->kvm_fd = -1;
    vm->vm_fd = -1;
    vm->vcpu_fd = -1;
    pthread_mutex_init(&vm->lock, nullptr);
    pthread_mutex_init(&vm->serial_irq_lock, nullptr);
    ring_buffer_init(&vm->stdin_rb);
    ring_buffer_init(&vm->stdout_rb);

    read_configuration(vm, config_json);
    devices_init(vm);
    const backend_choice choice = parse_backend_choice(config_json);

    // Refused before guest RAM is mapped or any file is read.
    if (choice == kBackendKvm && !vm_hypervisor_available()) {
        snprintf(s_global_error, sizeof s_global_error,
                 "Backend \"kvm\" needs /dev/kvm, and it is not usable here");
        release_failed_record(vm);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }

    if (platform_of(vm)->pci_bus && !create_pci_bus(vm, config_json)) {
        release_failed_record(vm);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }

    if (boot_setup_linux(vm) != 0) {
        snprintf(s_global_error, sizeof s_global_error, "%s", vm->error);
        release_failed_record(vm);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }

    if (!choose_backend(vm, choice)) {
        release_backend_and_ram(vm);
        release_failed_record(vm);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }

    publish_slot(slot, vm);
    pthread_mutex_unlock(&s_global_lock);
    return vm->vm_id;
}

int vm_start(int vm_id) {
    vm_instance *vm = lock_and_lookup(vm_id);
    if (vm == nullptr) return -1;
    worker_slot *slot = &s_workers[vm_id - 1];
    // The phase, not the status, tells whether the machine runs: a worker
    // that was created but has not yet marked the machine running counts as
    // running, and one whose run loop has returned does not, whatever the
    // status still says.
    if (load_phase(slot) == kWorkerActive) {
        pthread_mutex_unlock(&s_global_lock);
        return 0;
    }
    // A worker that ended by itself, or is about to, is reclaimed before its
    // handle is replaced.  It never takes the global lock, so the wait ends.
    if (vm->thread != 0) {
        pthread_join(vm->thread, nullptr);
        vm->thread = 0;
    }

    clear_stop_request(vm);
    exit_reason_restart(vm);
    store_phase(slot, kWorkerActive);
    pthread_t thread;
    const int rc = create_worker_thread(&thread, vm_worker_thread, vm);
    if (rc != 0) {
        store_phase(slot, kWorkerNone);
        snprintf(s_global_error, sizeof s_global_error, "pthread_create failed: %d", rc);
        pthread_mutex_unlock(&s_global_lock);
        return -1;
    }
    vm->thread = thread;
    pthread_mutex_unlock(&s_global_lock);
    return 0;
}

int vm_stop(int vm_id) {
    vm_instance *vm = lock_and_lookup(vm_id);
    if (vm == nullptr) return -1;
    // Before the request: a run that ends for this stop ends as stopped,
    // and one that already ended for another reason keeps it.
    exit_reason_note(vm, kExitStopped);
    request_stop(vm);
    switch (vm->backend) {
        case BACKEND_WHPX: backend_whpx_stop(vm); break;
        case BACKEND_KVM: backend_kvm_stop(vm); break;
        default:
            if (vm->system_cpu != nullptr) {
                system_cpu_stop(vm);
            } else {
                backend_user_stop(vm);
            }
            break;
    }
    if (vm->thread != 0) {
        pthread_join(vm->thread, nullptr);
        vm->thread = 0;
    }
    store_phase(&s_workers[vm_id - 1], kWorkerNone);
    store_status(vm, VM_STATUS_STOPPED);
    pthread_mutex_unlock(&s_global_lock);
    return 0;
}

int vm_status(int vm_id) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr) return -1;
    return load_status(vm);
}

uint64_t get_time_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int vm_write_stdin(int vm_id, const void *data, int len) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr || data == nullptr || len <= 0) return -1;
    const int n = console_events_write_input(vm, data, len);
    __atomic_fetch_add(&vm->stdin_bytes, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
    if (n > 0) uart_host_queued_input(vm);
    // One atomic load unless a KVM worker waits for exactly this.
    if (n > 0) idle_wait_wake(vm);
    return n;
}

int vm_read_stdout(int vm_id, void *buf, int size) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr || buf == nullptr || size <= 0) return -1;
    const int n = console_events_read_output(vm, buf, size);
    if (n > 0) uart_host_took_output(vm);
    return n;
}

const char *vm_get_stats_json(int vm_id) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr) return kStatsForUnknownId;

    const uint64_t now = get_time_ms();
    const int32_t status = load_status(vm);
    uint64_t uptime = 0;
    double usage = 0.0;
    if (status == VM_STATUS_RUNNING) {
        const uint64_t started = load_counter(&vm->start_time_ms);
        uptime = now >= started ? now - started : 0;
        usage = worker_cpu_usage_pct(vm_id, uptime);
    }
    // The disk's counters follow the original keys; 0 without a disk.
    const uint64_t disk_read = vm->pci != nullptr ? load_counter(&vm->pci->blk.read_bytes) : 0;
    const uint64_t disk_written = vm->pci != nullptr ? load_counter(&vm->pci->blk.write_bytes) : 0;
    snprintf(vm->stats_json, sizeof vm->stats_json,
             "{\"vm_id\":%d,\"status\":\"%s\",\"hypervisor\":\"%s\",\"memory_mb\":%llu,\"cpus\":%d,"
             "\"uptime_ms\":%llu,\"cpu_usage_pct\":%.1f,\"stdin_bytes\":%llu,\"stdout_bytes\":%llu,"
             "\"disk_read_bytes\":%llu,\"disk_write_bytes\":%llu,\"exit_reason\":\"%s\"}",
             vm->vm_id, status_word(status), hypervisor_word(vm->backend),
             static_cast<unsigned long long>(vm->memory_mb), vm->cpus, static_cast<unsigned long long>(uptime), usage,
             static_cast<unsigned long long>(load_counter(&vm->stdin_bytes)),
             static_cast<unsigned long long>(load_counter(&vm->stdout_bytes)),
             static_cast<unsigned long long>(disk_read), static_cast<unsigned long long>(disk_written),
             exit_reason_word(exit_reason_load(vm)));
    return vm->stats_json;
}

const char *vm_exit_error(int vm_id) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr || exit_reason_load(vm) != kExitInternalError) return "";
    return vm->error;
}

int vm_event_fd(int vm_id) {
    vm_instance *vm = lookup(vm_id);
    if (vm == nullptr) return -1;
    return console_events_fd(vm);
}
