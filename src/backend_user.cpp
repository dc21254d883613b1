// Placeholder until the interpreter lands: idles until a stop.
#include "idle_sleep.h"
#include "nimbrava-vm.h"
#include "shared_state.h"

int backend_user_init(vm_instance *vm) {
    vm->regs = vcpu_regs{};
    vm->regs.rip = vm->entry_point;
    return 0;
}
int backend_user_run(vm_instance *vm) {
    while (!stop_is_requested(vm)) idle_sleep_us(1000);
    return 0;
}
void backend_user_stop(vm_instance *vm) {
    request_stop(vm);
}
void backend_user_cleanup(vm_instance *) {}
