// The translator against the reference: two machines start from the same
// state, one runs blocks with every block translated on its first run, the
// other as many reference steps, and the whole guest state must agree after
// each run, on random register code in loops and on random code over memory
// (every form the translator takes, and forms it leaves to the block engine
// in between).  Then the cases that show a fault plainly: faults in the
// middle of translated loops, code and memory at RAM's end, a ret to a
// non-canonical address, alignment checks, stores into code (its own, through
// an alias, another block's), code rewritten under a translation, code that
// goes on into the next page or through a ret while that page is rewritten,
// unmapped or mapped elsewhere, a branch into the non-canonical hole from
// an alias of translated code, a loop entered from another block's code
// kept to its budget, a block naming more registers than the host has
// (whose rest is translated as a block of its own, or whose least used
// registers stay in the processor record), a block that runs into
// an unmapped page, no mapping both writable and executable,
// and a host that refuses executable memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "support/cpu_state_diff.h"
#include "support/device_record.h"
#include "x86/block.h"
#include "x86/code_cache.h"
#include "x86/decode_cache.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"
#include "x86/translate.h"

namespace {

// Identity-mapped 4 KiB pages over the low 4 MiB, but kAbsent.
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;
constexpr uint64_t kIdt = 0x110000, kStackTop = 0x130000;
constexpr uint64_t kCode = 0x200000, kCodeBytes = 0x2000, kAbsent = 0x202000;
// A page mapped read-only, and a second linear page for the code's first.
constexpr uint64_t kReadOnly = 0x206000, kCodeAlias = 0x204000;
// The TSS, whose IST1 gives every fault its own stack.
constexpr uint64_t kTss = 0x120000;
constexpr uint64_t kData = 0x300000, kDataBytes = 0x2000;

void put_u64(uint8_t *ram, uint64_t paddr, uint64_t v) { memcpy(ram + paddr, &v, 8); }

class Machine {
public:
    Machine() : vm_(record_.vm()) {
        vm_->platform = VM_PLATFORM_PC;
        ok_ = boot_setup_linux(vm_) == 0 && system_cpu_init(vm_) == 0;
    }
    ~Machine() {
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    bool ok() const { return ok_; }
    x86_machine *m() const { return vm_->system_cpu; }
    x86_cpu &cpu() const { return vm_->system_cpu->cpu; }
    uint8_t *ram() const { return vm_->guest_mem; }

    // Page tables, an IDT whose gates all lead to a hlt at kCode, the code
    // at kCode + 16, and ring 0 with interrupts off.
    void load(const std::vector<uint8_t> &code) {
        uint8_t *r = ram();
        memset(r + kPml4, 0, 0x4000);
        put_u64(r, kPml4, kPdpt | 7);
        put_u64(r, kPdpt, kPd | 7);
        for (uint64_t i = 0; i < 2; i++) put_u64(r, kPd + 8 * i, (kPt + 0x1000 * i) | 7);
        for (uint64_t page = 0; page < 1024; page++) put_u64(r, kPt + 8 * page, (page << 12) | 3);
        put_u64(r, kPt + 8 * (kAbsent >> 12), 0);
        put_u64(r, kPt + 8 * (kReadOnly >> 12), kReadOnly | 1);
        put_u64(r, kPt + 8 * (kCodeAlias >> 12), kCode | 3);
        memset(r + kIdt, 0, 32 * 16);
        for (unsigned v = 0; v < 32; v++) {
            uint8_t *g = r + kIdt + 16 * v;
            g[0] = uint8_t(kCode), g[1] = uint8_t(kCode >> 8), g[2] = 0x08, g[5] = 0x8E;
            g[4] = 1;  // IST1: a fault on the stack is still delivered
            g[6] = uint8_t(kCode >> 16), g[7] = uint8_t(kCode >> 24);
        }
        memset(r + kTss, 0, 0x68);
        put_u64(r, kTss + 4, kStackTop);     // rsp0
        put_u64(r, kTss + 0x24, kStackTop);  // ist1
        memset(r + kCode, 0xF4, kCodeBytes);
        memcpy(r + kCode + 16, code.data(), code.size());
        x86_cpu &c = cpu();
        c.cr3 = kPml4;
        c.idtr = {kIdt, 32 * 16 - 1};
        c.rip = kCode + 16;
        c.rflags = kFlagFixed;
        c.tr = {kTss, 0x67, 0x40, 0x8B};
        c.halted = false;
        m()->shutdown = false;
        c.gpr[X86_RSP] = kStackTop;
        x86_tlb_flush(m());
        x86_decode_cache_flush(m());
    }

private:
    device_record record_;
    vm_instance *vm_;
    bool ok_ = false;
};

std::string differences(const Machine &a, const Machine &b) {
    std::string why = cpu_state_differences(a.m(), b.m());
    if (memcmp(a.ram() + kCode, b.ram() + kCode, kCodeBytes) != 0) why += " code";
    if (memcmp(a.ram() + kData, b.ram() + kData, kDataBytes) != 0) why += " data";
    if (memcmp(a.ram() + kStackTop - 0x1000, b.ram() + kStackTop - 0x1000, 0x1000) != 0) why += " stack";
    // The accessed and dirty bits a walk sets: a write through a read's
    // translation would leave a page clean.
    if (memcmp(a.ram() + kPml4, b.ram() + kPml4, 0x4000) != 0) why += " page tables";
    return why;
}

// What both random programs below are written with: a seeded choice, the
// bytes written so far, and values at the edges of each width.
class random_program {
protected:
    explicit random_program(uint64_t seed) : rng_(seed) {}

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    // Any register but rsp, rbx, r14 and r15.
    uint8_t any() {
        static const uint8_t kRegs[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        return kRegs[pick(sizeof kRegs)];
    }
    void b(uint8_t v) { out_.push_back(v); }
    void imm(uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; i++) b(static_cast<uint8_t>(v >> (8 * i)));
    }
    uint64_t value() {
        static const uint64_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~0ull};
        return pick(3) == 0 ? kEdges[pick(9)] : rng_();
    }

    std::mt19937_64 rng_;
    std::vector<uint8_t> out_;
};

// Random register code: loops of 1-12 instructions closed by `dec r15`, a
// compare or none, and `jnz` (r15 counts, r14 is 0, rbx points at data, the
// rest is anyone's): the translator's register forms, shifts and rotates of
// every kind and size, bt and its kin, bswap, xchg, xadd, div, the nops,
// cbw and its kin, imul with its flags seen after it, test, cmp, movzx and
// movsx of AH-BH; and now and then a load, a store, a byte or word
// operation, a RIP-relative lea, or a form the translator leaves to the
// block engine (cqo, bsr, bsf, a byte operation on AH-BH), so that
// translations end part-way.
class code_writer : random_program {
public:
    explicit code_writer(uint64_t seed) : random_program(seed) {}

    std::vector<uint8_t> program(size_t bytes) {
        out_.clear();
        while (out_.size() < bytes) {
            b(0x41), b(0xBF), imm(1 + pick(40), 4);  // mov r15d, passes
            b(0x45), b(0x31), b(0xF6);                // xor r14d, r14d
            const size_t top = out_.size();
            const unsigned n = 1 + pick(12);
            for (unsigned i = 0; i < n; i++) one();
            b(0x49), b(0xFF), b(0xCF);  // dec r15
            // The loop's test: dec alone, or a compare the block engine
            // fuses with the branch (each kind of it).
            switch (pick(5)) {
                case 0: b(0x4D), b(0x85), b(0xFF); break;                  // test r15, r15
                case 1: b(0x41), b(0x83), b(0xFF), b(0x00); break;         // cmp r15d, 0
                case 2: b(0x4D), b(0x39), b(0xF7); break;                  // cmp r15, r14
                case 3: b(0x4D), b(0x3B), b(0xF7); break;                  // cmp r14, r15
                default: break;
            }
            const int64_t rel = static_cast<int64_t>(top) - static_cast<int64_t>(out_.size() + 6);
            b(0x0F), b(0x85), imm(static_cast<uint64_t>(rel), 4);  // jnz top
        }
        return out_;
    }

private:
    void rr(bool wide, std::initializer_list<uint8_t> opcode, uint8_t reg, uint8_t rm, bool force_rex = false) {
        const uint8_t rex = static_cast<uint8_t>((wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0));
        if (rex != 0 || force_rex) b(0x40 | rex);
        for (uint8_t o : opcode) b(o);
        b(static_cast<uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    void one() {
        const bool w = pick(2);
        const uint8_t d = any(), s = any();
        const unsigned op = pick(8);
        switch (pick(33)) {
            case 0: case 1: case 2: rr(w, {static_cast<uint8_t>((op << 3) | 1 | (pick(2) << 1))}, s, d); break;
            case 3: {  // op r, imm32 or imm8
                const bool imm32 = pick(2);
                rr(w, {imm32 ? uint8_t(0x81) : uint8_t(0x83)}, static_cast<uint8_t>(op), d);
                imm(value(), imm32 ? 4 : 1);
                break;
            }
            case 4: if (w) b(0x48); b(static_cast<uint8_t>((op << 3) | 5)), imm(value(), 4); break;  // op eax, imm32
            case 5: rr(w, {0x85}, s, d); break;
            case 6: rr(w, {0xF7}, 0, d), imm(value(), 4); break;
            case 7: rr(w, {0xFF}, static_cast<uint8_t>(pick(2)), d); break;          // inc, dec
            case 8: rr(w, {0xF7}, static_cast<uint8_t>(2 + pick(2)), d); break;      // not, neg
            case 9: rr(w, {pick(2) ? uint8_t(0x89) : uint8_t(0x8B)}, s, d); break;
            case 10:  // mov r, imm32 / imm64
                if (w) b(static_cast<uint8_t>(0x48 | ((d & 8) ? 1 : 0))), b(static_cast<uint8_t>(0xB8 | (d & 7))), imm(value(), 8);
                else { if (d & 8) b(0x41); b(static_cast<uint8_t>(0xB8 | (d & 7))), imm(value(), 4); }
                break;
            case 11: rr(w, {0xC7}, 0, d), imm(value(), 4); break;
            case 12: rr(w, {0x0F, static_cast<uint8_t>(0xB6 + pick(2) + 8 * pick(2))}, d, s, pick(2)); break;  // movzx, movsx
            case 13: rr(true, {0x63}, d, s); break;  // movsxd
            case 14: {  // lea r, [base + index * scale + disp]
                const uint8_t base = any(), index = any();
                b(static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((d & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) | ((base & 8) ? 1 : 0)));
                b(0x8D), b(static_cast<uint8_t>(0x84 | ((d & 7) << 3)));
                b(static_cast<uint8_t>((pick(4) << 6) | ((index & 7) << 3) | (base & 7)));
                imm(value(), 4);
                break;
            }
            // Shifts and rotates by an immediate, by CL and by 1.
            case 15: rr(w, {0xC1}, op, d), b(static_cast<uint8_t>(pick(3) ? pick(70) : 0)); break;
            case 16: rr(w, {0xD3}, op, d); break;
            case 17: rr(w, {0xD1}, op, d); break;
            case 18: rr(w, {0x0F, 0x90}, 0, d, true); break;  // not taken: seto
            case 19: {  // a compare and a jcc to the next instruction, fused by the block engine
                switch (pick(4)) {
                    case 0: rr(w, {pick(2) ? uint8_t(0x39) : uint8_t(0x3B)}, s, d); break;
                    case 1: rr(w, {0x81}, 7, d), imm(value(), 4); break;
                    case 2: rr(w, {0x85}, s, d); break;
                    default: rr(w, {0xF7}, 0, d), imm(value(), 4); break;
                }
                b(static_cast<uint8_t>(0x70 | pick(16))), b(0);
                break;
            }
            case 20: {  // byte and word shifts and rotates
                const bool word = pick(2);
                if (word) b(0x66);
                const uint8_t less = word ? 0 : 1;
                switch (pick(3)) {
                    case 0: rr(false, {static_cast<uint8_t>(0xC1 - less)}, op, d, !word), b(static_cast<uint8_t>(pick(40))); break;
                    case 1: rr(false, {static_cast<uint8_t>(0xD3 - less)}, op, d, !word); break;
                    default: rr(false, {static_cast<uint8_t>(0xD1 - less)}, op, d, !word); break;
                }
                break;
            }
            case 21:  // bt, bts, btr, btc r, r and r, imm8, in every size
                if (pick(3) == 0) b(0x66);
                if (pick(2)) rr(w, {0x0F, static_cast<uint8_t>(0xA3 | (pick(4) << 3))}, s, d);
                else rr(w, {0x0F, 0xBA}, static_cast<uint8_t>(4 + pick(4)), d), b(static_cast<uint8_t>(pick(256)));
                break;
            case 22:  // bswap
                if (w || (d & 8)) b(static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((d & 8) ? 1 : 0)));
                b(0x0F), b(static_cast<uint8_t>(0xC8 | (d & 7)));
                break;
            case 23:  // xchg r, r and rax, r in every full and word size
                if (pick(3) == 0) b(0x66);
                if (pick(2)) {
                    rr(w, {0x87}, s, d);
                } else {
                    if (w || (d & 8)) b(static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((d & 8) ? 1 : 0)));
                    b(static_cast<uint8_t>(0x90 | (d & 7)));
                }
                break;
            case 24:  // the nops: 90, 66 90, 0F 1F /0 with a memory operand, 0F 18 (a hint)
                switch (pick(4)) {
                    case 0: b(0x90); break;
                    case 1: b(0x66), b(0x90); break;
                    case 2: b(0x0F), b(0x1F), b(0x44), b(0x00), b(0x00); break;
                    default: b(0x66), b(0x0F), b(0x18), b(0x84), b(0x00), imm(value(), 4); break;
                }
                break;
            case 25: {  // cbw, cwde, cdqe
                static const uint8_t kPrefix[] = {0x66, 0x48, 0x40};
                b(kPrefix[pick(3)]), b(0x98);
                break;
            }
            case 28: {  // div r of 32 and 64 bits, its quotient made to fit: rdx cleared, the divisor odd
                uint8_t by = any();
                if (by == 2) by = 1;
                b(0x31), b(0xD2);                                       // xor edx, edx
                rr(w, {0x83}, 1, by), b(1);                             // or by, 1
                rr(w, {0xF7}, 6, by);
                break;
            }
            case 29: {  // AH-BH: test and cmp with an immediate, movzx and movsx into a 32-bit register
                const uint8_t high = static_cast<uint8_t>(4 + pick(4));
                static const uint8_t kTo[] = {0, 1, 2, 5, 6, 7};  // no REX: not rsp, nor rbx, the data's
                const uint8_t to = kTo[pick(6)];
                switch (pick(3)) {
                    case 0: b(0xF6), b(static_cast<uint8_t>(0xC0 | high)), b(static_cast<uint8_t>(pick(256))); break;
                    case 1: b(0x80), b(static_cast<uint8_t>(0xF8 | high)), b(static_cast<uint8_t>(pick(256))); break;
                    default: b(0x0F), b(pick(2) ? 0xB6 : 0xBE), b(static_cast<uint8_t>(0xC0 | (to << 3) | high)); break;
                }
                break;
            }
            case 27:  // xadd r, r in every size
                if (pick(3) == 0) rr(false, {0x0F, 0xC0}, s, d, true);
                else rr(w, {0x0F, 0xC1}, s, d);
                break;
            case 26:  // imul (now and then two), then what reads the flags it sets and those it keeps
                for (unsigned i = pick(3) == 0 ? 2 : 1; i > 0; i--) {
                    if (pick(2)) rr(w, {0x0F, 0xAF}, d, s);
                    else if (pick(2)) rr(w, {0x69}, d, s), imm(value(), 4);
                    else rr(w, {0x6B}, d, s), imm(value(), 1);
                }
                if (pick(2)) rr(false, {0x0F, static_cast<uint8_t>(0x90 | pick(16))}, 0, any(), true);
                else rr(w, {0x0F, static_cast<uint8_t>(0x40 | pick(16))}, any(), any());
                break;
            default:
                switch (pick(8)) {  // loads, stores, narrow forms, and forms left to the block engine
                    case 0: if (w) b(0x48); b(0x99); break;                          // cqo, cdq: not taken
                    case 1: rr(w, {0x0F, 0xBD}, d, s); break;                        // bsr: not taken
                    case 2:  // byte ALU: AH-BH read only (BH is rbx's)
                        rr(false, {static_cast<uint8_t>(op << 3)}, s, d, (d & 7) >= 4 || pick(2));
                        break;
                    case 3: b(0x66), rr(false, {0x01}, s, d); break;
                    case 4: rr(w, {0x0F, 0xBC}, d, s); break;                        // bsf: not taken
                    case 5:  // lea r, [rip + disp32]
                        b(static_cast<uint8_t>(0x48 | ((d & 8) ? 4 : 0))), b(0x8D), b(static_cast<uint8_t>(0x05 | ((d & 7) << 3)));
                        imm(value(), 4);
                        break;
                    case 6: case 7: {  // mov [rbx+d8], r or mov r, [rbx+d8]
                        b(static_cast<uint8_t>(0x48 | ((s & 8) ? 4 : 0))), b(pick(2) ? 0x89 : 0x8B);
                        b(static_cast<uint8_t>(0x43 | ((s & 7) << 3))), b(static_cast<uint8_t>(pick(0x80)));
                        break;
                    }
                }
        }
    }
};

constexpr uint64_t kFsBase = 0x1000;

// Random code over memory: every form the translator takes with a memory
// operand (through rbx + disp8, rbx + r14 * scale + disp32, rip, FS, and
// across the end of a page), in byte, word and full sizes, adc, sbb, cmovcc
// and setcc (which need the guest's flags back after a look), imul (whose
// undefined flags must never show), shifts and rotates, bt and its kin by an
// immediate, xchg, xadd, cmpxchg, div, leave, balanced
// pushes (pushf among them) and pops, calls of a subroutine that returns (by
// call rel32 and call r, after a jmp r now and then), and register forms
// and forms left to the block engine between them; r15 counts the loop, r14 is 0,
// rbx points at the data's two pages, FS's base is kFsBase.
class memory_writer : random_program {
public:
    explicit memory_writer(uint64_t seed) : random_program(seed) {}

    std::vector<uint8_t> program(size_t bytes) {
        out_.clear();
        while (out_.size() < bytes) {
            b(0x41), b(0xBF), imm(1 + pick(20), 4);  // mov r15d, passes
            b(0x45), b(0x31), b(0xF6);                // xor r14d, r14d
            const size_t top = out_.size();
            const unsigned n = 1 + pick(10);
            for (unsigned i = 0; i < n; i++) one(true);
            b(0x49), b(0xFF), b(0xCF);  // dec r15
            const int64_t rel = static_cast<int64_t>(top) - static_cast<int64_t>(out_.size() + 6);
            b(0x0F), b(0x85), imm(static_cast<uint64_t>(rel), 4);  // jnz top
        }
        return out_;
    }

private:

    // op with a memory operand of `size` bytes, then `imm_bytes` of
    // immediate.
    void mem(bool wide, std::initializer_list<uint8_t> opcode, uint8_t reg, unsigned size, unsigned imm_bytes,
             bool word = false) {
        const unsigned mode = pick(6);
        uint64_t offset = pick(static_cast<unsigned>(kDataBytes - 8));
        if (mode == 5) offset = 0x1000 - 1 - pick(size);  // across the first page's end
        if (word) b(0x66);
        if (mode == 4) b(0x64);                            // fs
        const uint8_t rex = static_cast<uint8_t>(0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | (mode == 2 ? 2 : 0));
        if (rex != 0x40) b(rex);
        for (uint8_t o : opcode) b(o);
        size_t disp_at = 0;
        switch (mode) {
            case 0: case 1:
                offset = pick(0x78);
                b(static_cast<uint8_t>(0x43 | ((reg & 7) << 3))), b(static_cast<uint8_t>(offset));
                break;
            case 2:  // [rbx + r14 * scale + disp32]
                b(static_cast<uint8_t>(0x84 | ((reg & 7) << 3))), b(static_cast<uint8_t>((pick(4) << 6) | (6 << 3) | 3));
                imm(offset, 4);
                break;
            case 3:  // [rip + disp32], patched once the instruction's end is known
                b(static_cast<uint8_t>(0x05 | ((reg & 7) << 3)));
                disp_at = out_.size();
                imm(0, 4);
                break;
            default:  // [rbx + disp32], FS's base taken off
                b(static_cast<uint8_t>(0x83 | ((reg & 7) << 3)));
                imm(mode == 4 ? offset - kFsBase : offset, 4);
                break;
        }
        imm(value(), imm_bytes);
        if (mode == 3) {
            const int64_t disp = static_cast<int64_t>(kData + offset) - static_cast<int64_t>(kCode + 16 + out_.size());
            for (unsigned i = 0; i < 4; i++) out_[disp_at + i] = static_cast<uint8_t>(static_cast<uint64_t>(disp) >> (8 * i));
        }
    }

    void one(bool outer) {
        const bool w = pick(2);
        const uint8_t r = any();
        const uint8_t op = static_cast<uint8_t>(pick(8));
        const unsigned size = w ? 8 : 4;
        // Byte forms (AH-BH among their registers unless a REX comes) and
        // word forms of the same.
        const bool narrow = pick(4) == 0, word = narrow && pick(2);
        const uint8_t less = narrow && !word ? 1 : 0;
        const unsigned sized = narrow ? (word ? 2 : 1) : size;
        const unsigned imm32 = narrow ? (word ? 2 : 1) : 4;
        switch (pick(outer ? 24 : 22)) {
            case 0: mem(w && !narrow, {static_cast<uint8_t>(0x8B - less)}, r, sized, 0, word); break;
            case 1: mem(w && !narrow, {static_cast<uint8_t>(0x89 - less)}, r, sized, 0, word); break;
            case 2: mem(w && !narrow, {static_cast<uint8_t>(0xC7 - less)}, 0, sized, imm32, word); break;
            case 3: mem(w && !narrow, {static_cast<uint8_t>(((op << 3) | 3) - less)}, r, sized, 0, word); break;
            case 4: mem(w && !narrow, {static_cast<uint8_t>(((op << 3) | 1) - less)}, r, sized, 0, word); break;
            case 5: mem(w && !narrow, {static_cast<uint8_t>(0x81 - less)}, op, sized, imm32, word); break;
            case 6: mem(w, {0x83}, op, size, 1); break;
            case 7: mem(w && !narrow, {static_cast<uint8_t>(0x85 - less)}, r, sized, 0, word); break;
            case 8: mem(w && !narrow, {static_cast<uint8_t>(0xF7 - less)}, 0, sized, imm32, word); break;
            case 9: mem(w && !narrow, {static_cast<uint8_t>(0xFF - less)}, static_cast<uint8_t>(pick(2)), sized, 0, word); break;
            case 10: mem(w && !narrow, {static_cast<uint8_t>(0xF7 - less)}, static_cast<uint8_t>(2 + pick(2)), sized, 0, word); break;
            case 11: {  // movzx, movsx
                const unsigned word = pick(2);
                mem(w, {0x0F, static_cast<uint8_t>(0xB6 + word + 8 * pick(2))}, r, word ? 2 : 1, 0);
                break;
            }
            case 12: mem(true, {0x63}, r, 4, 0); break;                                      // movsxd
            case 13:  // register forms between: op r, r and a compare
                b(static_cast<uint8_t>(0x48 | ((r & 8) ? 1 : 0))), b(static_cast<uint8_t>((op << 3) | 1));
                b(static_cast<uint8_t>(0xC0 | ((any() & 7) << 3) | (r & 7)));
                break;
            case 14: mem(w, {0x0F, static_cast<uint8_t>(0x40 | pick(16))}, r, size, 0); break;  // cmovcc r, [m]
            case 15: mem(false, {0x0F, static_cast<uint8_t>(0x90 | pick(16))}, 0, 1, 0); break;  // setcc [m]
            case 16:  // cmovcc r, r or setcc r
                if (pick(2)) {
                    b(static_cast<uint8_t>(0x48 | ((r & 8) ? 4 : 0))), b(0x0F), b(static_cast<uint8_t>(0x40 | pick(16)));
                    b(static_cast<uint8_t>(0xC0 | ((r & 7) << 3) | (any() & 7)));
                } else {
                    if (pick(2)) b(static_cast<uint8_t>(0x40 | ((r & 8) ? 1 : 0)));
                    b(0x0F), b(static_cast<uint8_t>(0x90 | pick(16))), b(static_cast<uint8_t>(0xC0 | (r & 7)));
                }
                break;
            case 17:
                switch (pick(3)) {
                    case 0: mem(false, {0xF6}, static_cast<uint8_t>(pick(2) ? 4 : 5), 1, 0); break;  // mul byte: the block engine's
                    // imul r, [m] (and with an immediate), then what sets or reads the flags
                    case 1: mem(w, {0x0F, 0xAF}, r, size, 0, narrow); break;
                    default: mem(w, {0x69}, r, size, narrow ? 2 : 4, narrow); break;
                }
                break;
            case 18:  // shifts and rotates by an immediate, by 1 and by CL
                switch (pick(3)) {
                    case 0: mem(w && !narrow, {static_cast<uint8_t>(0xC1 - less)}, op, sized, 1, word); break;
                    case 1: mem(w && !narrow, {static_cast<uint8_t>(0xD1 - less)}, op, sized, 0, word); break;
                    default: mem(w && !narrow, {static_cast<uint8_t>(0xD3 - less)}, op, sized, 0, word); break;
                }
                break;
            case 19:  // bt, bts, btr, btc [m], imm8
                mem(w, {0x0F, 0xBA}, static_cast<uint8_t>(4 + pick(4)), narrow ? 2 : size, 1, narrow);
                break;
            case 20:  // xchg [m], r, xadd [m], r, cmpxchg [m], r, or div [m] with rdx cleared
                switch (pick(5)) {
                    case 0: mem(w && !narrow, {static_cast<uint8_t>(0x87 - less)}, r, sized, 0, word); break;
                    case 1: mem(w && !narrow, {0x0F, static_cast<uint8_t>(0xC1 - less)}, r, sized, 0, word); break;
                    case 2: mem(w && !narrow, {0x0F, static_cast<uint8_t>(0xB1 - less)}, r, sized, 0, word); break;
                    case 3: {  // cmpxchg [rbx + d8] after rax is loaded from it: equal
                        const uint8_t d8 = static_cast<uint8_t>(pick(0x78));
                        b(0x48), b(0x8B), b(0x43), b(d8);  // mov rax, [rbx + d8]
                        b(static_cast<uint8_t>(0x40 | (w ? 8 : 0) | ((r & 8) ? 4 : 0))), b(0x0F), b(0xB1);
                        b(static_cast<uint8_t>(0x43 | ((r & 7) << 3))), b(d8);
                        break;
                    }
                    default: b(0x31), b(0xD2), mem(w, {0xF7}, 6, size, 0); break;
                }
                break;
            case 21: {  // push rbp, something, mov rbp, rsp, leave
                b(0x55);
                for (unsigned i = pick(3); i > 0; i--) one(false);
                b(0x48), b(0x89), b(0xE5);
                b(0xC9);
                break;
            }
            case 22: {  // push r, an immediate or the flags, something, pop r
                if (pick(2)) {
                    if (r & 8) b(0x41);
                    b(static_cast<uint8_t>(0x50 | (r & 7)));
                } else if (pick(3) == 0) {
                    b(0x9C);
                } else if (pick(2)) {
                    b(0x6A), imm(value(), 1);
                } else {
                    b(0x68), imm(value(), 4);
                }
                for (unsigned i = pick(3); i > 0; i--) one(false);
                const uint8_t to = any();
                if (to & 8) b(0x41);
                b(static_cast<uint8_t>(0x58 | (to & 7)));
                break;
            }
            default: {  // call a subroutine just past a jmp over it: by call rel32, or call r after a lea of it
                const unsigned how = pick(4);
                const uint8_t to = any();
                const unsigned length = (to & 8) ? 3 : 2;  // of call r and jmp r
                if (how == 3) {  // jmp r over an int3 first
                    b(static_cast<uint8_t>(0x48 | ((to & 8) ? 4 : 0))), b(0x8D), b(static_cast<uint8_t>(0x05 | ((to & 7) << 3)));
                    imm(length + 1, 4);  // lea to, [rip + past the int3]
                    if (to & 8) b(0x41);
                    b(0xFF), b(static_cast<uint8_t>(0xE0 | (to & 7))), b(0xCC);
                }
                if (how == 2) {
                    b(static_cast<uint8_t>(0x48 | ((to & 8) ? 4 : 0))), b(0x8D), b(static_cast<uint8_t>(0x05 | ((to & 7) << 3)));
                    imm(length + 2, 4);  // lea to, [rip + past the call and the jmp]
                    if (to & 8) b(0x41);
                    b(0xFF), b(static_cast<uint8_t>(0xD0 | (to & 7)));
                } else {
                    b(0xE8), imm(2, 4);
                }
                b(0xEB);
                const size_t length_at = out_.size();
                b(0);
                for (unsigned i = 1 + pick(3); i > 0; i--) one(false);
                b(0xC3);
                out_[length_at] = static_cast<uint8_t>(out_.size() - length_at - 1);
                break;
            }
        }
    }
};

class Translator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fast_.ok());
        ASSERT_TRUE(reference_.ok());
    }

    void load_both(const std::vector<uint8_t> &code, uint64_t seed) {
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code);
            std::mt19937_64 values(seed);
            for (uint64_t &r : mm->cpu().gpr) r = values();
            mm->cpu().gpr[X86_RSP] = kStackTop;
            mm->cpu().gpr[X86_RBX] = kData;
            mm->cpu().rflags = kFlagFixed | (values() & kStatusFlags);
            mm->cpu().seg[X86_FS].base = kFsBase;
            std::mt19937_64 bytes(seed * 7);
            for (uint64_t i = 0; i < kDataBytes; i++) mm->ram()[kData + i] = static_cast<uint8_t>(bytes());
        }
        translate_at_once();
    }

    // Every block of the fast machine is translated the first time it
    // runs; the reference never translates.
    void translate_at_once() {
        fast_.m()->translate_threshold = 1;
        fast_.m()->translate_shortest = 1;
        reference_.m()->translate_threshold = 0;
    }

    bool compare_run(int64_t budget, std::string *why) {
        int64_t left = budget;
        const x86_step_result fast_result = x86_run_blocks(fast_.m(), &left);
        const int64_t steps = budget - left;
        x86_step_result reference_result = X86_STEP_DONE;
        for (int64_t i = 0; i < steps && reference_result == X86_STEP_DONE; i++) reference_result = x86_step(reference_.m());
        *why = differences(fast_, reference_);
        if (fast_result != reference_result)
            *why += " result " + std::to_string(fast_result) + " want " + std::to_string(reference_result);
        return why->empty();
    }

    Machine fast_, reference_;
};

TEST_F(Translator, RandomRegisterCodeLeavesTheReferencesState) {
    uint64_t translated = 0;
    for (uint64_t seed = 1; seed <= 60; seed++) {
        code_writer writer(seed);
        load_both(writer.program(kCodeBytes - 64), seed);
        std::mt19937_64 rng(seed);
        std::string why;
        for (int run = 0; run < 300 && !fast_.cpu().halted; run++) {
            const int64_t budget = 1 + static_cast<int64_t>(rng() % (run % 2 ? 3 : 300));
            ASSERT_TRUE(compare_run(budget, &why)) << "seed " << seed << ", run " << run << ":" << why;
        }
        translated += fast_.m()->translated_blocks;
    }
    // The comparison means something only where code was translated.
    EXPECT_GT(translated, 1000u);
}

// Memory forms against the reference on random code: every access is a
// look into the translation cache, and a miss (the first touch of a page,
// a page crossed, a byte store in between) a side exit in the middle of a
// translated block.
TEST_F(Translator, RandomMemoryCodeLeavesTheReferencesState) {
    uint64_t translated = 0, linked = 0;
    for (uint64_t seed = 1; seed <= 60; seed++) {
        memory_writer writer(seed);
        load_both(writer.program(kCodeBytes - 0x200), seed);
        std::mt19937_64 rng(seed);
        std::string why;
        for (int run = 0; run < 300 && !fast_.cpu().halted; run++) {
            const int64_t budget = 1 + static_cast<int64_t>(rng() % (run % 2 ? 3 : 300));
            ASSERT_TRUE(compare_run(budget, &why)) << "seed " << seed << ", run " << run << ":" << why;
            // Now and then a cold translation cache, as a CR3 write leaves it.
            if (rng() % 16 == 0) x86_tlb_flush(fast_.m());
        }
        translated += fast_.m()->translated_blocks;
        linked += fast_.m()->translated_links;
    }
    EXPECT_GT(translated, 1000u);
    EXPECT_GT(linked, 100u);
}

// Faults in the middle of a translated loop: a loop runs translated over
// good memory, then its access goes where the reference faults, and the
// state there (rip of the access, registers, flags, CR2, error code) is the
// reference's.  rsi walks by 8 from `rsi`; r13 counts passes up, and rdi is
// (r13 / 4) << 47, which is non-canonical from the fifth pass on.
struct fault_case {
    const char *name;
    std::vector<uint8_t> access;  // the access, between the counting and the walk
    uint64_t rsi, rsp;
    uint8_t vector;
    uint32_t error;
    uint64_t cr2;  // when a #PF
    bool user;     // at CPL 3, with the data's first page a user page
};

TEST_F(Translator, FaultsInTranslatedCodeAreTheReferences) {
    constexpr uint64_t kGapBelowData = kData - 0x1000;
    const fault_case cases[] = {
        {"a load from a page not present", {0x48, 0x8B, 0x06}, kAbsent - 40, kStackTop, X86_PF, 0, kAbsent, false},
        {"a store to a read-only page", {0x48, 0x89, 0x06}, kReadOnly - 40, kStackTop, X86_PF, 3, kReadOnly, false},
        {"an add into a read-only page", {0x48, 0x01, 0x16}, kReadOnly - 40, kStackTop, X86_PF, 3, kReadOnly, false},
        // The read-only page's read translation is there from the first
        // pass: the shift's look must use the write's.
        {"a shift of a read-only page's memory", {0x48, 0x8B, 0x04, 0x25, 0x00, 0x60, 0x20, 0x00, 0x48, 0xD1, 0x26},
         kReadOnly - 40, kStackTop, X86_PF, 3, kReadOnly, false},
        // rcx = 4 - r13; edx = 0; rax = rsi; div rcx: #DE on the fourth pass.
        {"a divide by 0", {0xB9, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x29, 0xE9, 0x31, 0xD2, 0x48, 0x89, 0xF0, 0x48, 0xF7, 0xF1},
         kData, kStackTop, X86_DE, 0, 0, false},
        {"a compare with a page not present", {0x48, 0x39, 0x16}, kAbsent - 40, kStackTop, X86_PF, 0, kAbsent, false},
        {"a load across into a page not present", {0x48, 0x8B, 0x46, 0x03}, kAbsent - 43, kStackTop, X86_PF, 0, kAbsent, false},
        {"a non-canonical load", {0x48, 0x8B, 0x04, 0x3E}, kData, kStackTop, X86_GP, 0, 0, false},
        {"a non-canonical store through rbp", {0x48, 0x89, 0x44, 0x3D, 0x00}, kData, kStackTop, X86_SSF, 0, 0, false},
        {"a push into a page not present", {0x50}, kData, kData + 24, X86_PF, 2, kGapBelowData + 0xFF8, false},
        {"a call pushing into a page not present", {0xE8, 0x01, 0x00, 0x00, 0x00, 0xCC},
         kData, kData + 24, X86_PF, 2, kGapBelowData + 0xFF8, false},
        // lea rax, [rip + 3]; call rax; int3
        {"a call r pushing into a page not present", {0x48, 0x8D, 0x05, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xD0, 0xCC},
         kData, kData + 24, X86_PF, 2, kGapBelowData + 0xFF8, false},
        // lea rax, [rip + 6]; or rax, rdi; call rax (or jmp rax); int3: the
        // target non-canonical from the fifth pass, a #GP before the push.
        {"a call r to a non-canonical target", {0x48, 0x8D, 0x05, 0x06, 0x00, 0x00, 0x00, 0x48, 0x09, 0xF8, 0xFF, 0xD0, 0xCC},
         kData, kStackTop, X86_GP, 0, 0, false},
        {"a call r to a non-canonical target, its push faulting too",
         {0x48, 0x8D, 0x05, 0x06, 0x00, 0x00, 0x00, 0x48, 0x09, 0xF8, 0xFF, 0xD0, 0xCC}, kData, kData + 24, X86_GP, 0, 0,
         false},
        {"a jmp r to a non-canonical target", {0x48, 0x8D, 0x05, 0x06, 0x00, 0x00, 0x00, 0x48, 0x09, 0xF8, 0xFF, 0xE0, 0xCC},
         kData, kStackTop, X86_GP, 0, 0, false},
        {"a user load from a supervisor page", {0x48, 0x8B, 0x06}, kData + 0x1000 - 40, kData + 0x800, X86_PF, 5,
         kData + 0x1000, true},
    };
    for (const fault_case &t : cases) {
        SCOPED_TRACE(t.name);
        // add rdx, 1; inc r13; mov rdi, r13; shr rdi, 2; shl rdi, 47; <access>;
        // add rsi, 8; dec r15; jnz top
        std::vector<uint8_t> code = {0x48, 0x83, 0xC2, 0x01, 0x49, 0xFF, 0xC5, 0x4C, 0x89, 0xEF,
                                     0x48, 0xC1, 0xEF, 0x02, 0x48, 0xC1, 0xE7, 0x2F};
        code.insert(code.end(), t.access.begin(), t.access.end());
        const std::vector<uint8_t> tail = {0x48, 0x83, 0xC6, 0x08, 0x49, 0xFF, 0xCF, 0x0F, 0x85};
        code.insert(code.end(), tail.begin(), tail.end());
        const int32_t rel = -static_cast<int32_t>(code.size() + 4);
        for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * i)));
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code);
            x86_cpu &c = mm->cpu();
            put_u64(mm->ram(), kPt + 8 * (kGapBelowData >> 12), 0);
            c.gpr[X86_RSI] = t.rsi;
            c.gpr[X86_RSP] = t.rsp;
            c.gpr[X86_RBP] = kData;
            c.gpr[X86_R13] = 0;
            c.gpr[X86_R15] = 100;
            c.gpr[X86_RAX] = 0x1234;
            c.gpr[X86_RDX] = 0x7FFFFFFFFFFFFFFF;
            if (t.user) {
                // User code, data and stack pages; the data's second page
                // stays the supervisor's.
                for (uint64_t page : {kCode, kCode + 0x1000, kData})
                    put_u64(mm->ram(), kPt + 8 * (page >> 12), page | 7);
                c.cpl = 3;
                c.seg[X86_CS] = {0, 0xFFFFFFFF, 0x33, 0xA0FB};
                c.seg[X86_SS] = {0, 0xFFFFFFFF, 0x2B, 0xC0F3};
            }
        }
        translate_at_once();
        std::string why;
        bool faulted = false;
        for (int run = 0; run < 100 && !faulted; run++) {
            ASSERT_TRUE(compare_run(1, &why)) << "run " << run << ":" << why;
            faulted = fast_.cpu().rip == kCode || fast_.cpu().halted || fast_.m()->shutdown;
        }
        ASSERT_TRUE(faulted);
        EXPECT_GT(fast_.m()->translated_blocks, 0u);
        EXPECT_GT(fast_.cpu().gpr[X86_R13], 1u) << "the loop ran translated before it faulted";
        EXPECT_EQ(reference_.cpu().fault_vector, t.vector);
        EXPECT_EQ(reference_.cpu().fault_error, t.error);
        if (t.vector == X86_PF) {
            EXPECT_EQ(reference_.cpu().cr2, t.cr2);
        }
    }
}

// A loop in the last page of RAM, mapped at 0x400000 with a page beyond
// RAM after it: it reads RAM's last bytes, reads past RAM (all ones) and
// writes there (dropped), which the translation cache never holds, so each
// such access is a side exit to the reference's slow path; the loop's own
// last bytes end at RAM's end, where the reference runs them.
TEST_F(Translator, CodeAndMemoryAtTheEndOfRamAreTheReferences) {
    constexpr uint64_t kLastPage = 0x400000, kPt2 = 0x105000;
    const std::vector<uint8_t> loop = {
        0x48, 0x8B, 0x06,        // top: mov rax, [rsi]
        0x48, 0x01, 0xC2,        // add rdx, rax
        0x48, 0x8B, 0x46, 0x08,  // mov rax, [rsi + 8]: past RAM
        0x48, 0x01, 0xC2,        // add rdx, rax
        0x48, 0x89, 0x56, 0x10,  // mov [rsi + 16], rdx: past RAM
        0x48, 0x89, 0x17,        // mov [rdi], rdx
        0x49, 0xFF, 0xCF,        // dec r15
        0x75, 0xE7,              // jnz top
        0xF4,                    // hlt, RAM's last byte
    };
    const uint64_t ram_end = fast_.m()->vm->guest_mem_size;
    ASSERT_EQ(ram_end, reference_.m()->vm->guest_mem_size);
    ASSERT_EQ(loop.size(), 26u);
    for (Machine *mm : {&fast_, &reference_}) {
        mm->load(std::vector<uint8_t>(16, 0xF4));
        uint8_t *r = mm->ram();
        memset(r + kPt2, 0, 0x1000);
        put_u64(r, kPd + 8 * 2, kPt2 | 7);
        put_u64(r, kPt2, (ram_end - 0x1000) | 3);
        put_u64(r, kPt2 + 8, ram_end | 3);  // not RAM
        memcpy(r + ram_end - loop.size(), loop.data(), loop.size());
        x86_cpu &c = mm->cpu();
        c.rip = kLastPage + 0x1000 - loop.size();
        c.gpr[X86_RSI] = kLastPage + 0x1000 - 8;
        c.gpr[X86_RDI] = kData;
        c.gpr[X86_RDX] = 0;
        c.gpr[X86_R15] = 50;
    }
    translate_at_once();
    std::string why;
    for (int run = 0; run < 400 && !fast_.cpu().halted; run++) {
        ASSERT_TRUE(compare_run(1 + run % 9, &why)) << "run " << run << ":" << why;
        ASSERT_EQ(memcmp(fast_.ram() + ram_end - 0x1000, reference_.ram() + ram_end - 0x1000, 0x1000), 0);
    }
    ASSERT_TRUE(fast_.cpu().halted);
    EXPECT_GT(fast_.m()->translated_blocks, 0u);
    EXPECT_EQ(fast_.cpu().rip, kLastPage + 0x1000);
}

// ret to a non-canonical address faults on the ret, before rsp moves; one
// to a good address returns, translated.
TEST_F(Translator, AReturnToANonCanonicalAddressFaultsOnTheRet) {
    // add rax, 1; add rdx, rax; ret
    const std::vector<uint8_t> code = {0x48, 0x83, 0xC0, 0x01, 0x48, 0x01, 0xC2, 0xC3};
    for (uint64_t target : {uint64_t{kCode + 0x800}, uint64_t{0x0000800000000000}}) {
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code);
            mm->cpu().gpr[X86_RSP] = kStackTop - 8;
            put_u64(mm->ram(), kStackTop - 8, target);
        }
        translate_at_once();
        const uint64_t translated = fast_.m()->translated_blocks;
        std::string why;
        // The first run is a reference step (the fetch is not cached yet).
        for (int run = 0; run < 3 && fast_.cpu().rip != target && fast_.cpu().rip != kCode; run++)
            ASSERT_TRUE(compare_run(1, &why)) << hex(target) << ":" << why;
        EXPECT_EQ(fast_.m()->translated_blocks, translated + 1);
        if (target == kCode + 0x800) {
            EXPECT_EQ(fast_.cpu().rip, target);
            EXPECT_EQ(fast_.cpu().gpr[X86_RSP], kStackTop);
        } else {
            EXPECT_EQ(reference_.cpu().fault_vector, X86_GP);
            EXPECT_EQ(fast_.cpu().rip, kCode);
        }
    }
}

// A misaligned access at CPL 3 with CR0.AM and RFLAGS.AC raises #AC: a
// block translated without alignment checks must not run then.
TEST_F(Translator, AlignmentChecksAreTheReferences) {
    // top: add rdx, 1; mov rax, [rsi + 1]; add rsi, 8; dec r15; jnz top
    const std::vector<uint8_t> code = {0x48, 0x83, 0xC2, 0x01, 0x48, 0x8B, 0x46, 0x01, 0x48, 0x83,
                                       0xC6, 0x08, 0x49, 0xFF, 0xCF, 0x75, 0xEF};
    for (Machine *mm : {&fast_, &reference_}) {
        mm->load(code);
        x86_cpu &c = mm->cpu();
        for (uint64_t page : {kCode, kCode + 0x1000, kData}) put_u64(mm->ram(), kPt + 8 * (page >> 12), page | 7);
        c.cpl = 3;
        c.seg[X86_CS] = {0, 0xFFFFFFFF, 0x33, 0xA0FB};
        c.seg[X86_SS] = {0, 0xFFFFFFFF, 0x2B, 0xC0F3};
        c.gpr[X86_RSI] = kData;
        c.gpr[X86_R15] = 100;
    }
    translate_at_once();
    std::string why;
    // Translated and run without the check first, then with it.
    for (int run = 0; run < 5; run++) ASSERT_TRUE(compare_run(1, &why)) << "run " << run << ":" << why;
    ASSERT_GT(fast_.m()->translated_blocks, 0u);
    for (Machine *mm : {&fast_, &reference_}) {
        mm->cpu().cr0 |= kCr0AM;
        mm->cpu().rflags |= kFlagAC;
    }
    for (int run = 0; run < 5 && fast_.cpu().cpl == 3; run++) ASSERT_TRUE(compare_run(1, &why)) << "run " << run << ":" << why;
    EXPECT_EQ(reference_.cpu().fault_vector, X86_AC);
    EXPECT_EQ(fast_.cpu().cpl, 0);
}

// The translation cache may hold a page's write translation after its
// read translation went (another page's took its entry) and after the
// guest changed the page tables without an invlpg: the reference reads a
// read-modify-write's operand through the read's entry, walks the tables
// again and faults, so translated code must not take the write's entry
// alone.  The same for an entry each, filled for different host pages.
TEST_F(Translator, AReadModifyWriteLooksUpTheReadsTranslationToo) {
    // top: add [rsi], eax; dec r15; jnz top
    const std::vector<uint8_t> code = {0x01, 0x06, 0x49, 0xFF, 0xCF, 0x75, 0xF9};
    const unsigned index = (kData >> 12) % kTlbEntries;
    for (const bool other_page : {false, true}) {
        SCOPED_TRACE(other_page ? "the read's entry for another host page" : "the read's entry gone");
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code);
            mm->cpu().gpr[X86_RSI] = kData;
            mm->cpu().gpr[X86_R15] = 1000;
        }
        translate_at_once();
        std::string why;
        for (int run = 0; run < 6; run++) ASSERT_TRUE(compare_run(1, &why)) << "run " << run << ":" << why;
        ASSERT_GT(fast_.m()->translated_instructions, 0u);
        for (Machine *mm : {&fast_, &reference_}) {
            x86_tlb_entry &read = mm->m()->tlb.entry[X86_READ][0][index];
            ASSERT_EQ(read.page, kData >> 12);
            if (other_page) {
                read.host = mm->ram() + kData + 0x1000;  // as a fill after the tables moved the page
                put_u64(mm->ram(), kData + 0x1000, 0x123456789);
            } else {
                put_u64(mm->ram(), kPt + 8 * (kData >> 12), 0);
                read.page = ~0ull;
            }
        }
        for (int run = 0; run < 6; run++) ASSERT_TRUE(compare_run(1, &why)) << "run " << run << ":" << why;
        if (!other_page) {
            EXPECT_EQ(reference_.cpu().fault_vector, X86_PF);
        }
    }
}

// A block of read-modify-writes and nothing else, as long as a block
// gets: each one's look may leave by three side exits.
TEST_F(Translator, ABlockOfReadModifyWritesAsLongAsABlockGets) {
    std::vector<uint8_t> code;
    for (unsigned i = 0; i < kBlockMaxInstructions; i++) {
        const uint8_t rmw[] = {0x01, 0x43, static_cast<uint8_t>(8 * i)};  // add [rbx + 8i], eax
        code.insert(code.end(), rmw, rmw + sizeof rmw);
    }
    code.insert(code.end(), {0x49, 0xFF, 0xCF, 0x75});  // dec r15; jnz top
    code.push_back(static_cast<uint8_t>(-static_cast<int>(code.size() + 1)));
    load_both(code, 7);
    for (Machine *mm : {&fast_, &reference_}) mm->cpu().gpr[X86_R15] = 50;
    std::string why;
    for (int run = 0; run < 200 && !fast_.cpu().halted; run++) {
        ASSERT_TRUE(compare_run(1 + run % 40, &why)) << "run " << run << ":" << why;
        // Now and then a cold translation cache: every look a side exit.
        if (run % 7 == 0) x86_tlb_flush(fast_.m()), x86_tlb_flush(reference_.m());
    }
    EXPECT_GT(fast_.m()->translated_instructions, 0u);
}

// Self-modifying code through translated stores: a loop that rewrites the
// immediate of its own add, the same through a second linear page of its
// code, and a loop that rewrites another translated block before calling it
// again.  Pages that hold decoded code are never in the write side of the
// translation cache, so each such store is a side exit the block engine
// runs, which retires what it overwrote.
TEST_F(Translator, StoresIntoCodeRetireItsTranslations) {
    struct smc_case {
        const char *name;
        std::vector<uint8_t> code;
        uint64_t rsi;
    };
    // mov ecx, 50; top: add eax, imm32; <store ecx>; add edx, eax; dec ecx; jnz top; hlt
    auto own = [](std::vector<uint8_t> store) {
        std::vector<uint8_t> c = {0xB9, 50, 0, 0, 0, 0x05, 1, 0, 0, 0};
        for (uint8_t v : store) c.push_back(v);
        for (uint8_t v : {0x01, 0xC2, 0xFF, 0xC9, 0x75}) c.push_back(v);
        c.push_back(static_cast<uint8_t>(5 - static_cast<int>(c.size() + 1)));
        c.push_back(0xF4);
        return c;
    };
    // call b; mov ecx, 20; top: mov [rsi], ecx; add edx, ecx; dec ecx; jnz top; call b; hlt;
    // at 0x1000 - 16, b: add eax, imm32; mov r8d, 30; loop: add r9, rax; dec r8d; jnz loop; ret
    std::vector<uint8_t> other = {0xE8, 0, 0, 0, 0, 0xB9, 20, 0, 0, 0, 0x89, 0x0E, 0x01, 0xCA,
                                  0xFF, 0xC9, 0x75, 0xF8, 0xE8, 0, 0, 0, 0, 0xF4};
    const int32_t first = 0x1000 - 16 - 5, second = 0x1000 - 16 - 23;
    memcpy(&other[1], &first, 4);
    memcpy(&other[19], &second, 4);
    other.resize(0x1000 - 16, 0xF4);
    for (uint8_t v : {0x05, 1, 0, 0, 0, 0x41, 0xB8, 30, 0, 0, 0, 0x49, 0x01, 0xC1, 0x41, 0xFF, 0xC8, 0x75, 0xF8, 0xC3})
        other.push_back(v);
    const smc_case cases[] = {
        {"its own immediate", own({0x89, 0x0D, 0xF6, 0xFF, 0xFF, 0xFF}), 0},  // mov [rip - 10], ecx
        {"its own immediate through an alias", own({0x89, 0x0E}), kCodeAlias + 16 + 6},
        {"another block's immediate", other, kCode + 0x1000 + 1},
    };
    for (const smc_case &t : cases) {
        SCOPED_TRACE(t.name);
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(t.code);
            mm->cpu().gpr[X86_RAX] = mm->cpu().gpr[X86_RDX] = 0;
            mm->cpu().gpr[X86_RSI] = t.rsi;
        }
        translate_at_once();
        std::string why;
        for (int run = 0; run < 2000 && !fast_.cpu().halted; run++)
            ASSERT_TRUE(compare_run(1 + run % 7, &why)) << "run " << run << ":" << why;
        ASSERT_TRUE(fast_.cpu().halted);
        EXPECT_GT(fast_.m()->translated_blocks, 2u);
    }
    // The own-page loop adds 1, then 50, 49, ... 2: what it wrote the pass before.
    fast_.load(own({0x89, 0x0D, 0xF6, 0xFF, 0xFF, 0xFF}));
    fast_.cpu().gpr[X86_RAX] = 0;
    int64_t budget = 100000;
    x86_run_blocks(fast_.m(), &budget);
    EXPECT_EQ(fast_.cpu().gpr[X86_RAX] & 0xFFFFFFFF, 1u + (50u * 51u / 2 - 1));
}

// A hot loop `add eax, 1; dec ecx; jnz` is translated, then a store from
// outside it rewrites its immediate (by the guest, in the same page), and
// the loop runs again: it must add the new value.  Then the host rewrites
// it (and says so), and the loop must add that one.
TEST_F(Translator, RewrittenCodeRunsAsRewritten) {
    const std::vector<uint8_t> code = {
        0xB9, 100, 0, 0, 0,                  // 0: mov ecx, 100
        0x83, 0xC0, 0x01,                    // 5: loop: add eax, 1
        0xFF, 0xC9,                          // 8: dec ecx
        0x75, 0xF9,                          // 10: jnz loop
        0x41, 0xFF, 0xC7,                    // 12: inc r15d
        0x41, 0x83, 0xFF, 0x02,              // 15: cmp r15d, 2
        0x74, 0x0D,                          // 19: je done (34)
        0xC6, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03,  // 21: mov byte [rip + x], 3 (patched below)
        0xEB, 0x00,                          // 28: jmp 30
        0xE9, 0xCB, 0xFF, 0xFF, 0xFF,        // 30: jmp 0 (rel -53 = 0xCB... patched below)
        0xF4,                                // 35
    };
    std::vector<uint8_t> c = code;
    // mov byte [rip+disp], 3 at 21 (7 bytes, ends at 28) aims at the add's immediate (offset 7).
    const int32_t disp = 7 - 28;
    memcpy(&c[23], &disp, 4);
    // jmp at 30 (5 bytes) back to 0; the je at 19 goes to 35 (hlt): 21 + 0x0E.
    const int32_t back = 0 - 35;
    memcpy(&c[31], &back, 4);
    c[20] = 35 - 21;
    for (Machine *mm : {&fast_, &reference_}) {
        mm->load(c);
        mm->cpu().gpr[X86_RAX] = 0;
        mm->cpu().gpr[X86_R15] = 0;
    }
    translate_at_once();
    std::string why;
    for (int run = 0; run < 200 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(7, &why)) << "run " << run << ":" << why;
    ASSERT_TRUE(fast_.cpu().halted);
    EXPECT_EQ(fast_.cpu().gpr[X86_RAX], 100u * 1 + 100u * 3);
    EXPECT_GT(fast_.m()->translated_blocks, 0u);

    // The host's rewrite: the loop adds 5 from now on.
    for (Machine *mm : {&fast_, &reference_}) {
        mm->ram()[kCode + 16 + 7] = 5;
        x86_decode_cache_range_written(mm->m(), mm->ram() + kCode + 16 + 7, 1);
        mm->cpu().rip = kCode + 16;
        mm->cpu().halted = false;
        mm->cpu().gpr[X86_RAX] = 0;
        mm->cpu().gpr[X86_R15] = 1;  // straight to done after one loop
    }
    for (int run = 0; run < 200 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(7, &why)) << "after the host's rewrite, run " << run << ":" << why;
    EXPECT_EQ(fast_.cpu().gpr[X86_RAX], 500u);
}

// Code that goes from one page to the next and back, and through rets,
// without the run loop, while the page after is rewritten (by the guest,
// through a second mapping of it, or by the host), unmapped, or mapped to
// other code by a new CR3 at the same linear address: each must run as the
// reference runs it.  The loop counts ecx down from 200 and at 100 changes
// something; `want` is the guest's eax at the end.
struct across_case {
    const char *name;
    std::vector<uint8_t> code;
    void (*setup)(Machine &);  // page tables and registers, or null
    uint64_t want_rax;
    bool faults;               // ends in #PF, delivered to the hlt at kCode
};

// Offsets in the loaded code (which starts at kCode + 16): the second
// page's block, its own offset in that page, and its linear addresses.
constexpr size_t kAcross = 0x1100;
constexpr uint64_t kAcrossLinear = kCode + 16 + kAcross;
// Other tables for the CR3 switch: the same mappings, but the second code
// page on kOtherCode.
constexpr uint64_t kOtherPml4 = 0x140000, kOtherCode = 0x208000;

void put_rel32(std::vector<uint8_t> &c, size_t at, size_t target) {
    const int32_t rel = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4));
    memcpy(&c[at], &rel, 4);
}

// mov ecx, 200; top: jmp across; back: cmp ecx, 100; jne skip; <change>;
// skip: dec ecx; jnz top; hlt -- and across: add eax, 1; jmp back.
std::vector<uint8_t> across_loop(const std::vector<uint8_t> &change) {
    std::vector<uint8_t> c = {0xB9, 200, 0, 0, 0, 0xE9, 0, 0, 0, 0, 0x81, 0xF9, 100, 0, 0, 0, 0x75,
                              static_cast<uint8_t>(change.size())};
    put_rel32(c, 6, kAcross);
    c.insert(c.end(), change.begin(), change.end());
    c.insert(c.end(), {0xFF, 0xC9, 0x75});
    c.push_back(static_cast<uint8_t>(5 - static_cast<int>(c.size() + 1)));
    c.push_back(0xF4);
    c.resize(kAcross, 0xF4);
    c.insert(c.end(), {0x05, 1, 0, 0, 0, 0xE9, 0, 0, 0, 0});
    put_rel32(c, kAcross + 6, 10);
    return c;
}

// mov ecx, 200; top: call f; add eax, 1; dec ecx; jnz top; hlt -- and in
// the next page, f: cmp ecx, 100; jne done; mov byte [rip + add's imm], 7;
// jmp done (so that the ret runs as a block of its own); done: ret.
std::vector<uint8_t> rewritten_return() {
    std::vector<uint8_t> c = {0xB9, 200, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x05, 1, 0, 0, 0, 0xFF, 0xC9, 0x75, 0xF2, 0xF4};
    put_rel32(c, 6, kAcross);
    c.resize(kAcross, 0xF4);
    c.insert(c.end(), {0x81, 0xF9, 100, 0, 0, 0, 0x75, 9, 0xC6, 0x05, 0, 0, 0, 0, 7, 0xEB, 0, 0xC3});
    const int32_t disp = static_cast<int32_t>(11 - static_cast<int64_t>(kAcross + 15));
    memcpy(&c[kAcross + 10], &disp, 4);
    return c;
}

TEST_F(Translator, CodeGoesOnAcrossPagesAsTheReference) {
    // mov byte [rip + across's imm], 7 (7 bytes, ending at 25).
    std::vector<uint8_t> store = {0xC6, 0x05, 0, 0, 0, 0, 7};
    const int32_t disp = static_cast<int32_t>(kAcross + 1 - 25);
    memcpy(&store[2], &disp, 4);
    const across_case cases[] = {
        {"the next page rewritten", across_loop(store), nullptr, 101 + 99 * 7, false},
        {"the next page rewritten through a second mapping", across_loop({0xC6, 0x06, 7}),  // mov byte [rsi], 7
         [](Machine &mm) {
             put_u64(mm.ram(), kPt + 8 * (kCodeAlias >> 12), (kCode + 0x1000) | 3);
             mm.cpu().gpr[X86_RSI] = kCodeAlias + ((kAcrossLinear + 1) & 0xFFF);
         },
         101 + 99 * 7, false},
        {"the next page unmapped", across_loop({0x48, 0xC7, 0x06, 0, 0, 0, 0, 0x0F, 0x01, 0x3F}),  // mov qword [rsi], 0; invlpg [rdi]
         [](Machine &mm) {
             mm.cpu().gpr[X86_RSI] = kPt + 8 * ((kCode + 0x1000) >> 12);
             mm.cpu().gpr[X86_RDI] = kAcrossLinear;
         },
         101, true},
        {"the next page's linear address mapped elsewhere by CR3", across_loop({0x0F, 0x22, 0xDA}),  // mov cr3, rdx
         [](Machine &mm) {
             uint8_t *r = mm.ram();
             memcpy(r + kOtherPml4, r + kPml4, 0x5000);
             put_u64(r, kOtherPml4, (kOtherPml4 + 0x1000) | 7);
             put_u64(r, kOtherPml4 + 0x1000, (kOtherPml4 + 0x2000) | 7);
             for (uint64_t i = 0; i < 2; i++) put_u64(r, kOtherPml4 + 0x2000 + 8 * i, (kOtherPml4 + 0x3000 + 0x1000 * i) | 7);
             put_u64(r, kOtherPml4 + 0x3000 + 8 * ((kCode + 0x1000) >> 12), kOtherCode | 3);
             memcpy(r + kOtherCode, r + kCode + 0x1000, 0x1000);
             r[kOtherCode + (kAcrossLinear & 0xFFF) + 1] = 100;  // there, across adds 100
             mm.cpu().gpr[X86_RDX] = kOtherPml4;
         },
         101 + 99 * 100, false},
        {"a ret into code its callee rewrote", rewritten_return(), nullptr, 100 + 100 * 7, false},
    };
    for (const across_case &t : cases) {
        SCOPED_TRACE(t.name);
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(t.code);
            mm->cpu().gpr[X86_RAX] = 0;
            if (t.setup != nullptr) t.setup(*mm);
        }
        translate_at_once();
        std::string why;
        for (int run = 0; run < 3000 && !fast_.cpu().halted; run++)
            ASSERT_TRUE(compare_run(run % 2 ? 1 + run % 7 : 20 + run % 200, &why)) << "run " << run << ":" << why;
        ASSERT_TRUE(fast_.cpu().halted);
        EXPECT_EQ(fast_.cpu().gpr[X86_RAX], t.want_rax);
        if (t.faults) {
            EXPECT_EQ(fast_.cpu().cr2, kAcrossLinear);
        }
        EXPECT_GT(fast_.m()->translated_instructions, 300u);
    }
}

// The host rewrites the next page's code while the loop runs, and says so
// for those bytes or by forgetting every decoded instruction: the code
// after the rewrite is run as rewritten.
TEST_F(Translator, AHostRewriteOfTheNextPageIsSeen) {
    const std::vector<uint8_t> code = across_loop({});
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "everything forgotten" : "the bytes written");
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code);
            mm->cpu().gpr[X86_RAX] = 0;
        }
        translate_at_once();
        std::string why;
        for (int run = 0; run < 40; run++) ASSERT_TRUE(compare_run(20, &why)) << "run " << run << ":" << why;
        const uint64_t before = fast_.cpu().gpr[X86_RAX];
        ASSERT_GT(before, 10u);
        for (Machine *mm : {&fast_, &reference_}) {
            mm->ram()[kAcrossLinear + 1] = 9;
            if (whole) {
                x86_decode_cache_flush(mm->m());
            } else {
                x86_decode_cache_range_written(mm->m(), mm->ram() + kAcrossLinear + 1, 1);
            }
        }
        for (int run = 0; run < 3000 && !fast_.cpu().halted; run++)
            ASSERT_TRUE(compare_run(20 + run % 200, &why)) << "after the rewrite, run " << run << ":" << why;
        ASSERT_TRUE(fast_.cpu().halted);
        EXPECT_EQ(fast_.cpu().gpr[X86_RAX], before + (200 - before) * 9);
    }
}

// The code's page mapped a second time at the last page below the
// non-canonical hole, after it ran translated at its first address: a
// branch that is canonical there leaves the canonical range here, and must
// fault on the branch as the reference faults (no translated code, nor a
// block it was patched to go on into, may move rip there).
TEST_F(Translator, ABranchIntoTheNonCanonicalHoleFaultsOnTheBranch) {
    constexpr uint64_t kHigh = 0x00007FFFFFFFF000, kTables = 0x150000;
    std::vector<uint8_t> c = {
        0x83, 0xC0, 0x01,                   // 0: top: add eax, 1
        0xFF, 0xC9,                         // 3: dec ecx
        0x75, 0xF9,                         // 5: jnz top
        0x85, 0xD2,                         // 7: test edx, edx
        0x0F, 0x85, 0, 0, 0, 0,             // 9: jnz top + 0x2000
        0xBA, 1, 0, 0, 0,                   // 15: mov edx, 1
        0xB9, 50, 0, 0, 0,                  // 20: mov ecx, 50
        0x48, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0,  // 25: mov rbx, top at kHigh
        0xFF, 0xE3,                         // 35: jmp rbx
    };
    put_rel32(c, 11, 0x2000);
    const uint64_t high_top = kHigh + 16;
    memcpy(&c[27], &high_top, 8);
    for (Machine *mm : {&fast_, &reference_}) {
        mm->load(c);
        uint8_t *r = mm->ram();
        memset(r + kTables, 0, 0x3000);
        put_u64(r, kPml4 + 8 * 255, kTables | 7);
        put_u64(r, kTables + 8 * 511, (kTables + 0x1000) | 7);
        put_u64(r, kTables + 0x1000 + 8 * 511, (kTables + 0x2000) | 7);
        put_u64(r, kTables + 0x2000 + 8 * 511, kCode | 3);
        mm->cpu().gpr[X86_RAX] = mm->cpu().gpr[X86_RDX] = 0;
        mm->cpu().gpr[X86_RCX] = 50;
    }
    translate_at_once();
    std::string why;
    for (int run = 0; run < 200 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(run % 2 ? 3 : 40, &why)) << "run " << run << ":" << why;
    ASSERT_TRUE(fast_.cpu().halted);
    EXPECT_EQ(fast_.cpu().gpr[X86_RAX], 100u);
    EXPECT_EQ(fast_.cpu().fault_vector, X86_GP);
    EXPECT_GT(fast_.m()->translated_instructions, 50u);
}

// A loop that ends in the last bytes of its page, where the page after it
// is not mapped: the translated part runs, and the fetch beyond faults with
// the reference's rip, CR2 and error code.
TEST_F(Translator, ABlockRunningIntoAnUnmappedPageFaultsAsTheReference) {
    // kAbsent follows the code's second page; place the code at its end.
    std::vector<uint8_t> c(kCodeBytes - 16 - 12, 0x90);
    const std::vector<uint8_t> tail = {0x48, 0x01, 0xD8,   // add rax, rbx
                                       0x48, 0xFF, 0xC1,   // inc rcx
                                       0x48, 0x31, 0xC2,   // xor rdx, rax
                                       0x48, 0x89, 0xC6};  // mov rsi, rax; then the absent page
    c.insert(c.end(), tail.begin(), tail.end());
    for (Machine *mm : {&fast_, &reference_}) {
        mm->load(c);
        mm->cpu().rip = kAbsent - tail.size();
    }
    translate_at_once();
    std::string why;
    for (int run = 0; run < 6; run++) ASSERT_TRUE(compare_run(1 + run, &why)) << "run " << run << ":" << why;
    EXPECT_EQ(fast_.cpu().cr2, kAbsent);
}

// While translated code exists, no mapping of the process is writable and
// executable at once; the code cache is there twice, once each way.
TEST_F(Translator, NoMappingIsWritableAndExecutable) {
    code_writer writer(7);
    load_both(writer.program(kCodeBytes - 64), 7);
    int64_t budget = 5000;
    x86_run_blocks(fast_.m(), &budget);
    ASSERT_GT(fast_.m()->translated_blocks, 0u);
    FILE *maps = fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    char line[512];
    unsigned code_views = 0;
    while (fgets(line, sizeof line, maps) != nullptr) {
        char perms[8] = {};
        ASSERT_EQ(sscanf(line, "%*s %7s", perms), 1) << line;
        EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
        if (strstr(line, "nimbrava-code") != nullptr) {
            code_views++;
            EXPECT_TRUE(perms[1] == 'w' || perms[2] == 'x') << line;
        }
    }
    fclose(maps);
    EXPECT_EQ(code_views, 2u);
}

// A host that refuses executable memory: the machine runs on the block
// engine, with the same results and no translation.
TEST(TranslatorFallback, AHostWithoutExecutableMemoryRunsTheBlockEngine) {
    x86_code_cache_refuse_for_tests(true);
    Machine fast, reference;
    ASSERT_TRUE(fast.ok() && reference.ok());
    code_writer writer(11);
    const std::vector<uint8_t> code = writer.program(kCodeBytes - 64);
    for (Machine *mm : {&fast, &reference}) {
        mm->load(code);
        mm->cpu().gpr[X86_RBX] = kData;
    }
    fast.m()->translate_threshold = 1;
    fast.m()->translate_shortest = 1;
    int64_t budget = 20000;
    const x86_step_result result = x86_run_blocks(fast.m(), &budget);
    x86_step_result reference_result = X86_STEP_DONE;
    for (int64_t i = 0; i < 20000 - budget && reference_result == X86_STEP_DONE; i++)
        reference_result = x86_step(reference.m());
    EXPECT_EQ(result, reference_result);
    EXPECT_EQ(differences(fast, reference), "");
    EXPECT_GT(fast.m()->instructions, 1000u);
    EXPECT_EQ(fast.m()->translated_blocks, 0u);
    EXPECT_EQ(fast.m()->translate_threshold, 0u);
    x86_code_cache_refuse_for_tests(false);
}

// A code cache that fills is emptied whole, with every block, and the
// guest goes on as the reference does.
TEST_F(Translator, AFullCodeCacheIsRecycled) {
    code_writer writer(21);
    load_both(writer.program(kCodeBytes - 64), 21);
    std::string why;
    for (int run = 0; run < 10; run++) ASSERT_TRUE(compare_run(1, &why)) << why;
    ASSERT_NE(fast_.m()->code_cache, nullptr);
    // Room for a few translations only.
    fast_.m()->code_cache->capacity = 2048;
    for (int run = 0; run < 400 && !fast_.cpu().halted; run++) ASSERT_TRUE(compare_run(40, &why)) << "run " << run << ":" << why;
    EXPECT_GT(fast_.m()->code_cache->recycled, 2u);
    EXPECT_GT(fast_.m()->translated_blocks, 10u);
}

// A translated `jmp $` comes back within its budget, as a block does.
TEST_F(Translator, ASpinningLoopComesBackWithinTheBudget) {
    for (Machine *mm : {&fast_, &reference_}) mm->load({0xEB, 0xFE});
    fast_.m()->translate_threshold = 1;
    fast_.m()->translate_shortest = 1;
    for (int64_t budget : {1, 5, 1000, 100000}) {
        int64_t left = budget;
        const uint64_t before = fast_.m()->instructions;
        ASSERT_EQ(x86_run_blocks(fast_.m(), &left), X86_STEP_DONE);
        EXPECT_LE(left, 0);
        EXPECT_EQ(fast_.m()->instructions - before, static_cast<uint64_t>(budget - left));
        EXPECT_EQ(fast_.cpu().rip, kCode + 16);
    }
    EXPECT_EQ(fast_.m()->translated_blocks, 1u);
}

// A loop whose block another block's code jumps into (mov ecx, n then the
// loop `add eax, 1; dec ecx; jnz`): it allows itself only the passes the
// budget leaves, so a run ends past its budget by less than a block, and
// the guest's state is the reference's after each run.
TEST_F(Translator, ALoopEnteredFromAnotherBlocksCodeKeepsToTheBudget) {
    const std::vector<uint8_t> code = {0xB9, 0xFF, 0xFF, 0xFF, 0x7F, 0x83, 0xC0, 0x01, 0xFF, 0xC9, 0x75, 0xF9};
    for (int64_t budget : {1, 2, 4, 5, 7, 100, 1000, 100000}) {
        SCOPED_TRACE(budget);
        load_both(code, 3);
        std::string why;
        // The first runs translate both blocks and patch the jump between them.
        for (int run = 0; run < 3; run++) ASSERT_TRUE(compare_run(budget, &why)) << why;
        for (int run = 0; run < 5; run++) {
            for (Machine *mm : {&fast_, &reference_}) mm->cpu().rip = kCode + 16;
            int64_t left = budget;
            const uint64_t before = fast_.m()->translated_instructions;
            ASSERT_EQ(x86_run_blocks(fast_.m(), &left), X86_STEP_DONE);
            EXPECT_LE(left, 0);
            EXPECT_GT(left, -4);  // the mov's block holds 4 instructions, the loop's 3
            for (int64_t i = 0; i < budget - left; i++) ASSERT_EQ(x86_step(reference_.m()), X86_STEP_DONE);
            ASSERT_EQ(differences(fast_, reference_), "");
            if (budget >= 100) {
                EXPECT_GT(fast_.m()->translated_instructions - before, static_cast<uint64_t>(budget / 2));
            }
        }
    }
}

// A loop that names more guest registers than the translator has host
// registers for (with memory, nine): the translation of its block stops at
// the first record that does not fit, the rest becomes a block of its own
// from there, translated too, and the two go on into each other, as the
// reference runs them.
TEST_F(Translator, ABlockWithMoreRegistersThanTheHostGoesOnInABlockOfItsOwn) {
    // Pushes and pops, whose registers must all live in host registers
    // (registers only ALU and move forms name may stay in the processor
    // record): each pass reverses rcx, rdx, rsi, rdi and r8-r15 through the
    // stack, and mixes two of them.
    std::vector<uint8_t> code = {0x8B, 0x03};  // top: mov eax, [rbx]
    static const uint8_t kPushed[] = {1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (uint8_t r : kPushed) {
        if (r >= 8) code.push_back(0x41);
        code.push_back(static_cast<uint8_t>(0x50 | (r & 7)));
    }
    for (uint8_t r : kPushed) {
        if (r >= 8) code.push_back(0x41);
        code.push_back(static_cast<uint8_t>(0x58 | (r & 7)));
    }
    for (uint8_t v : {0x01, 0xD1, 0x01, 0xC1, 0xFF, 0xCD}) code.push_back(v);  // add ecx, edx; add ecx, eax; dec ebp
    code.push_back(0x75), code.push_back(static_cast<uint8_t>(-static_cast<int>(code.size() + 1)));  // jnz top
    code.push_back(0xF4);
    load_both(code, 5);
    for (Machine *mm : {&fast_, &reference_}) mm->cpu().gpr[X86_RBP] = 300;
    std::string why;
    for (int run = 0; run < 400 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(run % 2 ? 1 + run % 5 : 50 + run % 100, &why)) << "run " << run << ":" << why;
    ASSERT_TRUE(fast_.cpu().halted);
    // Both parts translated: all but the first passes ran as host code.
    EXPECT_GE(fast_.m()->translated_blocks, 2u);
    EXPECT_GT(fast_.m()->translated_instructions, fast_.m()->instructions * 9 / 10);
}

// call r and jmp r in a loop: a subroutine called through r12 that jumps
// through rax to its second half, which returns; the loop's blocks go on
// into each other's code through the jump cache, and each pass leaves the
// state (the return address pushed, rsp, rip) as the reference's.
TEST_F(Translator, CallsAndJumpsThroughRegistersGoOnAsTheReference) {
    std::vector<uint8_t> code = {
        0x4C, 0x8D, 0x25, 0x10, 0x00, 0x00, 0x00,  // lea r12, [rip + f]
        0xB9, 0x00, 0x01, 0x00, 0x00,              // mov ecx, 256
        0x41, 0xFF, 0xD4,                          // top: call r12
        0x48, 0x01, 0xC2,                          // add rdx, rax
        0xFF, 0xC9,                                // dec ecx
        0x75, 0xF6,                                // jnz top
        0xF4,                                      // hlt
        0x48, 0x8D, 0x05, 0x03, 0x00, 0x00, 0x00,  // f: lea rax, [rip + 3]
        0xFF, 0xE0,                                // jmp rax
        0xCC,                                      // int3
        0x48, 0x83, 0xC6, 0x01,                    // add rsi, 1
        0xC3,                                      // ret
    };
    load_both(code, 11);
    std::string why;
    for (int run = 0; run < 2000 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(run % 2 ? 1 + run % 5 : 10 + run % 50, &why)) << "run " << run << ":" << why;
    ASSERT_TRUE(fast_.cpu().halted);
    EXPECT_GT(fast_.m()->translated_instructions, fast_.m()->instructions / 2);
}

// A loop naming more guest registers than the host's pool holds, where
// only ALU, move and compare forms name the five used least: those stay in
// the processor record, each brought into a scratch register for the
// record that names it (a load's base, a read-modify-write's register,
// write-only moves of 64 and 32 bits and a lea that need no load, a lea
// from the register it writes, a setcc that writes a byte of one, both
// operands of the fused compare that closes the loop), and the loop runs
// whole as host code.  On its 38th pass its load through rsi reaches an
// unmapped page, after the pass has written spilled r15, r14, rsi, rdi and
// r13: the fault finds every register as the reference has it.
TEST_F(Translator, RegistersBeyondTheHostsStayInTheProcessorRecord) {
    std::vector<uint8_t> code = {
        0x44, 0x8B, 0x7B, 0x30,        // top: mov r15d, [rbx + 48]: the passes
        0x41, 0xFF, 0xC6,              // inc r14d
        0x4C, 0x8B, 0x43, 0x28,        // mov r8, [rbx + 40]
        0x49, 0x01, 0xC0,              // add r8, rax
        0x48, 0x8D, 0x76, 0x08,        // lea rsi, [rsi + 8]
        0x4C, 0x89, 0xC7,              // mov rdi, r8
        0x48, 0x01, 0x7B, 0x08,        // add [rbx + 8], rdi
        0x4C, 0x8B, 0x4B, 0x10,        // mov r9, [rbx + 16]
        0x49, 0x01, 0xD1,              // add r9, rdx
        0x4D, 0x89, 0xCA,              // mov r10, r9
        0x49, 0xC1, 0xEA, 0x03,        // shr r10, 3
        0x4F, 0x8D, 0x6C, 0x51, 0x07,  // lea r13, [r9 + r10 * 2 + 7]
        0x49, 0x01, 0xC3,              // add r11, rax
        0x4D, 0x0F, 0xAF, 0xDA,        // imul r11, r10
        0x8B, 0x6E, 0xF8,              // mov ebp, [rsi - 8]
        0x41, 0x0F, 0x92, 0xC5,        // setc r13b
        0x41, 0x0F, 0xAF, 0xEB,        // imul ebp, r11d
        0x4C, 0x31, 0xD8,              // xor rax, r11
        0x49, 0x01, 0xEC,              // add r12, rbp
        0x4C, 0x29, 0xE2,              // sub rdx, r12
        0x48, 0x31, 0xE8,              // xor rax, rbp
        0x4C, 0x89, 0x63, 0x20,        // mov [rbx + 32], r12
        0x48, 0x09, 0xC2,              // or rdx, rax
        0x4D, 0x39, 0xFE,              // cmp r14, r15
    };
    code.push_back(0x75), code.push_back(static_cast<uint8_t>(-static_cast<int>(code.size() + 1)));  // jne top
    code.push_back(0xF4);
    load_both(code, 9);
    for (Machine *mm : {&fast_, &reference_}) {
        mm->cpu().gpr[X86_R14] = 0;
        mm->cpu().gpr[X86_RSI] = kAbsent - 8 * 37;
        put_u64(mm->ram(), kData + 48, 1000);
    }
    std::string why;
    for (int run = 0; run < 400 && !fast_.cpu().halted; run++)
        ASSERT_TRUE(compare_run(run % 2 ? 1 + run % 7 : 20 + run % 90, &why)) << "run " << run << ":" << why;
    ASSERT_TRUE(fast_.cpu().halted);
    EXPECT_EQ(fast_.cpu().cr2, kAbsent);
    EXPECT_EQ(fast_.cpu().gpr[X86_R14], 38u);
    // The passes before the fault ran as host code.
    EXPECT_GT(fast_.m()->translated_instructions, fast_.m()->instructions * 3 / 4);
}

}  // namespace
