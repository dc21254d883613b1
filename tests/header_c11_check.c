/* Compiled as strict C11: the public header must stand on its own. */
#include "nimbrava-vm.h"

int main(void) {
    vm_instance *vm = 0;
    (void)vm;
    return vm_status(0) == -1 ? 0 : 1;
}
