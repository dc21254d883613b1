// Placeholder until the serial port lands.
#include "nimbrava-vm.h"

void uart_init(uart_state *) {}
void uart_write(vm_instance *, uint16_t, uint8_t) {}
int uart_read(vm_instance *, uint16_t) {
    return -1;
}
