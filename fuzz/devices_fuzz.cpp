// Guest port accesses interleaved with host console traffic, checked step by
// step against a small model of the platform: what the guest reads, what
// reaches the host, the transmit count, the CMOS index and the power-off flag,
// and on the PC platform the serial interrupt (IER, IIR, MCR, a transmitter
// busy while the output ring has no room) and the level of its line: never
// high with no source pending, never low with one pending and OUT2 open.
//
// Input: [platform: bit 0 set for "pc"] [memory size] then operations, each
// an opcode byte and its operands; a missing operand byte reads as zero.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "devices_internal.h"
#include "nimbrava-vm.h"
#include "shared_state.h"
#include "pc/uart_irq.h"

namespace {

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "devices_fuzz: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                         \
        }                                                                    \
    } while (0)

constexpr uint16_t kInterestingPorts[] = {
    0x3F8, 0x3F9, 0x3FA, 0x3FB, 0x3FC, 0x3FD, 0x3FE, 0x3FF,  // serial port
    0x70,  0x71,                                               // CMOS
    0x501, 0x604,                                              // power-off
    0x20,  0x21,  0xA0,  0xA1,  0x40,  0x41,  0x42,  0x43,     // PIC, PIT
    0x3F7, 0x400, 0x60,  0x64,  0x22,  0xA2,  0x44,  0x120,    // neighbours
};
constexpr size_t kInterestingCount = sizeof kInterestingPorts / sizeof kInterestingPorts[0];

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// What the guest and the host should observe, kept independently of the
// device code.
struct Model {
    bool pc = false;
    uint8_t cmos[128];
    uint8_t index = 0;
    uint8_t dll = 0, dlm = 0, ier = 0, lcr = 0, mcr = 0x08, scr = 0, fcr = 0;
    bool dlab = false;
    bool thre_pending = false;   // pc: a transmitter-empty event not yet acknowledged
    std::deque<uint8_t> input;   // bytes in stdin_rb
    std::deque<uint8_t> output;  // bytes in stdout_rb
    uint64_t transmits = 0;
    bool stop = false;
};

// pc: the transmitter counts as empty while the ring has room for a FIFO load.
bool transmitter_room(const Model &m) {
    return RING_BUFFER_SIZE - m.output.size() >= 16;
}

bool receive_pending(const Model &m) {
    return (m.ier & 0x01) != 0 && !m.input.empty();
}

bool transmit_pending(const Model &m) {
    return (m.ier & 0x02) != 0 && m.thre_pending && transmitter_room(m);
}

uint8_t model_iir(Model &m) {
    if (!m.pc) return 0x01;
    uint8_t id = 0x01;
    if (receive_pending(m)) {
        id = 0x04;
    } else if (transmit_pending(m)) {
        id = 0x02;
        m.thre_pending = false;
    }
    return (m.fcr & 0x01) != 0 ? static_cast<uint8_t>(id | 0xC0) : id;
}

uint8_t model_lsr(const Model &m) {
    const uint8_t transmitter = !m.pc || transmitter_room(m) ? 0x60 : 0x00;
    return m.input.empty() ? transmitter : static_cast<uint8_t>(transmitter | 0x01);
}

bool is_serial(uint16_t port) {
    return port >= 0x3F8 && port <= 0x3FF;
}

bool reads_zero(uint16_t port) {
    return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1 || (port >= 0x40 && port <= 0x43);
}

uint16_t saturate(unsigned __int128 v) {
    return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
}

void check_memory_bytes(const vm_instance *vm) {
    const uint64_t mb = vm->memory_mb;
    const uint16_t ext = mb >= 2 ? saturate(static_cast<unsigned __int128>(mb - 1) * 1024) : 0;
    const uint16_t high = mb >= 17 ? saturate(static_cast<unsigned __int128>(mb - 16) * 16) : 0;
    CHECK(vm->cmos[0x17] == (ext & 0xFF) && vm->cmos[0x18] == (ext >> 8));
    CHECK(vm->cmos[0x34] == (high & 0xFF) && vm->cmos[0x35] == (high >> 8));
    CHECK(vm->cmos[0x0A] == 0x26 && vm->cmos[0x0B] == 0x02 && vm->cmos[0x0D] == 0x80);
    CHECK(vm->cmos[0x15] == 0x80 && vm->cmos[0x16] == 0x02);
}

uint32_t expected_in(Model &m, uint16_t port) {
    if (is_serial(port)) {
        switch (port - 0x3F8) {
        case 0: {
            if (m.dlab) return m.dll;
            if (m.input.empty()) return 0;
            const uint8_t b = m.input.front();
            m.input.pop_front();
            return b;
        }
        case 1: return m.dlab ? m.dlm : m.ier;
        case 2: return model_iir(m);
        case 3: return m.lcr;
        case 4: return m.mcr;
        case 5: return model_lsr(m);
        case 6: return 0xB0;
        default: return m.scr;
        }
    }
    if (port == 0x70) return m.index;
    if (port == 0x71) return m.cmos[m.index];
    return reads_zero(port) ? 0 : 0xFFFFFFFFu;
}

void model_out(Model &m, uint16_t port, uint32_t value) {
    const uint8_t v = static_cast<uint8_t>(value);
    if (is_serial(port)) {
        switch (port - 0x3F8) {
        case 0:
            if (m.dlab) {
                m.dll = v;
            } else {
                ++m.transmits;
                if (m.output.size() < RING_BUFFER_SIZE) m.output.push_back(v);
                m.thre_pending = true;  // the byte is out at once
            }
            break;
        case 1:
            if (m.dlab) {
                m.dlm = v;
            } else {
                if ((m.ier & 0x02) == 0 && (v & 0x02) != 0) m.thre_pending = true;
                m.ier = v;
            }
            break;
        case 2: m.fcr = v; break;
        case 3:
            m.lcr = v;
            m.dlab = (v & 0x80) != 0;
            break;
        case 4: m.mcr = v; break;
        case 7: m.scr = v; break;
        default: break;
        }
    } else if (port == 0x70) {
        m.index = v & 0x7F;
    } else if (port == 0x71) {
        m.cmos[m.index] = v;
    } else if (port == 0x501 || (port == 0x604 && (value == 0 || (value & 0x2000)))) {
        m.stop = true;
    }
}

void check_invariants(vm_instance *vm, const Model &m) {
    const uint32_t lsr = devices_handle_in(vm, 0x3FD, 1);
    CHECK(lsr == model_lsr(m));
    CHECK(vm->stdin_rb.count == m.input.size());
    CHECK(vm->cmos_index < 0x80 && vm->cmos_index == m.index);
    CHECK(vm->stdout_rb.count == m.output.size());
    CHECK(load_counter(&vm->stdout_bytes) == m.transmits);
    CHECK(stop_is_requested(vm) == m.stop);
    CHECK(vm->uart.dlab == (vm->uart.lcr >> 7));
    CHECK(vm->uart.iir == 0x01);
    CHECK(vm->uart.ier == m.ier && vm->uart.mcr == m.mcr);
    const bool pending = receive_pending(m) || transmit_pending(m);
    const bool gate_open = (m.mcr & 0x08) != 0;
    if (!m.pc) {
        CHECK(vm->serial_irq_level == 0);
    } else {
        CHECK(!(vm->serial_irq_level != 0 && !pending));               // never high with nothing pending
        CHECK(!(vm->serial_irq_level == 0 && pending && gate_open));   // never low with a source and the gate open
        CHECK(!(vm->serial_irq_level != 0 && !gate_open));             // and never through a closed gate
    }
}

uint16_t pick_port(Input &in) {
    const uint8_t choice = in.u8();
    return choice < kInterestingCount ? kInterestingPorts[choice] : in.u16();
}

int pick_width(Input &in) {
    static const int widths[] = {1, 2, 4};
    return widths[in.u8() % 3];
}

// One record for every input, emptied as creation would leave it.  No KVM
// descriptor: on "pc" the line's level is kept in the record only.
vm_instance *fixture(int32_t platform) {
    static vm_instance *vm = [] {
        vm_instance *v = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
        ring_buffer_init(&v->stdin_rb);
        ring_buffer_init(&v->stdout_rb);
        pthread_mutex_init(&v->serial_irq_lock, nullptr);
        v->vm_fd = -1;
        return v;
    }();
    vm->stdin_rb.head = vm->stdin_rb.tail = vm->stdin_rb.count = 0;
    vm->stdout_rb.head = vm->stdout_rb.tail = vm->stdout_rb.count = 0;
    vm->stdout_bytes = 0;
    vm->stop_requested = 0;
    vm->platform = platform;
    vm->thre_pending = 0;
    vm->serial_irq_rx_armed = vm->serial_irq_tx_armed = vm->serial_irq_level = 0;
    return vm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const bool pc = (in.u8() & 0x01) != 0;
    vm_instance *vm = fixture(pc ? VM_PLATFORM_PC : VM_PLATFORM_MINIMAL);
    const uint8_t size_kind = in.u8();
    vm->memory_mb = size_kind < 0x80 ? size_kind : (size_kind < 0xC0 ? in.u16() : in.u64());
    memset(&vm->uart, 0xA5, sizeof vm->uart);  // devices_init must reset it
    devices_init(vm);
    check_memory_bytes(vm);

    Model m;
    m.pc = pc;
    m.mcr = pc ? 0x00 : 0x08;  // a 16550 resets MCR to 0; the default platform keeps OUT2 set
    memcpy(m.cmos, vm->cmos, sizeof m.cmos);
    check_invariants(vm, m);

    static uint8_t buf[RING_BUFFER_SIZE];
    bool filled = false;
    while (!in.empty()) {
        const uint8_t op = in.u8() % 7;
        switch (op) {
        case 0: {  // guest OUT
            const uint16_t port = pick_port(in);
            const uint32_t value = in.u32();
            const int width = pick_width(in);
            model_out(m, port, value);
            devices_handle_out(vm, port, value, width);
            break;
        }
        case 1: {  // guest IN
            const uint16_t port = pick_port(in);
            const int width = pick_width(in);
            const uint32_t want = expected_in(m, port);
            CHECK(devices_handle_in(vm, port, width) == want);
            break;
        }
        case 2: {  // host types into the console
            const uint8_t kind = in.u8();
            const int n = (kind & 0x80) ? in.u16() + 1 : (kind & 0x7F);
            for (int i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(kind + i);
            const size_t room = RING_BUFFER_SIZE - m.input.size();
            const int accepted = ring_buffer_write(&vm->stdin_rb, buf, n);
            if (accepted > 0) uart_host_queued_input(vm);  // as vm_write_stdin does
            CHECK(static_cast<size_t>(accepted) == (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room));
            m.input.insert(m.input.end(), buf, buf + accepted);
            break;
        }
        case 3: {  // host reads the console
            const int n = in.u16() + 1;
            const int got = ring_buffer_read(&vm->stdout_rb, buf, n);
            if (got > 0) uart_host_took_output(vm);  // as vm_read_stdout does
            CHECK(static_cast<size_t>(got) == (static_cast<size_t>(n) < m.output.size() ? static_cast<size_t>(n) : m.output.size()));
            for (int i = 0; i < got; ++i) {
                CHECK(buf[i] == m.output.front());
                m.output.pop_front();
            }
            break;
        }
        case 4:    // guest transmits a short burst
        case 6: {  // guest transmits until the output ring is full, and a little more
            // One fill per input: it costs 64 Ki transmits.
            const bool fill = op == 6 && !filled;
            filled = filled || fill;
            const uint8_t byte = in.u8();
            const int extra = in.u8() + 1;
            const int n = fill ? static_cast<int>(RING_BUFFER_SIZE - m.output.size()) + extra : extra;
            for (int i = 0; i < n; ++i) {
                const uint8_t b = static_cast<uint8_t>(byte + i);
                model_out(m, 0x3F8, b);
                devices_handle_out(vm, 0x3F8, b, 1);
            }
            break;
        }
        case 5:  // vm_start clears a power-off before the guest runs again
            clear_stop_request(vm);
            m.stop = false;
            break;
        }
        check_invariants(vm, m);
    }
    return 0;
}
