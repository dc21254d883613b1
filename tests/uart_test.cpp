// The serial port's register model, driven through uart_read and uart_write
// on a bare record (no machine, no backend).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nimbrava-vm.h"
#include "shared_state.h"
#include "support/device_record.h"

namespace {

// The constants are absolute I/O ports, eight in a row from 0x3F8 to 0x3FF. Offsets 0 and 1 each
// reach two registers: bit 7 of line control decides whether they mean data and interrupt enable
// or the two divisor bytes.
constexpr uint16_t kThr = 0x3F8;  // transmit / receive / divisor low
constexpr uint16_t kIer = 0x3F9;  // interrupt enable / divisor high
constexpr uint16_t kIir = 0x3FA;  // interrupt identification / FIFO control
constexpr uint16_t kLcr = 0x3FB;
constexpr uint16_t kMcr = 0x3FC;
constexpr uint16_t kLsr = 0x3FD;
constexpr uint16_t kMsr = 0x3FE;
constexpr uint16_t kScr = 0x3FF;

// A zero-filled record with both rings ready and the port reset.
class SerialPort {
public:
    SerialPort() : record_(16, device_record::reset::serial_port_only), vm_(record_.vm()) {}

    vm_instance *vm() { return vm_; }
    int read(uint16_t port) { return uart_read(vm_, port); }
    void write(uint16_t port, uint8_t value) { uart_write(vm_, port, value); }
    // ASSERT_EQ needs a function that returns void, and it leaves only this helper: after a short
    // write the test goes on with the failure recorded.
    void host_types(const std::string &bytes) {
        ASSERT_EQ(ring_buffer_write(&vm_->stdin_rb, bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    // Drains the output ring in one read. The string starts at the full ring size, the most that
    // can be queued, and is cut to the count returned, so an empty ring gives "" and a second call
    // sees only bytes sent since the first.
    std::string host_reads() {
        std::string out(RING_BUFFER_SIZE, '\0');
        out.resize(static_cast<size_t>(ring_buffer_read(&vm_->stdout_rb, out.data(), RING_BUFFER_SIZE)));
        return out;
    }
    uint64_t transmitted() { return load_counter(&vm_->stdout_bytes); }

private:
    // record_ must stay declared before vm_: members are initialised in declaration order, and vm_
    // is taken from record_.vm().
    device_record record_;
    vm_instance *vm_;
};

TEST(Uart, ResetRegistersRead) {
    struct Row {
        uint16_t port;
        int expected;
        const char *why;
    };
    const Row rows[] = {
        {kThr, 0x00, "empty input ring receives 0"},
        {kIer, 0x00, "no interrupts enabled"},
        {kIir, 0x01, "no interrupt pending"},
        {kLcr, 0x00, "divisor latch closed"},
        {kMcr, 0x08, "OUT2 set"},
        {kLsr, 0x60, "transmitter idle, no data"},
        {kMsr, 0xB0, "carrier detect, data set ready, clear to send"},
        {kScr, 0x00, "scratch cleared"},
    };
    SerialPort uart;
    for (const Row &row : rows) EXPECT_EQ(uart.read(row.port), row.expected) << std::hex << row.port << ": " << row.why;
    EXPECT_EQ(uart.vm()->uart.lsr, 0x60);
    EXPECT_EQ(uart.vm()->uart.dlab, 0);
}

TEST(Uart, InitRestoresResetValuesOverAnyState) {
    SerialPort uart;
    // 0xA5 is none of the expected reset values, so a field that uart_init skipped shows up in the
    // comparison below.
    memset(&uart.vm()->uart, 0xA5, sizeof(uart_state));
    uart_init(&uart.vm()->uart);
    const uart_state &s = uart.vm()->uart;
    // got and want list the fields in the same order, and both hold single bytes, so sizeof want
    // is also the number of entries.
    const uint8_t got[] = {s.dll, s.dlm, s.ier, s.iir, s.fcr, s.lcr, s.mcr, s.lsr, s.msr, s.scr, s.dlab};
    const uint8_t want[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x60, 0xB0, 0x00, 0};
    for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
}

TEST(Uart, ReceiveTakesInputInOrderAndLineStatusFollowsIt) {
    SerialPort uart;
    uart.host_types("\x31\x32");
    // 0x61 is the idle value 0x60 plus bit 0, data ready. The bit follows the input ring: it stays
    // set while the second byte waits and drops once both have been received.
    EXPECT_EQ(uart.read(kLsr), 0x61);
    EXPECT_EQ(uart.read(kLsr), 0x61) << "reading the line status consumes nothing";
    EXPECT_EQ(uart.read(kThr), 0x31);
    EXPECT_EQ(uart.read(kLsr), 0x61);
    EXPECT_EQ(uart.read(kThr), 0x32);
    EXPECT_EQ(uart.read(kLsr), 0x60);
    // An empty ring reads as 0, and the count checked next must stay at 0 instead of wrapping
    // below it.
    EXPECT_EQ(uart.read(kThr), 0x00);
    EXPECT_EQ(uart.vm()->stdin_rb.count, 0u);
}

TEST(Uart, ReceivedByteFFIsReturnedAsByteNotAsError) {
    SerialPort uart;
    uart.host_types("\xFF");
    // Carried as a signed char, 0xFF would turn into -1, the value uart_read gives for a port it
    // rejects.
    EXPECT_EQ(uart.read(kThr), 0xFF);
}

TEST(Uart, DivisorLatchCapturesOffsetsZeroAndOneWhileOpen) {
    SerialPort uart;
    uart.host_types("Z");
    // Bit 7 opens the latch. The waiting 'Z' must survive everything done while it is open, and is
    // received only after 0x03 closes it again.
    uart.write(kLcr, 0x80);
    uart.write(kThr, 0x01);
    uart.write(kIer, 0x00);
    EXPECT_EQ(uart.vm()->uart.dll, 0x01);
    EXPECT_EQ(uart.vm()->uart.dlm, 0x00);
    EXPECT_EQ(uart.host_reads(), "") << "a divisor byte is not transmitted";
    EXPECT_EQ(uart.transmitted(), 0u) << "nor counted";
    EXPECT_EQ(uart.read(kThr), 0x01) << "offset 0 reads the divisor";
    EXPECT_EQ(uart.vm()->stdin_rb.count, 1u) << "and leaves the input alone";

    uart.write(kIer, 0x0C);
    EXPECT_EQ(uart.read(kIer), 0x0C) << "offset 1 reads the divisor high byte";
    EXPECT_EQ(uart.vm()->uart.ier, 0x00) << "ier untouched while the latch is open";

    uart.write(kLcr, 0x03);
    EXPECT_EQ(uart.read(kIer), 0x00) << "latch closed: offset 1 is ier again";
    uart.write(kThr, 0x41);
    EXPECT_EQ(uart.host_reads(), "A");
    EXPECT_EQ(uart.transmitted(), 1u);
    EXPECT_EQ(uart.read(kThr), 'Z');
    EXPECT_EQ(uart.vm()->uart.dll, 0x01) << "divisor kept after the latch closes";
}

TEST(Uart, LineControlBit7SetsDlabOnEveryWrite) {
    struct Row {
        uint8_t lcr;
        uint8_t dlab;
    };
    // 0xFF and 0x7F differ in bit 7 alone, so the latch has to follow that bit and not the rest of
    // the value. The order also opens an already open latch (0x80, then 0xFF).
    const Row rows[] = {{0x83, 1}, {0x03, 0}, {0x80, 1}, {0xFF, 1}, {0x7F, 0}, {0x00, 0}};
    SerialPort uart;
    for (const Row &row : rows) {
        uart.write(kLcr, row.lcr);
        // Without int() the stream would print the uint8_t as a character.
        EXPECT_EQ(uart.vm()->uart.dlab, row.dlab) << std::hex << "lcr " << int(row.lcr);
        EXPECT_EQ(uart.read(kLcr), row.lcr) << "lcr reads back whole";
    }
}

TEST(Uart, StoredRegistersReadBackWhatWasWritten) {
    struct Row {
        uint16_t port;
        uint8_t value;
        const char *why;
    };
    const Row rows[] = {
        {kIer, 0x0F, "ier with the latch closed"},
        {kMcr, 0x1B, "modem control"},
        {kMcr, 0x00, "OUT2 can be cleared"},
        {kScr, 0x5A, "scratch"},
        {kScr, 0xFF, "scratch, all bits"},
    };
    SerialPort uart;
    for (const Row &row : rows) {
        uart.write(row.port, row.value);
        EXPECT_EQ(uart.read(row.port), row.value) << row.why;
    }
}

TEST(Uart, WritesToStatusAndFifoRegistersLeaveReadsUnchanged) {
    struct Row {
        uint16_t port;
        uint8_t value;
        uint16_t read_port;
        int expected;
        const char *why;
    };
    const Row rows[] = {
        {kLsr, 0x01, kLsr, 0x60, "line status is computed, not stored"},
        {kLsr, 0xFF, kLsr, 0x60, "line status is computed, not stored"},
        {kMsr, 0x00, kMsr, 0xB0, "modem status is constant"},
        {kIir, 0xC7, kIir, 0x01, "FIFO control is never read back"},
    };
    // Each row gets a new port, so what one write does cannot influence the next row's result.
    for (const Row &row : rows) {
        SerialPort uart;
        uart.write(row.port, row.value);
        EXPECT_EQ(uart.read(row.read_port), row.expected) << row.why;
        EXPECT_EQ(uart.vm()->stdout_rb.count, 0u) << row.why;
    }
}

TEST(Uart, IirReadReportsThenClearsToNoInterrupt) {
    SerialPort uart;
    // Set in the record directly, because a port write at this offset goes to FIFO control and
    // leaves iir alone.
    uart.vm()->uart.iir = 0x04;
    EXPECT_EQ(uart.read(kIir), 0x04);
    EXPECT_EQ(uart.read(kIir), 0x01);
}

TEST(Uart, FullOutputRingDropsTransmitButCountsIt) {
    SerialPort uart;
    std::vector<uint8_t> fill(RING_BUFFER_SIZE, 'x');
    // The ring takes all RING_BUFFER_SIZE bytes, so it is full to the last one and 'y' finds no
    // room.
    ASSERT_EQ(ring_buffer_write(&uart.vm()->stdout_rb, fill.data(), RING_BUFFER_SIZE), RING_BUFFER_SIZE);

    uart.write(kThr, 'y');

    // The counter follows what the guest sent, not what the host can read: the dropped 'y' makes
    // it 1 and the delivered 'z' makes it 2.
    EXPECT_EQ(uart.transmitted(), 1u);
    EXPECT_EQ(uart.read(kLsr), 0x60) << "the guest is not told";
    const std::string out = uart.host_reads();
    EXPECT_EQ(out, std::string(RING_BUFFER_SIZE, 'x')) << "queued bytes are not overwritten";
    uart.write(kThr, 'z');
    EXPECT_EQ(uart.host_reads(), "z") << "room again after the host drained it";
    EXPECT_EQ(uart.transmitted(), 2u);
}

TEST(Uart, PortsOutsideTheDeviceAreRejected) {
    // 0x3F7 and 0x400 are the direct neighbours of the device's range. 0x2F8 has the same low
    // three bits as kThr, so decoding the register offset alone would accept it.
    const uint16_t ports[] = {0x3F7, 0x400, 0x0000, 0x2F8, 0xFFFF};
    for (uint16_t port : ports) {
        SerialPort uart;
        // Copied before both the read and the write, so the one memcmp covers both.
        uart_state before = uart.vm()->uart;
        EXPECT_EQ(uart.read(port), -1) << std::hex << port;
        uart.write(port, 0x83);
        EXPECT_EQ(memcmp(&before, &uart.vm()->uart, sizeof before), 0) << std::hex << port;
        EXPECT_EQ(uart.vm()->stdout_rb.count, 0u) << std::hex << port;
        EXPECT_EQ(uart.transmitted(), 0u) << std::hex << port;
    }
}

// A host thread types while the worker polls the line status and receives:
// every byte announced as ready is there, in order.
TEST(Uart, ConcurrentHostInputIsReceivedInOrder) {
    SerialPort uart;
    constexpr int kBytes = 20000;
    std::thread host([&] {
        for (int i = 0; i < kBytes;) {
            // The value wraps at 256: byte number 300 is sent as 44, and the receiver compares
            // against received & 0xFF.
            const uint8_t byte = static_cast<uint8_t>(i);
            // i moves on only when the ring took the byte; with a full ring the thread yields and
            // offers the same byte again.
            if (ring_buffer_write(&uart.vm()->stdin_rb, &byte, 1) == 1) ++i;
            else std::this_thread::yield();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int received = 0;
    bool in_order = true;
    while (received < kBytes && std::chrono::steady_clock::now() < deadline) {
        // Any other value means that no byte is ready yet. Reading kThr without this check could
        // return the 0 of an empty ring and spoil the order check.
        if (uart.read(kLsr) != 0x61) continue;
        in_order = in_order && uart.read(kThr) == (received & 0xFF);
        ++received;
    }
    host.join();
    EXPECT_EQ(received, kBytes);
    EXPECT_TRUE(in_order);
}

}  // namespace
