// Arbitrary code, registers, control registers, page-table entries and
// descriptor-table words on the system interpreter, in a 16 MiB machine.
// Guest RAM is one heap block of exactly 16 MiB, so ASan sees any access the
// interpreter makes past it.  The machine starts from valid tables (an
// identity map of the low 8 MiB, an IDT whose gates lead into the code, a
// GDT with user segments and a TSS) that the input then patches.  Most runs
// are a bounded number of x86_step calls; some run the block engine one
// block at a time or for budgets of up to 97 instructions (half of them
// with every block translated to host code on its first run, whose blocks
// then jump into each other's code) beside the reference on a second
// machine loaded alike, and the two must agree after every run; some run
// system_cpu_run while another thread asks it to stop, which must end it.
//
// Input: 16 registers (8 bytes each), 8 bytes of rflags, 2 bytes of rip
// offset into the code, 1 byte each of CR0, CR4 and EFER choices, CPL, mode;
// then kPatches patches of 11 bytes (table, 2-byte index, 8-byte value);
// then the code.  Missing bytes read as zero.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "nimbrava-vm.h"
#include "shared_state.h"
#include "x86/block.h"
#include "x86/machine.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "system_cpu_fuzz: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                   \
        }                                                                              \
    } while (0)

constexpr uint64_t kRamSize = 16ull << 20;
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;  // 4 page tables
constexpr uint64_t kTableBytes = 0x7000;
constexpr uint64_t kIdt = 0x110000, kGdt = 0x111000, kTss = 0x112000;
constexpr uint64_t kRsp0 = 0x130000, kIst = 0x140000;
constexpr uint64_t kCode = 0x200000;
constexpr uint16_t kTssSelector = 0x40;
constexpr size_t kHeaderSize = 16 * 8 + 8 + 2 + 5;
constexpr size_t kPatches = 8;
constexpr size_t kPatchSize = 11;
constexpr size_t kCodeOffset = kHeaderSize + kPatches * kPatchSize;
constexpr size_t kMaxCode = 0x10000;
constexpr unsigned kSteps = 4000;
// A run asked to stop ends at its next check; this only catches one that
// never does.
constexpr auto kStopBound = std::chrono::seconds(5);

uint64_t load_le(const uint8_t *data, size_t size, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        if (at + i < size) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    }
    return v;
}

void set_u64(uint8_t *ram, uint64_t paddr, uint64_t v) {
    memcpy(ram + paddr, &v, 8);
}

// Two machines: the one under test and, for the runs that compare the block
// engine with the reference, the reference's.
vm_instance *machine(int which = 0) {
    static vm_instance *vms[2] = {nullptr, nullptr};
    vm_instance *&vm = vms[which];
    if (vm == nullptr) vm = [] {
        auto *v = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
        v->disk_fd = v->kvm_fd = v->vm_fd = v->vcpu_fd = -1;
        ring_buffer_init(&v->stdin_rb);
        ring_buffer_init(&v->stdout_rb);
        pthread_mutex_init(&v->serial_irq_lock, nullptr);
        v->memory_mb = kRamSize >> 20;
        v->platform = VM_PLATFORM_PC;
        v->guest_mem = static_cast<uint8_t *>(malloc(kRamSize));
        v->guest_mem_size = kRamSize;
        return v;
    }();
    return vm;
}

void drain(ring_buffer *rb) {
    char sink[4096];
    while (ring_buffer_read(rb, sink, sizeof sink) > 0) {
    }
}

// The valid starting tables; gates lead to places in the code.
void build_tables(uint8_t *ram, uint64_t code_size, uint8_t gate_dpl_bits) {
    memset(ram + kPml4, 0, kTableBytes);
    set_u64(ram, kPml4, kPdpt | 7);
    set_u64(ram, kPdpt, kPd | 7);
    for (uint64_t i = 0; i < 4; i++) set_u64(ram, kPd + 8 * i, (kPt + 0x1000 * i) | 7);
    for (uint64_t page = 0; page < 2048; page++) set_u64(ram, kPt + 8 * page, (page << 12) | 7);
    for (unsigned v = 0; v < 256; v++) {
        const uint64_t target = kCode + (v * 13u) % (code_size + 1);
        const unsigned dpl = (gate_dpl_bits >> (v & 7)) & 1 ? 3 : 0;
        uint8_t *g = ram + kIdt + 16 * v;
        memset(g, 0, 16);
        g[0] = uint8_t(target), g[1] = uint8_t(target >> 8), g[2] = 0x10;
        g[4] = uint8_t(v & 3);  // some vectors on IST stacks
        g[5] = uint8_t(0x80 | (dpl << 5) | (v & 1 ? 0xF : 0xE));
        g[6] = uint8_t(target >> 16), g[7] = uint8_t(target >> 24);
    }
    const uint64_t gdt[] = {0, 0, 0x00AF9A000000FFFF, 0x00CF92000000FFFF, 0x00CFFA000000FFFF,
                            0x00CFF2000000FFFF, 0x00AFFA000000FFFF, 0};
    memcpy(ram + kGdt, gdt, sizeof gdt);
    set_u64(ram, kGdt + kTssSelector, 0x67 | ((kTss & 0xFFFFFF) << 16) | (0x89ull << 40));
    set_u64(ram, kGdt + kTssSelector + 8, 0);
    memset(ram + kTss, 0, 0x68);
    set_u64(ram, kTss + 4, kRsp0);
    for (unsigned i = 0; i < 7; i++) set_u64(ram, kTss + 36 + 8 * i, kIst - 0x1000 * i);
}

void apply_patch(uint8_t *ram, unsigned table, uint64_t index, uint64_t value) {
    switch (table % 4) {
        case 0: set_u64(ram, kPml4 + 8 * (index % (kTableBytes / 8)), value); break;
        case 1: set_u64(ram, kIdt + 8 * (index % 512), value); break;
        case 2: set_u64(ram, kGdt + 8 * (index % 10), value); break;
        case 3: set_u64(ram, kTss + 4 * (index % 25), value); break;  // TSS fields are 4-aligned
    }
}

void run_with_stop(vm_instance *vm, unsigned delay_us) {
    clear_stop_request(vm);
    std::thread worker([vm] { system_cpu_run(vm); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    const auto asked = std::chrono::steady_clock::now();
    system_cpu_stop(vm);
    worker.join();
    CHECK(std::chrono::steady_clock::now() - asked < kStopBound);
}

// Loads the input into `vm` and creates its processor; the mode byte.
uint8_t prepare(vm_instance *vm, const uint8_t *data, size_t size) {
    uint8_t *ram = vm->guest_mem;
    memset(ram, 0, kRamSize);
    size_t code_size = size > kCodeOffset ? size - kCodeOffset : 0;
    if (code_size > kMaxCode) code_size = kMaxCode;
    memcpy(ram + kCode, data + kCodeOffset, code_size);

    devices_init(vm);
    clear_stop_request(vm);
    drain(&vm->stdin_rb);
    drain(&vm->stdout_rb);
    vm->entry_point = kCode;
    CHECK(system_cpu_init(vm) == 0);
    x86_machine *m = vm->system_cpu;
    x86_cpu &cpu = m->cpu;

    size_t at = 0;
    for (uint64_t &r : cpu.gpr) {
        r = load_le(data, size, at, 8);
        at += 8;
    }
    cpu.rflags = (load_le(data, size, at, 8) & kWritableFlags) | kFlagFixed;
    at += 8;
    cpu.rip = kCode + load_le(data, size, at, 2) % (code_size + 1);
    at += 2;
    const uint8_t cr0_bits = uint8_t(load_le(data, size, at++, 1));
    const uint8_t cr4_bits = uint8_t(load_le(data, size, at++, 1));
    const uint8_t efer_bits = uint8_t(load_le(data, size, at++, 1));
    const uint8_t cpl_bits = uint8_t(load_le(data, size, at++, 1));
    const uint8_t mode = uint8_t(load_le(data, size, at++, 1));

    build_tables(ram, code_size, cpl_bits);
    for (size_t i = 0; i < kPatches; i++) {
        const size_t p = kHeaderSize + i * kPatchSize;
        if (p >= size) break;
        apply_patch(ram, unsigned(load_le(data, size, p, 1)), load_le(data, size, p + 1, 2),
                    load_le(data, size, p + 3, 8));
    }

    cpu.cr3 = kPml4;
    if (cr0_bits & 1) cpu.cr0 &= ~kCr0WP;
    if (cr0_bits & 2) cpu.cr0 |= kCr0TS;
    if (cr0_bits & 4) cpu.cr0 |= kCr0AM;
    if (cr4_bits & 1) cpu.cr4 |= kCr4PGE;
    if (cr4_bits & 2) cpu.cr4 &= ~(kCr4OSFXSR | kCr4OSXMMEXCPT);
    cpu.efer = kEferLME | kEferLMA | (efer_bits & 1 ? kEferNXE : 0) | (efer_bits & 2 ? kEferSCE : 0);
    cpu.star = (uint64_t{0x23} << 48) | (uint64_t{0x10} << 32);
    cpu.lstar = kCode + (efer_bits >> 2) * 16u % (code_size + 1);
    cpu.sfmask = kFlagIF | kFlagTF | kFlagDF;
    cpu.kernel_gs_base = load_le(data, size, 0, 8) ^ load_le(data, size, 8, 8);
    cpu.gdtr = {kGdt, 0x4F};
    cpu.idtr = {kIdt, uint16_t(cr4_bits & 0x80 ? (cr4_bits & 0x70) << 4 : 0xFFF)};
    cpu.tr = {kTss, 0x67, kTssSelector, 0x8B};
    const bool user = cpl_bits & 1;
    cpu.cpl = user ? 3 : 0;
    cpu.seg[X86_CS] = {0, 0xFFFFFFFF, uint16_t(user ? 0x33 : 0x10), uint16_t(user ? 0xA0FB : 0xA09B)};
    for (uint8_t s : {X86_SS, X86_DS, X86_ES, X86_FS, X86_GS}) {
        cpu.seg[s] = {0, 0xFFFFFFFF, uint16_t(user ? 0x2B : 0x18), uint16_t(user ? 0xC0F3 : 0xC093)};
    }
    cpu.seg[X86_FS].base = cpu.gpr[X86_R8] & 0xFFFFFF;
    x86_tlb_flush(m);

    return mode;
}

// The processors agree on what the guest can see.
void check_same(const x86_machine *a, const x86_machine *b) {
    const x86_cpu &x = a->cpu, &y = b->cpu;
    CHECK(memcmp(x.gpr, y.gpr, sizeof x.gpr) == 0);
    CHECK(x.rip == y.rip && x.rflags == y.rflags && x.cr2 == y.cr2 && x.cr3 == y.cr3 && x.cpl == y.cpl);
    CHECK(x.fault_vector == y.fault_vector && x.fault_error == y.fault_error && x.halted == y.halted);
    CHECK(x.interrupt_shadow == y.interrupt_shadow && a->shutdown == b->shutdown);
    CHECK(a->instructions == b->instructions);
    CHECK(memcmp(x.seg, y.seg, sizeof x.seg) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vm_instance *vm = machine();
    const uint8_t mode = prepare(vm, data, size);
    x86_machine *m = vm->system_cpu;
    x86_cpu &cpu = m->cpu;

    switch (mode % 8) {
        case 0:
            // Stopped from another thread while it runs.
            run_with_stop(vm, mode >> 3);
            break;
        case 1:
            // A stop requested before the run: it ends at once.
            request_stop_sequenced(vm);
            system_cpu_run(vm);
            break;
        case 2:
        case 3: {
            // The block engine, one block at a time, against the reference
            // stepping as many instructions on a copy of the same machine.
            vm_instance *ref_vm = machine(1);
            prepare(ref_vm, data, size);
            x86_machine *ref = ref_vm->system_cpu;
            m->tsc_frozen = ref->tsc_frozen = true;
            m->translate_threshold = mode % 8 == 2 ? 1 : 0;
            m->translate_shortest = 1;
            for (unsigned i = 0; i < kSteps;) {
                // One block, or budgets long enough for translated blocks
                // to go on into each other's code.
                const int64_t given = (mode >> 3) % 2 == 0 ? 1 : 1 + static_cast<int64_t>(i % 97);
                int64_t budget = given;
                const x86_step_result r = x86_run_blocks(m, &budget);
                x86_step_result want = X86_STEP_DONE;
                for (int64_t k = 0; k < given - budget && want == X86_STEP_DONE; k++) want = x86_step(ref);
                CHECK(r == want);
                check_same(m, ref);
                i += static_cast<unsigned>(given - budget);
                if (r == X86_STEP_END) break;
                if (r == X86_STEP_HALTED) {
                    if ((cpu.rflags & kFlagIF) == 0) break;
                    cpu.halted = ref->cpu.halted = false;
                }
            }
            CHECK(memcmp(vm->guest_mem, ref_vm->guest_mem, kRamSize) == 0);
            system_cpu_cleanup(ref_vm);
            break;
        }
        default:
            for (unsigned i = 0; i < kSteps; i++) {
                const x86_step_result r = x86_step(m);
                if (r == X86_STEP_END) break;
                if (r == X86_STEP_HALTED) {
                    // Halted with interrupts off stays halted.
                    if ((cpu.rflags & kFlagIF) == 0) {
                        CHECK(x86_step(m) == X86_STEP_HALTED);
                        break;
                    }
                    cpu.halted = false;  // go on past it, as an interrupt would
                }
            }
            break;
    }

    // Whatever ran, the processor stays in 64-bit code: compatibility mode
    // is refused at every load of CS.
    CHECK((cpu.seg[X86_CS].attributes & kSegAttrLong) != 0);
    system_cpu_cleanup(vm);
    return 0;
}
