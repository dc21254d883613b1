// Serial interrupts of the PC platform on records built by hand, without
// KVM: what IIR and the line status report and the level the port puts on
// IRQ 4 after each guest access or host read or write, and that a host
// thread queueing input races the worker emptying the ring without ever
// leaving the line low.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "devices_internal.h"
#include "support/device_record.h"
#include "pc/uart_irq.h"
#include "x86/machine.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

constexpr uint16_t kData = 0x3F8, kIer = 0x3F9, kIir = 0x3FA, kFcr = 0x3FA, kLcr = 0x3FB, kMcr = 0x3FC,
                   kLsr = 0x3FD;

enum class op { write, read, host, fill, drain, unread };

struct step {
    op what;
    uint16_t port;      // write, read
    int value;          // write: the byte; read: the expected byte; fill, unread: output ring bytes; drain: bytes
    int level;          // the line afterwards
    std::string bytes;  // host: queued as vm_write_stdin queues them
};

step w(uint16_t port, int value, int level) { return {op::write, port, value, level, ""}; }
step r(uint16_t port, int expected, int level) { return {op::read, port, expected, level, ""}; }
step h(const std::string &bytes, int level) { return {op::host, 0, 0, level, bytes}; }
// The guest transmits until `unread` bytes wait in the output ring.
step fill(int unread, int level) { return {op::fill, 0, unread, level, ""}; }
// The host reads `bytes` of output, as vm_read_stdout does.
step drain(int bytes, int level) { return {op::drain, 0, bytes, level, ""}; }
// The output ring holds `bytes`.
step unread(int bytes, int level) { return {op::unread, 0, bytes, level, ""}; }

int line_level(vm_instance *vm) {
    pthread_mutex_lock(&vm->serial_irq_lock);
    const int level = vm->serial_irq_level;
    pthread_mutex_unlock(&vm->serial_irq_lock);
    return level;
}

void queue_input(vm_instance *vm, const std::string &bytes) {
    ring_buffer_write(&vm->stdin_rb, bytes.data(), static_cast<int>(bytes.size()));
    uart_host_queued_input(vm);  // as vm_write_stdin does
}

int output_waiting(vm_instance *vm) {
    pthread_mutex_lock(&vm->stdout_rb.lock);
    const int count = static_cast<int>(vm->stdout_rb.count);
    pthread_mutex_unlock(&vm->stdout_rb.lock);
    return count;
}

void take_output(vm_instance *vm, int bytes) {
    static char buf[RING_BUFFER_SIZE];
    ring_buffer_read(&vm->stdout_rb, buf, bytes);
    uart_host_took_output(vm);  // as vm_read_stdout does
}

// Each step's access, then the line's level it must leave.
void run_steps(vm_instance *vm, const std::vector<step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.what) {
            case op::write: uart_write(vm, s.port, static_cast<uint8_t>(s.value)); break;
            case op::read: EXPECT_EQ(uart_read(vm, s.port), s.value); break;
            case op::host: queue_input(vm, s.bytes); break;
            case op::fill:
                while (output_waiting(vm) < s.value) uart_write(vm, kData, 'f');
                break;
            case op::drain: take_output(vm, s.value); break;
            case op::unread: EXPECT_EQ(output_waiting(vm), s.value); break;
        }
        EXPECT_EQ(line_level(vm), s.level);
    }
}

TEST(UartInterrupts, IirAndTheLineFollowEachSource) {
    struct row {
        int32_t platform;
        std::vector<step> steps;
        const char *why;
    };
    const row rows[] = {
        {VM_PLATFORM_PC, {r(kIir, 0x01, 0), r(kIer, 0x00, 0), r(kMcr, 0x08, 0)}, "uart_init: nothing pending, OUT2 set"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x01, 0), h("x", 1), r(kIir, 0x04, 1), r(kData, 'x', 0), r(kIir, 0x01, 0)},
         "host input raises the armed receive interrupt; taking the byte drops it"},
        {VM_PLATFORM_PC,
         {h("ab", 0), w(kIer, 0x01, 1), r(kData, 'a', 1), r(kData, 'b', 0)},
         "arming with input already waiting raises at once; the line stays up while bytes remain"},
        {VM_PLATFORM_PC,
         {w(kMcr, 0x03, 0), w(kIer, 0x01, 0), h("c", 0), r(kIir, 0x04, 0), w(kMcr, 0x0b, 1), w(kMcr, 0x03, 0),
          r(kData, 'c', 0)},
         "OUT2 gates the line, not what IIR reports"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x02, 1), r(kIir, 0x02, 0), r(kIir, 0x01, 0), w(kData, 'A', 1), r(kIir, 0x02, 0)},
         "transmitter empty: pending on enabling, cleared by the IIR read reporting it, again after a THR write"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x02, 1), w(kData, 'A', 1), w(kData, 'B', 1), r(kIir, 0x02, 0)},
         "a THR write clears it and the byte, out at once, makes it pending again"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x02, 1), r(kIir, 0x02, 0), w(kIer, 0x00, 0), w(kIer, 0x02, 1), r(kIir, 0x02, 0)},
         "enabling it again re-asserts it, as the 8250 driver's THRE test expects"},
        {VM_PLATFORM_PC,
         {w(kData, 'A', 0), r(kIir, 0x01, 0), w(kIer, 0x02, 1)},
         "with the interrupt off IIR does not report it; enabling it then does"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x03, 1), r(kIir, 0x02, 0), h("z", 1), w(kData, 'A', 1), r(kIir, 0x04, 1), r(kData, 'z', 1),
          r(kIir, 0x02, 0), r(kIir, 0x01, 0)},
         "received data is reported first and leaves transmitter empty pending"},
        {VM_PLATFORM_PC,
         {w(kFcr, 0x07, 0), r(kIir, 0xC1, 0), w(kIer, 0x02, 1), r(kIir, 0xC2, 0), w(kFcr, 0x00, 0), r(kIir, 0x01, 0)},
         "bits 7-6 report the FIFO while FCR enables it"},
        {VM_PLATFORM_PC,
         {w(kLcr, 0x80, 0), w(kIer, 0x02, 0), w(kData, 0x01, 0), w(kLcr, 0x03, 0), r(kIer, 0x00, 0), r(kIir, 0x01, 0)},
         "with DLAB set the writes reach the divisor latch: no source changes"},
        {VM_PLATFORM_PC,
         {w(kIer, 0x02, 1), fill(RING_BUFFER_SIZE - 16, 1), r(kLsr, 0x60, 1), w(kData, 'A', 0), r(kLsr, 0x00, 0),
          r(kIir, 0x01, 0), drain(1, 1), r(kLsr, 0x60, 1), r(kIir, 0x02, 0)},
         "the transmitter is busy while the output ring has no room for a FIFO load (16 bytes), and the host's "
         "read that makes room raises transmitter empty"},
        {VM_PLATFORM_PC,
         {fill(RING_BUFFER_SIZE - 15, 0), r(kLsr, 0x00, 0), w(kIer, 0x02, 0), h("i", 0), r(kLsr, 0x01, 0),
          drain(RING_BUFFER_SIZE, 1), r(kLsr, 0x61, 1)},
         "enabling THRE while busy waits for room; data ready is reported meanwhile"},
        {VM_PLATFORM_PC,
         {fill(RING_BUFFER_SIZE, 0), w(kData, 'x', 0), unread(RING_BUFFER_SIZE, 0), r(kLsr, 0x00, 0)},
         "a guest that writes THR regardless: the byte finds no room and is dropped"},
        {VM_PLATFORM_MINIMAL,
         {w(kIer, 0x03, 0), w(kFcr, 0x07, 0), h("a", 0), r(kIir, 0x01, 0), w(kData, 'A', 0), r(kIir, 0x01, 0)},
         "the minimal platform: IIR always 0x01 and the line never raised"},
        {VM_PLATFORM_MINIMAL,
         {fill(RING_BUFFER_SIZE, 0), r(kLsr, 0x60, 0), w(kData, 'A', 0), unread(RING_BUFFER_SIZE, 0)},
         "the minimal platform: the transmitter always empty, a byte for a full ring dropped"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.why);
        device_record record(16, device_record::reset::serial_port_only);
        vm_instance *vm = record.vm();
        vm->platform = rw.platform;
        run_steps(vm, rw.steps);
    }
}

// What creation's reset leaves, then the 8250 driver's probe: IER saved, 0,
// 0x0F and restored while the gate is still as the reset left it, then the
// FIFO test, then its start-up opening the gate and enabling THRE.  A 16550
// resets MCR to 0, so the probe must raise no line on "pc": the in-kernel
// PIC would latch the edge while IRQ 4 is masked and deliver it at the
// unmask, with nothing pending.
TEST(UartInterrupts, TheResetKeepsTheGateClosedThroughTheDriversProbe) {
    const std::vector<step> probe = {
        r(kIer, 0x00, 0), w(kIer, 0x00, 0), r(kIer, 0x00, 0), w(kIer, 0x0F, 0), r(kIer, 0x0F, 0),
        w(kIer, 0x00, 0), w(kFcr, 0x01, 0), w(kFcr, 0x00, 0),
    };
    struct row {
        int32_t platform;
        int reset_mcr;
        int level_at_startup;  // after MCR 0x0B and IER 0x02
        const char *why;
    };
    const row rows[] = {
        {VM_PLATFORM_PC, 0x00, 1, "pc: MCR 0 as on a 16550; THRE interrupts once the driver opens the gate"},
        {VM_PLATFORM_MINIMAL, 0x08, 0, "minimal: OUT2 set as always, and no line at all"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.why);
        device_record record(16, device_record::reset::devices, rw.platform);
        vm_instance *vm = record.vm();
        EXPECT_EQ(uart_read(vm, kMcr), rw.reset_mcr);
        EXPECT_EQ(uart_read(vm, kIir), 0x01);
        run_steps(vm, probe);
        run_steps(vm, {w(kMcr, 0x0B, 0), w(kIer, 0x02, rw.level_at_startup)});
    }
}

// A "pc" record with the system interpreter's PIC behind IRQ 4, so that a
// test sees the edges the PIC latches, not only the line's last level.
class pic_record {
public:
    pic_record() : record_(16, device_record::reset::devices, VM_PLATFORM_PC) {
        vm_instance *vm = record_.vm();
        ok_ = boot_setup_linux(vm) == 0 && system_cpu_init(vm) == 0;
    }
    ~pic_record() {
        vm_instance *vm = record_.vm();
        system_cpu_cleanup(vm);
        if (vm->guest_mem != nullptr) munmap(vm->guest_mem, vm->guest_mem_size);
    }
    pic_record(const pic_record &) = delete;
    pic_record &operator=(const pic_record &) = delete;

    bool ok() const { return ok_; }
    vm_instance *vm() const { return record_.vm(); }
    // Whether IRQ 4 rose since the last call, as the PIC's request latch
    // tells; the latch is then taken, as an acknowledge takes it.
    bool take_edge() {
        x86_machine *m = vm()->system_cpu;
        x86_sample_irq_lines(m);
        const bool latched = (m->pic.master.irr & (1u << VM_PC_SERIAL_IRQ)) != 0;
        m->pic.master.irr &= static_cast<uint8_t>(~(1u << VM_PC_SERIAL_IRQ));
        return latched;
    }

private:
    device_record record_;
    bool ok_ = false;
};

// The guest's side as Linux's 8250 driver runs it on one port: an
// interrupt handler of passes (IIR; LSR; up to 256 received bytes; with THRE
// and IER's THRI, up to 16 transmitted ones; THRI off once nothing is left)
// that gives up after 513 passes, and outside it the tty layer's echo of what
// was received into a 4 KiB transmit buffer (what does not fit is dropped),
// started by turning THRI on.  The guest waits for interrupts only.
struct linux_8250_guest {
    vm_instance *vm;
    uint64_t received = 0;
    uint64_t echo_waiting = 0;  // received, not yet echoed into the buffer
    uint64_t tx_buffer = 0;     // bytes in the driver's transmit buffer
    uint64_t transmitted = 0;

    void start_tx() {
        const uint64_t fits = 4096 - tx_buffer;
        tx_buffer += echo_waiting < fits ? echo_waiting : fits;
        echo_waiting = 0;
        const int ier = uart_read(vm, kIer);
        if (tx_buffer != 0 && (ier & 0x02) == 0) uart_write(vm, kIer, static_cast<uint8_t>(ier | 0x02));
    }

    // `between_passes` runs after every pass: the host, faster than any line.
    template <typename F>
    void interrupt(F between_passes) {
        for (int pass = 0; pass <= 513; pass++) {
            if (uart_read(vm, kIir) & 0x01) return;
            int lsr = uart_read(vm, kLsr);
            for (int n = 0; (lsr & 0x01) != 0;) {
                uart_read(vm, kData);
                received++;
                echo_waiting++;
                if (++n == 256) break;
                lsr = uart_read(vm, kLsr);
            }
            const int ier = uart_read(vm, kIer);
            if ((lsr & 0x20) != 0 && (ier & 0x02) != 0) {
                for (int n = 0; n < 16 && tx_buffer != 0; n++, tx_buffer--, transmitted++) uart_write(vm, kData, 'e');
                if (tx_buffer == 0) uart_write(vm, kIer, static_cast<uint8_t>(ier & ~0x02));
            }
            between_passes();
        }
    }
};

// A host that keeps the input ring full while the guest's handler runs:
// a handler that gives up with a source pending must still find the line
// low at its last IIR read and a fresh edge after it, or neither input nor
// the echo the driver enables THRI for is ever served again.
TEST(UartInterrupts, InputFasterThanTheHandlerAlwaysLeavesAnEdgeForWhatIsLeft) {
    struct row {
        uint8_t ier;
        const char *why;
    };
    const row rows[] = {
        {0x01, "receive interrupt only; the echo enables THRI while the line is high"},
        {0x03, "both interrupts from the start"},
    };
    constexpr uint64_t kBurst = 600000;
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.why);
        pic_record record;
        ASSERT_TRUE(record.ok());
        vm_instance *vm = record.vm();
        uart_write(vm, kMcr, 0x0B);
        uart_write(vm, kIer, rw.ier);
        uint64_t queued = 0;
        auto host = [&] {
            static char chunk[RING_BUFFER_SIZE];
            const uint64_t left = kBurst - queued;
            const int offer = static_cast<int>(left < sizeof chunk ? left : sizeof chunk);
            if (offer > 0) {
                const int n = ring_buffer_write(&vm->stdin_rb, chunk, offer);
                if (n > 0) uart_irq_input_queued(vm);
                queued += static_cast<uint64_t>(n);
            }
            take_output(vm, RING_BUFFER_SIZE);
        };
        linux_8250_guest guest{vm};
        int interrupts = 0;
        for (host(); record.take_edge(); host()) {
            interrupts++;
            guest.interrupt(host);
            guest.start_tx();
        }
        EXPECT_EQ(guest.received, kBurst) << "after " << interrupts << " interrupts the line stayed high";
        EXPECT_EQ(guest.tx_buffer, 0u) << "echo left waiting for a transmitter-empty interrupt";
        EXPECT_GT(guest.transmitted, 0u);
        EXPECT_EQ(vm->stdout_bytes, guest.transmitted);
        EXPECT_EQ(line_level(vm), 0);
    }
}

// The receiver's bound per handler run, from the guest's side: after 256
// bytes it reads as empty (LSR without data ready, RBR 0, nothing taken)
// until an IIR read finds nothing pending, or until the receive interrupt is
// turned off, after which a polling guest sees every byte.
TEST(UartInterrupts, TheReceiverShowsAtMost256BytesPerHandlerRun) {
    struct row {
        std::vector<step> release;
        const char *why;
    };
    const row rows[] = {
        {{r(kIir, 0x01, 1), r(kLsr, 0x61, 1)}, "the IIR read that finds nothing drops the line and raises it again"},
        {{w(kIer, 0x00, 0), r(kLsr, 0x61, 0)}, "with the receive interrupt off, input is data ready again"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.why);
        device_record record(16, device_record::reset::serial_port_only);
        vm_instance *vm = record.vm();
        vm->platform = VM_PLATFORM_PC;
        uart_write(vm, kIer, 0x01);
        queue_input(vm, std::string(300, 'i'));
        for (int i = 0; i < 256; i++) ASSERT_EQ(uart_read(vm, kData), 'i') << "byte " << i;
        run_steps(vm, {r(kLsr, 0x60, 0), r(kData, 0x00, 0), h("j", 0)});
        EXPECT_EQ(vm->stdin_rb.count, 45u) << "the reads while empty took nothing";
        run_steps(vm, rw.release);
        EXPECT_EQ(uart_read(vm, kData), 'i');
    }
}

// A host thread queues one byte at a time and, once the ring is empty again,
// the next one at once: right while the worker, playing the interrupt
// handler, decides the line's level after taking the previous byte.  The
// worker drains the port only while the line is up, so a lost wake-up
// leaves a byte waiting behind a low line for good, and the host's generous
// wait for the ring to empty runs out.
struct race {
    vm_instance *vm;
    int rounds;
    int host_done;
    int stalled_round;  // -1: none
    int drained;
};

bool ring_empty(vm_instance *vm) {
    pthread_mutex_lock(&vm->stdin_rb.lock);
    const bool empty = vm->stdin_rb.count == 0;
    pthread_mutex_unlock(&vm->stdin_rb.lock);
    return empty;
}

void *host_side(void *arg) {
    race *r = static_cast<race *>(arg);
    for (int i = 0; i < r->rounds; i++) {
        const uint8_t byte = static_cast<uint8_t>(i);
        ring_buffer_write(&r->vm->stdin_rb, &byte, 1);
        uart_irq_input_queued(r->vm);
        const uint64_t deadline = get_time_ms() + 5000;
        while (!ring_empty(r->vm)) {
            if (get_time_ms() > deadline) {
                r->stalled_round = i;
                __atomic_store_n(&r->host_done, 1, __ATOMIC_RELEASE);
                return nullptr;
            }
        }
    }
    __atomic_store_n(&r->host_done, 1, __ATOMIC_RELEASE);
    return nullptr;
}

void *worker_side(void *arg) {
    race *r = static_cast<race *>(arg);
    while (__atomic_load_n(&r->host_done, __ATOMIC_ACQUIRE) == 0) {
        if (line_level(r->vm) != 1) continue;
        while ((uart_read(r->vm, kIir) & 0x0F) == 0x04) {
            uart_read(r->vm, kData);
            r->drained++;
        }
    }
    return nullptr;
}

TEST(UartInterrupts, HostInputRacingTheDrainingWorkerIsNeverLeftBehindALowLine) {
    device_record record(16, device_record::reset::serial_port_only);
    vm_instance *vm = record.vm();
    vm->platform = VM_PLATFORM_PC;
    uart_write(vm, kIer, 0x01);
    race r = {vm, 20000, 0, -1, 0};
    pthread_t host, worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, worker_side, &r), 0);
    ASSERT_EQ(pthread_create(&host, nullptr, host_side, &r), 0);
    pthread_join(host, nullptr);
    pthread_join(worker, nullptr);
    EXPECT_EQ(r.stalled_round, -1) << "a byte waited behind a low line";
    EXPECT_EQ(r.drained, r.rounds);
    EXPECT_EQ(line_level(vm), 0);
}

}  // namespace
