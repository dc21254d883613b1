// The 8254 and port 0x61 with time driven by hand: counter values and OUT
// at given clocks in every mode, byte sequencing, latches and read-back, the
// channel 2 gate, the sequences of Linux's TSC calibrations against a
// simulated TSC, when IRQ 0 next rises, the fastest counts, huge time jumps,
// and the timer delivering Linux's tick through the 8259A.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/pic.h"
#include "pc/pit.h"

namespace {

// Channel ports are formed as kCh0 plus the channel number, so channel 1 is reached at 0x41
// without a constant of its own.
constexpr uint16_t kCh0 = 0x40, kCh2 = 0x42, kControl = 0x43, kPort61 = 0x61;
// Stands for "no rise" in a script. It can't collide with a clock there because script clocks
// start at 0, and run() turns it into UINT64_MAX before comparing.
constexpr int64_t kNever = -1;

// pit_reset's time: anything but 0, so that times are taken from the reset.
constexpr uint64_t kEpoch = 5'000'000'123;

// The first nanosecond of input clock k after the reset.
uint64_t at(int64_t k) {
    // Rounds up, because a clock that starts between two nanoseconds is first visible at the later
    // one: clock 1 starts at 838.1 ns, and 838 still belongs to clock 0, so the answer is 839. The
    // product needs 128 bits since k * 1e9 passes 64 bits near clock 1.8e10, and HugeTimes asks
    // for clocks above 1e15.
    const unsigned __int128 ns = (static_cast<unsigned __int128>(k) * 1'000'000'000 + PIT_INPUT_HZ - 1) / PIT_INPUT_HZ;
    return kEpoch + static_cast<uint64_t>(ns);
}

// The first two are raw port accesses. count and out are short sequences of a command and reads,
// so they use up latches like a guest's own accesses would, and advance and next call the two
// functions that report IRQ 0.
enum class op { write, read, count, out, advance, next };

// One action on the PIT together with its expected result. The meaning of port, value and extra
// depends on `what`, so steps are built with the helpers below rather than by hand.
struct step {
    op what;
    int64_t tick;
    uint16_t port;  // write, read; the channel for count and out
    int value;      // write: the byte; read, count, out: the expected value (-1: any); advance: the level
    int64_t extra;  // advance: 1 if it rose; next: the clock expected, or kNever
};

// Only the low 8 bits of the value reach the PIT, as run() casts it to a byte.
step w(int64_t tick, uint16_t port, int value) { return {op::write, tick, port, value, 0}; }
step r(int64_t tick, uint16_t port, int expected) { return {op::read, tick, port, expected, 0}; }
// The channel's count through a counter latch command, then low and high byte.
step count(int64_t tick, unsigned ch, int expected) { return {op::count, tick, static_cast<uint16_t>(ch), expected, 0}; }
// The channel's OUT through a read-back of its status.
step out(int64_t tick, unsigned ch, int level) { return {op::out, tick, static_cast<uint16_t>(ch), level, 0}; }
// `rose` is separate from the level because a rise may have come and gone since the last advance:
// level 0 with rose true is a valid expectation.
step adv(int64_t tick, int level, bool rose) { return {op::advance, tick, 0, level, rose ? 1 : 0}; }
// `tick` is the time of the question and `expected` the clock of the answer. A rise that has
// already passed but wasn't reported is expected at the asking time, or at its own clock when only
// the advance has yet to see it.
step next(int64_t tick, int64_t expected) { return {op::next, tick, 0, 0, expected}; }

using script = std::vector<step>;

// Plays the steps in order on one PIT. Order matters even among steps of the same clock, since
// reads move the byte sequence on and an advance uses up a rise. Clocks may also go backwards,
// which TimeNeverRunsBack relies on.
void run(pit_state *pit, const std::vector<step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const step &s = steps[i];
        // Every step of a kind fails at the same source line, so the trace is what identifies the
        // step, by its index in the joined script and its clock.
        SCOPED_TRACE("step " + std::to_string(i) + " at clock " + std::to_string(s.tick));
        const uint64_t now = at(s.tick);
        switch (s.what) {
        case op::write:
            pit_write(pit, s.port, static_cast<uint8_t>(s.value), now);
            break;
        case op::read:
            EXPECT_EQ(pit_read(pit, s.port, now), s.value) << "port 0x" << std::hex << s.port;
            break;
        case op::count: {
            // A counter latch command has the channel in bits 7-6 and zeros in bits 5-4, giving
            // 0x00 for channel 0 and 0x80 for channel 2. The channel must be programmed for low
            // then high byte with no half-finished read; with one-byte access both reads would
            // return the same byte, which is why those scenarios use r().
            pit_write(pit, kControl, static_cast<uint8_t>(s.port << 6), now);
            const int low = pit_read(pit, static_cast<uint16_t>(kCh0 + s.port), now);
            const int high = pit_read(pit, static_cast<uint16_t>(kCh0 + s.port), now);
            EXPECT_EQ(low | high << 8, s.value) << "channel " << s.port;
            break;
        }
        case op::out:
            // A read-back command with the count bit set (don't latch) and the status bit clear
            // (latch), and the channel selected by bit ch + 1: 0xE2 for channel 0, 0xE8 for
            // channel 2. The shift binds tighter than the |. OUT is bit 7 of the status byte.
            pit_write(pit, kControl, static_cast<uint8_t>(0xE0 | 2 << s.port), now);
            EXPECT_EQ(pit_read(pit, static_cast<uint16_t>(kCh0 + s.port), now) >> 7, s.value) << "channel " << s.port;
            break;
        case op::advance: {
            // An advance consumes the rises it reports, so a second one at the same clock must
            // expect rose to be false.
            const pit_irq0 irq0 = pit_advance(pit, now);
            EXPECT_EQ(irq0.level, s.value);
            EXPECT_EQ(irq0.rose, s.extra != 0);
            break;
        }
        case op::next:
            // kNever is tested before at() is called, as at() is meant for clocks from 0 up.
            EXPECT_EQ(pit_next_irq0_ns(pit, now), s.extra == kNever ? UINT64_MAX : at(s.extra));
            break;
        }
    }
}

struct scenario {
    const char *what;
    std::vector<step> steps;
};

// Each row gets a PIT freshly reset at kEpoch, so rows are independent and every clock in a row
// counts from that reset.
void run_scenarios(const std::vector<scenario> &rows) {
    for (const scenario &row : rows) {
        SCOPED_TRACE(row.what);
        pit_state pit;
        pit_reset(&pit, kEpoch);
        run(&pit, row.steps);
    }
}

// A control word and a count for channel `ch`, written at clock `tick`.
std::vector<step> program(int64_t tick, unsigned ch, int control, int count) {
    const uint16_t port = static_cast<uint16_t>(kCh0 + ch);
    std::vector<step> steps = {w(tick, kControl, control)};
    // Bits 5-4 of the control word choose which bytes the channel accepts, and writing any others
    // would upset the byte sequence. With 0x24 (high byte only) and count 0x0100, the single byte
    // 0x01 is written; with 0x34 the same count goes out as 0x00, then 0x01. For BCD the count is
    // given as hex digits, so 0x0100 means decimal 100.
    switch ((control >> 4) & 3) {
    case 1:
        steps.push_back(w(tick, port, count & 0xFF));
        break;
    case 2:
        steps.push_back(w(tick, port, count >> 8));
        break;
    default:
        steps.push_back(w(tick, port, count & 0xFF));
        steps.push_back(w(tick, port, count >> 8));
    }
    return steps;
}

// Joins scripts end to end, the left one running first. Both operands must already be vectors,
// since a bare brace list can't be an operand of +; that is why the rows spell out script{...}.
std::vector<step> operator+(std::vector<step> a, const std::vector<step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Uses raw nanoseconds instead of at(), so that both sides of a clock's edge can be probed, and
// then checks at() itself against fixed numbers, because all the scripted tests depend on it.
TEST(Pit, CountsFromTheResetTimeOnTheInputClock) {
    pit_state pit;
    pit_reset(&pit, kEpoch);
    // Channel 0 runs in mode 0 from 100 for the first few clocks. Channel 1 runs in mode 2 with
    // period 11932 to show that no error builds up over a whole second.
    run(&pit, program(0, 0, 0x30, 100) + program(0, 1, 0x74, 11932));
    // Clock 1 starts 839 ns after the reset, clock 2 at 1677 ns; one second
    // is 1193182 clocks exactly.  A count is loaded on the clock after it is
    // written and decremented from the next one.
    struct probe {
        uint64_t ns_after_reset;
        unsigned ch;
        int expected;
    };
    // The last pair straddles one full second. The period starts at clock 1, so clock 1193182 is
    // 1193181 clocks in, that is 99 periods and 11913 clocks, leaving 11932 - 11913 = 19. One
    // nanosecond earlier it is still clock 1193181 and the count is 20.
    const probe probes[] = {{0, 0, 100},          {838, 0, 100},      {839, 0, 100},         {1676, 0, 100},
                            {1677, 0, 99},        {2515, 0, 98},      {999'999'999, 1, 20},  {1'000'000'000, 1, 19}};
    for (const probe &p : probes) {
        SCOPED_TRACE(std::to_string(p.ns_after_reset) + " ns");
        const uint64_t now = kEpoch + p.ns_after_reset;
        // The same latch and two reads as a count step, written out because a step can only name
        // whole clocks.
        pit_write(&pit, kControl, static_cast<uint8_t>(p.ch << 6), now);
        const int low = pit_read(&pit, static_cast<uint16_t>(kCh0 + p.ch), now);
        EXPECT_EQ(low | pit_read(&pit, static_cast<uint16_t>(kCh0 + p.ch), now) << 8, p.expected);
    }
    EXPECT_EQ(at(1), kEpoch + 839);
    EXPECT_EQ(at(2), kEpoch + 1677);
    EXPECT_EQ(at(1193182), kEpoch + 1'000'000'000);
}

TEST(Pit, ValuesAndOutInEachMode) {
    // In the control words bits 7-6 are the channel, 5-4 the access, 3-1 the mode and bit 0 BCD:
    // 0x36 is channel 0, both bytes, mode 3, binary. A count N written at clock 0 is loaded at
    // clock 1, so in modes 0, 2 and 4 it reads N - (k - 1) at clock k: N = 4 reads 1 at clock 4.
    // In mode 3 with N = 5 the count goes 4, 2, 0 while OUT is high at clocks 1 to 3, then 4, 2
    // while it is low at clocks 4 and 5.
    run_scenarios({
        {"mode 0: OUT rises N+1 clocks after the write, the count runs on past 0",
         program(0, 0, 0x30, 3) + script{out(0, 0, 0), count(1, 0, 3), count(2, 0, 2), count(3, 0, 1),
                                                   out(3, 0, 0), count(4, 0, 0), out(4, 0, 1), count(5, 0, 0xFFFF),
                                                   count(4 + 65536, 0, 0), out(4 + 65536, 0, 1)}},
        {"mode 0 count 0 is 65536",
         program(0, 0, 0x30, 0) + script{count(1, 0, 0), count(2, 0, 0xFFFF), count(65536, 0, 1),
                                                   out(65536, 0, 0), count(65537, 0, 0), out(65537, 0, 1)}},
        {"mode 2: OUT low for the clock the count is 1, then reload",
         program(0, 0, 0x34, 4) + script{count(1, 0, 4), out(1, 0, 1), count(2, 0, 3), count(3, 0, 2),
                                                   count(4, 0, 1), out(4, 0, 0), count(5, 0, 4), out(5, 0, 1),
                                                   count(8, 0, 1), out(8, 0, 0), count(9, 0, 4), out(9, 0, 1)}},
        {"mode 2 at Linux's HZ=100 count",
         program(0, 0, 0x34, 11932) + script{count(11932, 0, 1), out(11932, 0, 0), count(11933, 0, 11932),
                                                       out(11933, 0, 1), count(1193182, 0, 19)}},
        {"mode 3 even count: two halves of N/2 clocks, counting by two",
         program(0, 0, 0x36, 4) + script{count(1, 0, 4), out(1, 0, 1), count(2, 0, 2), out(2, 0, 1),
                                                   count(3, 0, 4), out(3, 0, 0), count(4, 0, 2), out(4, 0, 0),
                                                   count(5, 0, 4), out(5, 0, 1)}},
        {"mode 3 odd count: high one clock longer, from N-1",
         program(0, 0, 0x36, 5) + script{count(1, 0, 4), count(2, 0, 2), count(3, 0, 0), out(3, 0, 1),
                                                   count(4, 0, 4), out(4, 0, 0), count(5, 0, 2), out(5, 0, 0),
                                                   count(6, 0, 4), out(6, 0, 1)}},
        {"mode 3 count 0 is 65536",
         program(0, 0, 0x36, 0) + script{count(1, 0, 0), count(2, 0, 0xFFFE), count(32768, 0, 2),
                                                   out(32768, 0, 1), count(32769, 0, 0), out(32769, 0, 0),
                                                   count(32770, 0, 0xFFFE), out(65536, 0, 0), out(65537, 0, 1)}},
        {"mode 4: OUT low for one clock at count 0, once",
         program(0, 0, 0x38, 3) + script{out(0, 0, 1), count(1, 0, 3), count(3, 0, 1), out(3, 0, 1),
                                                   count(4, 0, 0), out(4, 0, 0), count(5, 0, 0xFFFF), out(5, 0, 1),
                                                   count(4 + 65536, 0, 0), out(4 + 65536, 0, 1)}},
        {"modes 6 and 7 count as 2 and 3",
         program(0, 0, 0x3C, 4) + program(0, 1, 0x7E, 4) +
             script{out(3, 1, 0), out(4, 0, 0), count(4, 1, 2), count(5, 0, 4), out(5, 1, 1)}},
        {"BCD: mode 2 from 100 decimal",
         program(0, 0, 0x35, 0x0100) + script{count(1, 0, 0x0100), count(2, 0, 0x0099),
                                                        count(100, 0, 0x0001), out(100, 0, 0), count(101, 0, 0x0100)}},
        {"BCD: count 0 is 10000",
         program(0, 0, 0x31, 0) + script{count(1, 0, 0x0000), count(2, 0, 0x9999), out(10000, 0, 0),
                                                   count(10001, 0, 0x0000), out(10001, 0, 1)}},
        {"mode 1 on a channel whose gate never rises: OUT rises with the control word and waits high",
         program(0, 0, 0x32, 5) + script{adv(1, 1, true), out(1, 0, 1), out(100, 0, 1), next(100, kNever)}},
        {"channel 1 as a BIOS programs it for refresh", program(0, 1, 0x74, 18) +
                                                            script{count(18, 1, 1), out(18, 1, 0),
                                                                              count(19, 1, 18), out(19, 1, 1)}},
    });
}

// Covers what the one-byte ports do with 16-bit counts: which byte comes next, what a latch holds
// and for how long, and what read-back returns first.
TEST(Pit, ByteSequencingLatchesAndReadBack) {
    // Latch example: count 1000 latched at clock 11 is 1000 - 10 = 990 = 0x3DE, so 0xDE and 0x03
    // come out at clocks 500 and 900, and the next read is live again with 1000 - 900 = 100.
    // Without a latch the halves can disagree: from 0xFFFF the count is 0xFF00 at clock 256 and
    // 0xFEFF at 257, so the pair reads 0x00, 0xFE. In status 0xF4, bit 7 is OUT, bit 6 says the
    // new count isn't loaded yet, and 0x34 repeats access and mode; loading turns it into 0xB4.
    run_scenarios({
        {"low byte only: the high byte is 0 and every read gives the low byte",
         program(0, 0, 0x14, 0x20) + script{r(1, kCh0, 0x20), r(2, kCh0, 0x1F), r(2, kCh0, 0x1F)}},
        {"high byte only: the low byte is 0 and every read gives the high byte",
         program(0, 0, 0x24, 0x0100) + script{r(1, kCh0, 0x01), r(2, kCh0, 0x00), r(2, kCh0, 0x00),
                                                      r(257, kCh0, 0x01)}},
        {"low then high: nothing loads until the high byte",
         {w(0, kControl, 0x34), w(0, kCh0, 0x00), out(50, 0, 1), w(100, kCh0, 0x10), count(101, 0, 0x1000),
          count(102, 0, 0x0FFF)}},
        {"mode 0: the low byte alone stops the count and drops OUT",
         program(0, 0, 0x30, 100) +
             script{out(200, 0, 1), w(200, kCh0, 50), out(200, 0, 0), count(300, 0, 65437),
                               out(300, 0, 0), w(300, kCh0, 0), count(301, 0, 50), out(350, 0, 0), out(351, 0, 1)}},
        {"a latched count holds while time passes, until both bytes are read",
         program(0, 0, 0x34, 1000) +
             script{w(11, kControl, 0x00), r(500, kCh0, 0xDE), r(900, kCh0, 0x03), r(901, kCh0, 100),
                               r(902, kCh0, 0)}},
        {"a second latch before the first is read is ignored",
         program(0, 0, 0x34, 1000) +
             script{w(21, kControl, 0x00), w(31, kControl, 0x00), r(40, kCh0, 0xD4), r(40, kCh0, 0x03)}},
        {"a control word drops a latch",
         program(0, 0, 0x34, 1000) + script{w(41, kControl, 0x00), w(51, kControl, 0x34),
                                                      r(60, kCh0, 0xB6), r(60, kCh0, 0x03)}},
        {"unlatched low then high bytes come from different clocks, as pit_verify_msb reads them",
         script{w(0, kPort61, 0x01)} + program(0, 2, 0xB0, 0xFFFF) +
             script{r(256, kCh2, 0x00), r(257, kCh2, 0xFE)}},
        {"read-back status: OUT, null count until loaded, access, mode, BCD",
         {w(0, kControl, 0x34), w(0, kControl, 0xE2), r(0, kCh0, 0xF4), w(0, kCh0, 100), w(0, kCh0, 0),
          w(0, kControl, 0xE2), r(0, kCh0, 0xF4), w(1, kControl, 0xE2), r(1, kCh0, 0xB4), w(1, kControl, 0xE8),
          r(1, kCh2, 0x70), w(2, kControl, 0x3D), w(2, kControl, 0xE2), r(2, kCh0, 0xFD)}},
        {"read-back of count and status: status first, then the count; a latched status holds",
         program(0, 0, 0x34, 100) +
             script{w(100, kControl, 0xC2), w(101, kControl, 0xE2), r(150, kCh0, 0x34),
                               r(150, kCh0, 100 - 99), r(150, kCh0, 0), r(150, kCh0, 51), w(150, kControl, 0xE2),
                               r(150, kCh0, 0xB4)}},
        {"read-back latches several channels at once",
         program(0, 0, 0x34, 1000) + program(0, 2, 0xB4, 2000) + script{w(0, kPort61, 0x01)} +
             script{w(10, kControl, 0xDA), r(20, kCh0, 991 & 0xFF), r(30, kCh2, 1991 & 0xFF),
                               r(40, kCh0, 991 >> 8), r(50, kCh2, 1991 >> 8)}},
    });
}

// Channel 2 is the one whose gate software can move, through bit 0 of port 0x61, so the behaviour
// of each mode on a gate edge is tested here.
TEST(Pit, Channel2GateAndPort61) {
    // A port 0x61 read combines bits 0-3 as last written, a toggle in bit 4 and channel 2's OUT in
    // bit 5. The toggle is the parity of clock / 18: at clock 250 that is 13, so 0x10 is set, and
    // with the gate and OUT high the read is 0x31. For the retriggered pulse in mode 1, the gate's
    // second rise at clock 13 reloads 5 at clock 14, so OUT stays low through 18 and is high at
    // 19.
    run_scenarios({
        {"port 0x61: bits 0-3 as written, the refresh toggle every 18 clocks, bits 6-7 clear",
         {r(0, kPort61, 0x00), r(17, kPort61, 0x00), r(18, kPort61, 0x10), r(36, kPort61, 0x00),
          w(40, kPort61, 0xFE), r(40, kPort61, 0x0E), w(40, kPort61, 0x0A), r(54, kPort61, 0x1A)}},
        {"mode 0 with the gate low holds the count; counting starts when it rises and stops when it falls",
         program(0, 2, 0xB0, 100) +
             script{count(50, 2, 100), r(50, kPort61, 0x00), w(50, kPort61, 0x01), count(51, 2, 99),
                               w(100, kPort61, 0x00), count(100, 2, 50), count(200, 2, 50), w(200, kPort61, 0x01),
                               count(249, 2, 1), r(249, kPort61, 0x11), count(250, 2, 0), r(250, kPort61, 0x31)}},
        {"mode 2: a low gate stops the count and holds OUT high; its rise reloads",
         script{w(0, kPort61, 0x01)} + program(0, 2, 0xB4, 10) +
             script{count(10, 2, 1), r(10, kPort61, 0x01), w(10, kPort61, 0x00), r(10, kPort61, 0x20),
                               count(23, 2, 1), w(23, kPort61, 0x01), count(24, 2, 10), r(32, kPort61, 0x31),
                               r(33, kPort61, 0x11), r(34, kPort61, 0x31)}},
        {"mode 1: each rise of the gate starts a low pulse of N clocks, retriggerable",
         program(0, 2, 0xB2, 5) +
             script{r(5, kPort61, 0x20), w(10, kPort61, 0x01), r(10, kPort61, 0x21), r(11, kPort61, 0x01),
                               count(12, 2, 4), w(12, kPort61, 0x00), w(13, kPort61, 0x01), r(18, kPort61, 0x11),
                               r(19, kPort61, 0x31), count(19, 2, 0)}},
        {"mode 5: a rise of the gate starts a count that strobes OUT at 0",
         program(0, 2, 0xBA, 5) +
             script{w(10, kPort61, 0x01), r(15, kPort61, 0x21), r(16, kPort61, 0x01), r(17, kPort61, 0x21),
                               w(40, kPort61, 0x00), w(41, kPort61, 0x01), r(47, kPort61, 0x01)}},
        {"mode 5: a control word forgets the count; a rise of the gate before a new one triggers nothing",
         program(0, 2, 0xBA, 3) +
             script{w(0, kControl, 0xBA), w(5, kPort61, 0x01), r(9, kPort61, 0x21), r(10, kPort61, 0x21),
                    w(11, kCh2, 5), w(11, kCh2, 0), r(17, kPort61, 0x21), w(20, kPort61, 0x00), w(20, kPort61, 0x01),
                    r(26, kPort61, 0x11)}},
        {"mode 3 drives the speaker: OUT in bit 5 toggles every N/2 clocks",
         script{w(0, kPort61, 0x03)} + program(0, 2, 0xB6, 4) +
             script{r(1, kPort61, 0x23), r(2, kPort61, 0x23), r(3, kPort61, 0x03), r(4, kPort61, 0x03),
                               r(5, kPort61, 0x23)}},
    });
}

// A guest whose every port access takes 1 us and whose TSC runs at 3 GHz
// on the same clock as the PIT.
struct simulated_guest {
    // Not initialised here: the test has to call pit_reset before the first access.
    pit_state pit;
    // Starts well after the reset, and moves on only in inb and outb. get_cycles costs no time, so
    // the interval between two TSC readings is exactly the port accesses made between them.
    uint64_t now = at(5000);
    uint8_t inb(uint16_t port) {
        // Time passes before the access, so a get_cycles call right after it gives the very moment
        // at which the PIT was read or written.
        now += 1000;
        return pit_read(&pit, port, now);
    }
    void outb(uint8_t value, uint16_t port) {
        now += 1000;
        pit_write(&pit, port, value, now);
    }
    // 3 cycles per nanosecond; kTscKhz states the same rate and has to change with this factor.
    uint64_t get_cycles() const { return now * 3; }
};

constexpr uint64_t kTscKhz = 3'000'000;

// Times a mode 0 count on channel 2 with the TSC by polling OUT in port 0x61. It checks both the
// moment OUT is seen to rise and the frequency that follows.
TEST(Pit, LinuxPitCalibrateTscSequence) {
    simulated_guest guest;
    pit_reset(&guest.pit, kEpoch);
    // pit_calibrate_tsc(CAL_LATCH, CAL_MS, CAL_PIT_LOOPS): 10 ms on channel 2.
    const uint32_t latch = PIT_INPUT_HZ / 100;
    const unsigned ms = 10, loopmin = 1000;
    // Clears the speaker bit and raises channel 2's gate. In mode 0 the count would stand still
    // with the gate low, and the polling loop below would never end by itself.
    guest.outb(static_cast<uint8_t>((guest.inb(kPort61) & ~0x02) | 0x01), kPort61);
    // Channel 2, low then high byte, mode 0: OUT goes low now and stays low until the count has
    // run out.
    guest.outb(0xB0, kControl);
    guest.outb(latch & 0xFF, kCh2);
    guest.outb(static_cast<uint8_t>(latch >> 8), kCh2);
    // Taken right after the high byte, the write that completes the count; the count is loaded on
    // the next clock.
    const uint64_t written = guest.now;
    const uint64_t t1 = guest.get_cycles();
    uint64_t t2 = t1;
    unsigned loops = 0;
    // t2 keeps the time of the last read that still saw OUT low, so the measured interval falls
    // short of the real one by at most one 1 us read. Over 10 ms that is about 0.01%, inside the
    // 0.05% allowed at the end.
    for (uint8_t v = guest.inb(kPort61); (v & 0x20) == 0; v = guest.inb(kPort61)) {
        ASSERT_EQ(v & 0x03, 0x01);
        t2 = guest.get_cycles();
        // Bounds the wait to about 100 ms of guest time, so that an OUT stuck low fails the test
        // instead of hanging it.
        ASSERT_LT(++loops, 100000u) << "OUT never rose";
    }
    EXPECT_GE(loops, loopmin);
    // OUT rises latch + 1 clocks after the count, seen at the next 1 us read.
    const uint64_t rise = at(static_cast<int64_t>((written - kEpoch) * PIT_INPUT_HZ / 1'000'000'000) + latch + 1);
    // guest.now is the time of the first read with OUT high. The read before it came 1000 ns
    // earlier and still saw OUT low, so the rise has to lie between the two.
    EXPECT_GE(guest.now, rise);
    EXPECT_LT(guest.now, rise + 1000);
    // Cycles per millisecond are the same number as kHz.
    const uint64_t khz = (t2 - t1) / ms;
    EXPECT_NEAR(static_cast<double>(khz), static_cast<double>(kTscKhz), kTscKhz * 0.0005);
}

// quick_pit_calibrate's reads of channel 2's high byte, with its checks.
bool verify_msb(simulated_guest *g, uint8_t value) {
    g->inb(kCh2);
    return g->inb(kCh2) == value;
}

// Polls for as long as the high byte equals `value` and returns the TSC of the last match. The
// uncertainty runs from the match before that one to the first mismatch: two polls of 2 us, or
// 12000 cycles. A high byte lasts 256 clocks, about 215 us or some 107 polls, so a result of 5
// matches or fewer means that the counter wasn't seen steadily.
bool expect_msb(simulated_guest *g, uint8_t value, uint64_t *tscp, uint64_t *deltap) {
    int count = 0;
    uint64_t tsc = 0, prev_tsc = 0;
    for (; count < 50000; count++) {
        if (!verify_msb(g, value)) break;
        prev_tsc = tsc;
        tsc = g->get_cycles();
    }
    *deltap = g->get_cycles() - prev_tsc;
    *tscp = tsc;
    return count > 5;
}

TEST(Pit, LinuxQuickPitCalibrateSequence) {
    simulated_guest guest;
    pit_reset(&guest.pit, kEpoch);
    // The number of high-byte steps in 50 ms: 59659 clocks / 256 = 233. It also keeps 0xFE - i
    // from going below 0 in the loop.
    const unsigned max_iterations = 50 * PIT_INPUT_HZ / 1000 / 256;
    guest.outb(static_cast<uint8_t>((guest.inb(kPort61) & ~0x02) | 0x01), kPort61);
    guest.outb(0xB0, kControl);
    guest.outb(0xFF, kCh2);
    guest.outb(0xFF, kCh2);
    // The result is ignored. The two reads let 2 us pass, more than two clocks, so that the count
    // is loaded before its high byte is first checked.
    verify_msb(&guest, 0);
    uint64_t tsc = 0, d1 = 0, delta = 0, d2 = 0;
    ASSERT_TRUE(expect_msb(&guest, 0xFF, &tsc, &d1));
    unsigned i = 1;
    for (; i <= max_iterations; i++) {
        // Each round waits for the end of the next lower high byte. `delta` first receives an
        // absolute TSC value and only becomes an interval when `tsc`, the end of the 0xFF stretch,
        // is subtracted.
        ASSERT_TRUE(expect_msb(&guest, static_cast<uint8_t>(0xFF - i), &delta, &d2)) << "MSB " << 0xFF - i;
        delta -= tsc;
        // Checked only in the first round, to give up early if even the longest run would be too
        // imprecise. Here d1 + d2 is 24000 cycles, while one step of about 643,700 cycles times
        // 233, over 2048, is about 73,000, so the loop goes on.
        ASSERT_FALSE(i == 1 && d1 + d2 >= (delta * max_iterations) >> 11) << "error would never get below 500 ppm";
        // Continues until the uncertainty is below 1/2048 of the interval, about 488 ppm. With
        // 24000 cycles of uncertainty the interval has to exceed 49.2 million cycles, which takes
        // 77 steps of 256 clocks, roughly 16.5 ms.
        if (d1 + d2 >= delta >> 11) continue;
        // The counter must now show exactly the next high byte, which confirms that no step was
        // missed while measuring.
        ASSERT_TRUE(verify_msb(&guest, static_cast<uint8_t>(0xFE - i)));
        break;
    }
    // Leaving the loop without a break makes i equal to max_iterations + 1.
    ASSERT_LE(i, max_iterations) << "Fast TSC calibration failed";
    // The interval spans i * 256 input clocks, so multiplying by the input frequency gives cycles
    // per second, and the factor 1000 turns that into kHz.
    const uint64_t khz = delta * PIT_INPUT_HZ / (i * 256 * 1000);
    EXPECT_NEAR(static_cast<double>(khz), static_cast<double>(kTscKhz), kTscKhz * 0.0005);
}

TEST(Pit, NextIrq0InEachMode) {
    // After reset OUT is low, so a control word for modes 2, 3 or 4 is itself a rise, at clock 0.
    // In mode 2 the next ones follow at 1 + 11932 = 11933 and 23865. In mode 4, 100 written at
    // clock 0 strobes low at 101, and the rise comes at 102. In mode 3, a count of 10 written at
    // clock 20 into a period of 100 takes over when the high half ends at 51; OUT is low for 5
    // clocks, rises at 56, and again at 66.
    run_scenarios({
        {"unprogrammed: never", {next(0, kNever), adv(0, 0, false), next(1000000, kNever)}},
        {"mode 2 at HZ=100: the control word raises OUT, then one rise per period",
         program(0, 0, 0x34, 11932) +
             script{next(0, 0), adv(0, 1, true), next(0, 11933), adv(11932, 0, false),
                               next(11932, 11933), adv(11933, 1, true), next(11933, 23865), next(20000, 23865)}},
        {"mode 3", program(0, 0, 0x36, 4) + script{adv(0, 1, true), next(0, 5), adv(3, 0, false),
                                                             adv(5, 1, true), next(5, 9)}},
        {"mode 0: one rise at terminal count",
         program(0, 0, 0x30, 100) + script{adv(0, 0, false), next(0, 101), adv(100, 0, false),
                                                     adv(101, 1, true), next(101, kNever)}},
        {"mode 4, Linux's one-shot: the rise ends the strobe; each count written arms the next",
         {w(0, kControl, 0x38), adv(0, 1, true), next(0, kNever), w(0, kCh0, 100), w(0, kCh0, 0), next(0, 102),
          adv(101, 0, false), adv(102, 1, true), next(102, kNever), w(200, kCh0, 50), w(200, kCh0, 0),
          next(200, 252)}},
        {"Linux stops the timer: mode 0, count 0, mode 0 again",
         program(0, 0, 0x34, 11932) + program(5000, 0, 0x30, 0) +
             script{w(5000, kControl, 0x30), adv(5000, 0, true), next(5000, kNever),
                               adv(10'000'000, 0, false)}},
        {"count 1 in mode 2 and 3 never interrupts",
         program(0, 0, 0x34, 1) + script{adv(0, 0, true), next(0, kNever), adv(100, 0, false)} +
             program(100, 0, 0x36, 1) + script{adv(100, 1, true), next(100, kNever), adv(200, 1, false)}},
        {"mode 2: a count written while counting takes over at the end of the period",
         program(0, 0, 0x34, 100) +
             script{adv(0, 1, true), w(50, kCh0, 10), w(50, kCh0, 0), next(50, 101), out(51, 0, 1),
                               count(100, 0, 1), count(101, 0, 10), adv(101, 1, true), next(101, 111),
                               count(110, 0, 1), adv(111, 1, true), next(111, 121)}},
        {"mode 2: the rise that hands over to a new count is reported by the advance passing it",
         program(0, 0, 0x34, 100) + script{adv(0, 1, true), w(50, kCh0, 10), w(50, kCh0, 0), adv(105, 1, true),
                                           next(105, 111)}},
        {"mode 3: a count written in the high half takes over as OUT falls",
         program(0, 0, 0x36, 100) +
             script{adv(0, 1, true), w(20, kCh0, 10), w(20, kCh0, 0), next(20, 56), count(50, 0, 2),
                               out(50, 0, 1), count(51, 0, 10), out(51, 0, 0), count(52, 0, 8), count(55, 0, 2),
                               count(56, 0, 10), out(56, 0, 1), adv(56, 1, true), next(56, 66)}},
        {"mode 3: a count written in the low half takes over as OUT rises",
         program(0, 0, 0x36, 100) +
             script{adv(0, 1, true), w(60, kCh0, 10), w(60, kCh0, 0), next(60, 101), count(100, 0, 2),
                               count(101, 0, 10), adv(101, 1, true), next(101, 111), out(105, 0, 1),
                               out(106, 0, 0)}},
        {"a rise not yet reported is due at once",
         program(0, 0, 0x34, 100) +
             script{next(50, 50), adv(50, 1, true), next(150, 101), adv(150, 1, true), next(150, 201)}},
        {"rises between two calls coalesce; the level is OUT's now",
         program(0, 0, 0x34, 100) + script{adv(0, 1, true), adv(1000, 0, true), adv(1000, 0, false),
                                                     adv(1001, 1, true), adv(1002, 1, false)}},
    });
}

TEST(Pit, TimeNeverRunsBack) {
    // The PIT keeps the latest time it has seen and treats earlier ones as that time: 1000 reads
    // 901 at clock 100 and still 901 when asked at 50. In the second row the read at clock 1000
    // passes several rises, so one is due at once even at clock 50, and the advance there reports
    // the level of clock 1000, which is low.
    run_scenarios({
        {"an earlier time acts at the latest one seen",
         program(0, 0, 0x34, 1000) + script{count(100, 0, 901), count(50, 0, 901), adv(1001, 1, true),
                                                      adv(900, 1, false), count(10, 0, 1000)}},
        {"a rise passed at the latest time seen is due at an earlier one",
         program(0, 0, 0x34, 100) + script{adv(0, 1, true), r(1000, kCh0, 1), next(50, 50), adv(50, 0, true)}},
    });
}

// Steps a halted CPU from one rise to the next until `deadline_ns`.
// Returns the rises seen; fails if a step makes no progress or the loop
// runs away.
int rises_until(pit_state *pit, uint64_t now, uint64_t deadline_ns) {
    int rises = 0;
    for (int iterations = 0; iterations < 100000; iterations++) {
        const uint64_t due = pit_next_irq0_ns(pit, now);
        if (due == UINT64_MAX || due > deadline_ns) return rises;
        // A due time in the past would move the simulated CPU backwards.
        EXPECT_GE(due, now);
        now = due;
        // Every time that pit_next_irq0_ns names has to yield a rise when advanced to; otherwise a
        // halted CPU would wake for nothing.
        if (!pit_advance(pit, now).rose) {
            ADD_FAILURE() << "pit_next_irq0_ns named a time at which nothing rose";
            return rises;
        }
        rises++;
    }
    ADD_FAILURE() << "no end in sight";
    return rises;
}

TEST(Pit, FastestCountsAndHugeJumpsTakeConstantTime) {
    struct row {
        const char *what;
        int control;
        int count;
        int rises_in_a_millisecond;  // 1 ms is clock 1193
    };
    // For mode 2 with count 2, rises come at clocks 3, 5, ... 1193, which is (1193 - 3) / 2 + 1 =
    // 596. For mode 3 with count 3 they come at 4, 7, ... 1192, which is 397.
    const row rows[] = {
        {"mode 2 count 2: a rise every other clock from clock 3", 0x34, 2, 596},
        {"mode 3 count 2", 0x36, 2, 596},
        {"mode 3 count 3", 0x36, 3, 397},
        {"mode 0 count 1: once", 0x30, 1, 1},
        {"mode 4 count 1: once", 0x38, 1, 1},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.what);
        pit_state pit;
        pit_reset(&pit, kEpoch);
        run(&pit, program(0, 0, row.control, row.count));
        // Uses up the rise that the control word itself causes in modes 2, 3 and 4, so that only
        // rises of the count are counted.
        pit_advance(&pit, at(0));
        EXPECT_EQ(rises_until(&pit, at(0), at(1193)), row.rises_in_a_millisecond);
        // Years, then the end of time, in one call each.
        const pit_irq0 later = pit_advance(&pit, kEpoch + 1'000'000'000'000'000'000);
        // Modes 0 and 4 have spent their single rise within the first millisecond; the periodic
        // modes have had many more since, reported as one.
        EXPECT_EQ(later.rose, row.control != 0x30 && row.control != 0x38);
        pit_advance(&pit, UINT64_MAX);
        // No later time can be expressed in 64 bits, so the answer has to be "never" rather than a
        // sum that wraps round to a small number.
        EXPECT_EQ(pit_next_irq0_ns(&pit, UINT64_MAX), UINT64_MAX);
    }
}

TEST(Pit, HugeTimes) {
    pit_state pit;
    pit_reset(&pit, kEpoch);
    run(&pit, program(0, 0, 0x34, 11932));
    // 1e18 ns is clock 1193182000000000; the period of 11932 clocks started
    // at clock 1 is 6667 clocks in.
    const uint64_t years = kEpoch + 1'000'000'000'000'000'000;
    pit_write(&pit, kControl, 0x00, years);
    EXPECT_EQ(pit_read(&pit, kCh0, years) | pit_read(&pit, kCh0, years) << 8, 5265);
    EXPECT_TRUE(pit_advance(&pit, years).rose);
    // A count of 5265 reaches the reload, and with it the rise of OUT, 5265 clocks later.
    EXPECT_EQ(pit_next_irq0_ns(&pit, years), at(1193182000000000 + 5265));
    pit_write(&pit, kControl, 0x00, UINT64_MAX);
    EXPECT_EQ(pit_read(&pit, kCh0, UINT64_MAX) | pit_read(&pit, kCh0, UINT64_MAX) << 8, 649);
    const pit_irq0 end = pit_advance(&pit, UINT64_MAX);
    // In mode 2 OUT is low only while the count is 1, and here it is 649.
    EXPECT_EQ(end.level, 1);
    EXPECT_TRUE(end.rose);
    // The next rise would be 649 clocks on, past the last nanosecond that 64 bits can hold.
    EXPECT_EQ(pit_next_irq0_ns(&pit, UINT64_MAX), UINT64_MAX);

    // A reset near the end of time counts from there.
    pit_reset(&pit, UINT64_MAX - 10'000);
    pit_write(&pit, kControl, 0x30, UINT64_MAX - 10'000);
    pit_write(&pit, kCh0, 5, UINT64_MAX - 10'000);
    pit_write(&pit, kCh0, 0, UINT64_MAX - 10'000);
    // Mode 0 with count 5 rises 5 + 1 = 6 clocks after the write: 6 * 838.1 ns = 5028.6, rounded
    // up to 5029. That still fits in the 10000 ns left, so a real time is expected and not
    // UINT64_MAX.
    EXPECT_EQ(pit_next_irq0_ns(&pit, UINT64_MAX - 10'000), UINT64_MAX - 10'000 + 5029);
    EXPECT_TRUE(pit_advance(&pit, UINT64_MAX).rose);
}

TEST(Pit, Ports) {
    for (uint16_t port : {0x40, 0x41, 0x42, 0x43, 0x61}) EXPECT_TRUE(pit_is_port(port)) << port;
    for (uint16_t port : {0x3F, 0x44, 0x47, 0x60, 0x62, 0x20}) EXPECT_FALSE(pit_is_port(port)) << port;
    pit_state pit;
    pit_reset(&pit, kEpoch);
    // The control port can't be read back and returns all ones.
    EXPECT_EQ(pit_read(&pit, kControl, at(0)), 0xFF);
    // 0x34 sent to the control port would raise OUT and make a rise due at once, so the "never" on
    // the next line shows that the write to 0x44 had no effect.
    pit_write(&pit, 0x44, 0x34, at(0));
    EXPECT_EQ(pit_next_irq0_ns(&pit, at(0)), UINT64_MAX);
}

// The halted CPU's loop of the interpreter, with Linux's handling of IRQ 0
// (mask_and_ack_8259A, the handler, the unmask): the tick arrives through
// the 8259A at its time.
struct timer_through_pic {
    pit_state pit;
    pic_pair pic;
    uint64_t now = kEpoch;
    int ticks = 0;

    timer_through_pic() {
        pit_reset(&pit, kEpoch);
        pic_reset(&pic);
        // Each 8259A gets its initialisation words in their fixed order after 0x11: the vector
        // base (0x30 and 0x38), the cascade wiring and the mode. The final 0xFA leaves only IRQ 0
        // and the cascade, IRQ 2, unmasked on the master, and 0xFF masks the whole slave.
        const uint8_t init[][2] = {{0x21, 0xFF}, {0x20, 0x11}, {0x21, 0x30}, {0x21, 0x04}, {0x21, 0x01},
                                   {0xA0, 0x11}, {0xA1, 0x38}, {0xA1, 0x02}, {0xA1, 0x01}, {0x21, 0xFA},
                                   {0xA1, 0xFF}};
        for (const auto &io : init) pic_write(&pic, io[0], io[1]);
        // pit_set_periodic.
        pit_write(&pit, kControl, 0x34, now);
        pit_write(&pit, kCh0, 11932 & 0xFF, now);
        pit_write(&pit, kCh0, 11932 >> 8, now);
    }

    // Passes OUT's changes since the last call on to IRQ 0. It must run at each new `now` before
    // the PIC is asked for pending interrupts.
    void feed_pic() {
        const pit_irq0 irq0 = pit_advance(&pit, now);
        // Going from one rise to the next skips the single low clock between them: advances at
        // clocks 0 and 11933 both see level 1. Setting the line low and then high recreates the
        // edge that the PIC would otherwise miss, and the last call leaves the line at OUT's real
        // level.
        if (irq0.rose) {
            pic_set_line(&pic, 0, 0);
            pic_set_line(&pic, 0, 1);
        }
        pic_set_line(&pic, 0, irq0.level);
    }

    // Alternates between delivering what is due now and sleeping until the next rise. It ends with
    // `now` at the deadline, so consecutive calls carry on without a gap.
    void run_until(uint64_t deadline_ns) {
        for (int iterations = 0; iterations < 1000000; iterations++) {
            feed_pic();
            while (pic_interrupt_pending(&pic)) {
                // Vector base 0x30 plus IRQ 0; any other vector would mean that a different or
                // spurious interrupt was delivered.
                ASSERT_EQ(pic_acknowledge(&pic), 0x30);
                ticks++;
                // Masks IRQ 0, sends a specific end of interrupt for it (0x60), then unmasks it.
                // The mask is read back and changed in bit 0 only, so the other lines keep their
                // state.
                pic_write(&pic, 0x21, static_cast<uint8_t>(pic_read(&pic, 0x21) | 0x01));
                pic_write(&pic, 0x20, 0x60);
                pic_write(&pic, 0x21, static_cast<uint8_t>(pic_read(&pic, 0x21) & ~0x01));
            }
            const uint64_t due = pit_next_irq0_ns(&pit, now);
            // Also covers a timer with no rise ahead, as UINT64_MAX is above any deadline used
            // here.
            if (due > deadline_ns) {
                now = deadline_ns;
                return;
            }
            // feed_pic has already consumed every rise up to `now`, so the next must be strictly
            // later. A due time equal to `now` would keep the loop spinning without time passing.
            ASSERT_GT(due, now) << "woken for nothing";
            now = due;
        }
        FAIL() << "the loop ran away";
    }
};

TEST(Pit, DeliversLinuxTickThroughThePic) {
    timer_through_pic machine;
    // The control word's rise and then one per period: 100 in the first
    // second, the last at clock 1 + 99 * 11932.
    machine.run_until(kEpoch + 1'000'000'000);
    EXPECT_EQ(machine.ticks, 100);
    // IRQ 0 masked for half a second: the missed ticks come as one on unmask.
    pic_write(&machine.pic, 0x21, 0xFB);
    // The rises at 1 + 11932 * k for k = 100 to 149 all happen while IRQ 0 is masked, so 50 edges
    // reach the PIC and none is acknowledged.
    machine.run_until(kEpoch + 1'500'000'000);
    EXPECT_EQ(machine.ticks, 100);
    pic_write(&machine.pic, 0x21, 0xFA);
    // The deadline is the current time, so no time passes: the loop delivers the one request held
    // by the PIC and returns.
    machine.run_until(machine.now);
    EXPECT_EQ(machine.ticks, 101);
    machine.run_until(kEpoch + 2'000'000'000);
    // The half second after the unmask holds the rises for k = 150 to 199, so 50 ticks join the
    // 101.
    EXPECT_EQ(machine.ticks, 151);
}

}  // namespace
