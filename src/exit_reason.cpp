#include "exit_reason.h"

#include <stdio.h>

namespace {

// An internal error being recorded: its text is written between taking the
// reason and publishing it, so no reader sees the reason without the text.
constexpr int32_t kExitRecording = -1;

bool take_end(vm_instance *vm, int32_t reason) {
    int32_t running = kExitRunning;
    return __atomic_compare_exchange_n(&vm->exit_reason, &running, reason, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

}  // namespace

const char *exit_reason_word(int32_t reason) {
    switch (reason) {
        case kExitStopped: return "stopped";
        case kExitPowerOff: return "poweroff";
        case kExitReset: return "reset";
        case kExitHalted: return "halted";
        case kExitInternalError: return "internal_error";
        case kExitLeftRam: return "left_ram";
        default: return "running";
    }
}

void exit_reason_restart(vm_instance *vm) {
    __atomic_store_n(&vm->exit_reason, kExitRunning, __ATOMIC_RELEASE);
}

void exit_reason_note(vm_instance *vm, exit_reason reason) {
    take_end(vm, reason);
}

void exit_reason_note_error(vm_instance *vm, const char *text) {
    if (!take_end(vm, kExitRecording)) return;
    snprintf(vm->error, sizeof vm->error, "%s", text);
    __atomic_store_n(&vm->exit_reason, kExitInternalError, __ATOMIC_RELEASE);
}

int32_t exit_reason_load(const vm_instance *vm) {
    return __atomic_load_n(&vm->exit_reason, __ATOMIC_ACQUIRE);
}
