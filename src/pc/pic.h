// The interpreter's 8259A pair: master at 0x20/0x21, slave at 0xA0/0xA1 on
// the master's IR2, as on a PC/AT.  Under KVM the kernel's own controller
// serves these ports instead.
//
// Inputs are edge-triggered unless ICW1 asks for level mode: a rising level
// latches the request in IRR, where it stays, masked or not, until an
// acknowledge takes it; lowering the line does not withdraw it.  The slave's
// INT output drives the master's IR2 through the same edge logic.  The ELCR
// (0x4D0/0x4D1) is not here: Linux on this platform never sets a line to
// level mode.  ICW4's 8080/8085 mode and buffered mode change nothing: the
// vector is always the x86 one.
#pragma once

#include <stdint.h>

// One 8259A.  Bits of the 8-bit fields are IR0..IR7.
struct pic_chip {
    uint8_t irr;          // latched requests (edge mode)
    uint8_t isr;          // in service
    uint8_t imr;          // masked
    uint8_t lines;        // input levels as last set, for edge detection
    uint8_t vector_base;  // ICW2, low three bits clear
    uint8_t icw3;         // master: IRs with a slave; slave: its identity
    uint8_t init_next;    // 0 when initialised, else the ICW (2-4) the data port expects
    uint8_t lowest;       // the IR with the lowest priority: 7 until rotated
    bool icw4_expected;   // ICW1 IC4
    bool single;          // ICW1 SNGL: no cascade, no ICW3
    bool level_triggered; // ICW1 LTIM: requests follow the input levels
    bool auto_eoi;        // ICW4 AEOI
    bool special_nested;  // ICW4 SFNM: a slave may interrupt its own IR in service
    bool rotate_on_auto_eoi;
    bool special_mask;    // OCW3 SMM: masked IRs in service block nothing
    bool read_isr;        // OCW3: the command port reads ISR, not IRR
    bool poll;            // OCW3 P: the next command-port read is a poll
};

struct pic_pair {
    pic_chip master;
    pic_chip slave;
};

// Power-on state, as a PC BIOS leaves the pair: cascade on IR2, vectors 0x08
// and 0x70, every line masked, nothing requested or in service.
void pic_reset(pic_pair *pic);

bool pic_is_port(uint16_t port);

// ICW1-ICW4, OCW1 (mask), OCW2 (EOI, specific EOI, rotations, set priority),
// OCW3 (IRR/ISR read select, poll, special mask).  Other ports are ignored.
void pic_write(pic_pair *pic, uint16_t port, uint8_t value);

// Data ports: IMR.  Command ports: IRR or ISR as OCW3 selected, or the poll
// word (0x80 | level, or 0 when nothing is requested) after a poll command,
// which acknowledges like INTA.  Other ports read 0xFF.
uint8_t pic_read(pic_pair *pic, uint16_t port);

// irq 0..15, level 0 or 1.  IRQ 2 is the cascade and has no input of its own;
// it and numbers above 15 are ignored.
void pic_set_line(pic_pair *pic, unsigned irq, int level);

// The INTR output: an unmasked request of higher priority than what is in
// service.
bool pic_interrupt_pending(const pic_pair *pic);

// The INTA cycle: returns the vector and moves the request from IRR to ISR
// (not with auto-EOI).  When nothing is requested any more, the master answers
// with its IR7 vector; when the master's IR2 was latched but the slave has
// nothing, the master takes IR2 into service and the slave answers with its
// IR7 vector (IRQ 15).  Neither spurious answer sets a bit in the answering
// chip's ISR.
uint8_t pic_acknowledge(pic_pair *pic);
