// Serial interrupts of the PC platform.  The registers stay the worker's;
// what the worker shares with host threads is what it has armed
// (serial_irq_rx_armed, serial_irq_tx_armed) and the line's level, all
// under serial_irq_lock, so that a host thread can raise IRQ 4 itself when it
// queues input, or reads output that made room, for a guest halted inside
// KVM_RUN: that guest makes no exit at which the worker could notice.
//
// The line follows a level: high while OUT2 is set and a source is pending,
// as a 16550's interrupt output does; the PIC and I/O APIC take ISA line 4
// as edge-triggered, so an interrupt is delivered when the level rises.
// Transmitter empty is pending once a byte has gone out or the interrupt was
// enabled, until an IIR read reports it or THR is written; it is raised only
// while stdout_rb has room, which the host's reads give back.
//
// Races, and why none loses an interrupt:
// - The host queues a byte while the worker takes the last one and finds the
//   ring empty.  Each side decides the level under the lock and reads the
//   ring's count inside it; the host's ring write comes before its decision,
//   so whichever decision is taken last sees the byte, and the line is never
//   left low while armed input waits.  Output is the mirror image: the host
//   reads (room appears) while the worker transmits (room goes); each reads
//   the count under the lock after its own change.
// - The guest arms a source (IER, MCR) while the host queues or reads: the
//   worker publishes "armed" and decides in one locked step, so either it
//   sees the ring's change or the host, deciding after it, sees the arming.
// - A host decision may lower the line only when the worker's next one would
//   too: it runs after the host's own change to a ring, which only adds a
//   reason for the line, and it uses the worker's last published sources.
// - KVM_IRQ_LINE is a VM request, safe while the worker is inside KVM_RUN;
//   the in-kernel controller wakes the halted vCPU.  With the machine
//   stopped, the interrupt waits in the controller for the next start.
// - Input faster than any line: the host can keep stdin_rb full while the
//   guest's handler runs, and Linux's 8250 handler gives up after 512
//   passes with a source still pending.  The line would then stay high, and
//   an edge-triggered input never interrupts again: neither received data
//   nor a transmitter-empty the driver enables later would ever be served.
//   So the receiver shows at most kReceiveBurst bytes per handler run: at
//   the bound it looks empty until an IIR read finds nothing to report,
//   which drops the line, and only then shows the rest, raising it afresh.
// - Lock order: serial_irq_lock, then a ring lock inside it; vm_write_stdin
//   and vm_read_stdout release the ring lock before taking serial_irq_lock.
//   The worker's locked section is short (two ring reads and at most one
//   ioctl), so a host thread waits microseconds at most.
#include "uart_irq.h"

#include <pthread.h>

#include "platform.h"

namespace {

constexpr uint8_t kIerReceive = 0x01;
constexpr uint8_t kIerTransmit = 0x02;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kFcrFifoEnable = 0x01;
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirTransmitterEmpty = 0x02;
constexpr uint8_t kIirReceivedData = 0x04;
constexpr uint8_t kIirFifoEnabled = 0xC0;
// One pass of Linux's receive loop, which takes up to 256 bytes: its
// handler then ends long before the 512 passes after which it gives up.
constexpr uint32_t kReceiveBurst = 256;

bool receive_interrupt_enabled(const vm_instance *vm) {
    return (vm->uart.ier & kIerReceive) != 0;
}

// Under serial_irq_lock: the line to the level the armed sources ask for.
void refresh_line_locked(vm_instance *vm) {
    const bool transmit = vm->serial_irq_tx_armed && uart_transmitter_has_room(vm);
    const bool receive = vm->serial_irq_rx_armed && uart_input_waiting(vm);
    const uint8_t want = transmit || receive ? 1 : 0;
    if (want == vm->serial_irq_level) return;
    vm->serial_irq_level = want;
    platform_set_irq_line(vm, static_cast<uint32_t>(platform_of(vm)->serial_irq), want);
}

// A host thread changed a ring: the worker's published sources, the rings
// as they are now.
void refresh_line_from_host(vm_instance *vm) {
    pthread_mutex_lock(&vm->serial_irq_lock);
    refresh_line_locked(vm);
    pthread_mutex_unlock(&vm->serial_irq_lock);
}

}  // namespace

void uart_irq_update(vm_instance *vm) {
    const uart_state *uart = &vm->uart;
    const bool out2 = (uart->mcr & kMcrOut2) != 0;
    pthread_mutex_lock(&vm->serial_irq_lock);
    vm->serial_irq_rx_armed = out2 && receive_interrupt_enabled(vm) && !uart_irq_input_held(vm);
    vm->serial_irq_tx_armed = out2 && (uart->ier & kIerTransmit) != 0 && vm->thre_pending != 0;
    refresh_line_locked(vm);
    pthread_mutex_unlock(&vm->serial_irq_lock);
}

bool uart_irq_input_held(const vm_instance *vm) {
    return receive_interrupt_enabled(vm) && vm->serial_rx_burst_taken >= kReceiveBurst;
}

void uart_irq_received(vm_instance *vm) {
    if (receive_interrupt_enabled(vm)) vm->serial_rx_burst_taken++;
    uart_irq_update(vm);
}

void uart_irq_transmitted(vm_instance *vm) {
    vm->thre_pending = 1;
    uart_irq_update(vm);
}

void uart_irq_ier_written(vm_instance *vm, uint8_t before) {
    if ((before & kIerTransmit) == 0 && (vm->uart.ier & kIerTransmit) != 0) vm->thre_pending = 1;
    // With the receive interrupt off nothing holds input back, and turning
    // it on again starts a fresh burst.
    if (!receive_interrupt_enabled(vm)) vm->serial_rx_burst_taken = 0;
    uart_irq_update(vm);
}

uint8_t uart_irq_read_iir(vm_instance *vm) {
    const uart_state *uart = &vm->uart;
    uint8_t id = kIirNone;
    if (receive_interrupt_enabled(vm) && !uart_irq_input_held(vm) && uart_input_waiting(vm)) {
        id = kIirReceivedData;
    } else if ((uart->ier & kIerTransmit) != 0 && vm->thre_pending != 0 && uart_transmitter_has_room(vm)) {
        id = kIirTransmitterEmpty;
        vm->thre_pending = 0;  // reported, so acknowledged
    }
    uart_irq_update(vm);
    // Nothing to report: the line is low now, so input held back since the
    // handler began raises it again, an edge that calls the handler anew.
    if (id == kIirNone && vm->serial_rx_burst_taken != 0) {
        vm->serial_rx_burst_taken = 0;
        uart_irq_update(vm);
    }
    return (uart->fcr & kFcrFifoEnable) != 0 ? static_cast<uint8_t>(id | kIirFifoEnabled) : id;
}

void uart_irq_input_queued(vm_instance *vm) {
    refresh_line_from_host(vm);
}

void uart_irq_output_taken(vm_instance *vm) {
    refresh_line_from_host(vm);
}
