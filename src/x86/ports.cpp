// The system interpreter's port I/O: the PC platform's port map, which
// routes the interpreter's own interrupt controller and timer as well as the
// devices every backend shares (serial port, CMOS clock, power-off, PCI).
#include "ports.h"

#include "clock.h"
#include "idle_wait.h"
#include "operands.h"
#include "run.h"
#include "shared_state.h"

namespace {

constexpr uint16_t kLineStatusPort = 0x3FD;
constexpr uint32_t kLineStatusDataReady = 0x01;
// As under KVM: from this many empty line-status reads in a row on, each
// further one waits for a change of the line status or a stop, at most
// kIdleHoldUs, before it is answered, so that a guest polling an idle
// console, or a busy transmitter, costs next to nothing.
constexpr uint32_t kIdlePollReads = 64;
constexpr unsigned kIdleHoldUs = 10000;

// The guest only polls: wait until the line status changes from `seen`
// (input comes, or the host's read frees a busy transmitter), a stop is
// asked for or the hold ends, then answer with the line status as it is then.
uint32_t hold_idle_poll(x86_machine *m, unsigned size, uint32_t seen) {
    vm_instance *vm = m->vm;
    const struct timespec deadline = idle_wait_deadline(kIdleHoldUs);
    for (;;) {
        // Announced before looking: input, output taken or a stop that this
        // look misses finds the announcement and wakes the sleep (idle_wait.cpp).
        announce_idle_wait(vm);
        const uint32_t status = devices_handle_in(vm, kLineStatusPort, static_cast<int>(size));
        if (status != seen || stop_is_requested_sequenced(vm) ||
            !idle_wait_sleep_until(vm, &deadline)) {
            retract_idle_wait(vm);
            return devices_handle_in(vm, kLineStatusPort, static_cast<int>(size));
        }
    }
}

}  // namespace

uint32_t x86_port_in(x86_machine *m, uint16_t port, unsigned size) {
    uint32_t value = devices_handle_in(m->vm, port, static_cast<int>(size));
    if (port == kLineStatusPort && (value & kLineStatusDataReady) == 0) {
        if (m->empty_line_status_reads < kIdlePollReads) m->empty_line_status_reads++;
        if (m->empty_line_status_reads >= kIdlePollReads) value = hold_idle_poll(m, size, value);
    } else {
        m->empty_line_status_reads = 0;
    }
    // A serial register read can change the port's interrupt line.
    x86_sample_irq_lines(m);
    return value & static_cast<uint32_t>(x86_size_mask(size));
}

void x86_port_out(x86_machine *m, uint16_t port, unsigned size, uint32_t value) {
    m->empty_line_status_reads = 0;
    devices_handle_out(m->vm, port, value, static_cast<int>(size));
    x86_sample_irq_lines(m);
}
