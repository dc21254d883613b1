// The 16550-style serial port at 0x3F8..0x3FF: the guest's console.  A
// register model without timing, FIFO or loopback: a transmitted byte is in
// stdout_rb once the OUT is handled, and the line status is computed at
// every read.  Only the worker thread touches the registers.
// Where the platform record wires the port's interrupt line (the PC
// platform), the interrupt registers come alive (uart_irq.cpp holds that
// part, reached from the accesses that change a source); where it says so,
// the transmitter reports itself busy while stdout_rb has no room, so that
// a guest that waits for THRE loses no byte to a host that reads slowly.
#include "console_events.h"
#include "devices_internal.h"
#include "idle_wait.h"
#include "nimbrava-vm.h"
#include "pc/uart_irq.h"
#include "platform.h"
#include "shared_state.h"

namespace {

constexpr uint16_t kFirstPort = 0x3F8;
constexpr uint16_t kPortCount = 8;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kIirNoInterrupt = 0x01;
// Transmit holding register and transmitter empty: a transmit completes at
// once, and where the transmitter waits only while the host has left room
// for it.
constexpr uint8_t kLsrTransmitterIdle = 0x60;
constexpr uint8_t kLsrDataReady = 0x01;

// Whether the platform wires the port's interrupt line: then IER, IIR and
// FCR do what a 16550's do.
bool interrupts_wired(const vm_instance *vm) {
    return platform_of(vm)->serial_irq != kNoIrqLine;
}

bool transmitter_waits(const vm_instance *vm) {
    return platform_of(vm)->serial_transmitter_waits;
}

// Input held back for the next interrupt (uart_irq.cpp) is not data ready yet.
bool input_ready(vm_instance *vm) {
    if (interrupts_wired(vm) && uart_irq_input_held(vm)) return false;
    return uart_input_waiting(vm);
}

uint8_t line_status(vm_instance *vm) {
    const uint8_t transmitter = !transmitter_waits(vm) || uart_transmitter_has_room(vm) ? kLsrTransmitterIdle : 0;
    return input_ready(vm) ? (transmitter | kLsrDataReady) : transmitter;
}

// A full output ring drops the byte, but the guest still transmitted it;
// where the transmitter waits only a guest that ignored THRE gets that far.
void transmit(vm_instance *vm, uint8_t value) {
    ring_buffer_write(&vm->stdout_rb, &value, 1);
    console_events_output_queued(vm);
    bump_counter_single_writer(&vm->stdout_bytes, 1);
    if (interrupts_wired(vm)) uart_irq_transmitted(vm);
}

uint8_t receive(vm_instance *vm) {
    uint8_t value = 0;
    if (interrupts_wired(vm) && uart_irq_input_held(vm)) return value;
    const bool taken = ring_buffer_read(&vm->stdin_rb, &value, 1) == 1;
    if (taken) console_events_input_taken(vm);
    if (!interrupts_wired(vm)) return value;
    if (taken) uart_irq_received(vm);
    else uart_irq_update(vm);
    return value;
}

void write_ier(vm_instance *vm, uint8_t value) {
    const uint8_t before = vm->uart.ier;
    vm->uart.ier = value;
    if (interrupts_wired(vm)) uart_irq_ier_written(vm, before);
}

void write_mcr(vm_instance *vm, uint8_t value) {
    vm->uart.mcr = value;
    if (interrupts_wired(vm)) uart_irq_update(vm);
}

uint8_t read_iir(vm_instance *vm) {
    if (interrupts_wired(vm)) return uart_irq_read_iir(vm);
    const uint8_t iir = vm->uart.iir;
    vm->uart.iir = kIirNoInterrupt;
    return iir;
}

}  // namespace

// Taken under the ring's lock: host threads fill stdin_rb while the worker reads.
bool uart_input_waiting(vm_instance *vm) {
    pthread_mutex_lock(&vm->stdin_rb.lock);
    const uint32_t count = vm->stdin_rb.count;
    pthread_mutex_unlock(&vm->stdin_rb.lock);
    return count != 0;
}

// Under the ring's lock too: host threads drain stdout_rb while the worker writes.
bool uart_transmitter_has_room(vm_instance *vm) {
    pthread_mutex_lock(&vm->stdout_rb.lock);
    const uint32_t count = vm->stdout_rb.count;
    pthread_mutex_unlock(&vm->stdout_rb.lock);
    return RING_BUFFER_SIZE - count >= kUartTransmitFifoDepth;
}

void uart_init(uart_state *uart) {
    uart->dll = 0x00;
    uart->dlm = 0x00;
    uart->ier = 0x00;
    uart->iir = kIirNoInterrupt;
    uart->fcr = 0x00;
    uart->lcr = 0x00;
    uart->mcr = 0x08;  // OUT2
    uart->lsr = kLsrTransmitterIdle;
    uart->msr = 0xB0;  // carrier detect, data set ready, clear to send
    uart->scr = 0x00;
    uart->dlab = 0;
}

void uart_reset(vm_instance *vm) {
    uart_init(&vm->uart);
    vm->uart.mcr = platform_of(vm)->serial_mcr_at_reset;
}

// After the ring write, so the line's decision sees the new bytes.
void uart_host_queued_input(vm_instance *vm) {
    if (interrupts_wired(vm)) uart_irq_input_queued(vm);
}

// After the ring read, so the line's decision and a polling worker's look
// see the room: it ends a busy transmitter.
void uart_host_took_output(vm_instance *vm) {
    if (!transmitter_waits(vm)) return;
    if (interrupts_wired(vm)) uart_irq_output_taken(vm);
    idle_wait_wake(vm);
}

void uart_write(vm_instance *vm, uint16_t port, uint8_t value) {
    // The guest picks the port: only the eight ports of the device select a register.
    const uint16_t offset = static_cast<uint16_t>(port - kFirstPort);
    if (offset >= kPortCount) return;
    uart_state *uart = &vm->uart;
    switch (offset) {
    case 0:
        if (uart->dlab) uart->dll = value;
        else transmit(vm, value);
        break;
    case 1:
        if (uart->dlab) uart->dlm = value;
        else write_ier(vm, value);
        break;
    case 2: uart->fcr = value; break;
    case 3:
        uart->lcr = value;
        uart->dlab = (value & kLcrDlab) ? 1 : 0;
        break;
    case 4: write_mcr(vm, value); break;
    case 5: break;  // line status is computed, not stored
    case 6: break;  // modem status is constant
    case 7: uart->scr = value; break;
    }
}

int uart_read(vm_instance *vm, uint16_t port) {
    const uint16_t offset = static_cast<uint16_t>(port - kFirstPort);
    if (offset >= kPortCount) return -1;
    uart_state *uart = &vm->uart;
    switch (offset) {
    case 0: return uart->dlab ? uart->dll : receive(vm);
    case 1: return uart->dlab ? uart->dlm : uart->ier;
    case 2: return read_iir(vm);
    case 3: return uart->lcr;
    case 4: return uart->mcr;
    case 5: return line_status(vm);
    case 6: return uart->msr;
    case 7: return uart->scr;
    }
    return -1;
}
