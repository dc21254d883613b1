// Arbitrary guest code and starting registers on the instruction interpreter.
// Guest RAM is exactly 4 KiB of zero bytes followed by the code, so a run
// that falls off the code also falls off RAM, and ASan sees any access past
// the allocation.  The interpreter has no instruction budget: a watchdog stops
// a run that has not ended by itself within a few milliseconds, and the
// idle sleeps are no-ops (this file defines idle_sleep_us, so the library's
// definition is not linked in).
//
// Input: 8 registers (rax, rbx, rcx, rdx, rsi, rdi, rsp, rbp; 8 bytes each,
// little-endian), 2 bytes of rip offset into the code, 1 byte of options
// (bit 0: rsi and rdi taken modulo the RAM size), then the code.  Missing
// bytes read as zero.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "idle_poll.h"
#include "idle_sleep.h"
#include "nimbrava-vm.h"
#include "shared_state.h"

void idle_sleep_us(unsigned) {}
bool idle_halt(vm_instance *vm, unsigned, bool (*)(void *), void *) {
    return !stop_is_requested(vm);
}
bool idle_poll_hold(vm_instance *vm, int, uint32_t seen, unsigned, uint32_t *status) {
    *status = seen;
    return !stop_is_requested(vm);
}

namespace {

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "interpreter_fuzz: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

constexpr uint64_t kZeroRam = 4096;
constexpr size_t kHeaderSize = 8 * 8 + 2 + 1;
constexpr auto kWatchdog = std::chrono::milliseconds(1);

uint64_t load_le(const uint8_t *data, size_t size, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        if (at + i < size) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    }
    return v;
}

bool is_prefix(uint8_t b) {
    return b == 0x66 || b == 0xF3 || (b & 0xF0) == 0x40;
}

// Runs the interpreter on a thread of its own; stops it from here when it has
// not ended by itself in time.  Returns whether the watchdog had to.
bool run_with_watchdog(vm_instance *vm) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread worker([&] {
        backend_user_run(vm);
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        ended.notify_one();
    });
    bool stopped_from_outside = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!ended.wait_for(guard, kWatchdog, [&] { return done; })) {
            backend_user_stop(vm);
            stopped_from_outside = true;
        }
    }
    worker.join();
    return stopped_from_outside;
}

vm_instance *machine() {
    static vm_instance *vm = [] {
        vm_instance *v = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
        ring_buffer_init(&v->stdin_rb);
        ring_buffer_init(&v->stdout_rb);
        v->memory_mb = 16;
        return v;
    }();
    return vm;
}

void drain(ring_buffer *rb) {
    char sink[4096];
    while (ring_buffer_read(rb, sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vm_instance *vm = machine();
    const size_t code_size = size > kHeaderSize ? size - kHeaderSize : 0;
    const uint64_t ram_size = kZeroRam + code_size;
    uint8_t *ram = static_cast<uint8_t *>(calloc(1, ram_size));
    CHECK(ram != nullptr);
    if (code_size > 0) memcpy(ram + kZeroRam, data + kHeaderSize, code_size);

    devices_init(vm);
    clear_stop_request(vm);
    drain(&vm->stdin_rb);
    drain(&vm->stdout_rb);
    const char typed[] = "uname\rexit\r";
    ring_buffer_write(&vm->stdin_rb, typed, sizeof typed - 1);
    vm->guest_mem = ram;
    vm->guest_mem_size = ram_size;

    vcpu_regs start{};
    uint64_t *const gprs[] = {&start.rax, &start.rbx, &start.rcx, &start.rdx,
                              &start.rsi, &start.rdi, &start.rsp, &start.rbp};
    for (size_t i = 0; i < 8; ++i) *gprs[i] = load_le(data, size, 8 * i, 8);
    const uint64_t rip_offset = load_le(data, size, 64, 2);
    const uint8_t options = static_cast<uint8_t>(load_le(data, size, 66, 1));
    if (options & 1) {
        start.rsi %= ram_size + 16;
        start.rdi %= ram_size + 16;
    }
    start.rip = kZeroRam + rip_offset % (code_size + 1);
    start.r8 = 0x0808080808080808;
    start.r15 = 0x1515151515151515;
    start.rflags = 0x202;
    start.cr0 = 0x80050033;
    start.cr3 = 0x70000;
    start.cr4 = 0x4444;
    start.efer = 0xEEEE;
    vm->regs = start;

    const bool watchdog_fired = run_with_watchdog(vm);

    // The interpreter never touches these.
    const vcpu_regs &end = vm->regs;
    CHECK(end.r8 == start.r8 && end.r9 == 0 && end.r10 == 0 && end.r11 == 0);
    CHECK(end.r12 == 0 && end.r13 == 0 && end.r14 == 0 && end.r15 == start.r15);
    // rflags changes only in ZF, SF and OF, which keep the condition flags.
    constexpr uint64_t kConditionBits = (1u << 6) | (1u << 7) | (1u << 11);
    CHECK((end.rflags & ~kConditionBits) == (start.rflags & ~kConditionBits));
    CHECK(end.cr0 == start.cr0 && end.cr3 == start.cr3);
    CHECK(end.cr4 == start.cr4 && end.efer == start.efer);

    // A run that ended by itself, not by a stop, left execution outside RAM,
    // at a prefix as the last byte, or at an instruction that does not fit.
    if (!watchdog_fired && !stop_is_requested(vm) && end.rip < ram_size) {
        uint64_t p = end.rip;
        while (p < ram_size && is_prefix(ram[p])) ++p;
        CHECK(p == ram_size || ram_size - p < 9);
    }

    vm->guest_mem = nullptr;
    vm->guest_mem_size = 0;
    free(ram);
    return 0;
}
