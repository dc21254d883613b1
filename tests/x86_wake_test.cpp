// The system interpreter's run loop around hlt: which engine runs first
// after a wake.  A guest that only halts takes interrupts whose handler runs
// a hot loop and prints a byte; the loop's block is translated at once.
// After a wake by the timer alone (an idle guest's tick, cold in the host's
// caches) the first kRecordsAfterWake instructions run on the blocks'
// records; after a wake by a line a host thread raised (input) translated
// code runs at once, also when the last wake before it was the timer's.
// Every raised line and every tick is taken: the test waits for each byte.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <thread>
#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "x86/block.h"
#include "x86/clock.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

// Identity-mapped 2 MiB pages over the low 1 GiB.
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000;
constexpr uint64_t kIdt = 0x110000, kStackTop = 0x130000;
constexpr uint64_t kMain = 0x200000, kHandler = 0x200100;
constexpr uint8_t kTimerVector = 0x20, kSerialVector = 0x24;  // the master PIC at 0x20
constexpr unsigned kLoopRounds = 10000;  // 20,000 instructions per interrupt

void put_u64(uint8_t *ram, uint64_t paddr, uint64_t v) { memcpy(ram + paddr, &v, 8); }

// sti, then hlt in a loop.
const std::vector<uint8_t> kMainCode = {0xFB, 0xF4, 0xEB, 0xFD};

// A loop of kLoopRounds (dec ecx; jnz), a byte out of the serial port, an
// EOI to the master PIC, iretq.
std::vector<uint8_t> handler_code() {
    std::vector<uint8_t> c = {0xB9};  // mov ecx, kLoopRounds
    for (unsigned i = 0; i < 4; i++) c.push_back(static_cast<uint8_t>(kLoopRounds >> (8 * i)));
    const std::vector<uint8_t> rest = {
        0xFF, 0xC9,              // dec ecx
        0x75, 0xFC,              // jnz back to the dec
        0x66, 0xBA, 0xF8, 0x03,  // mov dx, 0x3F8
        0xB0, 0x68,              // mov al, 'h'
        0xEE,                    // out dx, al
        0xB0, 0x20,              // mov al, 0x20
        0xE6, 0x20,              // out 0x20, al: EOI
        0x48, 0xCF,              // iretq
    };
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
}

class HaltedGuest {
public:
    HaltedGuest() : record_(64, device_record::reset::devices, VM_PLATFORM_PC), vm_(record_.vm()) {
        ok_ = boot_setup_linux(vm_) == 0 && system_cpu_init(vm_) == 0;
        if (!ok_) return;
        uint8_t *r = vm_->guest_mem;
        memset(r + kPml4, 0, 0x3000);
        put_u64(r, kPml4, kPdpt | 3);
        put_u64(r, kPdpt, kPd | 3);
        for (uint64_t i = 0; i < 512; i++) put_u64(r, kPd + 8 * i, (i << 21) | 0x83);
        x86_cpu &c = cpu();
        memset(r + kIdt, 0, 256 * 16);
        for (uint8_t v : {kTimerVector, kSerialVector}) {
            uint8_t *g = r + kIdt + 16 * v;
            g[0] = uint8_t(kHandler), g[1] = uint8_t(kHandler >> 8), g[5] = 0x8E;
            g[2] = uint8_t(c.seg[X86_CS].selector), g[3] = uint8_t(c.seg[X86_CS].selector >> 8);
            g[6] = uint8_t(kHandler >> 16), g[7] = uint8_t(kHandler >> 24);
        }
        memcpy(r + kMain, kMainCode.data(), kMainCode.size());
        const std::vector<uint8_t> handler = handler_code();
        memcpy(r + kHandler, handler.data(), handler.size());
        c.cr3 = kPml4;
        c.idtr = {kIdt, 256 * 16 - 1};
        c.rip = kMain;
        c.rflags = kFlagFixed;
        c.gpr[X86_RSP] = kStackTop;
        x86_tlb_flush(m());
        // ICW1-ICW4: vectors from 0x20, then IRQ 0 and IRQ 4 unmasked.
        for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0xEE}})
            pic_write(&m()->pic, static_cast<uint16_t>(port), static_cast<uint8_t>(value));
    }
    ~HaltedGuest() {
        stop();
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    bool ok() const { return ok_; }
    x86_machine *m() const { return vm_->system_cpu; }
    x86_cpu &cpu() const { return vm_->system_cpu->cpu; }
    vm_instance *vm() const { return vm_; }

    // Channel 0 in mode 2, interrupting every `count` clocks.
    void program_timer(uint16_t count) {
        const uint64_t now = x86_now_ns();
        pit_write(&m()->pit, 0x43, 0x34, now);
        pit_write(&m()->pit, 0x40, static_cast<uint8_t>(count), now);
        pit_write(&m()->pit, 0x40, static_cast<uint8_t>(count >> 8), now);
    }

    void start() { worker_ = std::thread([this] { system_cpu_run(vm_); }); }
    void stop() {
        if (!worker_.joinable()) return;
        system_cpu_stop(vm_);
        worker_.join();
    }

    // Waits for the handler's next byte; false after a generous deadline.
    bool handled() {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 20;
        for (;;) {
            char byte;
            if (ring_buffer_read(&vm_->stdout_rb, &byte, 1) == 1) return byte == 'h';
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec > until.tv_nsec)) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

private:
    device_record record_;
    vm_instance *vm_;
    std::thread worker_;
    bool ok_ = false;
};

// Instructions that ran on records or reference steps, not translated.
uint64_t untranslated(const x86_machine *m) { return m->instructions - m->translated_instructions; }

TEST(X86Wake, ARaisedLineRunsTranslatedCodeAtOnceAndATickStartsOnRecords) {
    constexpr unsigned kInterrupts = 8;
    // By the timer: mode 2 every 20 ms; nothing raises a line.
    uint64_t by_timer;
    {
        HaltedGuest g;
        ASSERT_TRUE(g.ok());
        g.program_timer(23864);
        g.start();
        for (unsigned i = 0; i < kInterrupts; i++) ASSERT_TRUE(g.handled()) << "tick " << i;
        g.stop();
        if (g.m()->translated_blocks == 0) GTEST_SKIP() << "no executable memory here: nothing is translated";
        by_timer = untranslated(g.m());
    }
    // By a line a host thread raises: each pulse once the byte before it
    // came and the halted guest's sleep ended by its longest wait once (the
    // timer is left unprogrammed), so that the last wake before each pulse
    // was one with no line raised.
    uint64_t by_line;
    {
        HaltedGuest g;
        ASSERT_TRUE(g.ok());
        g.start();
        for (unsigned i = 0; i < kInterrupts; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            system_cpu_set_irq_line(g.vm(), 4, 1);
            system_cpu_set_irq_line(g.vm(), 4, 0);
            ASSERT_TRUE(g.handled()) << "pulse " << i;
        }
        g.stop();
        by_line = untranslated(g.m());
    }
    // A tick that slept first runs its first kRecordsAfterWake instructions
    // on records (a worker held off past the next tick takes it without a
    // sleep, so at least one of them).
    EXPECT_GE(by_timer, kRecordsAfterWake) << "the ticks' loops ran translated from their wakes on";
    // Raised lines: only what runs before the loop is translated and the
    // few instructions around each loop.
    EXPECT_LT(by_line, kRecordsAfterWake) << "a wake by a raised line started on records";
}

}  // namespace
