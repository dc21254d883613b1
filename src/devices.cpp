// Placeholder until the port map lands.
#include "nimbrava-vm.h"

void devices_init(vm_instance *vm) {
    uart_init(&vm->uart);
}
void devices_handle_out(vm_instance *, uint16_t, uint32_t, int) {}
uint32_t devices_handle_in(vm_instance *, uint16_t, int) {
    return 0xFFFFFFFFu;
}
