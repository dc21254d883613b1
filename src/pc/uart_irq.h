// The serial port's interrupts where the platform record wires its line
// (IRQ 4 on the PC platform): which source is pending, what IIR reports,
// and the level of the line that follows.  uart.cpp calls in after the
// register accesses that can change a source and after the host's ring
// transfers.  Never called where the line goes nowhere.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// Whether stdin_rb holds a byte (uart.cpp): the line status's data-ready bit
// and the receive interrupt's source.  Takes the ring's lock.
bool uart_input_waiting(vm_instance *vm);

// Bytes of room in stdout_rb the transmitter needs to count as empty on
// "pc": a FIFO's load, since the 8250 driver writes up to 16 bytes after one
// THRE without looking at the line status between them.
constexpr uint32_t kUartTransmitFifoDepth = 16;

// Whether stdout_rb has room for kUartTransmitFifoDepth bytes (uart.cpp):
// on "pc" the line status's THRE and TEMT bits and the gate of the
// transmitter-empty interrupt.  While it has not, the transmitter is busy
// and the guest waits for the host to read.  Takes the ring's lock.
bool uart_transmitter_has_room(vm_instance *vm);

// Worker: whether the receiver looks empty to the guest although stdin_rb
// may hold input: the receive interrupt is enabled and the guest has taken
// a burst's worth since its last IIR read that found nothing pending.
bool uart_irq_input_held(const vm_instance *vm);

// Worker: a byte was taken from RBR.
void uart_irq_received(vm_instance *vm);

// Worker: a byte was written to THR and, transmission being instant, is out:
// the transmitter-empty interrupt is pending again, raised once stdout_rb
// has room.
void uart_irq_transmitted(vm_instance *vm);

// Worker: IER was written; `before` is its previous value.  Enabling the
// transmitter-empty interrupt makes it pending, as on a 16550 whose THR is
// empty; while stdout_rb has no room it waits for the room.
void uart_irq_ier_written(vm_instance *vm, uint8_t before);

// Worker: a read of IIR.  Received data (0x04) comes before transmitter
// empty (0x02, only while stdout_rb has room), which this read then clears;
// 0x01 when nothing is pending; bits 7-6 set while FCR enables the FIFO.
uint8_t uart_irq_read_iir(vm_instance *vm);

// Worker: a register that gates a source changed (MCR, or RBR found empty).
void uart_irq_update(vm_instance *vm);

// Any host thread, after bytes entered stdin_rb: raises the line when the
// guest armed the receive interrupt.  Touches no register.
void uart_irq_input_queued(vm_instance *vm);

// Any host thread, after bytes left stdout_rb: raises the line when the
// guest armed the transmitter-empty interrupt and the ring now has room.
// Touches no register.
void uart_irq_output_taken(vm_instance *vm);
