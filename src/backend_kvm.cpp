// Placeholder until the KVM backend lands: never available.
#include <string.h>

#include "nimbrava-vm.h"

int backend_kvm_available(void) {
    return 0;
}
int backend_kvm_init(vm_instance *vm) {
    strcpy(vm->error, "Cannot open /dev/kvm");
    return -1;
}
int backend_kvm_run(vm_instance *) {
    return 0;
}
void backend_kvm_stop(vm_instance *) {}
void backend_kvm_cleanup(vm_instance *) {}
