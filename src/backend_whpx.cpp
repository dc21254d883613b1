// Placeholder until the WHPX placeholder lands.
#include "nimbrava-vm.h"

int backend_whpx_available(void) {
    return 0;
}
int backend_whpx_init(vm_instance *) {
    return -1;
}
int backend_whpx_run(vm_instance *) {
    return -1;
}
void backend_whpx_stop(vm_instance *) {}
void backend_whpx_cleanup(vm_instance *) {}
