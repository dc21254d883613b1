/*
 * Runs a periodic timer aimed at one thread and reads the vCPU's state to detect a final halt.
 * Arming sets `armed` only once the timer is running, so disarming never touches an invalid
 * handle.
 */
#include "kvm_halt_watch.h"

#include <linux/kvm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint64_t kFlagInterruptsEnabled = 0x200;

// The tick's signal carries this address as its value, so the handler tells
// it from a kick sent by vm_stop or from outside.
char s_tick_tag;

}  // namespace

void kvm_halt_watch_arm(kvm_halt_watch *watch, int signal) {
    watch->armed = false;
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event.sigev_value.sival_ptr = &s_tick_tag;
    // The calling thread is the target, so the worker must arm the watch itself.
    event._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &event, &watch->timer) != 0) return;
    struct itimerspec period;
    memset(&period, 0, sizeof period);
    // 250 ms gives 250000000 ns; tv_nsec must stay below 1000000000, so a period of 1000 ms or
    // more would be refused.
    period.it_interval.tv_nsec = static_cast<long>(kKvmHaltWatchPeriodMs) * 1000000;
    // A zero it_value would leave the timer disarmed.
    period.it_value = period.it_interval;
    if (timer_settime(watch->timer, 0, &period, nullptr) != 0) {
        timer_delete(watch->timer);
        return;
    }
    watch->armed = true;
}

void kvm_halt_watch_disarm(kvm_halt_watch *watch) {
    if (!watch->armed) return;
    timer_delete(watch->timer);
    watch->armed = false;
}

bool kvm_halt_watch_is_tick(const siginfo_t *info) {
    return info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_ptr == &s_tick_tag;
}

// A failed query counts as not halted.
bool kvm_vcpu_halted_for_good(const vm_instance *vm) {
    kvm_mp_state state;
    if (ioctl(vm->vcpu_fd, KVM_GET_MP_STATE, &state) != 0 || state.mp_state != KVM_MP_STATE_HALTED) return false;
    kvm_regs regs;
    if (ioctl(vm->vcpu_fd, KVM_GET_REGS, &regs) != 0) return false;
    return (regs.rflags & kFlagInterruptsEnabled) == 0;
}
