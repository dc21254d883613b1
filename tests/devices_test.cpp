// The guest's port map, the CMOS clock and the power-off ports, driven through
// devices_handle_in/out on a bare record (no machine, no backend).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "devices_internal.h"
#include "nimbrava-vm.h"
#include "shared_state.h"
#include "support/device_record.h"
#include "x86/machine.h"
#include "x86/system_cpu.h"

namespace {

// A CMOS access takes two steps: the register number goes to the index port, then the byte is read
// or written through the data port.
constexpr uint16_t kCmosIndex = 0x70;
constexpr uint16_t kCmosData = 0x71;
// An unclaimed port gives all 32 bits set whatever the access width, so a one-byte read is also
// compared with this full value.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr int kWidths[] = {1, 2, 4};

// A zero-filled record with both rings ready and the devices initialised.
class Platform {
public:
    explicit Platform(uint64_t memory_mb = 128) : record_(memory_mb), vm_(record_.vm()) {}

    vm_instance *vm() { return vm_; }
    // The width defaults to one byte; tests of wide accesses pass 2 or 4 and expect the device to
    // pick out what it uses.
    void out(uint16_t port, uint32_t value, int width = 1) { devices_handle_out(vm_, port, value, width); }
    uint32_t in(uint16_t port, int width = 1) { return devices_handle_in(vm_, port, width); }
    // Reads a register the way a guest does, through both ports. It leaves the index on reg, so a
    // later access to the data port reaches that register, and a test that checks the index itself
    // must do so before calling this.
    uint8_t cmos(uint8_t reg) {
        out(kCmosIndex, reg);
        return static_cast<uint8_t>(in(kCmosData));
    }
    bool stopped() { return stop_is_requested(vm_); }
    // Takes at most 64 bytes out of the output ring and cuts the string to the number received, so
    // bytes returned once are not returned again.
    std::string host_reads() {
        std::string out(64, '\0');
        out.resize(static_cast<size_t>(ring_buffer_read(&vm_->stdout_rb, out.data(), 64)));
        return out;
    }
    // The length comes from strlen, so an empty string types nothing, which the rows without input
    // rely on, and a NUL byte cannot be typed this way.
    void host_types(const char *bytes) {
        ring_buffer_write(&vm_->stdin_rb, bytes, static_cast<int>(strlen(bytes)));
    }

private:
    // Must stay declared before vm_, since members are initialised in declaration order and vm_ is
    // taken from this record. The pointer handed out by vm() is therefore good only while the
    // Platform lives.
    device_record record_;
    vm_instance *vm_;
};

// Everything a guest access could change, to prove that one changed nothing.
struct DeviceSnapshot {
    uint8_t cmos[128];
    uint8_t cmos_index;
    uart_state uart;
    uint32_t stdin_count, stdout_count;
    uint64_t stdout_bytes;
    int32_t stop_requested;

    // Copies the state by value, so it must be built before the accesses under test; a second
    // snapshot taken afterwards is compared with it.
    explicit DeviceSnapshot(const vm_instance *vm)
        : cmos_index(vm->cmos_index), uart(vm->uart), stdin_count(vm->stdin_rb.count),
          stdout_count(vm->stdout_rb.count), stdout_bytes(vm->stdout_bytes), stop_requested(vm->stop_requested) {
        memcpy(cmos, vm->cmos, sizeof cmos);
    }
    // The rings are compared by how many bytes they hold, not by content. stdout_bytes is compared
    // as well, so a byte counted as sent shows even if the ring has been drained since.
    bool operator==(const DeviceSnapshot &o) const {
        return memcmp(cmos, o.cmos, sizeof cmos) == 0 && cmos_index == o.cmos_index &&
               memcmp(&uart, &o.uart, sizeof uart) == 0 && stdin_count == o.stdin_count &&
               stdout_count == o.stdout_count && stdout_bytes == o.stdout_bytes && stop_requested == o.stop_requested;
    }
};

// Both hex digits must be decimal ones: 0x59 passes, 0x5A does not.
bool is_bcd(uint8_t b) {
    return (b >> 4) < 10 && (b & 0x0F) < 10;
}

// Expects a byte that passes is_bcd; 0x59 gives 5 * 10 + 9 = 59. Other bytes still give a number,
// but a meaningless one, so callers check first.
int from_bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// The range also takes in 0x01, 0x03 and 0x05, which the clock tests do not read. The layout test
// skips these registers when a clock was given and expects zero in them when none was.
bool is_clock_byte(int reg) {
    return reg <= 0x09 || reg == 0x32;
}

// Registers 0x17 and 0x18 hold the KiB above 1 MiB, and 0x34 and 0x35 the 64 KiB units above 16
// MiB, low byte first and clamped at 0xFFFF. For 64 MiB that is 63 * 1024 = 0xFC00 and 48 * 16 =
// 0x0300. The clamp has to be decided without trusting the product: with 2^54 + 1 MiB, 2^54 * 1024
// is 2^64, which wraps to 0 and would report no memory.
TEST(Devices, MemorySizeBytesFollowConfiguredMegabytes) {
    struct Row {
        uint64_t memory_mb;
        uint8_t ext_lo, ext_hi, high_lo, high_hi;
        const char *why;
    };
    const Row rows[] = {
        {0, 0x00, 0x00, 0x00, 0x00, "nothing above 1 MiB"},
        {1, 0x00, 0x00, 0x00, 0x00, "nothing above 1 MiB"},
        {2, 0x00, 0x04, 0x00, 0x00, "1024 KiB extended"},
        {16, 0x00, 0x3C, 0x00, 0x00, "nothing above 16 MiB yet"},
        {17, 0x00, 0x40, 0x10, 0x00, "first 64 KiB units above 16 MiB"},
        {64, 0x00, 0xFC, 0x00, 0x03, "last unclamped extended value"},
        {65, 0xFF, 0xFF, 0x10, 0x03, "extended clamps at 0xFFFF, not 0x10000"},
        {128, 0xFF, 0xFF, 0x00, 0x07, "the default"},
        {4111, 0xFF, 0xFF, 0xF0, 0xFF, "last unclamped value above 16 MiB"},
        {4112, 0xFF, 0xFF, 0xFF, 0xFF, "first clamped value above 16 MiB"},
        {(1ull << 54) + 1, 0xFF, 0xFF, 0xFF, 0xFF, "(mb - 1) * 1024 would wrap to 0"},
        {(1ull << 60) + 16, 0xFF, 0xFF, 0xFF, 0xFF, "(mb - 16) * 16 would wrap to 0"},
        {UINT64_MAX, 0xFF, 0xFF, 0xFF, 0xFF, "largest configurable size"},
    };
    for (const Row &row : rows) {
        Platform p(row.memory_mb);
        EXPECT_EQ(p.cmos(0x17), row.ext_lo) << row.memory_mb << " MiB: " << row.why;
        EXPECT_EQ(p.cmos(0x18), row.ext_hi) << row.memory_mb << " MiB: " << row.why;
        EXPECT_EQ(p.cmos(0x34), row.high_lo) << row.memory_mb << " MiB: " << row.why;
        EXPECT_EQ(p.cmos(0x35), row.high_hi) << row.memory_mb << " MiB: " << row.why;
    }
}

// The fixed bytes read as documented, with or without a clock, and every
// byte that has no meaning here is zero.
TEST(Devices, CmosLayoutHoldsFixedBytesAndZeroElsewhere) {
    struct tm some_time = {};
    some_time.tm_year = 124;
    // A zeroed struct tm has day 0, which is no calendar day, so the day is set as well as the
    // year, 124 for 2024.
    some_time.tm_mday = 1;
    const struct tm *clocks[] = {&some_time, nullptr};
    for (const struct tm *utc : clocks) {
        Platform p(17);
        // Moves the index away from 0 first, so that the check after the fill proves a reset. That
        // check also has to come before the first p.cmos call, which changes the index again.
        p.out(kCmosIndex, 0x33);
        devices_fill_cmos(p.vm(), utc);
        EXPECT_EQ(p.vm()->cmos_index, 0) << "index reset";
        uint8_t expected[128] = {};
        expected[0x0A] = 0x26;
        expected[0x0B] = 0x02;
        expected[0x0D] = 0x80;
        expected[0x15] = 0x80;
        expected[0x16] = 0x02;
        // The two memory size entries after these fixed bytes follow from the 17 MiB of this
        // record: 16 * 1024 = 0x4000 puts 0x40 in 0x18, and 1 * 16 puts 0x10 in 0x34. Their
        // partner bytes are zero and need no entry.
        expected[0x18] = 0x40;
        expected[0x34] = 0x10;
        for (int reg = 0; reg < 128; ++reg) {
            if (utc != nullptr && is_clock_byte(reg)) continue;
            EXPECT_EQ(p.cmos(static_cast<uint8_t>(reg)), expected[reg])
                << std::hex << "register " << reg << (utc ? " with a clock" : " without a clock");
        }
    }
}

// struct tm counts months and weekdays from 0 and years from 1900, while the registers count the
// first two from 1 and keep two digits of the year. So month 1 becomes 0x02, weekday 4 becomes
// 0x05 and year 124 becomes 0x24. Year -1 must give 99, although -1 % 100 is -1 in C++, so a bare
// remainder is not enough.
TEST(Devices, ClockBytesHoldBrokenDownTimeInBcd) {
    struct Row {
        int year, mon, mday, wday, hour, min, sec;  // struct tm conventions
        uint8_t bytes[8];  // 0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32
        const char *why;
    };
    const Row rows[] = {
        {124, 1, 29, 4, 23, 59, 60, {0x60, 0x59, 0x23, 0x05, 0x29, 0x02, 0x24, 0x20}, "leap day, leap second"},
        {99, 11, 31, 5, 0, 0, 0, {0x00, 0x00, 0x00, 0x06, 0x31, 0x12, 0x99, 0x20}, "century byte fixed at 0x20"},
        {100, 0, 1, 6, 12, 34, 56, {0x56, 0x34, 0x12, 0x07, 0x01, 0x01, 0x00, 0x20}, "year 2000, Saturday = 7"},
        {200, 6, 4, 0, 9, 5, 7, {0x07, 0x05, 0x09, 0x01, 0x04, 0x07, 0x00, 0x20}, "year 2100, Sunday = 1"},
        {-1, 11, 31, 0, 1, 2, 3, {0x03, 0x02, 0x01, 0x01, 0x31, 0x12, 0x99, 0x20}, "1899 stays within 0..99"},
    };
    // Same order as the bytes in each row, since the loop pairs the two arrays by position.
    const uint8_t regs[8] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32};
    for (const Row &row : rows) {
        struct tm utc = {};
        utc.tm_year = row.year;
        utc.tm_mon = row.mon;
        utc.tm_mday = row.mday;
        utc.tm_wday = row.wday;
        utc.tm_hour = row.hour;
        utc.tm_min = row.min;
        utc.tm_sec = row.sec;
        Platform p;
        // Replaces the current time, stamped when the Platform was built, with the time of the
        // row.
        devices_fill_cmos(p.vm(), &utc);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(p.cmos(regs[i]), row.bytes[i]) << std::hex << "register " << int(regs[i]) << ": " << row.why;
    }
}

TEST(Devices, InitStampsCurrentUtcTime) {
    // The construction is bracketed by two readings of the clock, so the stamped time can be
    // checked against a range instead of one exact second.
    const time_t before = time(nullptr);
    Platform p;
    const time_t after = time(nullptr);

    const uint8_t regs[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09};
    // Checked before decoding, because from_bcd would turn an invalid byte into a plausible
    // number.
    for (uint8_t reg : regs) ASSERT_TRUE(is_bcd(p.cmos(reg))) << std::hex << "register " << int(reg);
    EXPECT_EQ(p.cmos(0x32), 0x20);

    struct tm stamped = {};
    stamped.tm_sec = from_bcd(p.cmos(0x00));
    stamped.tm_min = from_bcd(p.cmos(0x02));
    stamped.tm_hour = from_bcd(p.cmos(0x04));
    stamped.tm_mday = from_bcd(p.cmos(0x07));
    stamped.tm_mon = from_bcd(p.cmos(0x08)) - 1;
    // The century byte is fixed at 0x20, so the two digits are taken as a year from 2000 to 2099,
    // which is 100 to 199 in struct tm terms.
    stamped.tm_year = 100 + from_bcd(p.cmos(0x09));
    // Decoding the bytes back into seconds copes with a minute or day rollover.
    const time_t t = timegm(&stamped);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
    struct tm check;
    // The weekday is worked out afresh from the decoded seconds, so the stamped weekday is
    // compared with the stamped date and not with itself.
    ASSERT_NE(gmtime_r(&t, &check), nullptr);
    EXPECT_EQ(from_bcd(p.cmos(0x06)), check.tm_wday + 1) << "weekday, Sunday = 1";

}

// The bytes are read before the clock is sampled, and the test then sleeps in steps of 10 ms until
// time() shows a later second. Only after that does an unchanged seconds byte show that the stamp
// stands still.
TEST(Devices, ClockDoesNotAdvance) {
    Platform p;
    const uint8_t stamped[] = {p.cmos(0x00), p.cmos(0x02)};
    const time_t created = time(nullptr);
    const time_t deadline = created + 5;
    while (time(nullptr) == created && time(nullptr) < deadline) {
        struct timespec nap = {0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    ASSERT_GT(time(nullptr), created) << "wall clock did not move";
    EXPECT_EQ(p.cmos(0x00), stamped[0]);
    EXPECT_EQ(p.cmos(0x02), stamped[1]);
}

TEST(Devices, CmosIndexKeepsSevenBits) {
    struct Row {
        uint32_t written;
        uint8_t selected;
        const char *why;
    };
    const Row rows[] = {
        {0x0A, 0x0A, "plain index"},
        {0x8A, 0x0A, "NMI mask bit dropped"},
        {0xFF, 0x7F, "highest register"},
        {0x80, 0x00, "bit 7 alone"},
        {0xFFFFFF8A, 0x0A, "wide write: low seven bits only"},
    };
    for (const Row &row : rows) {
        Platform p;
        // Marks the expected register directly in the record, past the ports under test. If the
        // index were masked wrongly, the data port would read another register and not find 0xC3.
        // A new Platform for each row keeps earlier marks out.
        p.vm()->cmos[row.selected] = 0xC3;
        p.out(kCmosIndex, row.written, 4);
        EXPECT_EQ(p.in(kCmosIndex), row.selected) << row.why;
        EXPECT_EQ(p.in(kCmosData), 0xC3u) << row.why;
    }
    Platform p;
    p.out(kCmosIndex, 0x8A);
    EXPECT_EQ(p.in(kCmosData), 0x26u) << "status register A";
}

TEST(Devices, CmosIsPlainRam) {
    Platform p;
    p.out(kCmosIndex, 0x00);
    p.out(kCmosData, 0x12);
    EXPECT_EQ(p.in(kCmosData), 0x12u);
    EXPECT_EQ(p.in(kCmosData), 0x12u) << "the index does not advance";
    EXPECT_EQ(p.in(kCmosIndex), 0x00u);

    // This is the 0x12 written above, not a stamped time; it must still be there after the write
    // to status B, so that write does not set the clock again.
    const uint8_t seconds_after_write = p.cmos(0x00);
    p.out(kCmosIndex, 0x0B);
    p.out(kCmosData, 0x06);
    EXPECT_EQ(p.cmos(0x00), seconds_after_write) << "writing status B leaves the time alone";

    // Fills the whole array before reading any of it back, so two registers sharing one cell would
    // be noticed. XOR with 0x5A gives every register a different value: 0x0F gets 0x55, sent as
    // 0xAB55, of which the high byte must be dropped.
    for (int reg = 0; reg < 128; ++reg) {
        p.out(kCmosIndex, static_cast<uint32_t>(reg));
        p.out(kCmosData, 0xAB00u | static_cast<uint32_t>(reg ^ 0x5A), 2);
    }
    for (int reg = 0; reg < 128; ++reg)
        EXPECT_EQ(p.cmos(static_cast<uint8_t>(reg)), reg ^ 0x5A) << std::hex << "register " << reg << ", low byte only";
}

// The array has 128 entries, so an index of 0xFF used as it stands would reach outside it. The
// data port has to mask it itself, and 0xFF & 0x7F lands on 0x7F for both the read and the write.
TEST(Devices, DataPortStaysInsideCmosWhateverTheIndexField) {
    Platform p;
    p.vm()->cmos[0x7F] = 0x99;
    p.vm()->cmos_index = 0xFF;  // set by a direct caller, not through port 0x70
    EXPECT_EQ(p.in(kCmosData), 0x99u);
    p.out(kCmosData, 0x11);
    EXPECT_EQ(p.vm()->cmos[0x7F], 0x11);
}

// Port 0x604 stops the machine when the value is zero or has bit 13 set: 0x2001 does, 0x0001 does
// not. Port 0x501 stops it on any write. The neighbouring ports in the table make sure that the
// full port number is compared.
TEST(Devices, PowerOffPorts) {
    struct Row {
        uint16_t port;
        uint32_t value;
        int width;
        bool stops;
        const char *why;
    };
    const Row rows[] = {
        {0x604, 0x2000, 2, true, "the built-in guest's power-off"},
        {0x604, 0x0000, 1, true, "zero"},
        {0x604, 0x2001, 4, true, "bit 13 with others"},
        {0x604, 0xFFFFFFFF, 4, true, "all bits"},
        {0x604, 0x0001, 2, false, "bit 13 clear"},
        {0x604, 0x1000, 2, false, "neighbouring bit"},
        {0x604, 0x4000, 2, false, "neighbouring bit"},
        {0x501, 0x00, 1, true, "any value"},
        {0x501, 0x31, 1, true, "any value"},
        {0x501, 0x1234, 2, true, "any width"},
        {0x501, 0xFFFFFFFF, 4, true, "any width"},
        {0x500, 0x00, 1, false, "neighbour of 0x501"},
        {0x605, 0x2000, 2, false, "neighbour of 0x604"},
        {0x504, 0x2000, 2, false, "0x604 with bit 8 clear"},
    };
    for (const Row &row : rows) {
        // A new record for each row, so a stop requested by one row cannot make the next one pass.
        Platform p;
        p.out(row.port, row.value, row.width);
        EXPECT_EQ(p.stopped(), row.stops) << std::hex << row.port << " <- " << row.value << ": " << row.why;
        EXPECT_EQ(p.in(row.port, row.width), kAllOnes) << "power-off ports read as unclaimed";
    }
}

// The keyboard controller's pulse-reset command ends a PC machine (Linux's
// restart); the default platform leaves port 0x64 unclaimed.
TEST(Devices, KeyboardControllerResetEndsOnlyAPcMachine) {
    struct Row {
        int32_t platform;
        uint16_t port;
        uint32_t value;
        bool stops;
        const char *why;
    };
    const Row rows[] = {
        {VM_PLATFORM_PC, 0x64, 0xFE, true, "pulse reset"},
        {VM_PLATFORM_PC, 0x64, 0xFFFFFFFE, true, "a wide write carries the command in its low byte"},
        {VM_PLATFORM_PC, 0x64, 0xFF, false, "another command"},
        {VM_PLATFORM_PC, 0x60, 0xFE, false, "the data port"},
        {VM_PLATFORM_MINIMAL, 0x64, 0xFE, false, "no keyboard controller on the default platform"},
        {7, 0x64, 0xFE, false, "a platform value the library does not know gets the default platform"},
    };
    for (const Row &row : rows) {
        Platform p;
        // The platform is changed after the devices were initialised and still takes effect, so
        // the port map is chosen at the time of the access.
        p.vm()->platform = row.platform;
        // The width is 1 even for 0xFFFFFFFE, so the handler must compare the low byte and not the
        // whole value.
        p.out(row.port, row.value, 1);
        EXPECT_EQ(p.stopped(), row.stops) << row.why;
        EXPECT_EQ(p.in(row.port, 1), kAllOnes) << "the port still reads as unclaimed";
    }
}

TEST(Devices, UnclaimedPortsReadAllOnesAndIgnoreWrites) {
    // Several of these sit right beside claimed ports, such as 0x3F7 below the serial port and
    // 0x72 above the CMOS pair. Others, such as 0x120 and 0x1020, equal a claimed port in their
    // low byte, which catches a map that ignores the upper bits.
    const uint16_t ports[] = {0x60, 0x64, 0x3F7, 0x400, 0x120, 0x44, 0x22, 0xA2, 0x1F, 0x3F,
                              0x72, 0x80, 0x2F8, 0x1020, 0x10A0, 0xFFFF, 0x0000};
    for (uint16_t port : ports) {
        Platform p;
        const DeviceSnapshot before(p.vm());
        for (int width : kWidths) {
            EXPECT_EQ(p.in(port, width), kAllOnes) << std::hex << port << " width " << width;
            // 0x2000 and 0 are the values that power off at port 0x604, so a port wrongly taken
            // for it would change the snapshot.
            p.out(port, 0x2000, width);
            p.out(port, 0, width);
        }
        EXPECT_TRUE(DeviceSnapshot(p.vm()) == before) << std::hex << port;
    }
}

// On the default platform these ports are claimed but inert: they read zero, unlike the all ones
// of an unclaimed port, and the write of all ones just before the reads is not kept anywhere.
TEST(Devices, InterruptControllerAndTimerPortsReadZeroAndIgnoreWrites) {
    const uint16_t ports[] = {0x20, 0x21, 0xA0, 0xA1, 0x40, 0x41, 0x42, 0x43};
    for (uint16_t port : ports) {
        Platform p;
        const DeviceSnapshot before(p.vm());
        for (int width : kWidths) {
            p.out(port, 0xFFFFFFFF, width);
            p.out(port, 0, width);
            EXPECT_EQ(p.in(port, width), 0u) << std::hex << port << " width " << width;
        }
        EXPECT_TRUE(DeviceSnapshot(p.vm()) == before) << std::hex << port;
    }
}

TEST(Devices, WideOutToTransmitSendsOnlyTheLowByte) {
    Platform p;
    p.out(0x3F8, 0xDEADBE41, 4);
    EXPECT_EQ(p.host_reads(), "A");
    EXPECT_EQ(load_counter(&p.vm()->stdout_bytes), 1u);
    // The low byte 0x83 goes to the line control register, whose bit 7 also sets dlab. Were the
    // access split into bytes, 0x12 would land in the modem control register at 0x3FC, which has
    // to keep its reset value 0x08.
    p.out(0x3FB, 0x1283, 2);
    EXPECT_EQ(p.vm()->uart.lcr, 0x83);
    EXPECT_EQ(p.vm()->uart.dlab, 1);
    EXPECT_EQ(p.vm()->uart.mcr, 0x08) << "no spill into the next port";
}

// A waiting byte adds bit 0 to the line status, turning 0x60 into 0x61. A received 0xFF must come
// back as 0xFF at each width, or it would look like an unclaimed port.
TEST(Devices, SerialReadsAreOneByteWhateverTheWidth) {
    struct Row {
        uint16_t port;
        const char *typed;
        uint32_t expected;
        const char *why;
    };
    const Row rows[] = {
        {0x3FD, "", 0x60, "line status, no input"},
        {0x3FD, "q", 0x61, "line status, input waiting"},
        {0x3FE, "", 0xB0, "modem status"},
        {0x3F8, "\xFF", 0xFF, "received 0xFF is a byte, not all ones"},
        {0x3F8, "", 0x00, "nothing received"},
        {0x3FA, "", 0x01, "no interrupt pending"},
    };
    for (const Row &row : rows) {
        for (int width : kWidths) {
            // Built anew for each width, because reading the receive port takes the typed byte
            // away.
            Platform p;
            p.host_types(row.typed);
            EXPECT_EQ(p.in(row.port, width), row.expected) << row.why << ", width " << width;
        }
    }
}

TEST(Devices, InitResetsTheSerialPort) {
    Platform p;
    // Overwrites the state that construction had already set up, so fields that devices_init
    // failed to reset would still hold 0x5A.
    memset(&p.vm()->uart, 0x5A, sizeof(uart_state));
    devices_init(p.vm());
    EXPECT_EQ(p.in(0x3FC), 0x08u);
    EXPECT_EQ(p.in(0x3FB), 0x00u);
    EXPECT_EQ(p.vm()->uart.dlab, 0);
}

}  // namespace

// The PC platform's map claims the interrupt controllers' and the timer's
// ports (port 0x61 with them) once, for both backends: the system
// interpreter's own devices answer through it; without them (a KVM machine,
// whose kernel serves those ports first, or a record built by hand) the
// controllers and timer read as inert and port 0x61 as unclaimed.
TEST(Devices, ThePcMapRoutesTheInterpretersPicAndPitAndPort61) {
    // Starts without a system_cpu, so the first three reads show the inert answers; after
    // system_cpu_init the same ports reach the emulated controllers and timer.
    device_record record(16, device_record::reset::devices, VM_PLATFORM_PC);
    vm_instance *vm = record.vm();
    EXPECT_EQ(devices_handle_in(vm, 0x21, 1), 0u);
    EXPECT_EQ(devices_handle_in(vm, 0x40, 1), 0u);
    EXPECT_EQ(devices_handle_in(vm, 0x61, 1), 0xFFFFFFFFu);
    ASSERT_EQ(system_cpu_init(vm), 0) << vm->error;
    EXPECT_EQ(devices_handle_in(vm, 0x21, 1), 0xFFu) << "every line masked after reset";
    devices_handle_out(vm, 0x21, 0xB8, 1);
    devices_handle_out(vm, 0xA1, 0x7F, 1);
    EXPECT_EQ(vm->system_cpu->pic.master.imr, 0xB8);
    EXPECT_EQ(vm->system_cpu->pic.slave.imr, 0x7F);
    EXPECT_EQ(devices_handle_in(vm, 0xA1, 1), 0x7Fu);
    devices_handle_out(vm, 0x61, 0x01, 1);
    EXPECT_TRUE(vm->system_cpu->pit.channel[2].gate) << "port 0x61 bit 0 gates channel 2";
    // Masked to the two low bits, since the other bits of port 0x61 report status that was not
    // written here.
    EXPECT_EQ(devices_handle_in(vm, 0x61, 1) & 0x03u, 0x01u);
    devices_handle_out(vm, 0x61, 0x00, 1);
    EXPECT_FALSE(vm->system_cpu->pit.channel[2].gate);
    // Undoes system_cpu_init while the record that holds its state still exists.
    system_cpu_cleanup(vm);
}
