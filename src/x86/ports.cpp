// The system interpreter's port map: its own interrupt controller and timer
// first, then the devices every backend shares (serial port, CMOS clock,
// power-off).
#include "ports.h"

#include "clock.h"
#include "idle_poll.h"
#include "operands.h"
#include "run.h"
#include "shared_state.h"

namespace {

// The guest only polls an empty console (idle_poll.h): the read is held.  A
// stop that ends the hold leaves the answer as it was; the run loop ends at
// the instruction's tail.
uint32_t hold_idle_poll(x86_machine *m, unsigned size, uint32_t seen) {
    uint32_t status;
    idle_poll_hold(m->vm, static_cast<int>(size), seen, kIdleHoldUs, &status);
    return status;
}

}  // namespace

uint32_t x86_port_in(x86_machine *m, uint16_t port, unsigned size) {
    if (pic_is_port(port)) return pic_read(&m->pic, port);
    if (pit_is_port(port)) return pit_read(&m->pit, port, x86_now_ns());
    uint32_t value = devices_handle_in(m->vm, port, static_cast<int>(size));
    if (idle_poll_note(&m->empty_line_status_reads, true, port, value)) value = hold_idle_poll(m, size, value);
    // A serial register read can change the port's interrupt line.
    x86_sample_irq_lines(m);
    return value & static_cast<uint32_t>(x86_size_mask(size));
}

void x86_port_out(x86_machine *m, uint16_t port, unsigned size, uint32_t value) {
    m->empty_line_status_reads = 0;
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
