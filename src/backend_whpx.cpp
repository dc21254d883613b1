// Placeholder for the Windows Hypervisor Platform, which a Linux host never
// has.  Creation never selects it; only vm_stop and the statistics know the
// backend value.
#include <stdio.h>

#include "nimbrava-vm.h"

int backend_whpx_available(void) {
    return 0;
}

int backend_whpx_init(vm_instance *vm) {
    snprintf(vm->error, sizeof vm->error, "%s", "WHPX is only available on Windows");
    return -1;
}

int backend_whpx_run(vm_instance *) {
    return -1;
}

void backend_whpx_stop(vm_instance *) {}

void backend_whpx_cleanup(vm_instance *) {}
