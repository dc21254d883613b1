// The KVM backend: one virtual machine with one vCPU started in long mode,
// guest RAM in the slots the memory map lays out, and a run loop that serves
// the guest's port I/O through the devices.
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "backend_kvm_internal.h"
#include "boot_cpu_state.h"
#include "exit_reason.h"
#include "idle_sleep.h"
#include "idle_wait.h"
#include "kvm_cpuid.h"
#include "kvm_halt_watch.h"
#include "nimbrava-vm.h"
#include "pc/memory_map.h"
#include "pc/pc_platform.h"
#include "platform.h"
#include "shared_state.h"

namespace {

constexpr int kExpectedApiVersion = 12;
constexpr unsigned long kTssAddress = 0xFFFBD000;
constexpr uint64_t kFallbackRunAreaSize = 4096;
// A hlt exit (without the in-kernel controllers; with them KVM halts in the kernel)
// waits this long at most for input or a stop.
constexpr unsigned kKvmHaltWaitUs = 1000;

// Fixed, so a host can keep clear of it; the top of the real-time range is
// the part least often claimed by programs and libraries.
int kick_signal() {
    return SIGRTMAX - 2;
}

// Counts its deliveries, so that the run loop tells the EINTR of a kick
// from the one a stop and continue of the process gives; that the signal
// is caught at all makes KVM_RUN return.  The halt watch's ticks come as
// the same signal and are not kicks.
uint32_t s_kicks_caught = 0;

void on_kick(int, siginfo_t *info, void *) {
    if (kvm_halt_watch_is_tick(info)) return;
    __atomic_fetch_add(&s_kicks_caught, 1, __ATOMIC_RELAXED);
}

bool kick_handler_is_ours() {
    struct sigaction current;
    return sigaction(kick_signal(), nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == on_kick;
}

uint32_t kicks_caught() {
    return __atomic_load_n(&s_kicks_caught, __ATOMIC_RELAXED);
}

pthread_once_t s_kick_handler_once = PTHREAD_ONCE_INIT;

// Installed once per process, and only over the default disposition: a host
// that already handles this signal keeps its own handler, which interrupts
// KVM_RUN just as well.  No SA_RESTART, so nothing is resumed behind our back.
void install_kick_handler() {
    struct sigaction current;
    if (sigaction(kick_signal(), nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_kick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(kick_signal(), &action, nullptr);
}

// Sending the signal is safe only while someone catches it: left at its
// default it would end the process, and ignored it would do nothing.
bool kick_is_caught() {
    struct sigaction current;
    if (sigaction(kick_signal(), nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0) return true;
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// A worker starts with the signal open (worker_signals.cpp); a thread that
// runs the backend by itself may have it blocked.  Only this one signal is
// unblocked.
void accept_kick_on_this_thread() {
    sigset_t kick;
    sigemptyset(&kick);
    sigaddset(&kick, kick_signal());
    pthread_sigmask(SIG_UNBLOCK, &kick, nullptr);
}

// immediate_exit pairs with the stop request (request_stop_sequenced and
// stop_is_requested_sequenced): release and acquire alone would let the
// worker miss the stop and still clear the flag set for it.
void set_immediate_exit(struct kvm_run *run) {
    __atomic_exchange_n(&run->immediate_exit, 1, __ATOMIC_SEQ_CST);
}
void clear_immediate_exit(struct kvm_run *run) {
    __atomic_exchange_n(&run->immediate_exit, 0, __ATOMIC_SEQ_CST);
}

void set_error(vm_instance *vm, const char *text) {
    snprintf(vm->error, sizeof vm->error, "%s", text);
}

// KVM cannot run the vCPU: the reason in words for vm_exit_error.
void note_vcpu_failure(vm_instance *vm, const struct kvm_run *run) {
    char text[sizeof vm->error];
    if (run->exit_reason == KVM_EXIT_FAIL_ENTRY) {
        snprintf(text, sizeof text, "KVM entry failed: hardware reason 0x%llx",
                 static_cast<unsigned long long>(run->fail_entry.hardware_entry_failure_reason));
    } else {
        const uint32_t sub = run->internal.suberror;
        const char *what = sub == KVM_INTERNAL_ERROR_EMULATION          ? " (emulation failure)"
                           : sub == KVM_INTERNAL_ERROR_SIMUL_EX         ? " (exception while delivering one)"
                           : sub == KVM_INTERNAL_ERROR_DELIVERY_EV      ? " (event delivery)"
                           : sub == KVM_INTERNAL_ERROR_UNEXPECTED_EXIT_REASON ? " (unexpected exit)"
                                                                              : "";
        int n = snprintf(text, sizeof text, "KVM internal error: suberror %u%s", sub, what);
        kvm_regs regs;
        if (n > 0 && ioctl(vm->vcpu_fd, KVM_GET_REGS, &regs) == 0) {
            n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " at rip 0x%llx",
                          static_cast<unsigned long long>(regs.rip));
        }
        // KVM's own record of the bytes it could not emulate, when it gave them.
        const auto &failure = run->emulation_failure;
        if (sub == KVM_INTERNAL_ERROR_EMULATION && failure.ndata >= 3 &&
            (failure.flags & KVM_INTERNAL_ERROR_EMULATION_FLAG_INSTRUCTION_BYTES) != 0 && n > 0) {
            n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ", instruction bytes");
            const unsigned size = failure.insn_size < sizeof failure.insn_bytes ? failure.insn_size : 15;
            for (unsigned i = 0; i < size && n > 0 && static_cast<size_t>(n) < sizeof text; i++) {
                n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " %02x", failure.insn_bytes[i]);
            }
        }
    }
    exit_reason_note_error(vm, text);
}

uint64_t run_area_size(int kvm_fd) {
    const int size = ioctl(kvm_fd, KVM_GET_VCPU_MMAP_SIZE, 0);
    return size < 0 ? kFallbackRunAreaSize : static_cast<uint64_t>(size);
}

void set_flat_segment(kvm_segment *segment, uint16_t selector, uint8_t type, uint8_t db, uint8_t l) {
    segment->base = 0;
    segment->limit = 0xFFFFFFFF;
    segment->selector = selector;
    segment->type = type;
    segment->present = 1;
    segment->dpl = 0;
    segment->db = db;
    segment->s = 1;
    segment->l = l;
    segment->g = 1;
    segment->avl = 0;
    segment->unusable = 0;
}

// One slot per RAM range of the memory map: all of guest RAM as slot 0 on
// the default platform, and on "pc" a second slot from 4 GiB when RAM
// reaches the hole.
int set_memory_slots(vm_instance *vm) {
    guest_ram_range ranges[kMaxRamRanges];
    const int count = memory_map_ram_ranges(vm, ranges);
    for (int i = 0; i < count; i++) {
        kvm_userspace_memory_region region;
        memset(&region, 0, sizeof region);
        region.slot = static_cast<uint32_t>(i);
        region.flags = 0;
        region.guest_phys_addr = ranges[i].guest_start;
        region.memory_size = ranges[i].size;
        region.userspace_addr = reinterpret_cast<uint64_t>(vm->guest_mem + ranges[i].host_offset);
        if (ioctl(vm->vm_fd, KVM_SET_USER_MEMORY_REGION, &region) < 0) {
            set_error(vm, "KVM_SET_USER_MEMORY_REGION failed");
            return -1;
        }
    }
    return 0;
}

// Only the boot fields change; tr, ldt, cr2, cr8, apic_base and the pending
// interrupts keep what the new vCPU reported.
void load_boot_sregs(kvm_sregs *sregs, const boot_cpu_state &boot) {
    set_flat_segment(&sregs->cs, boot.code_selector, 0xA, 0, 1);
    kvm_segment *data_segments[] = {&sregs->ds, &sregs->es, &sregs->fs, &sregs->gs, &sregs->ss};
    for (kvm_segment *segment : data_segments) set_flat_segment(segment, boot.data_selector, 0x2, 1, 0);
    sregs->gdt.base = boot.gdt_base;
    sregs->gdt.limit = boot.gdt_limit;
    sregs->idt.base = 0;
    sregs->idt.limit = 0;
    sregs->cr0 = boot.cr0;
    sregs->cr3 = boot.cr3;
    sregs->cr4 = boot.cr4;
    sregs->efer = boot.efer;
}

// The platform's interrupt sink, where it is the kernel's: the controllers
// and the timer, and hlt then sleeps inside KVM.
bool interrupts_in_kernel(const vm_instance *vm) {
    return platform_of(vm)->interrupts == kInterruptsPic;
}

}  // namespace

int kvm_kick_signal(void) {
    return kick_signal();
}

bool kvm_note_port_access(kvm_idle_poll *idle, bool is_in, uint16_t port, uint32_t value) {
    return idle_poll_note(&idle->empty_line_status_reads, is_in, port, value);
}

bool kvm_serve_port_io(vm_instance *vm, struct kvm_run *run, uint64_t run_size, kvm_idle_poll *idle) {
    const uint16_t port = run->io.port;
    const uint32_t size = run->io.size;
    const uint32_t count = run->io.count;
    const uint64_t data_offset = run->io.data_offset;
    const bool is_in = run->io.direction != KVM_EXIT_IO_OUT;
    // The kernel fills these from the guest's instruction: a string
    // instruction (rep ins, rep outs) moves `count` elements through the
    // area in one exit.  Port I/O moves 1, 2 or 4 bytes, and the value
    // exchanged with the devices is 32 bits wide; anything else, or data
    // outside the mapped area, is not transferred.
    const bool sized = size == 1 || size == 2 || size == 4;
    if (!sized || count == 0 || data_offset > run_size || count > (run_size - data_offset) / size) {
        idle->empty_line_status_reads = 0;
        return false;
    }
    bool hold = false;
    for (uint32_t element = 0; element < count; element++) {
        uint8_t *data = reinterpret_cast<uint8_t *>(run) + data_offset + static_cast<uint64_t>(element) * size;
        if (is_in) {
            const uint32_t value = devices_handle_in(vm, port, static_cast<int>(size));
            for (uint32_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(value >> (8 * i));
            hold = kvm_note_port_access(idle, true, port, value);
        } else {
            uint32_t value = 0;
            for (uint32_t i = 0; i < size; i++) value |= static_cast<uint32_t>(data[i]) << (8 * i);
            devices_handle_out(vm, port, value, static_cast<int>(size));
            hold = kvm_note_port_access(idle, false, port, value);
        }
    }
    // Only a lone IN can be held and answered afresh (kvm_hold_idle_poll).
    return hold && count == 1;
}

bool kvm_hold_idle_poll(vm_instance *vm, struct kvm_run *run, kvm_idle_poll *idle, unsigned hold_us) {
    // kvm_serve_port_io checked the size and data offset of this exit.
    uint8_t *data = reinterpret_cast<uint8_t *>(run) + run->io.data_offset;
    const int size = static_cast<int>(run->io.size);
    uint32_t answered = 0;
    for (int i = 0; i < size; i++) answered |= static_cast<uint32_t>(data[i]) << (8 * i);
    uint32_t status;
    if (!idle_poll_hold(vm, size, answered, hold_us, &status)) return false;
    if (status != answered) {
        for (int i = 0; i < size; i++) data[i] = static_cast<uint8_t>(status >> (8 * i));
        idle->empty_line_status_reads = 0;
    }
    return true;
}

int backend_kvm_available(void) {
    const int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    const int version = ioctl(fd, KVM_GET_API_VERSION, 0);
    close(fd);
    return version == kExpectedApiVersion ? 1 : 0;
}

int backend_kvm_init(vm_instance *vm) {
    pthread_once(&s_kick_handler_once, install_kick_handler);

    vm->kvm_fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (vm->kvm_fd < 0) {
        set_error(vm, "Cannot open /dev/kvm");
        return -1;
    }

    vm->vm_fd = ioctl(vm->kvm_fd, KVM_CREATE_VM, 0);
    if (vm->vm_fd < 0) {
        close(vm->kvm_fd);
        vm->kvm_fd = -1;
        set_error(vm, "KVM_CREATE_VM failed");
        return -1;
    }

    // Unused (no real-mode guest code ever runs), so its result does not matter.
    ioctl(vm->vm_fd, KVM_SET_TSS_ADDR, kTssAddress);

    if (set_memory_slots(vm) != 0) return -1;

    if (interrupts_in_kernel(vm) && pc_platform_create_interrupt_controller(vm) != 0) return -1;

    vm->vcpu_fd = ioctl(vm->vm_fd, KVM_CREATE_VCPU, 0);
    if (vm->vcpu_fd < 0) {
        set_error(vm, "KVM_CREATE_VCPU failed");
        return -1;
    }

    const uint64_t run_size = run_area_size(vm->kvm_fd);
    void *run = mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vm->vcpu_fd, 0);
    if (run == MAP_FAILED) {
        set_error(vm, "KVM run area mapping failed");
        return -1;
    }
    vm->kvm_run = static_cast<struct kvm_run *>(run);
    vm->kvm_run_size = run_size;

    // Before the special registers: KVM checks a long-mode EFER against the
    // CPU model this table describes.
    const int cpuid = platform_of(vm)->cpuid == kCpuidFullModel ? kvm_cpuid_set_supported(vm)
                                                                 : kvm_cpuid_set_long_mode_only(vm);
    if (cpuid != 0) return -1;

    kvm_sregs sregs;
    if (ioctl(vm->vcpu_fd, KVM_GET_SREGS, &sregs) < 0) {
        set_error(vm, "KVM_GET_SREGS failed");
        return -1;
    }
    const boot_cpu_state boot = boot_cpu_state_of(vm);
    load_boot_sregs(&sregs, boot);
    if (ioctl(vm->vcpu_fd, KVM_SET_SREGS, &sregs) < 0) {
        set_error(vm, "KVM_SET_SREGS failed");
        return -1;
    }

    kvm_regs regs;
    memset(&regs, 0, sizeof regs);
    regs.rflags = boot.rflags;
    regs.rip = boot.rip;
    regs.rsp = boot.rsp;
    regs.rsi = boot.rsi;
    if (ioctl(vm->vcpu_fd, KVM_SET_REGS, &regs) < 0) {
        set_error(vm, "KVM_SET_REGS failed");
        return -1;
    }
    return 0;
}

int backend_kvm_run(vm_instance *vm) {
    if (stop_is_requested(vm)) return 0;
    struct kvm_run *run = vm->kvm_run;
    if (run == nullptr || vm->vcpu_fd < 0) return 0;

    accept_kick_on_this_thread();
    // The previous stop left immediate_exit set.  Clearing it before testing
    // the stop again pairs with backend_kvm_stop, which requests the stop
    // before setting the flag: a stop that this test misses leaves the flag
    // set for the next KVM_RUN, even when its signal came before the guest
    // was entered.
    clear_immediate_exit(run);
    if (stop_is_requested_sequenced(vm)) return 0;

    const uint64_t run_size = vm->kvm_run_size;
    kvm_idle_poll idle = {};
    // With the controllers in the kernel hlt sleeps inside KVM: the watch
    // looks for one that nothing can end, until the run ends.  Its ticks
    // need the library's own handler, which tells them from kicks.
    kvm_halt_watch_for_run watch(interrupts_in_kernel(vm) && kick_handler_is_ours(), kick_signal());
    for (;;) {
        if (stop_is_requested(vm)) return 0;
        const uint32_t kicks_before = kicks_caught();
        if (ioctl(vm->vcpu_fd, KVM_RUN, 0) < 0) {
            // A stop and continue of the whole process (Ctrl-Z and fg, a
            // debugger) also takes every thread out of KVM_RUN with EINTR,
            // and no signal is caught: the guest runs on, as after a tick
            // of the halt watch, which looks at the vCPU first.  Any other
            // failure ends the run, EINTR from a stop's signal included;
            // the vCPU keeps its state for a later start.
            if (errno == EINTR && kicks_caught() == kicks_before) {
                if (watch.watch.armed && kvm_vcpu_halted_for_good(vm)) {
                    exit_reason_note(vm, kExitHalted);
                    return 0;
                }
                continue;
            }
            if (errno != EINTR) {
                char text[128];
                snprintf(text, sizeof text, "KVM_RUN failed: %s", strerror(errno));
                exit_reason_note_error(vm, text);
            }
            return 0;
        }

        switch (run->exit_reason) {
            case KVM_EXIT_HLT:
                if (!idle_halt(vm, kKvmHaltWaitUs, nullptr, nullptr)) return 0;
                break;
            case KVM_EXIT_SHUTDOWN:
                exit_reason_note(vm, kExitReset);
                return 0;
            case KVM_EXIT_INTERNAL_ERROR:
            case KVM_EXIT_FAIL_ENTRY:
                // KVM cannot run this vCPU: entering it again only repeats
                // the same exit at full speed.  Not a stop request, so a
                // later start tries again.
                note_vcpu_failure(vm, run);
                return 0;
            case KVM_EXIT_IO:
                if (kvm_serve_port_io(vm, run, run_size, &idle) &&
                    !kvm_hold_idle_poll(vm, run, &idle, kIdleHoldUs)) {
                    return 0;
                }
                break;
            default:
                // Nothing to serve (an MMIO access, an interrupt window...):
                // enter the guest again.
                break;
        }
    }
}

void backend_kvm_stop(vm_instance *vm) {
    request_stop_sequenced(vm);
    idle_wait_wake(vm);
    // A guest that never exits on its own is only brought out of KVM_RUN by a
    // signal; immediate_exit covers a signal that lands before KVM_RUN is
    // entered.  vm->thread is the worker's handle, not yet joined (vm_stop
    // joins it after this call), so signalling it is safe even if it ended.
    if (vm->kvm_run != nullptr) set_immediate_exit(vm->kvm_run);
    if (vm->thread != 0 && kick_is_caught()) pthread_kill(vm->thread, kick_signal());
}

void backend_kvm_cleanup(vm_instance *vm) {
    if (vm->kvm_run != nullptr) {
        munmap(vm->kvm_run, vm->kvm_run_size);
        vm->kvm_run = nullptr;
        vm->kvm_run_size = 0;
    }
    if (vm->vcpu_fd >= 0) {
        close(vm->vcpu_fd);
        vm->vcpu_fd = -1;
    }
    if (vm->vm_fd >= 0) {
        close(vm->vm_fd);
        vm->vm_fd = -1;
    }
    if (vm->kvm_fd >= 0) {
        close(vm->kvm_fd);
        vm->kvm_fd = -1;
    }
}
