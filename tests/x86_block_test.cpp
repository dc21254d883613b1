// The system interpreter's block engine against its reference, the
// per-instruction path: two machines start from the same state and memory,
// one runs a block (or a chain of them), the other as many reference steps,
// and the whole guest state must then agree, on random code with faults,
// self-modifying stores, string instructions, page-crossing instructions and
// host rewrites.  Then the cases that show a fault plainly: code rewritten
// each way there is, and a spinning guest that must still come back.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "support/cpu_state_diff.h"
#include "support/device_record.h"
#include "x86/block.h"
#include "x86/decode_cache.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"
#include "x86/translate.h"

namespace {

// Physical layout, identity-mapped with 4 KiB pages over the low 8 MiB and
// again from kAlias (PDPT entry 1 leads to the same directory).
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;
constexpr uint64_t kTablesEnd = 0x107000;
constexpr uint64_t kIdt = 0x110000, kStackTop = 0x130000;
constexpr uint64_t kCode = 0x200000, kCodeBytes = 0x3000;
constexpr uint64_t kData = 0x300000, kReadOnly = 0x301000, kAbsent = 0x302000;
constexpr uint64_t kAlias = 0x40000000;

struct region {
    uint64_t start, end;
};
const region kCompared[] = {{kPml4, kTablesEnd}, {kIdt, kStackTop}, {kCode, kCode + kCodeBytes},
                            {kData, kData + 0x1000}};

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

    // The tables, an IDT whose gates lead to `gate` offsets in the code, the
    // code itself and a processor at `rip` in ring 0 with interrupts off.
    void load(const std::vector<uint8_t> &code, const std::vector<uint32_t> &gates, uint64_t rip) {
        uint8_t *r = ram();
        memset(r + kPml4, 0, kTablesEnd - kPml4);
        put_u64(r, kPml4, kPdpt | 7);
        put_u64(r, kPdpt, kPd | 7);
        put_u64(r, kPdpt + 8, kPd | 7);
        for (uint64_t i = 0; i < 4; i++) put_u64(r, kPd + 8 * i, (kPt + 0x1000 * i) | 7);
        for (uint64_t page = 0; page < 2048; page++) put_u64(r, kPt + 8 * page, (page << 12) | 3);
        put_u64(r, kPt + 8 * (kReadOnly >> 12), kReadOnly | 1);
        put_u64(r, kPt + 8 * (kAbsent >> 12), 0);
        memset(r + kIdt, 0, kStackTop - kIdt);
        for (unsigned v = 0; v < 32; v++) {
            const uint64_t target = kCode + gates[v % gates.size()];
            uint8_t *g = r + kIdt + 16 * v;
            g[0] = uint8_t(target), g[1] = uint8_t(target >> 8), g[2] = 0x08;
            g[5] = 0x8E;
            g[6] = uint8_t(target >> 16), g[7] = uint8_t(target >> 24);
        }
        memset(r + kCode, 0xCC, kCodeBytes);
        memcpy(r + kCode, code.data(), code.size() < kCodeBytes ? code.size() : kCodeBytes);
        x86_cpu &c = cpu();
        c.cr3 = kPml4;
        c.idtr = {kIdt, 32 * 16 - 1};
        c.rip = rip;
        c.rflags = kFlagFixed;
        c.halted = false;
        c.interrupt_shadow = false;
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

// What the guest can see, compared; empty when both agree.
std::string differences(const Machine &a, const Machine &b) {
    const x86_cpu &x = a.cpu(), &y = b.cpu();
    std::string why = cpu_state_differences(a.m(), b.m());
    if (x.interrupt_shadow != y.interrupt_shadow) why += " interrupt shadow";
    if (memcmp(x.fpu.xmm, y.fpu.xmm, sizeof x.fpu.xmm) != 0) why += " xmm registers";
    for (const region &r : kCompared) {
        if (memcmp(a.ram() + r.start, b.ram() + r.start, r.end - r.start) == 0) continue;
        for (uint64_t p = r.start; p < r.end; p++) {
            if (a.ram()[p] != b.ram()[p]) {
                why += " memory at " + hex(p) + ": " + hex(a.ram()[p]) + " want " + hex(b.ram()[p]);
                break;
            }
        }
    }
    return why;
}

// Random code from forms the block engine specialises, forms it leaves to
// the reference, branches, faults of every kind the layout offers, and
// stores into the code (through its own address, the alias and by string
// instructions).  ALU results go to rax, rcx, rdx and r8-r11; rbx, rsi, rbp,
// r12 and r13 stay pointers (data, code alias, read-only page, code, absent
// page), rdi is set before each string instruction.
class code_writer {
public:
    explicit code_writer(uint64_t seed) : rng_(seed) {}

    // Code of about `bytes`; `starts` gets each instruction's offset.
    std::vector<uint8_t> program(size_t bytes, std::vector<uint32_t> *starts) {
        out_.clear();
        while (out_.size() < bytes) {
            starts->push_back(static_cast<uint32_t>(out_.size()));
            one();
        }
        return out_;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    uint8_t alu_reg() {
        static const uint8_t kRegs[] = {0, 1, 2, 8, 9, 10, 11};
        return kRegs[pick(sizeof kRegs)];
    }
    uint8_t base_reg() {
        static const uint8_t kBases[] = {3, 6, 5, 12, 13, 3, 6, 12};
        return kBases[pick(sizeof kBases)];
    }
    void b(uint8_t v) { out_.push_back(v); }
    void imm(uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; i++) b(static_cast<uint8_t>(v >> (8 * i)));
    }
    // [prefix] [REX] opcode ModRM for a register pair or a base + disp8.
    void modrm(unsigned size, std::initializer_list<uint8_t> opcode, uint8_t reg, uint8_t rm, bool memory) {
        if (size == 2) b(0x66);
        const uint8_t rex = static_cast<uint8_t>((size == 8 ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0));
        if (rex != 0 || (size == 1 && ((reg & 7) >= 4 || (rm & 7) >= 4) && pick(2))) b(0x40 | rex);
        for (uint8_t o : opcode) b(o);
        if (!memory) {
            b(static_cast<uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
            return;
        }
        b(static_cast<uint8_t>(0x40 | ((reg & 7) << 3) | (rm & 7)));
        if ((rm & 7) == 4) b(0x24);
        b(static_cast<uint8_t>(pick(3) == 0 ? 0xF8 + pick(8) : pick(0x80)));
    }
    unsigned size() {
        static const unsigned kSizes[] = {8, 8, 4, 4, 2, 1};
        return kSizes[pick(sizeof kSizes / sizeof kSizes[0])];
    }

    void one() {
        // LOCK now and then: #UD but for a read-modify-write of memory.
        if (pick(16) == 0) b(0xF0);
        const unsigned op = pick(8);
        switch (pick(24)) {
            case 0: case 1: case 2: {  // op r/m, r or r, r/m, registers
                const unsigned s = size();
                modrm(s, {static_cast<uint8_t>((op << 3) | (s == 1 ? 0 : 1) | (pick(2) << 1))}, alu_reg(), alu_reg(),
                      false);
                break;
            }
            case 3: {  // op r, imm8 / imm32
                const unsigned s = size() == 1 ? 4 : 8;
                const bool short_imm = pick(2);
                modrm(s, {static_cast<uint8_t>(short_imm ? 0x83 : 0x81)}, static_cast<uint8_t>(op), alu_reg(), false);
                imm(rng_(), short_imm ? 1 : 4);
                break;
            }
            case 4:  // op eax/rax, imm32
                if (pick(2)) b(0x48);
                b(static_cast<uint8_t>((op << 3) | 5));
                imm(rng_(), 4);
                break;
            case 5: case 6: {  // op with memory, either direction
                const unsigned s = size();
                modrm(s, {static_cast<uint8_t>((op << 3) | (s == 1 ? 0 : 1) | (pick(2) << 1))}, alu_reg(), base_reg(),
                      true);
                break;
            }
            case 7:  // op [mem], imm8
                modrm(pick(2) ? 8 : 4, {0x83}, static_cast<uint8_t>(op), base_reg(), true);
                imm(rng_(), 1);
                break;
            case 8: case 9: {  // mov in every direction
                const unsigned s = size();
                const uint8_t opc = static_cast<uint8_t>((s == 1 ? 0x88 : 0x89) | (pick(2) << 1));
                if (pick(2)) {
                    modrm(s, {opc}, alu_reg(), base_reg(), true);
                } else {
                    modrm(s, {opc}, alu_reg(), alu_reg(), false);
                }
                break;
            }
            case 10:  // mov r, imm32 / imm64; mov [mem], imm32
                if (pick(2)) {
                    const uint8_t r = alu_reg();
                    const bool wide = pick(2);
                    b(static_cast<uint8_t>(0x40 | (wide ? 8 : 0) | (r >> 3)));
                    b(static_cast<uint8_t>(0xB8 | (r & 7)));
                    imm(rng_(), wide ? 8 : 4);
                } else {
                    modrm(pick(2) ? 8 : 4, {0xC7}, 0, base_reg(), true);
                    imm(rng_(), 4);
                }
                break;
            case 11:  // inc, dec, not, neg; test; lea
                switch (pick(3)) {
                    case 0:
                        modrm(size(), {static_cast<uint8_t>(0xFE | 1)}, static_cast<uint8_t>(pick(2)), alu_reg(),
                              false);
                        break;
                    case 1: modrm(size() == 1 ? 4 : 8, {0x85}, alu_reg(), alu_reg(), false); break;
                    default: modrm(pick(2) ? 8 : 4, {0x8D}, alu_reg(), base_reg(), true); break;
                }
                break;
            case 12: {  // push and pop
                const uint8_t r = alu_reg();
                if (r & 8) b(0x41);
                b(static_cast<uint8_t>((pick(2) ? 0x50 : 0x58) | (r & 7)));
                break;
            }
            case 13: case 14:  // jcc rel8 and rel32 (after a compare, often), jmp rel8, near the code
                switch (pick(6)) {
                    case 0:
                        modrm(pick(2) ? 8 : 4, {static_cast<uint8_t>(pick(2) ? 0x39 : 0x3B)}, alu_reg(), alu_reg(),
                              false);
                        break;
                    case 1: modrm(pick(2) ? 8 : 4, {0x85}, alu_reg(), alu_reg(), false); break;
                    case 2: modrm(pick(2) ? 8 : 4, {0x83}, 7, alu_reg(), false); imm(rng_(), 1); break;
                    case 3: modrm(pick(2) ? 8 : 4, {0xF7}, 0, alu_reg(), false); imm(rng_(), 4); break;
                    default: break;
                }
                if (pick(4) == 0) {
                    b(0xEB);
                    b(static_cast<uint8_t>(pick(48) - 16));
                } else if (pick(3) == 0) {
                    b(0x0F);
                    b(static_cast<uint8_t>(0x80 | pick(16)));
                    imm(static_cast<uint32_t>(static_cast<int32_t>(pick(200)) - 60), 4);
                } else {
                    b(static_cast<uint8_t>(0x70 | pick(16)));
                    b(static_cast<uint8_t>(pick(64) - 24));
                }
                break;
            case 15:  // shifts by imm8, CL and 1; imul, div (which raises #DE now and then)
                switch (pick(5)) {
                    case 0:
                        modrm(size(), {0xC1}, static_cast<uint8_t>(pick(8)), alu_reg(), false);
                        imm(pick(70), 1);
                        break;
                    case 3: modrm(size(), {0xD3}, static_cast<uint8_t>(pick(8)), alu_reg(), false); break;
                    case 4: modrm(size(), {0xD1}, static_cast<uint8_t>(pick(8)), alu_reg(), pick(4) == 0); break;
                    case 1: modrm(pick(2) ? 8 : 4, {0x0F, 0xAF}, alu_reg(), alu_reg(), false); break;
                    default: modrm(size(), {0xF7}, static_cast<uint8_t>(6 + pick(2)), alu_reg(), false); break;
                }
                break;
            case 16: {  // a store to code a few bytes on (same block, next page)
                b(0xC6);
                b(0x05);
                imm(static_cast<uint32_t>(pick(40)), 4);
                imm(rng_(), 1);
                break;
            }
            case 17: {  // rep stos/movs of a few bytes into the code or its alias
                b(0xB9);
                imm(pick(24), 4);  // mov ecx, n
                modrm(8, {0x8D}, 7, pick(2) ? 12 : 6, true);  // lea rdi, [code + d]
                if (pick(2)) b(0xF3);
                b(pick(2) ? 0xAA : 0xA4);
                break;
            }
            case 18:  // setcc, cmovcc
                if (pick(2)) {
                    modrm(1, {0x0F, static_cast<uint8_t>(0x90 | pick(16))}, 0, alu_reg(), false);
                } else {
                    modrm(pick(2) ? 8 : 4, {0x0F, static_cast<uint8_t>(0x40 | pick(16))}, alu_reg(), base_reg(),
                          pick(2));
                }
                break;
            case 19:  // popf with random flags (TF among them), pushf
                b(0x68);
                imm(rng_() & (kStatusFlags | kFlagTF | kFlagDF), 4);
                b(0x9D);
                break;
            case 20:  // call and ret, cli, sti, nop, hlt
                switch (pick(6)) {
                    case 0: b(0xE8); imm(static_cast<uint32_t>(pick(80)), 4); break;
                    case 1: b(0xC3); break;
                    case 2: b(0xFA); break;
                    case 3: b(0xFB); break;
                    case 4: b(0xF4); break;
                    default: b(0x90); break;
                }
                break;
            case 21: {  // movzx, movsx, movsxd; test r/m, imm32
                const bool memory = pick(2);
                const uint8_t from = memory ? base_reg() : alu_reg();
                switch (pick(4)) {
                    case 0:
                        modrm(pick(2) ? 8 : 4, {0x0F, static_cast<uint8_t>(0xB6 | pick(2))}, alu_reg(), from, memory);
                        break;
                    case 1:
                        modrm(pick(2) ? 8 : 4, {0x0F, static_cast<uint8_t>(0xBE | pick(2))}, alu_reg(), from, memory);
                        break;
                    case 2: modrm(8, {0x63}, alu_reg(), from, memory); break;
                    default:
                        if (pick(2)) {
                            modrm(size() == 1 ? 4 : 8, {0xF7}, 0, from, memory);
                            imm(rng_(), 4);
                        } else {  // test or op byte [mem], imm8
                            modrm(1, {static_cast<uint8_t>(pick(2) ? 0xF6 : 0x80)},
                                  static_cast<uint8_t>(pick(2) ? 0 : pick(8)), base_reg(), true);
                            imm(rng_(), 1);
                        }
                        break;
                }
                break;
            }
            default: {  // raw bytes: #UD, odd prefixes, longer forms
                const unsigned n = 1 + pick(3);
                for (unsigned i = 0; i < n; i++) b(static_cast<uint8_t>(rng_()));
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    std::vector<uint8_t> out_;
};

class BlockEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fast_.ok());
        ASSERT_TRUE(reference_.ok());
    }

    void load_both(uint64_t seed) {
        code_writer writer(seed);
        std::mt19937_64 rng(seed * 7 + 1);
        std::vector<uint32_t> starts;
        const std::vector<uint8_t> code = writer.program(kCodeBytes - 64, &starts);
        // Events lead to instructions of the program.
        std::vector<uint32_t> gates;
        for (int i = 0; i < 8; i++) gates.push_back(starts[rng() % starts.size()]);
        // Start near the end of a page now and then, so that blocks meet it.
        const uint64_t rip = kCode + (rng() % 2 ? 0x1000 - rng() % 40 : rng() % 64);
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code, gates, rip);
            x86_cpu &c = mm->cpu();
            std::mt19937_64 values(seed);
            for (uint64_t &r : c.gpr) r = values();
            c.gpr[X86_RSP] = kStackTop - 0x800;
            c.gpr[X86_RBX] = kData + 0x40;
            c.gpr[X86_RSI] = kAlias + kCode + 0x100;
            c.gpr[X86_RBP] = kReadOnly + 0x40;
            c.gpr[X86_R12] = kCode + 0x80;
            c.gpr[X86_R13] = kAbsent + 0x40;
            memset(mm->ram() + kData, 0x5A, 0x1000);
        }
    }

    // A nop and `code` at the code's start, then a hlt that every event's gate leads
    // to; registers and status flags from `seed`, pointers as load_both
    // sets them.
    void load_case(std::vector<uint8_t> code, uint64_t seed) {
        // The first instruction is the reference's (the fetch translation
        // is not cached yet): a nop, so that the case runs as one block.
        code.insert(code.begin(), 0x90);
        const uint32_t gate = static_cast<uint32_t>(code.size());
        code.push_back(0xF4);
        for (Machine *mm : {&fast_, &reference_}) {
            mm->load(code, {gate}, kCode);
            x86_cpu &c = mm->cpu();
            std::mt19937_64 values(seed);
            for (uint64_t &r : c.gpr) r = values();
            c.rflags |= values() & kStatusFlags;
            c.gpr[X86_RCX] = seed % 2 ? 0x100 : c.gpr[X86_RCX] & 0xFF3F;  // shifts by CL of 0 every other seed
            c.gpr[X86_RSP] = kStackTop - 0x800;
            c.gpr[X86_RBX] = kData + 0x40;
            c.gpr[X86_R13] = kAbsent + 0x40;
            c.seg[X86_FS].base = 0x108;  // fs:[rbx] is another byte of the data page
            // Bytes that differ, so that an access at the wrong address shows.
            for (unsigned i = 0; i < 0x1000; i++) mm->ram()[kData + i] = static_cast<uint8_t>(0xA7 + i * 13);
        }
    }

    // Runs the block engine with `budget`, then the reference as many
    // steps; false (with the difference) when they disagree.
    bool compare_run(int64_t budget, std::string *why) {
        int64_t left = budget;
        const x86_step_result fast_result = x86_run_blocks(fast_.m(), &left);
        const int64_t steps = budget - left;
        x86_step_result reference_result = X86_STEP_DONE;
        for (int64_t i = 0; i < steps && reference_result == X86_STEP_DONE; i++) {
            reference_result = x86_step(reference_.m());
        }
        *why = differences(fast_, reference_);
        if (fast_result != reference_result) *why += " result " + std::to_string(fast_result) + " want " +
                                                     std::to_string(reference_result);
        if (!why->empty()) return false;
        if (fast_result == X86_STEP_HALTED) {
            // Go on past hlt, as an interrupt would.
            fast_.cpu().halted = reference_.cpu().halted = false;
        }
        return true;
    }

    // The run ended for good (a triple fault).
    bool ended() { return fast_.m()->shutdown; }

    Machine fast_, reference_;
};

// One block at a time, the state compared after each.
TEST_F(BlockEngine, EachBlockLeavesTheReferencesState) {
    for (uint64_t seed = 1; seed <= 40; seed++) {
        load_both(seed);
        // Every other seed without the translator, whose blocks join more pairs.
        fast_.m()->translate_threshold = seed % 2 == 0 ? 0 : kTranslateThreshold;
        std::string why;
        for (int block = 0; block < 2000 && !ended(); block++) {
            ASSERT_TRUE(compare_run(1, &why)) << "seed " << seed << ", block " << block << ":" << why;
        }
    }
}

// Records whose flags a later record overwrites run without computing
// them, and the forms specialised for imul and cmov: the flags must still
// be exact wherever they can be seen (a fault, a record that reads them,
// the block's end), and every value as the reference leaves it.
TEST_F(BlockEngine, DeadFlagsAndSpecialisedFormsLeaveTheReferencesState) {
    struct flag_case {
        const char *name;
        std::vector<uint8_t> code;
    };
    const flag_case kCases[] = {
        // add rax, rbx; xor rcx, rax; inc rdx; cmp rdx, rsi; jne (not taken: rsi random)
        {"loop body", {0x48, 0x01, 0xD8, 0x48, 0x31, 0xC1, 0x48, 0xFF, 0xC2, 0x48, 0x39, 0xF2, 0x75, 0x00}},
        // add eax, ebx; mov rcx, [r13] (#PF); cmp eax, ecx; jne: the add's
        // flags are pushed with the fault
        {"fault after a dead add", {0x01, 0xD8, 0x49, 0x8B, 0x4D, 0x00, 0x39, 0xC8, 0x75, 0x00}},
        // sub eax, ebx; push rax (#PF: rsp on the absent page); xor ecx, ecx; jmp
        {"push fault after a dead sub", {0x29, 0xD8, 0x4C, 0x89, 0xEC, 0x50, 0x31, 0xC9, 0xEB, 0x00}},
        // sub rax, rbx; adc rcx, rdx; sbb r8d, r9d; jmp
        {"carry read by adc and sbb", {0x48, 0x29, 0xD8, 0x48, 0x11, 0xD1, 0x45, 0x19, 0xC8, 0xEB, 0x00}},
        // add rax, rbx; inc rcx; dec edx; setc r8b: CF from the add survives
        {"carry kept by inc and dec", {0x48, 0x01, 0xD8, 0x48, 0xFF, 0xC1, 0xFF, 0xCA, 0x41, 0x0F, 0x92, 0xC0}},
        // xor eax, eax; shl rdx, cl (cl may be 0); sete r8b; sar r9d, 3; shr r10, 1; setc al
        {"shifts by CL, an immediate and one",
         {0x31, 0xC0, 0x48, 0xD3, 0xE2, 0x41, 0x0F, 0x94, 0xC0, 0x41, 0xC1, 0xF9, 0x03, 0x49, 0xD1, 0xEA, 0x0F, 0x92,
          0xC0}},
        // shr ax, 5; sar r9w, cl (cl may be 0); shl dx, 1; sete r8b; shl r10w, 17; jmp: word shifts merge
        {"word shifts", {0x66, 0xC1, 0xE8, 0x05, 0x66, 0x41, 0xD3, 0xF9, 0x66, 0xD1, 0xE2,
                         0x41, 0x0F, 0x94, 0xC0, 0x66, 0x41, 0xC1, 0xE2, 0x11, 0xEB, 0x00}},
        // imul eax, ebx; imul rcx, [rbx+8], 0x12345; imul edx, ecx, -3; imul r8, r9; jo
        {"imul forms", {0x0F, 0xAF, 0xC3, 0x48, 0x69, 0x4B, 0x08, 0x45, 0x23, 0x01,
                        0x00, 0x6B, 0xD1, 0xFD, 0x4D, 0x0F, 0xAF, 0xC1, 0x70, 0x00}},
        // imul eax, ebx, 7 then cmp: the imul's flags are dead; pushfq; pop rdx
        {"imul with dead flags", {0x6B, 0xC3, 0x07, 0x39, 0xC8, 0x9C, 0x5A}},
        // cmp eax, ebx; cmovl ecx, edx; cmovge rsi, [rbx]; cmovl r8d, r9d; cmovg r9, [r13] (#PF either way)
        {"cmov forms",
         {0x39, 0xD8, 0x0F, 0x4C, 0xCA, 0x48, 0x0F, 0x4D, 0x33, 0x45, 0x0F, 0x4C, 0xC1, 0x4D, 0x0F, 0x4F, 0x4D, 0x00}},
        // add [rbx], eax; cmp eax, ecx; jb: the store's flags are computed
        {"store then compare", {0x01, 0x03, 0x39, 0xC8, 0x72, 0x00}},
        // add r8d, r9d; or r10d, 0x11; and eax, 0x7F; test ecx, ecx; sub edx, [rbx]; cmp r8d, r10d; jle
        {"32-bit forms with dead flags", {0x45, 0x01, 0xC8, 0x41, 0x83, 0xCA, 0x11, 0x25, 0x7F, 0x00, 0x00,
                                          0x00, 0x85, 0xC9, 0x2B, 0x13, 0x45, 0x39, 0xD0, 0x7E, 0x00}},
        // add al, [rbx]; xor cl, dl; sub r9b, 0x81; cmp [rbx+1], dil; test sil, 0x40; or ah, bl; sbb al, 7; jc:
        // byte forms, low bytes merged, AH-BH left to the reference
        {"byte forms", {0x02, 0x03, 0x30, 0xD1, 0x41, 0x80, 0xE9, 0x81, 0x40, 0x38, 0x7B,
                        0x01, 0x40, 0xF6, 0xC6, 0x40, 0x08, 0xDC, 0x1C, 0x07, 0x72, 0x00}},
        // sub eax, ebx; jne; and ecx, 0xF; je; add r8, r9; js; xor edx, edx; jz; inc r10d; jo; dec rcx; jnz;
        // or r11, rax; jp; sub r9d, 0x7FFFFFFF; jl; sub eax, ebx (2B); ja; add rsi, rdi; dec ecx; jc; pushfq;
        // pop rdx: operations joined with their branch (without the translator), CF kept by dec
        {"operations and their branches",
         {0x29, 0xD8, 0x75, 0x00, 0x83, 0xE1, 0x0F, 0x74, 0x00, 0x4D, 0x01, 0xC8, 0x78, 0x00, 0x31, 0xD2,
          0x74, 0x00, 0x41, 0xFF, 0xC2, 0x70, 0x00, 0x48, 0xFF, 0xC9, 0x75, 0x00, 0x49, 0x09, 0xC3, 0x7A,
          0x00, 0x41, 0x81, 0xE9, 0xFF, 0xFF, 0xFF, 0x7F, 0x7C, 0x00, 0x2B, 0xC3, 0x77, 0x00, 0x48, 0x01,
          0xFE, 0xFF, 0xC9, 0x72, 0x00, 0x9C, 0x5A}},
        // mul rbx; seto r10b; mul ecx; setb al; rol rax, 5; ror edx, cl (cl may be 0); rcl r8, 1;
        // rcr r9d, 3; setne [rbx]; seto cl; jmp: CF and OF of each, the others kept, and setcc of both forms
        {"mul, rotates and setcc", {0x48, 0xF7, 0xE3, 0x41, 0x0F, 0x90, 0xC2, 0xF7, 0xE1, 0x0F, 0x92, 0xC0,
                                    0x48, 0xC1, 0xC0, 0x05, 0xD3, 0xCA, 0x49, 0xD1, 0xD0, 0x41, 0xC1, 0xD9,
                                    0x03, 0x0F, 0x95, 0x03, 0x0F, 0x90, 0xC1, 0xEB, 0x00}},
        // add rax, rbx; rol ecx, 1; jo; then (the next block) sbb rdx, rdx; sete [r13] (#PF): the add's
        // flags but CF and OF reach the rotate's reader and the fault
        {"rotate between an add and its readers",
         {0x48, 0x01, 0xD8, 0xD1, 0xC1, 0x70, 0x00, 0x48, 0x19, 0xD2, 0x41, 0x0F, 0x94, 0x45, 0x00}},
        // cmp rax, rbx; test ecx, edx; lea rsi, [rbx+8]; push rax (the stack, writable); cmp eax, 5; ja
        {"dead compares and tests",
         {0x48, 0x39, 0xD8, 0x85, 0xD1, 0x48, 0x8D, 0x73, 0x08, 0x50, 0x83, 0xF8, 0x05, 0x77, 0x00}},
        // mov ecx, 0x10; mov rax, [rbx+rcx*4+8]; movzx edx, word [rbx+rcx*2]; mov [rbx+rcx*8-16], eax;
        // add r8d, [rbx+rcx]; mov r9, [rip+0x10]; mov r10, 1 << 40 | rbx; mov eax, [r10d+8];
        // mov r11, fs:[rbx]; cmp byte [rbx+rcx*2+1], 0x7F; jl: each way an address is formed
        {"addressing forms", {0xB9, 0x10, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x44, 0x8B, 0x08, 0x0F, 0xB7, 0x14, 0x4B,
                              0x89, 0x44, 0xCB, 0xF0, 0x44, 0x03, 0x04, 0x0B, 0x4C, 0x8B, 0x0D, 0x10, 0x00, 0x00,
                              0x00, 0x49, 0xBA, 0x40, 0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x67, 0x41, 0x8B,
                              0x42, 0x08, 0x64, 0x4C, 0x8B, 0x1B, 0x80, 0x7C, 0x4B, 0x01, 0x7F, 0x7C, 0x00}},
    };
    // mov r64, imm64 (10 bytes) 26 times, then mov eax, ecx; add eax, [rbx]; jmp:
    // register records that leave rip alone, more bytes of them than one
    // record's step may take.
    std::vector<uint8_t> long_run;
    for (int i = 0; i < 26; i++) {
        const uint8_t kRegisters[] = {0, 1, 2, 5, 6, 7};  // never rbx or rsp
        const uint8_t reg = kRegisters[i % 6];
        long_run.insert(long_run.end(),
                        {0x48, static_cast<uint8_t>(0xB8 + reg), 1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(i)});
    }
    long_run.insert(long_run.end(), {0x89, 0xC8, 0x03, 0x03, 0xEB, 0x00});
    std::vector<flag_case> cases(std::begin(kCases), std::end(kCases));
    cases.push_back({"a long run of rip-free records", long_run});
    for (const flag_case &c : cases) {
        for (uint64_t seed = 1; seed <= 16; seed++) {
            load_case(c.code, seed);
            // Every other seed without the translator, whose blocks join
            // more pairs.
            fast_.m()->translate_threshold = seed % 2 == 0 ? 0 : kTranslateThreshold;
            std::string why;
            for (int block = 0; block < 16 && !ended(); block++) {
                ASSERT_TRUE(compare_run(1, &why)) << c.name << ", seed " << seed << ", block " << block << ":" << why;
            }
        }
    }
}

// A block decoded in ring 0 looks into the supervisor's translations
// alone: the same code run at CPL 3 afterwards, where its data is a
// supervisor's page, must fault as the reference does, not hit the entry
// ring 0 left (a ring change keeps the translation cache).
TEST_F(BlockEngine, BlocksOfRingZeroAreNotRunInRingThree) {
    // mov rax, [rbx+8]; mov [rbx+rcx*8+16], eax; push rdx; pop rsi; movzx edx, byte [rbx];
    // setc [rbx+1]; jmp
    const std::vector<uint8_t> code = {0x48, 0x8B, 0x43, 0x08, 0x89, 0x44, 0xCB, 0x10, 0x52, 0x5E, 0x0F,
                                       0xB6, 0x13, 0x0F, 0x92, 0x43, 0x01, 0xEB, 0x00};
    for (uint64_t seed = 1; seed <= 4; seed++) {
        load_case(code, seed);
        for (Machine *mm : {&fast_, &reference_}) {
            // The code's page a user's; the data and the stack the supervisor's.
            put_u64(mm->ram(), kPt + 8 * (kCode >> 12), kCode | 7);
            mm->cpu().gpr[X86_RCX] &= 0xF;
        }
        std::string why;
        for (int block = 0; block < 3; block++) ASSERT_TRUE(compare_run(1, &why)) << "ring 0, block " << block << ":" << why;
        // From the nop again, which the reference runs (the user's fetch
        // translation is not cached yet), into the block after it.
        for (Machine *mm : {&fast_, &reference_}) {
            mm->cpu().rip = kCode;
            mm->cpu().cpl = 3;
            mm->cpu().gpr[X86_RBX] = kData + 0x40;
        }
        for (int block = 0; block < 2; block++)
            ASSERT_TRUE(compare_run(1, &why)) << "ring 3, seed " << seed << ", block " << block << ":" << why;
        EXPECT_EQ(fast_.cpu().cr2, kData + 0x48) << "the first load faults";
    }
}

// Chains of blocks with budgets of any size, and the host rewriting code
// behind the processor's back (with the flush it must then call) between
// them.
TEST_F(BlockEngine, ChainsAndHostRewritesLeaveTheReferencesState) {
    for (uint64_t seed = 100; seed < 140; seed++) {
        load_both(seed);
        fast_.m()->translate_threshold = seed % 2 == 0 ? 0 : kTranslateThreshold;
        std::mt19937_64 rng(seed);
        std::string why;
        for (int run = 0; run < 60 && !ended(); run++) {
            ASSERT_TRUE(compare_run(1 + static_cast<int64_t>(rng() % 400), &why))
                << "seed " << seed << ", run " << run << ":" << why;
            if (rng() % 4 == 0) {
                const uint64_t at = kCode + rng() % (kCodeBytes - 16);
                const uint64_t bytes = rng();
                for (Machine *mm : {&fast_, &reference_}) {
                    memcpy(mm->ram() + at, &bytes, 8);
                    x86_decode_cache_flush(mm->m());
                }
            }
        }
    }
}

// The same random code with every block translated to host code the first
// time it runs (the translator takes its register forms and ends before the
// rest): chains, faults, self-modifying stores and host rewrites leave the
// reference's state there too.
TEST_F(BlockEngine, TranslatedBlocksLeaveTheReferencesState) {
    uint64_t translated = 0;
    for (uint64_t seed = 200; seed < 240; seed++) {
        load_both(seed);
        fast_.m()->translate_threshold = 1;
        fast_.m()->translate_shortest = 1;
        std::mt19937_64 rng(seed);
        std::string why;
        for (int run = 0; run < 60 && !ended(); run++) {
            ASSERT_TRUE(compare_run(1 + static_cast<int64_t>(rng() % (run % 2 ? 4 : 400)), &why))
                << "seed " << seed << ", run " << run << ":" << why;
            if (rng() % 4 == 0) {
                const uint64_t at = kCode + rng() % (kCodeBytes - 16);
                const uint64_t bytes = rng();
                for (Machine *mm : {&fast_, &reference_}) {
                    memcpy(mm->ram() + at, &bytes, 8);
                    x86_decode_cache_range_written(mm->m(), mm->ram() + at, 8);
                }
            }
        }
        translated += fast_.m()->translated_blocks;
    }
    EXPECT_GT(translated, 100u);
}

// Code rewritten while it runs, in each way there is, runs as rewritten.
// Each program stores through rbx (or rep stosb to rbx) and ends with
// `mov eax, imm32` and hlt.  It runs once with rbx at the data page, which
// builds its blocks from the old code, then again with rbx at a byte of its
// own code: the block engine and the reference must both give the new value.
TEST(BlockEngineCode, RewrittenCodeRunsAsRewritten) {
    struct piece {
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    struct row {
        const char *why;
        std::vector<piece> code;  // offsets in the code area
        uint64_t start, target;   // where it starts, which byte it rewrites
        bool through_alias;
        uint64_t old_rax, new_rax;
        // Runs of many blocks, without the translator: chained blocks (a
        // run of one block at a time never chains them).
        bool chained = false;
    };
    const row rows[] = {
        {"the next instruction of the same block",
         {{0x100, {0xC6, 0x03, 0x22, 0xB8, 0x11, 0x00, 0x00, 0x00, 0xF4}}}, 0x100, 0x104, false, 0x11, 0x22},
        {"the same, through another linear address of the page",
         {{0x100, {0xC6, 0x03, 0x33, 0xB8, 0x11, 0x00, 0x00, 0x00, 0xF4}}}, 0x100, 0x104, true, 0x11, 0x33},
        {"rep stosb over the next instruction",
         // mov al, 0x44; mov ecx, 1; mov rdi, rbx; rep stosb; mov eax, 0x11; hlt
         {{0x100, {0xB0, 0x44, 0xB9, 0x01, 0x00, 0x00, 0x00, 0x48, 0x89, 0xDF, 0xF3, 0xAA, 0xB8, 0x11, 0x00, 0x00,
                   0x00, 0xF4}}},
         0x100, 0x10D, false, 0x11, 0x44},
        {"code in another page, run before",
         // at 0xFF0: the store; jmp 0x1010.  At 0x1010: mov eax, 0x11; hlt
         {{0xFF0, {0xC6, 0x03, 0x66, 0xE9, 0x18, 0x00, 0x00, 0x00}}, {0x1010, {0xB8, 0x11, 0x00, 0x00, 0x00, 0xF4}}},
         0xFF0, 0x1011, false, 0x11, 0x66},
        {"an instruction across the page's end, in its second page",
         // the store, ten nops, then mov eax at 0xFFD (its immediate at 0xFFE-0x1001)
         {{0xFF0, {0xC6, 0x03, 0x77, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xB8, 0x11, 0x00,
                   0x00, 0x00, 0xF4}}},
         0xFF0, 0x1000, false, 0x11, 0x770011},
        {"an instruction across the page's end, in its first page",
         {{0xFF0, {0xC6, 0x03, 0x77, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xB8, 0x11, 0x00,
                   0x00, 0x00, 0xF4}}},
         0xFF0, 0xFFE, false, 0x11, 0x77},
        {"a block in another page that a chain went into before",
         // at 0xF78: mov ecx, 3; nops.  At 0xF80: the store; jmp 0x1010.  At 0x1010: mov eax, 0x11; dec ecx;
         // jnz 0xF80; hlt.  The second pass of the first run chains into the block at 0x1010.
         {{0xF78, {0xB9, 0x03, 0x00, 0x00, 0x00}},
          {0xF80, {0xC6, 0x03, 0x66, 0xE9, 0x88, 0x00, 0x00, 0x00}},
          {0x1010, {0xB8, 0x11, 0x00, 0x00, 0x00, 0xFF, 0xC9, 0x0F, 0x85, 0x63, 0xFF, 0xFF, 0xFF, 0xF4}}},
         0xF78, 0x1011, false, 0x11, 0x66, true},
    };
    for (const row &r : rows) {
        for (bool blocks : {true, false}) {
            Machine mm;
            ASSERT_TRUE(mm.ok());
            std::vector<uint8_t> code(0x2000, 0x90);
            for (const piece &p : r.code) memcpy(code.data() + p.at, p.bytes.data(), p.bytes.size());
            mm.load(code, {0}, kCode + r.start);
            const char *engine = blocks ? " (blocks)" : " (reference)";
            if (r.chained) mm.m()->translate_threshold = 0;
            for (bool rewrite : {false, true}) {
                mm.cpu().rip = kCode + r.start;
                mm.cpu().halted = false;
                mm.cpu().gpr[X86_RAX] = 0;
                mm.cpu().gpr[X86_RBX] = rewrite ? (r.through_alias ? kAlias : 0) + kCode + r.target : kData;
                x86_step_result result = X86_STEP_DONE;
                for (int i = 0; i < 100 && result == X86_STEP_DONE; i++) {
                    int64_t budget = r.chained ? 1000 : 1;
                    result = blocks ? x86_run_blocks(mm.m(), &budget) : x86_step(mm.m());
                }
                ASSERT_EQ(result, X86_STEP_HALTED) << r.why << engine;
                EXPECT_EQ(mm.cpu().gpr[X86_RAX], rewrite ? r.new_rax : r.old_rax) << r.why << engine;
            }
        }
    }
}

// The page walker's accessed bit lands in a page table that shares its page
// with the code that caused the walk: the instruction after the load, whose
// immediate is that entry, runs with the bit set.
TEST(BlockEngineCode, APageWalkersWriteRetiresTheCodeItLandsIn) {
    for (bool blocks : {true, false}) {
        Machine mm;
        ASSERT_TRUE(mm.ok());
        std::vector<uint8_t> code(0x200, 0x90);
        // mov rbx, 0x620000; mov rcx, [rbx]; nop; nop; mov eax, <the entry's
        // low 4 bytes>; add [rax], al; add [rax], al; hlt.  The entry at
        // 0x100 maps linear 0x620000 to the data page, not yet accessed.
        const uint8_t head[] = {0x48, 0xBB, 0x00, 0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x48, 0x8B, 0x0B, 0x90, 0x90, 0xB8};
        memcpy(code.data() + 0xF0, head, sizeof head);
        const uint64_t entry = kData | 3;
        memcpy(code.data() + 0x100, &entry, 8);
        code[0x108] = 0xF4;
        mm.load(code, {0}, kCode + 0xF0);
        // Linear 6-8 MiB takes the code page as its page table.
        put_u64(mm.ram(), kPd + 8 * 3, kCode | 3);
        x86_step_result result = X86_STEP_DONE;
        for (int i = 0; i < 20 && result == X86_STEP_DONE; i++) {
            int64_t budget = 1;
            result = blocks ? x86_run_blocks(mm.m(), &budget) : x86_step(mm.m());
        }
        ASSERT_EQ(result, X86_STEP_HALTED) << (blocks ? "blocks" : "reference");
        EXPECT_EQ(mm.cpu().gpr[X86_RAX], kData | 0x23) << (blocks ? "blocks" : "reference");
    }
}

// The host rewrites code it ran before and calls the flush: the new code
// runs, on blocks as on the reference.
TEST(BlockEngineCode, HostFlushRetiresBlocks) {
    Machine mm;
    ASSERT_TRUE(mm.ok());
    const std::vector<uint8_t> first = {0xB8, 0x11, 0x00, 0x00, 0x00, 0xF4};   // mov eax, 0x11; hlt
    const std::vector<uint8_t> second = {0xB8, 0x22, 0x00, 0x00, 0x00, 0xF4};  // mov eax, 0x22; hlt
    mm.load(first, {0}, kCode);
    int64_t budget = 100;
    ASSERT_EQ(x86_run_blocks(mm.m(), &budget), X86_STEP_HALTED);
    ASSERT_EQ(mm.cpu().gpr[X86_RAX], 0x11u);
    memcpy(mm.ram() + kCode, second.data(), second.size());
    x86_decode_cache_flush(mm.m());
    mm.cpu().rip = kCode;
    mm.cpu().halted = false;
    budget = 100;
    ASSERT_EQ(x86_run_blocks(mm.m(), &budget), X86_STEP_HALTED);
    EXPECT_EQ(mm.cpu().gpr[X86_RAX], 0x22u);
}

// A device writes code behind the processor (as DMA does) and says which
// bytes: the blocks of every page the range touches are retired, on blocks
// as on the reference.
TEST(BlockEngineCode, AHostWriteOfARangeRetiresItsPagesBlocks) {
    for (bool blocks : {true, false}) {
        Machine mm;
        ASSERT_TRUE(mm.ok());
        // At 0xFF0: mov eax, 0x11; jmp 0x1010.  At 0x1010: mov ecx, 0x22; hlt.
        std::vector<uint8_t> code(0x2000, 0x90);
        const uint8_t first[] = {0xB8, 0x11, 0x00, 0x00, 0x00, 0xE9, 0x16, 0x00, 0x00, 0x00};
        const uint8_t second[] = {0xB9, 0x22, 0x00, 0x00, 0x00, 0xF4};
        memcpy(code.data() + 0xFF0, first, sizeof first);
        memcpy(code.data() + 0x1010, second, sizeof second);
        mm.load(code, {0}, kCode + 0xFF0);
        auto run = [&] {
            mm.cpu().rip = kCode + 0xFF0;
            mm.cpu().halted = false;
            x86_step_result result = X86_STEP_DONE;
            for (int i = 0; i < 50 && result == X86_STEP_DONE; i++) {
                int64_t budget = 1;
                result = blocks ? x86_run_blocks(mm.m(), &budget) : x86_step(mm.m());
            }
            return result;
        };
        ASSERT_EQ(run(), X86_STEP_HALTED);
        // Both immediates change; the write reported covers the second
        // page's only, from a few bytes before it.
        mm.ram()[kCode + 0xFF1] = 0x33;
        mm.ram()[kCode + 0x1011] = 0x44;
        x86_decode_cache_range_written(mm.m(), mm.ram() + kCode + 0xFFE, 0x20);
        ASSERT_EQ(run(), X86_STEP_HALTED);
        EXPECT_EQ(mm.cpu().gpr[X86_RAX], 0x33u) << "the first page was reported too (its last bytes)";
        EXPECT_EQ(mm.cpu().gpr[X86_RCX], 0x44u);
        // Outside RAM and empty ranges change nothing and do not crash.
        x86_decode_cache_range_written(mm.m(), mm.ram() + mm.m()->vm->guest_mem_size, 4096);
        x86_decode_cache_range_written(mm.m(), mm.ram(), 0);
    }
}

// Single-stepping: popf sets TF, and each instruction after it traps to a
// #DB handler that counts and returns with TF restored; popf clears it
// again.  The block engine leaves every stepped instruction to the
// reference, so both count the same six traps (three nops, mov, push,
// popf).
TEST(BlockEngineCode, SingleSteppingTrapsAfterEveryInstruction) {
    for (bool blocks : {true, false}) {
        Machine mm;
        ASSERT_TRUE(mm.ok());
        std::vector<uint8_t> code(0x900, 0xCC);
        // push 0x102; popf; nop; nop; nop; mov eax, 1; push 2; popf; hlt
        const uint8_t body[] = {0x68, 0x02, 0x01, 0x00, 0x00, 0x9D, 0x90, 0x90, 0x90, 0xB8,
                                0x01, 0x00, 0x00, 0x00, 0x6A, 0x02, 0x9D, 0xF4};
        memcpy(code.data() + 0x100, body, sizeof body);
        const uint8_t handler[] = {0x49, 0xFF, 0xC7, 0x48, 0xCF};  // inc r15; iretq
        memcpy(code.data() + 0x800, handler, sizeof handler);
        mm.load(code, {0x800}, kCode + 0x100);
        mm.cpu().gpr[X86_R15] = 0;
        x86_step_result result = X86_STEP_DONE;
        for (int i = 0; i < 200 && result == X86_STEP_DONE; i++) {
            int64_t budget = 1;
            result = blocks ? x86_run_blocks(mm.m(), &budget) : x86_step(mm.m());
        }
        const char *engine = blocks ? "blocks" : "reference";
        ASSERT_EQ(result, X86_STEP_HALTED) << engine;
        EXPECT_EQ(mm.cpu().gpr[X86_RAX], 1u) << engine;
        EXPECT_EQ(mm.cpu().gpr[X86_R15], 6u) << engine;
        EXPECT_EQ(mm.cpu().rflags & kFlagTF, 0u) << engine;
    }
}

// A guest that spins (jmp $, a one-block loop, a loop with a store) still
// returns to the run loop when its budget is spent, within a block's worth.
TEST(BlockEngineCode, SpinningGuestsComeBackWithinTheBudget) {
    const std::vector<std::vector<uint8_t>> loops = {
        {0xEB, 0xFE},                                // jmp $
        {0x48, 0xFF, 0xC0, 0x75, 0xFB},              // inc rax; jnz back (never zero soon)
        {0x48, 0x89, 0x03, 0x48, 0xFF, 0xC0, 0xEB, 0xF8},  // mov [rbx], rax; inc rax; jmp back
    };
    for (const auto &loop : loops) {
        Machine mm;
        ASSERT_TRUE(mm.ok());
        mm.load(loop, {0}, kCode);
        mm.cpu().gpr[X86_RBX] = kData;
        mm.cpu().gpr[X86_RAX] = 1;
        for (int round = 0; round < 3; round++) {
            int64_t budget = 1000;
            const uint64_t before = mm.m()->instructions;
            ASSERT_EQ(x86_run_blocks(mm.m(), &budget), X86_STEP_DONE);
            EXPECT_LE(budget, 0);
            EXPECT_GT(budget, -static_cast<int64_t>(kBlockMaxInstructions));
            EXPECT_EQ(mm.m()->instructions - before, static_cast<uint64_t>(1000 - budget));
            EXPECT_GE(mm.cpu().rip, kCode);
            EXPECT_LT(mm.cpu().rip, kCode + loop.size());
        }
    }
}

}  // namespace
