// The serial port's interrupts on the PC platform: which source is pending,
// what IIR reports, and the level of IRQ 4 that follows.  uart.cpp calls in
// after the register accesses that can change a source; vm_write_stdin calls
// in after it queued input.  Never called on the minimal platform.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// Whether stdin_rb holds a byte (uart.cpp): the line status's data-ready bit
// and the receive interrupt's source.  Takes the ring's lock.
bool uart_input_waiting(vm_instance *vm);

// Worker: a byte was written to THR and, transmission being instant, is out:
// the transmitter-empty interrupt is pending again.
void uart_irq_transmitted(vm_instance *vm);

// Worker: IER was written; `before` is its previous value.  Enabling the
// transmitter-empty interrupt while THR is empty (it always is) makes it
// pending, as on a 16550.
void uart_irq_ier_written(vm_instance *vm, uint8_t before);

// Worker: a read of IIR.  Received data (0x04) comes before transmitter
// empty (0x02), which this read then clears; 0x01 when nothing is pending;
// bits 7-6 set while FCR enables the FIFO.
uint8_t uart_irq_read_iir(vm_instance *vm);

// Worker: a register that gates a source changed (MCR, or RBR taken).
void uart_irq_update(vm_instance *vm);

// Any host thread, after bytes entered stdin_rb: raises the line when the
// guest armed the receive interrupt.  Touches no register.
void uart_irq_input_queued(vm_instance *vm);
