// The counters are never stepped: each channel keeps when it was loaded and
// with what, and its value and OUT at any clock follow from the difference.
// Clocks are counted in int64_t: the latest nanosecond a uint64_t can hold is
// about 2.2e16 clocks, far from overflowing, and a mode 3 reload may place a
// cycle's start slightly before clock 0.
#include "pit.h"

namespace {

using tick = int64_t;

constexpr tick kNever = INT64_MAX;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint16_t kCounterPort = 0x40, kControlPort = 0x43, kSystemControlPort = 0x61;
constexpr uint8_t kPort61Writable = 0x0F, kPort61Gate2 = 0x01;
constexpr uint8_t kPort61Refresh = 0x10, kPort61Out2 = 0x20;
constexpr tick kRefreshClocks = 18;

constexpr uint8_t kAccessLow = 1, kAccessHigh = 2, kAccessLowHigh = 3;
constexpr uint8_t kReadBack = 3;  // the select field of a read-back command
constexpr uint8_t kReadBackNoCount = 0x20, kReadBackNoStatus = 0x10;

tick clock_at(const pit_state *pit, uint64_t now_ns) {
    tick t = 0;
    if (now_ns > pit->epoch_ns) {
        const unsigned __int128 elapsed = now_ns - pit->epoch_ns;
        t = static_cast<tick>(elapsed * PIT_INPUT_HZ / kNsPerSecond);
    }
    return t > pit->last_tick ? t : pit->last_tick;
}

tick catch_up_clock(pit_state *pit, uint64_t now_ns) {
    pit->last_tick = clock_at(pit, now_ns);
    return pit->last_tick;
}

// The first nanosecond at which clock_at reaches `t`.
uint64_t first_ns_of(const pit_state *pit, tick t) {
    const unsigned __int128 clocks = static_cast<unsigned __int128>(t);
    const unsigned __int128 at = pit->epoch_ns + (clocks * kNsPerSecond + PIT_INPUT_HZ - 1) / PIT_INPUT_HZ;
    return at > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(at);
}

bool is_periodic(const pit_channel *ch) { return ch->mode == 2 || ch->mode == 3; }
bool is_strobe(const pit_channel *ch) { return ch->mode == 4 || ch->mode == 5; }
bool is_gate_triggered(const pit_channel *ch) { return ch->mode == 1 || ch->mode == 5; }

uint32_t modulus(const pit_channel *ch) { return ch->bcd ? 10000 : 65536; }

uint32_t wrap(const pit_channel *ch, int64_t value) {
    const int64_t m = modulus(ch);
    const int64_t r = value % m;
    return static_cast<uint32_t>(r < 0 ? r + m : r);
}

// The written count as a number of clocks; digits above 9 in BCD count for
// what they are.
uint32_t count_of(const pit_channel *ch, uint16_t raw) {
    uint32_t value = raw;
    if (ch->bcd)
        value = (raw >> 12) * 1000u + ((raw >> 8) & 15u) * 100u + ((raw >> 4) & 15u) * 10u + (raw & 15u);
    return value == 0 ? modulus(ch) : value;
}

uint16_t encode(const pit_channel *ch, uint32_t value) {
    if (!ch->bcd) return static_cast<uint16_t>(value);
    return static_cast<uint16_t>((value / 1000) << 12 | (value / 100 % 10) << 8 | (value / 10 % 10) << 4 |
                                 value % 10);
}

// Modes 0, 1, 4 and 5.
int64_t counted(const pit_channel *ch, tick t) {
    int64_t n = ch->counted_before;
    if (ch->running && t > ch->run_from) n += t - ch->run_from;
    return n;
}

// Modes 2 and 3: cycles of `initial` clocks from `load` on, each starting
// with OUT high.
struct cycle {
    tick load;
    uint32_t initial;
};

cycle cycle_at(const pit_channel *ch, tick t) {
    if (ch->next_pending && t >= ch->next_from) return {ch->next_load_tick, ch->next_initial};
    return {ch->load_tick, ch->initial};
}

// How long OUT stays high at the start of a cycle: all but the last clock in
// mode 2, the longer half in mode 3.
uint32_t high_clocks(const pit_channel *ch, uint32_t initial) {
    return ch->mode == 3 ? (initial + 1) / 2 : initial - 1;
}

// Clocks into the cycle.  Until the load (the clock of the write) the
// counter already reads as loaded.
uint32_t phase(cycle c, tick t) {
    if (t <= c.load) return 0;
    return static_cast<uint32_t>((t - c.load) % c.initial);
}

uint32_t periodic_value(const pit_channel *ch, cycle c, uint32_t p) {
    if (ch->mode == 2) return wrap(ch, static_cast<int64_t>(c.initial) - p);
    // Mode 3 counts by two from the even part of the count, in each half.
    const uint32_t high = high_clocks(ch, c.initial);
    const uint32_t into_half = p < high ? p : p - high;
    return wrap(ch, static_cast<int64_t>(c.initial & ~1u) - 2 * static_cast<int64_t>(into_half));
}

// The first rise of OUT after clock `after` in a cycle: at each reload.  A
// cycle of one clock has no low part (mode 3) or no high part (mode 2).
tick next_cycle_rise(cycle c, tick after) {
    if (c.initial < 2) return kNever;
    if (after < c.load + c.initial) return c.load + c.initial;
    return c.load + ((after - c.load) / c.initial + 1) * c.initial;
}

uint32_t value_at(const pit_channel *ch, tick t) {
    // A held value may come from a binary count read in BCD.
    if (!ch->loaded) return wrap(ch, ch->held);
    if (is_periodic(ch)) {
        if (!ch->gate) return wrap(ch, ch->held);
        const cycle c = cycle_at(ch, t);
        return periodic_value(ch, c, phase(c, t));
    }
    return wrap(ch, static_cast<int64_t>(ch->initial) - counted(ch, t));
}

bool out_at(const pit_channel *ch, tick t) {
    if (!ch->loaded) return ch->mode != 0;
    if (is_periodic(ch)) {
        if (!ch->gate) return true;
        const cycle c = cycle_at(ch, t);
        return phase(c, t) < high_clocks(ch, c.initial);
    }
    // A retrigger leaves OUT as it was until the count loads.
    if (ch->mode == 1 && t < ch->load_tick) return ch->out_before_load;
    const int64_t n = counted(ch, t);
    if (is_strobe(ch)) return n != ch->initial;
    return n >= ch->initial;
}

tick next_rise(const pit_channel *ch, tick after) {
    if (!ch->loaded) return kNever;
    if (is_periodic(ch)) {
        if (!ch->gate) return kNever;
        if (ch->next_pending && after < ch->next_from) {
            const tick r = next_cycle_rise({ch->load_tick, ch->initial}, after);
            if (r <= ch->next_from) return r;
            return next_cycle_rise({ch->next_load_tick, ch->next_initial}, ch->next_from - 1);
        }
        return next_cycle_rise(cycle_at(ch, after), after);
    }
    if (!ch->running) return kNever;
    // OUT rises when the count reaches 0 (modes 0, 1), or a clock later at
    // the end of the strobe (modes 4, 5); only once per count.
    const int64_t target = static_cast<int64_t>(ch->initial) + (is_strobe(ch) ? 1 : 0);
    if (ch->counted_before >= target) return kNever;
    const tick r = ch->run_from + (target - ch->counted_before);
    return r > after ? r : kNever;
}

// Makes a pending mode 2/3 count the current one once its time has come.
void settle(pit_channel *ch, tick t) {
    if (!ch->next_pending || t < ch->next_from) return;
    ch->load_tick = ch->next_load_tick;
    ch->initial = ch->next_initial;
    ch->next_pending = false;
}

// A count written to a counting mode 2/3 channel at clock t: mode 2 takes it
// at the next reload, mode 3 at the end of the current half-cycle, from
// where its own cycle runs in the half OUT then enters.
void schedule_next_count(pit_channel *ch, tick t, uint32_t initial) {
    const uint32_t p = phase({ch->load_tick, ch->initial}, t);
    const tick cycle_start = t - p;
    const uint32_t high = high_clocks(ch, ch->initial);
    ch->next_pending = true;
    ch->next_initial = initial;
    if (ch->mode == 3 && p < high && high < ch->initial) {
        ch->next_from = cycle_start + high;
        ch->next_load_tick = ch->next_from - high_clocks(ch, initial);
    } else {
        ch->next_from = cycle_start + ch->initial;
        ch->next_load_tick = ch->next_from;
    }
    ch->null_until = ch->next_from;
}

void load_count(pit_channel *ch, tick t) {
    const uint32_t initial = count_of(ch, ch->count_register);
    ch->count_written = true;
    if (is_gate_triggered(ch)) {
        // Waits for the next rising edge of the gate.
        ch->null_until = kNever;
        return;
    }
    if (is_periodic(ch) && ch->loaded && ch->gate) {
        if (t < ch->load_tick) {
            ch->initial = initial;  // the earlier count never got in
        } else {
            schedule_next_count(ch, t, initial);
        }
        return;
    }
    ch->loaded = true;
    ch->initial = initial;
    ch->load_tick = t + 1;
    ch->counted_before = 0;
    ch->run_from = t + 1;
    ch->running = ch->gate;
    ch->next_pending = false;
    ch->held = wrap(ch, initial);
    ch->null_until = ch->gate || !is_periodic(ch) ? t + 1 : kNever;
}

void write_counter(pit_channel *ch, uint8_t value, tick t) {
    settle(ch, t);
    switch (ch->access) {
    case kAccessLow:
        ch->count_register = value;
        break;
    case kAccessHigh:
        ch->count_register = static_cast<uint16_t>(value << 8);
        break;
    default:
        if (!ch->write_high_next) {
            ch->low_written = value;
            ch->write_high_next = true;
            if (ch->mode == 0) {
                // Mode 0 stops counting and drops OUT until the high byte.
                ch->held = value_at(ch, t);
                ch->loaded = false;
                ch->running = false;
                ch->null_until = kNever;
            }
            return;
        }
        ch->count_register = static_cast<uint16_t>(ch->low_written | value << 8);
        ch->write_high_next = false;
        break;
    }
    load_count(ch, t);
}

void set_gate(pit_channel *ch, bool level, tick t) {
    if (level == ch->gate) return;
    settle(ch, t);
    if (!level) {
        if (is_periodic(ch) && ch->loaded) {
            // Counting stops and OUT goes high; a count waiting for the
            // reload now waits for the gate.
            ch->held = value_at(ch, t);
            if (ch->next_pending) {
                ch->initial = ch->next_initial;
                ch->next_pending = false;
                ch->null_until = kNever;
            }
        } else if (!is_gate_triggered(ch) && ch->running) {
            ch->counted_before = counted(ch, t);
            ch->running = false;
        }
        ch->gate = false;
        return;
    }
    ch->gate = true;
    if (is_gate_triggered(ch)) {
        if (!ch->count_written) return;
        ch->out_before_load = out_at(ch, t);
        ch->loaded = true;
        ch->initial = count_of(ch, ch->count_register);
        ch->load_tick = t + 1;
        ch->run_from = t + 1;
        ch->counted_before = 0;
        ch->running = true;
        ch->null_until = t + 1;
    } else if (is_periodic(ch)) {
        if (!ch->loaded) return;
        ch->load_tick = t + 1;
        if (ch->null_until == kNever) ch->null_until = t + 1;
    } else if (ch->loaded) {
        ch->run_from = t > ch->load_tick ? t : ch->load_tick;
        ch->running = true;
    }
}

void latch_count(pit_channel *ch, tick t) {
    if (ch->latch_left) return;  // the first latch holds until read
    ch->latched = encode(ch, value_at(ch, t));
    ch->latch_left = ch->access == kAccessLowHigh ? 2 : 1;
}

void latch_status(pit_channel *ch, tick t) {
    if (ch->status_latched) return;
    ch->status = static_cast<uint8_t>((out_at(ch, t) ? 0x80 : 0) | (t < ch->null_until ? 0x40 : 0) |
                                      ch->access << 4 | ch->mode_bits << 1 | (ch->bcd ? 1 : 0));
    ch->status_latched = true;
}

void program_channel(pit_channel *ch, uint8_t value, tick t) {
    settle(ch, t);
    ch->held = value_at(ch, t);
    ch->mode_bits = (value >> 1) & 7;
    ch->mode = ch->mode_bits > 5 ? ch->mode_bits - 4 : ch->mode_bits;
    ch->access = (value >> 4) & 3;
    ch->bcd = (value & 1) != 0;
    ch->write_high_next = false;
    ch->read_high_next = false;
    ch->latch_left = 0;
    ch->status_latched = false;
    ch->count_written = false;
    ch->loaded = false;
    ch->running = false;
    ch->next_pending = false;
    ch->null_until = kNever;
}

void write_control(pit_state *pit, uint8_t value, tick t) {
    const uint8_t select = value >> 6;
    if (select == kReadBack) {
        for (unsigned i = 0; i < 3; i++) {
            if ((value & (2u << i)) == 0) continue;
            if ((value & kReadBackNoCount) == 0) latch_count(&pit->channel[i], t);
            if ((value & kReadBackNoStatus) == 0) latch_status(&pit->channel[i], t);
        }
        return;
    }
    pit_channel *ch = &pit->channel[select];
    if (((value >> 4) & 3) == 0) {
        latch_count(ch, t);
        return;
    }
    program_channel(ch, value, t);
}

uint8_t read_counter(pit_channel *ch, tick t) {
    if (ch->status_latched) {
        ch->status_latched = false;
        return ch->status;
    }
    const bool from_latch = ch->latch_left != 0;
    const uint16_t value = from_latch ? ch->latched : encode(ch, value_at(ch, t));
    if (from_latch) ch->latch_left--;
    bool high = ch->access == kAccessHigh;
    if (ch->access == kAccessLowHigh) {
        high = ch->read_high_next;
        ch->read_high_next = !ch->read_high_next;
    }
    return static_cast<uint8_t>(high ? value >> 8 : value);
}

// Accounts for channel 0's rises up to clock t, before anything changes it.
void note_irq0(pit_state *pit, tick t) {
    if (t <= pit->irq0_seen_tick) return;
    if (next_rise(&pit->channel[0], pit->irq0_seen_tick) <= t) pit->irq0_rose = true;
    pit->irq0_seen_tick = t;
}

}  // namespace

void pit_reset(pit_state *pit, uint64_t now_ns) {
    *pit = pit_state{};
    pit->epoch_ns = now_ns;
    for (unsigned i = 0; i < 3; i++) {
        pit_channel *ch = &pit->channel[i];
        ch->access = kAccessLowHigh;
        ch->null_until = kNever;
        ch->gate = i != 2;  // channels 0 and 1 are gated on by the board
    }
}

bool pit_is_port(uint16_t port) {
    return (port >= kCounterPort && port <= kControlPort) || port == kSystemControlPort;
}

void pit_write(pit_state *pit, uint16_t port, uint8_t value, uint64_t now_ns) {
    if (!pit_is_port(port)) return;
    const tick t = catch_up_clock(pit, now_ns);
    note_irq0(pit, t);
    const bool irq0_before = out_at(&pit->channel[0], t);
    if (port == kSystemControlPort) {
        pit->port61 = value & kPort61Writable;
        set_gate(&pit->channel[2], (value & kPort61Gate2) != 0, t);
    } else if (port == kControlPort) {
        write_control(pit, value, t);
    } else {
        write_counter(&pit->channel[port - kCounterPort], value, t);
    }
    // A control word or count can raise OUT by itself (mode 2 after mode 0).
    if (!irq0_before && out_at(&pit->channel[0], t)) pit->irq0_rose = true;
}

uint8_t pit_read(pit_state *pit, uint16_t port, uint64_t now_ns) {
    if (!pit_is_port(port) || port == kControlPort) return 0xFF;
    const tick t = catch_up_clock(pit, now_ns);
    if (port == kSystemControlPort) {
        uint8_t value = pit->port61;
        if ((t / kRefreshClocks) & 1) value |= kPort61Refresh;
        if (out_at(&pit->channel[2], t)) value |= kPort61Out2;
        return value;
    }
    return read_counter(&pit->channel[port - kCounterPort], t);
}

pit_irq0 pit_advance(pit_state *pit, uint64_t now_ns) {
    const tick t = catch_up_clock(pit, now_ns);
    note_irq0(pit, t);
    settle(&pit->channel[0], t);
    const pit_irq0 result = {out_at(&pit->channel[0], t) ? 1 : 0, pit->irq0_rose};
    pit->irq0_rose = false;
    return result;
}

uint64_t pit_next_irq0_ns(const pit_state *pit, uint64_t now_ns) {
    if (pit->irq0_rose) return now_ns;
    const tick r = next_rise(&pit->channel[0], pit->irq0_seen_tick);
    if (r == kNever) return UINT64_MAX;
    const uint64_t at = first_ns_of(pit, r);
    return r <= clock_at(pit, now_ns) && at > now_ns ? now_ns : at;
}
