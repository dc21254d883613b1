// The interpreter's 8254 timer at 0x40-0x43, clocked at 1193182 Hz, and the
// system control port 0x61 that gates its channel 2 and reads its output.
// Channel 0's OUT is IRQ 0; channel 1 counts but drives nothing; channel 2's
// gate is 0x61 bit 0 and its OUT reads back in bit 5.  Under KVM the kernel's
// own timer serves these ports instead.
//
// Nothing here reads a clock: every call takes the time as nanoseconds of
// one monotonic clock, and the counters are computed from the time elapsed
// since pit_reset, however long, in constant time.  Time never runs back: a
// call with an earlier time than one before it acts at the later one.
//
// Modes 0-5 with binary or BCD counts, counts of 0 meaning 65536 (10000 in
// BCD), the low-byte, high-byte and low-then-high access modes, the counter
// latch and the read-back command (count and status).  A count is loaded on
// the clock after it is written and reloads as the 8254 does: modes 0, 1, 4
// and 5 at once (1 and 5 at the next trigger), mode 2 at the end of the
// current period, mode 3 at the end of the current half-cycle.  Counts the
// 8254 forbids run as follows: a count of 1 in mode 2 keeps OUT low, in mode 3
// keeps it high; neither interrupts.
#pragma once

#include <stdint.h>

constexpr uint32_t PIT_INPUT_HZ = 1193182;

// Times inside a channel are in input clocks since pit_reset.
struct pit_channel {
    uint8_t mode;            // 0-5 as it counts (6 and 7 count as 2 and 3)
    uint8_t mode_bits;       // M2-M0 as written, for the status byte
    uint8_t access;          // 1 low byte, 2 high byte, 3 low then high
    bool bcd;
    bool gate;
    bool write_high_next;    // low-then-high: the low byte is in, the high byte next
    bool read_high_next;     // low-then-high: the next read returns the high byte
    uint8_t low_written;
    uint16_t count_register; // the last whole count written
    bool count_written;      // since the control word
    uint8_t latch_left;      // bytes of a latched count still to read
    uint16_t latched;
    bool status_latched;
    uint8_t status;
    int64_t null_until;      // the clock at which the written count reaches the counter
    // The counting element.
    bool loaded;             // it holds a count; otherwise it keeps `held`
    uint32_t held;
    uint32_t initial;        // the count it was loaded with, 1..65536
    int64_t load_tick;       // the clock at which it was loaded
    bool out_before_load;    // mode 1: OUT from a trigger until that clock
    // Modes 0, 1, 4, 5: clocks counted so far, and since when it counts.
    bool running;
    int64_t run_from;
    int64_t counted_before;
    // Modes 2 and 3: a count written while counting takes over at next_from,
    // as if loaded at next_load_tick.
    bool next_pending;
    int64_t next_from;
    int64_t next_load_tick;
    uint32_t next_initial;
};

struct pit_state {
    pit_channel channel[3];
    uint64_t epoch_ns;       // the time of pit_reset: clock 0
    int64_t last_tick;       // the latest clock any call acted at
    int64_t irq0_seen_tick;  // channel 0's rises up to here are accounted for
    bool irq0_rose;          // one of them is still to be reported by pit_advance
    uint8_t port61;          // 0x61 bits 0-3 as written
};

// Power-on state at `now_ns`: no channel programmed, every OUT low, channel 2
// gated off.
void pit_reset(pit_state *pit, uint64_t now_ns);

// 0x40-0x43 and 0x61.
bool pit_is_port(uint16_t port);

void pit_write(pit_state *pit, uint16_t port, uint8_t value, uint64_t now_ns);

// Counters: a latched status, then a latched count, else the count as it
// is now.  0x43 reads 0xFF.  0x61: bits 0-3 as written, bit 4 the refresh
// toggle (flips every 18 clocks, about 15 us), bit 5 channel 2's OUT.
uint8_t pit_read(pit_state *pit, uint16_t port, uint64_t now_ns);

// Brings the timer to `now_ns`: the level of channel 0's OUT (IRQ 0's line)
// now, and whether it rose since the last call, writes included.  The caller
// hands it to the PIC so that no rise is lost, even one followed by a fall:
//     pit_irq0 irq0 = pit_advance(pit, now);
//     if (irq0.rose) { pic_set_line(pic, 0, 0); pic_set_line(pic, 0, 1); }
//     pic_set_line(pic, 0, irq0.level);
// Rises between two calls coalesce into one, as a masked 8259A input would.
struct pit_irq0 {
    int level;
    bool rose;
};
pit_irq0 pit_advance(pit_state *pit, uint64_t now_ns);

// When channel 0's OUT next rises, in ns on the same clock: the first
// nanosecond of the clock at which it rises, at most `now_ns` when a rise
// already awaits pit_advance, UINT64_MAX when it never will.  A halted CPU
// sleeps until then.
uint64_t pit_next_irq0_ns(const pit_state *pit, uint64_t now_ns);
