// The system interpreter's port map: its own interrupt controller and timer
// first, then the devices every backend shares (serial port, CMOS clock,
// power-off).
#include "ports.h"

#include "clock.h"
#include "operands.h"
#include "run.h"

uint32_t x86_port_in(x86_machine *m, uint16_t port, unsigned size) {
    if (pic_is_port(port)) return pic_read(&m->pic, port);
    if (pit_is_port(port)) return pit_read(&m->pit, port, x86_now_ns());
    const uint32_t value = devices_handle_in(m->vm, port, static_cast<int>(size));
    // A serial register read can change the port's interrupt line.
    x86_sample_irq_lines(m);
    return value & static_cast<uint32_t>(x86_size_mask(size));
}

void x86_port_out(x86_machine *m, uint16_t port, unsigned size, uint32_t value) {
    if (pic_is_port(port)) {
        pic_write(&m->pic, port, static_cast<uint8_t>(value));
        return;
    }
    if (pit_is_port(port)) {
        pit_write(&m->pit, port, static_cast<uint8_t>(value), x86_now_ns());
        return;
    }
    devices_handle_out(m->vm, port, value, static_cast<int>(size));
    x86_sample_irq_lines(m);
}
