// The system interpreter's user-level instructions against the host
// processor: each instruction form runs natively in this process (in a
// generated snippet that loads every GPR and RFLAGS from a record and stores
// them back) and in the interpreter from the same state, over a table of
// edge and random operands.  Registers, memory and the status flags must
// agree, except the flags (and the few results) the processor manuals leave
// undefined for that form and those operands.
#include <gtest/gtest.h>

#include <asm/ldt.h>
#include <cpuid.h>
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "vm_internal.h"
#include "x86/decode_cache.h"
#include "x86/insn.h"
#include "x86/machine.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

// Both sides see the memory operands at the same address: a fixed mapping
// in this process, and the same identity-mapped guest physical address.
constexpr uint64_t kData = 0x800000;       // the memory operands' page
// The first mapped page after the operands' page, so a push near its middle cannot reach the
// operands at kBase, and both pages can be compared as one block.
constexpr uint64_t kStack = 0x801000;      // a page for rsp to point into
// The compared bytes run from 0x800000 to 0x801FFF. The record and the snippet lie behind them, so
// what the native side writes there never shows up as a memory difference.
constexpr uint64_t kShared = 0x2000;       // bytes compared: data and stack pages
constexpr uint64_t kRecord = 0x802000;     // native side only: the register record
constexpr uint64_t kCode = 0x803000;       // native side only: the generated snippet
// Four pages, from the operands to the end of the snippet's page. The snippet addresses its record
// with 32-bit sign-extended displacements, so the record has to stay below 2 GiB.
constexpr uint64_t kMapSize = 0x4000;
// The middle of the data page, 0x800800, which leaves 0x800 bytes on either side. bt_mem_prepare
// counts on that room for its negative and positive bit offsets.
constexpr uint64_t kBase = kData + 0x800;  // rbp: operands at [rbp], [rbp+8]
constexpr uint64_t kStackPointer = kStack + 0x800;

// The generated snippet reads and writes this layout by fixed offsets: register n at 8 * n in the
// processor's own numbering, rflags at 0x80, host_rsp at 0x88. Moving a member means changing
// native_snippet too. host_rsp is the snippet's scratch slot and is not compared.
struct regs {
    uint64_t gpr[16];
    uint64_t rflags;
    uint64_t host_rsp;
};

// What a form leaves undefined for the operands it ran with.
struct undefined {
    // A set bit takes that flag out of the comparison; zero in both members means everything must
    // agree.
    uint64_t flags;
    uint16_t gprs;  // bit n: gpr n is not compared
};

struct form;
using undefined_fn = undefined (*)(const form &f, const regs &in);
// Adjusts the operands to ones the form takes without a fault; false skips
// the case.
using prepare_fn = bool (*)(const form &f, regs *r);

// One instruction encoding with what is needed to judge it. A null undef compares every register
// and status flag; a null prepare takes each operand pair as it comes. The name is used only in
// failure messages.
struct form {
    std::string name;
    std::vector<uint8_t> bytes;
    unsigned width;   // operand size in bytes, for the functions below
    // Only shift_count reads this, so forms that are not shifts pass 0.
    int count;        // a shift's immediate count, -1 for CL
    undefined_fn undef;
    prepare_fn prepare;
};

// ---- The native side ---------------------------------------------------------

void put32(std::vector<uint8_t> *c, uint32_t v) {
    // The lowest byte goes first, as x86 stores its displacements.
    for (int i = 0; i < 4; i++) c->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// mov reg, [abs32] (load) or mov [abs32], reg (store), 64-bit.
void mov_abs(std::vector<uint8_t> *c, unsigned reg, uint32_t addr, bool store) {
    // REX.W, plus REX.R for r8 to r15. The ModRM byte asks for a SIB byte, and SIB 0x25 means
    // neither base nor index, which gives an absolute address; the shorter form without SIB would
    // be relative to rip. Loading r9 starts 4C 8B 0C 25. Needing no base register is what lets the
    // snippet set all sixteen.
    c->push_back(static_cast<uint8_t>(0x48 | (reg >= 8 ? 4 : 0)));
    c->push_back(store ? 0x89 : 0x8B);
    c->push_back(static_cast<uint8_t>(((reg & 7) << 3) | 4));
    c->push_back(0x25);
    put32(c, addr);
}

// Wraps the instruction in a function callable from C++. The order matters: flags are loaded
// before the registers and stored after them, which works because mov changes no flag, and both
// flag transfers use the host's stack, so the compared stack page sees only what the instruction
// itself does.
std::vector<uint8_t> native_snippet(const std::vector<uint8_t> &insn) {
    const uint32_t rec = kRecord, flags = kRecord + 0x80, host_rsp = kRecord + 0x88;
    std::vector<uint8_t> c = {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};  // callee-saved
    // Saved after the six pushes, so the pops at the end find those values once rsp is reloaded
    // from here.
    mov_abs(&c, X86_RSP, host_rsp, true);
    c.insert(c.end(), {0xFF, 0x34, 0x25});  // push [flags]; popfq
    put32(&c, flags);
    c.push_back(0x9D);
    // Register 4 is rsp, so part way through this loop the snippet leaves the host's stack.
    // Nothing but the instruction under test may use the stack from there until host_rsp is loaded
    // back.
    for (unsigned r = 0; r < 16; r++) mov_abs(&c, r, rec + 8 * r, false);
    c.insert(c.end(), insn.begin(), insn.end());
    // All registers are stored before rsp is restored, so the stack pointer the instruction left
    // behind is recorded as a result like any other.
    for (unsigned r = 0; r < 16; r++) mov_abs(&c, r, rec + 8 * r, true);
    mov_abs(&c, X86_RSP, host_rsp, false);
    c.insert(c.end(), {0x9C, 0x8F, 0x04, 0x25});  // pushfq; pop [flags]
    put32(&c, flags);
    // Pops in the reverse order of the pushes, then ret.
    c.insert(c.end(), {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    return c;
}

// ---- The fixture ---------------------------------------------------------------

class Differential : public ::testing::Test {
protected:
    // Builds the shared mapping first and the virtual machine second. A skip or a failed assertion
    // leaves the later members at their initial values, which TearDown tests before it releases
    // anything.
    void SetUp() override {
        void *p = mmap(reinterpret_cast<void *>(kData), kMapSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
        // somewhere else. Such a mapping is given back, since both sides need their operands at
        // exactly kData.
        if (p != reinterpret_cast<void *>(kData)) {
            if (p != MAP_FAILED) munmap(p, kMapSize);
            GTEST_SKIP() << "cannot map the shared operand pages at 0x" << std::hex << kData;
        }
        mapped_ = true;
        vm_ = record_.vm();
        vm_->platform = VM_PLATFORM_PC;
        ASSERT_EQ(boot_setup_linux(vm_), 0) << vm_->error;
        ASSERT_EQ(system_cpu_init(vm_), 0) << vm_->error;
        m_ = vm_->system_cpu;
        ASSERT_NE(m_, nullptr);
        // Every case starts from this copy of the processor state, so nothing one instruction
        // changes carries over to the next. run_as_user_with_ldt and set_alignment_check edit the
        // copy and so take effect on all later cases.
        boot_cpu_ = m_->cpu;
        // A fixed seed gives the same memory contents on each run, so a failure can be repeated.
        std::mt19937_64 rng(0x5eed);
        fill_.resize(kShared);
        for (auto &b : fill_) b = static_cast<uint8_t>(rng());
    }
    // gtest calls this even when SetUp skipped or failed. The null test on vm_ and the mapped_
    // flag limit the clean-up to what was reached.
    void TearDown() override {
        if (vm_ != nullptr) {
            system_cpu_cleanup(vm_);
            if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
        }
        if (mapped_) munmap(reinterpret_cast<void *>(kData), kMapSize);
    }

    // Runs `f` over the operand table; failures are reported per form, a
    // few at most.
    void run_forms(const std::vector<form> &forms);

    // Decodes `bytes` at the entry point from `in` and runs the handler
    // alone, so that a fault is seen as raised rather than delivered.
    x86_status run_handler(const std::vector<uint8_t> &bytes, const regs &in) {
        m_->cpu = boot_cpu_;
        memcpy(m_->cpu.gpr, in.gpr, sizeof in.gpr);
        m_->cpu.rflags = in.rflags;
        // 0xFF stands for no fault yet. Zero would not do, because it is the vector of a divide
        // error.
        m_->cpu.fault_vector = 0xFF;
        memcpy(vm_->guest_mem + vm_->entry_point, bytes.data(), bytes.size());
        x86_insn insn;
        // A refused decode ends here with rip still at the instruction; the caller reads the
        // reason from fault_vector.
        if (!x86_decode(m_, &insn)) return X86_END_RUN;
        // The handler runs with rip already at the next instruction.
        m_->cpu.rip += insn.length;
        return insn.handler(m_, &insn);
    }
    const x86_cpu &cpu() const { return m_->cpu; }

    // From here on the interpreter runs each case at CPL 3, as this process
    // runs natively, with `ldt` (raw descriptors) as its LDT: the boot page
    // tables become user pages for it.
    void run_as_user_with_ldt(const std::vector<uint64_t> &ldt) {
        // The user bit of a page table entry. The processor grants user access only when the bit
        // is set at every level, so the loop walks all the tables from GUEST_PML4 to the fourth
        // page of directories and marks each present entry.
        constexpr uint64_t kUser = 4;
        for (uint64_t table = GUEST_PML4; table < GUEST_PD + 4 * 0x1000; table += 8) {
            uint64_t entry;
            memcpy(&entry, vm_->guest_mem + table, 8);
            if (entry & 1) entry |= kUser;
            memcpy(vm_->guest_mem + table, &entry, 8);
        }
        memcpy(vm_->guest_mem + kLdtAt, ldt.data(), 8 * ldt.size());
        boot_cpu_.cpl = 3;
        boot_cpu_.seg[X86_CS].selector |= 3;
        boot_cpu_.seg[X86_SS].selector |= 3;
        // A descriptor table's limit is the offset of its last valid byte, hence the minus one: a
        // table of one descriptor has limit 7, and a selector for entry 1 already lies outside it.
        boot_cpu_.ldtr = {kLdtAt, static_cast<uint32_t>(8 * ldt.size() - 1), 0x50, kSegAttrPresent | 0x02};
        // The page tables were rewritten directly in guest memory, so translations and decoded
        // instructions kept from before have to be dropped.
        x86_tlb_flush(m_);
        x86_decode_cache_flush(m_);
    }
    static constexpr uint64_t kLdtAt = 0x600000;

    // Alignment checking for the cases from here on: CR0.AM, as Linux runs
    // this process (each case sets RFLAGS.AC itself).
    void set_alignment_check() { boot_cpu_.cr0 |= kCr0AM; }

    // Places `f` on both sides and runs one case, as run_forms does.
    bool run_one(const form &f, const regs &in, std::string *why) {
        // Rebuilds the snippet and flushes the decode cache on each call. That costs more than the
        // once per form of run_forms, but the caller can supply register states outside the
        // operand table.
        const std::vector<uint8_t> code = native_snippet(f.bytes);
        memcpy(reinterpret_cast<void *>(kCode), code.data(), code.size());
        memcpy(vm_->guest_mem + vm_->entry_point, f.bytes.data(), f.bytes.size());
        x86_decode_cache_flush(m_);
        return run_case(f, in, why);
    }

    // Runs `insn` natively from the state `in`; answers the signal it
    // raised, or 0.
    int native_signal(const std::vector<uint8_t> &insn, const regs &in);

private:
    // The caller must already have placed the snippet at kCode and the instruction at the entry
    // point, and flushed the decode cache. Differences are appended to why, so it should come in
    // empty.
    bool run_case(const form &f, const regs &in, std::string *why);

    device_record record_;
    vm_instance *vm_ = nullptr;
    x86_machine *m_ = nullptr;
    x86_cpu boot_cpu_{};
    // The starting contents of both compared pages, copied in again before each case because the
    // instructions write there.
    std::vector<uint8_t> fill_;
    // True only once the mapping sits at kData, so TearDown never unmaps a range that belongs to
    // something else in the process.
    bool mapped_ = false;
};

// In the order of the processor's register numbers, where rcx, rdx and rbx follow rax. The same
// number indexes regs::gpr and selects the bit in undefined::gprs.
const char *const kRegName[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                  "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

std::string hex(uint64_t v) {
    // The longest result, 0xffffffffffffffff, takes 19 bytes with its terminator. Zero prints as a
    // bare 0, because the # flag adds no prefix to it.
    char b[24];
    snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
    return b;
}

bool Differential::run_case(const form &f, const regs &in, std::string *why) {
    uint8_t *shared = reinterpret_cast<uint8_t *>(kData);
    uint8_t *guest_shared = vm_->guest_mem + kData;
    memcpy(shared, fill_.data(), kShared);
    memcpy(shared + (kBase - kData), &in.gpr[X86_RBX], 8);  // [rbp] = rbx's value, [rbp+8] = rax's
    memcpy(shared + (kBase - kData) + 8, &in.gpr[X86_RAX], 8);
    // The guest's copy has to be taken before the native run, which changes the shared pages in
    // place.
    memcpy(guest_shared, shared, kShared);

    // Native: the snippet was placed by run_forms.
    regs *native = reinterpret_cast<regs *>(kRecord);
    *native = in;
    // The snippet overwrites the record with the resulting registers and flags, which are copied
    // out as the expected values.
    reinterpret_cast<void (*)()>(kCode)();
    const regs want = *native;

    // Interpreter.
    m_->cpu = boot_cpu_;
    // Only the general registers and the flags come from the case; segments, control registers and
    // rip are those of boot_cpu_, so rip starts at the entry point the instruction was copied to.
    memcpy(m_->cpu.gpr, in.gpr, sizeof in.gpr);
    m_->cpu.rflags = in.rflags;
    const x86_step_result result = x86_step(m_);
    if (result != X86_STEP_DONE || m_->cpu.rip != vm_->entry_point + f.bytes.size()) {
        *why = "the interpreter did not complete it (vector " + std::to_string(m_->cpu.fault_vector) + ")";
        return false;
    }

    // Asked with the operands as they were before the run, since the instruction may have
    // overwritten its own count or source.
    const undefined u = f.undef != nullptr ? f.undef(f, in) : undefined{0, 0};
    bool ok = true;
    // All 64 bits are compared whatever the operand width. This also checks that a 32-bit result
    // clears the upper half of its register and that 8-bit and 16-bit results leave the rest
    // alone.
    for (unsigned r = 0; r < 16; r++) {
        if ((u.gprs >> r) & 1) continue;
        if (m_->cpu.gpr[r] != want.gpr[r]) {
            *why += std::string(" ") + kRegName[r] + ": " + hex(m_->cpu.gpr[r]) + " want " + hex(want.gpr[r]);
            ok = false;
        }
    }
    // Bits outside the status flags are left out because they differ for reasons unrelated to the
    // instruction: a user process runs with the interrupt flag set, and popfq cannot clear it
    // there, while the cases start without it.
    const uint64_t compared = kStatusFlags & ~u.flags;
    if ((m_->cpu.rflags & compared) != (want.rflags & compared)) {
        *why += " flags: " + hex(m_->cpu.rflags & compared) + " want " + hex(want.rflags & compared);
        ok = false;
    }
    // The memcmp in the condition means equal pages skip the walk altogether. When they differ,
    // the loop finds the first differing byte, reports it and stops.
    for (uint64_t i = 0; memcmp(guest_shared, shared, kShared) != 0 && i < kShared; i++) {
        if (guest_shared[i] != shared[i]) {
            *why += " memory at " + hex(kData + i) + ": " + hex(guest_shared[i]) + " want " + hex(shared[i]);
            ok = false;
            break;
        }
    }
    return ok;
}

// Values at the edges of every width, and shift counts around each width.
const uint64_t kEdges[] = {
    0, 1, 2, 7, 8, 9, 16, 31, 32, 33, 63, 64, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
    0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~uint64_t{0}, 0x0123456789ABCDEF,
    0xFFFFFFFF80000000, 0x8080808080808080,
};
// Starting flags chosen so that conditions go both ways. For the signed less-than condition, which
// holds when SF differs from OF, the OF and ZF row and the SF and PF row make it true, while the
// rows with both or neither make it false. Carry-in for adc, sbb, rcl and rcr varies as well.
const uint64_t kFlagsIn[] = {
    kFlagFixed,
    kFlagFixed | kFlagCF,
    kFlagFixed | kStatusFlags,
    kFlagFixed | kFlagOF | kFlagZF,
    kFlagFixed | kFlagSF | kFlagPF,
    kFlagFixed | kFlagSF | kFlagOF | kFlagAF | kFlagCF,
};

// Tries every form on the same table. The 27 edge values give 729 pairs and the random part adds
// 96, so 825 pairs with six flag settings make 4950 cases for a form before its prepare function
// drops any.
void Differential::run_forms(const std::vector<form> &forms) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t a : kEdges)
        for (uint64_t b : kEdges) pairs.emplace_back(a, b);
    std::mt19937_64 rng(26);
    for (int i = 0; i < 48; i++) {
        const uint64_t a = rng(), b = rng();
        pairs.emplace_back(a, b);
        pairs.emplace_back(a, b & 0xFF);  // small counts and bit offsets
    }
    for (const form &f : forms) {
        int failures = 0, cases = 0;
        const std::vector<uint8_t> code = native_snippet(f.bytes);
        memcpy(reinterpret_cast<void *>(kCode), code.data(), code.size());
        memcpy(vm_->guest_mem + vm_->entry_point, f.bytes.data(), f.bytes.size());
        x86_decode_cache_flush(m_);  // the code changed behind the processor's back
        // Seeded anew for each form, and sixteen values are drawn before prepare can skip a case.
        // The nth case therefore starts from the same register contents in every form, whatever
        // the list of forms holds.
        std::mt19937_64 fill(0xC0FFEE);
        for (const auto &[a, b] : pairs) {
            for (uint64_t flags : kFlagsIn) {
                regs in{};
                for (auto &g : in.gpr) g = fill();
                // The two operands appear in several registers, so that the forms on sil, dil, r8
                // and r9 get edge values too, and rcx holds the second one as a shift count. rdx
                // and r10 stay random: cmpxchg stores rdx, and div_prepare reads both.
                in.gpr[X86_RAX] = a;
                in.gpr[X86_RBX] = in.gpr[X86_RCX] = b;
                in.gpr[X86_RSI] = in.gpr[X86_R8] = a;
                in.gpr[X86_RDI] = in.gpr[X86_R9] = b;
                // Set after the random fill, because the memory and stack forms must land in the
                // shared pages.
                in.gpr[X86_RSP] = kStackPointer;
                in.gpr[X86_RBP] = kBase;
                in.rflags = flags;
                // Comes last, so that prepare sees the final operands. Its changes reach both
                // sides, and memory as well, since run_case copies rbx and rax to [rbp] and
                // [rbp+8] afterwards.
                if (f.prepare != nullptr && !f.prepare(f, &in)) continue;
                cases++;
                std::string why;
                if (run_case(f, in, &why)) continue;
                // Further failures are counted but not printed, so one broken instruction does not
                // bury the others in thousands of messages.
                if (++failures <= 3) {
                    ADD_FAILURE() << f.name << " with rax=" << hex(in.gpr[X86_RAX]) << " rbx=" << hex(in.gpr[X86_RBX])
                                  << " rdx=" << hex(in.gpr[X86_RDX]) << " rflags=" << hex(in.rflags) << ":" << why;
                }
            }
        }
        // Without this, a prepare function that rejected everything would let its form pass
        // untested.
        EXPECT_GT(cases, 0) << f.name << " ran no case";
    }
}

// Clears RFLAGS.AC, which a case may leave set: this process's own code
// makes misaligned accesses.
inline void clear_alignment_check() { asm volatile("pushfq; andq $~0x40000, (%%rsp); popfq" ::: "memory", "cc"); }

// Global because a signal handler receives only the signal number. native_signal fills it before
// it runs the snippet.
sigjmp_buf s_native_escape;
// Leaves the handler by a jump instead of returning, since returning would run the faulting
// instruction again. The signal number becomes the value of sigsetjmp; it is never zero, so it
// cannot be mistaken for the first, direct return.
void escape_native(int signal) {
    clear_alignment_check();
    siglongjmp(s_native_escape, signal);
}

int Differential::native_signal(const std::vector<uint8_t> &insn, const regs &in) {
    const std::vector<uint8_t> code = native_snippet(insn);
    memcpy(reinterpret_cast<void *>(kCode), code.data(), code.size());
    *reinterpret_cast<regs *>(kRecord) = in;
    // The snippet runs on the guest's stack pointer: the handler gets a
    // stack of its own.
    static std::vector<uint8_t> alternate(1 << 16);
    // The previous alternate stack is kept in old_ss and put back at the end, together with the
    // three signal handlers.
    stack_t ss{}, old_ss{};
    ss.ss_sp = alternate.data();
    ss.ss_size = alternate.size();
    sigaltstack(&ss, &old_ss);
    struct sigaction sa{}, old_ill{}, old_segv{}, old_bus{};
    sa.sa_handler = escape_native;
    // SA_NODEFER keeps the signal from being blocked while its handler runs, as that handler never
    // returns in the usual way.
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    // One signal for each kind of fault the tests expect from Linux: SIGILL for an invalid opcode,
    // SIGSEGV for a protection or page fault, SIGBUS for an alignment check. A divide error raises
    // SIGFPE, which is not caught here.
    sigaction(SIGILL, &sa, &old_ill);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
    // Must come before the snippet runs. After a fault the snippet's closing part is never
    // reached, so it is this saved context that brings back rsp and the callee-saved registers.
    // The 1 saves and restores the signal mask as well.
    int signal = sigsetjmp(s_native_escape, 1);
    if (signal == 0) {
        reinterpret_cast<void (*)()>(kCode)();
        // The snippet returns with the flags the case loaded, so RFLAGS.AC may still be set on
        // this path too.
        clear_alignment_check();
    }
    // Reached after a normal return and after a jump alike, so the handlers never outlive the
    // call.
    sigaction(SIGILL, &old_ill, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaltstack(&old_ss, nullptr);
    return signal;
}

// ---- Undefined flags by instruction --------------------------------------------

undefined logic_undef(const form &, const regs &) { return {kFlagAF, 0}; }
// Leaves CF and OF to be compared, the two flags that tell whether the product needed its upper
// half.
undefined mul_undef(const form &, const regs &) { return {kFlagSF | kFlagZF | kFlagAF | kFlagPF, 0}; }
// No flag is defined after a division, so only the quotient, the remainder and the untouched
// registers are checked.
undefined div_undef(const form &, const regs &) { return {kStatusFlags, 0}; }
// CF, which receives the tested bit, is still compared, and so is ZF, which has to keep its old
// value.
undefined bt_undef(const form &, const regs &) { return {kFlagOF | kFlagSF | kFlagAF | kFlagPF, 0}; }
undefined bsf_undef(const form &f, const regs &in) {
    // A zero source leaves the destination undefined as well.
    const uint64_t src = in.gpr[X86_RBX] & (f.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.width)) - 1);
    // Only ZF is compared. Reading rbx serves the memory form as well, because [rbp] holds a copy
    // of it, and rax is the destination in each of these forms. At width 2 an rbx of 0x80000000
    // counts as a zero source, so rax is not compared.
    return {kStatusFlags & ~kFlagZF, static_cast<uint16_t>(src == 0 ? 1u << X86_RAX : 0)};
}

unsigned shift_count(const form &f, const regs &in) {
    const uint64_t raw = f.count >= 0 ? static_cast<uint64_t>(f.count) : in.gpr[X86_RCX];
    // The processor keeps six bits of the count for 64-bit operands and five for all narrower
    // ones, even 8-bit. So 33 becomes 1 at widths 1, 2 and 4 but stays 33 at width 8, and 255
    // becomes 31 or 63.
    return static_cast<unsigned>(raw & (f.width == 8 ? 63 : 31));
}
undefined shift_undef(const form &f, const regs &in) {
    const unsigned count = shift_count(f, in);
    // A count of zero changes no flag at all, so every flag must still equal its input.
    if (count == 0) return {0, 0};
    uint64_t u = kFlagAF;
    if (count != 1) u |= kFlagOF;
    // Since a masked count stays below 32, or below 64 for 64-bit operands, this can hold only for
    // the two narrow widths. A shl of al by 9 leaves AF, OF and CF undefined; a shl of eax by 31
    // leaves only AF and OF.
    if (count >= 8 * f.width) u |= kFlagCF;  // shl/shr of a byte or word by its width or more
    return {u, 0};
}
// sar's carry is the last bit shifted out whatever the count.
undefined sar_undef(const form &f, const regs &in) {
    undefined u = shift_undef(f, in);
    // An arithmetic shift goes on feeding in copies of the sign, so its carry is defined past the
    // operand's width and has to be compared.
    u.flags &= ~kFlagCF;
    return u;
}
undefined rotate_undef(const form &f, const regs &in) {
    // Rotates by one define OF; every other count, zero included, leaves it out. SF, ZF, AF and PF
    // are still compared, as a rotate must not touch them.
    return {shift_count(f, in) == 1 ? 0 : kFlagOF, 0};
}
undefined double_shift_undef(const form &f, const regs &in) {
    const unsigned count = shift_count(f, in);
    if (count == 0) return {0, 0};
    // The carry is excluded only for a 16-bit shift by exactly 16: double_shift_prepare drops
    // larger counts at that width, and wider operands never reach their own size.
    return {kFlagAF | (count == 1 ? 0 : kFlagOF) | (count >= 8 * f.width ? kFlagCF : 0), 0};
}

// ---- Operand preparation -------------------------------------------------------

// A 16-bit shld/shrd by more than 16 has an undefined result.
unsigned shift_count(const form &f, const regs &in);
// Tests the count after masking. With cl = 48 a 16-bit shift becomes a shift by 16 and is kept,
// while cl = 31 is skipped.
bool double_shift_prepare(const form &f, regs *r) { return f.width != 2 || shift_count(f, *r) <= 16; }

// A register bit offset into memory stays within the operand page.
bool bt_mem_prepare(const form &, regs *r) {
    // Maps the offset to -0x4000 to 0x3FFF bits, which is -0x800 to 0x7FF bytes from rbp and so
    // exactly the data page. An rbx of 0 becomes bit -0x4000, the first byte at kData. The value
    // still reads as the same negative number when only its low 16 or 32 bits are used.
    r->gpr[X86_RBX] = static_cast<uint64_t>(static_cast<int64_t>(r->gpr[X86_RBX] & 0x7FFF) - 0x4000);
    return true;
}

// Divisions that do not fault: a divisor that is not zero and a quotient
// that fits.  Half the cases take a high half that is the low half's
// extension, the others a random one.
bool div_prepare(const form &f, regs *r, bool is_signed) {
    const unsigned bits = 8 * f.width;
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    uint64_t lo, hi;
    // The byte forms divide ax, so the high half sits in ah; the wider forms take it from rdx.
    if (f.width == 1) {
        lo = r->gpr[X86_RAX] & 0xFF;
        hi = (r->gpr[X86_RAX] >> 8) & 0xFF;
    } else {
        lo = r->gpr[X86_RAX] & mask;
        hi = r->gpr[X86_RDX] & mask;
    }
    // r10 supplies a random bit, and none of the division forms uses it as an operand. Purely
    // random high halves would nearly always overflow the quotient and leave few cases to run.
    if ((r->gpr[X86_R10] & 1) == 0) {
        // For a signed byte division with al = 0x80 this gives ah = 0xFF, so the dividend is
        // 0xFF80, or -128. An unsigned one gets ah = 0 and divides 128.
        hi = is_signed && ((lo >> (bits - 1)) & 1) ? mask : 0;
        if (f.width == 1) {
            // Writes the chosen half back into the case, keeping the bits above it as they were,
            // so the instruction really runs with the dividend judged below.
            r->gpr[X86_RAX] = (r->gpr[X86_RAX] & ~uint64_t{0xFF00}) | (hi << 8);
        } else {
            r->gpr[X86_RDX] = (r->gpr[X86_RDX] & ~mask) | hi;
        }
    }
    // The memory forms divide by [rbp], which run_case fills from rbx, so this check covers them
    // too.
    const uint64_t divisor = r->gpr[X86_RBX] & mask;
    // Dividing by zero natively would kill the test process. DivideErrorsRaiseDE covers those
    // inputs in the interpreter alone.
    if (divisor == 0) return false;
    const unsigned __int128 dividend = (static_cast<unsigned __int128>(hi) << bits) | lo;
    // The quotient has to fit the operand width. At width 1, 0x0100 divided by 1 gives 0x100,
    // which is over 0xFF, so the case is skipped.
    if (!is_signed) return dividend / divisor <= mask;
    // The dividend is twice the operand width. Below 64 bits it is moved to the top of a 64-bit
    // value and shifted back arithmetically to extend its sign: at width 1 the shift is 48 and
    // 0xFF80 becomes -128. At width 8 it already fills all 128 bits.
    const __int128 sdividend = bits == 64 ? static_cast<__int128>(dividend)
                                          : static_cast<__int128>(static_cast<int64_t>(dividend << (64 - 2 * bits)) >>
                                                                 (64 - 2 * bits));
    const int64_t sdivisor = static_cast<int64_t>(divisor << (64 - bits)) >> (64 - bits);
    // This quotient, 2^127, does not fit in __int128 either, so the division below would itself
    // overflow. It has to be ruled out first.
    if (sdivisor == -1 && bits == 64 && dividend == static_cast<unsigned __int128>(1) << 127) return false;
    const __int128 q = sdividend / sdivisor;
    const __int128 limit = static_cast<__int128>(1) << (bits - 1);
    // The signed range is lopsided: at width 1 a quotient of -128 is accepted and one of 128 is
    // not.
    return q >= -limit && q < limit;
}
bool udiv_prepare(const form &f, regs *r) { return div_prepare(f, r, false); }
bool sdiv_prepare(const form &f, regs *r) { return div_prepare(f, r, true); }

// ---- Encodings -----------------------------------------------------------------

// The prefix and opcode of a form of `width`: 66 for 16-bit, REX.W for
// 64-bit, the byte opcode for 8-bit.
std::vector<uint8_t> sized(unsigned width, std::vector<uint8_t> byte_op, std::vector<uint8_t> wide_op) {
    // Width 4 needs no prefix. REX has to stand directly before the opcode, so callers that need
    // F3, 67 or F0 put it in front of the whole result. Forms without a byte opcode pass an empty
    // first list and must not ask for width 1.
    std::vector<uint8_t> out;
    if (width == 2) out.push_back(0x66);
    if (width == 8) out.push_back(0x48);
    const auto &op = width == 1 ? byte_op : wide_op;
    out.insert(out.end(), op.begin(), op.end());
    return out;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> imm(uint64_t v, unsigned bytes) {
    std::vector<uint8_t> out;
    // Keeps only the low bytes of the value, lowest first, so one constant serves several widths:
    // 0xFFFF8001 becomes 01 80 at two bytes and 01 at one.
    for (unsigned i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

const unsigned kWidths[] = {1, 2, 4, 8};
// Indexed by the width in bytes; the empty entries are sizes the table does not use.
const char *const kSizeName[9] = {"", "8", "16", "", "32", "", "", "", "64"};

std::string named(const char *mnemonic, unsigned width, const char *operands) {
    // The width goes into the mnemonic while the operands keep their 64-bit names, so an add on
    // eax and ebx is listed as "add32 rax, rbx".
    return std::string(mnemonic) + kSizeName[width] + " " + operands;
}

// ModRM bytes of the register and memory operands the table uses.
constexpr uint8_t kRaxRbx = 0xD8;          // rm rax, reg rbx
// This mode carries a one-byte displacement, so each use appends 0 or 8. rbp has no encoding
// without one: that bit pattern means an address relative to rip.
constexpr uint8_t kMemRbp = 0x45;          // [rbp+0], reg 0
constexpr uint8_t kRegRax = 0xC0;          // rm rax, reg 0
constexpr uint8_t kRegRbx = 0xC3;          // rm rbx, reg 0
// Works only on a byte whose register field is still zero, as the bits are merged with or. The
// field names a register or, in the group opcodes, the operation: with_reg(kMemRbp, 3) is 0x5D,
// [rbp] with rbx.
uint8_t with_reg(uint8_t modrm, unsigned reg) { return static_cast<uint8_t>(modrm | (reg << 3)); }

// ---- The tables ----------------------------------------------------------------

uint8_t b8_of(unsigned op) { return static_cast<uint8_t>(op * 8); }

// The position is the operation's number in the encoding. It gives both the opcode block, 8 *
// position, and the group-1 register field, so the order must not change.
const char *const kAluName[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

std::vector<form> alu_forms() {
    std::vector<form> forms;
    for (unsigned op = 0; op < 8; op++) {
        // Each operation owns a block of opcodes: +0 and +1 write to the register or memory
        // operand, +2 and +3 go the other way, +4 and +5 take the accumulator and an immediate,
        // the first of each pair being the byte form. For sub, number 5, the block starts at 0x28
        // and eax with an immediate is 0x2D.
        const uint8_t base = static_cast<uint8_t>(op * 8);
        // or, and and xor leave AF undefined; the other five define every status flag.
        const bool logic = op == 1 || op == 4 || op == 6;
        const undefined_fn u = logic ? logic_undef : nullptr;
        const char *n = kAluName[op];
        for (unsigned w : kWidths) {
            const uint8_t b8 = base, bv = static_cast<uint8_t>(base + 1);
            forms.push_back({named(n, w, "rax, rbx"), cat(sized(w, {b8}, {bv}), {kRaxRbx}), w, 0, u, nullptr});
            forms.push_back({named(n, w, "rbx, rax (reg, rm)"),
                             cat(sized(w, {static_cast<uint8_t>(b8 + 2)}, {static_cast<uint8_t>(bv + 2)}), {kRaxRbx}), w,
                             0, u, nullptr});
            forms.push_back({named(n, w, "[rbp], rbx"), cat(sized(w, {b8}, {bv}), {with_reg(kMemRbp, 3), 0}), w, 0, u,
                             nullptr});
            forms.push_back({named(n, w, "rbx, [rbp+8]"),
                             cat(sized(w, {static_cast<uint8_t>(b8 + 2)}, {static_cast<uint8_t>(bv + 2)}),
                                 {with_reg(kMemRbp, 3), 8}),
                             w, 0, u, nullptr});
            // Accumulator and group-1 immediates.
            for (uint64_t v : {uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0xFF}, uint64_t{1}}) {
                // The wide forms extend this byte by its sign, so 0x7F and 0x80 sit on both sides
                // of the change: at width 4 they become 0x7F and 0xFFFFFF80.
                forms.push_back({named(n, w, ("rax, imm8 " + hex(v)).c_str()),
                                 cat(sized(w, {0x80}, {0x83}), cat({with_reg(kRegRax, op)}, imm(v, 1))), w, 0, u,
                                 nullptr});
            }
            // There is no 8-byte immediate here. A 64-bit operation takes four bytes and extends
            // their sign, so 0x80000000 acts as 0xFFFFFFFF80000000.
            const unsigned iz = w == 1 ? 1 : w == 2 ? 2 : 4;
            for (uint64_t v : {uint64_t{0x80000000}, uint64_t{0x7FFFFFFF}, uint64_t{0xFFFF8001}}) {
                forms.push_back({named(n, w, ("acc, imm " + hex(v)).c_str()),
                                 cat(sized(w, {static_cast<uint8_t>(b8 + 4)}, {static_cast<uint8_t>(bv + 4)}), imm(v, iz)),
                                 w, 0, u, nullptr});
                forms.push_back({named(n, w, ("[rbp+8], imm " + hex(v)).c_str()),
                                 cat(sized(w, {0x80}, {0x81}), cat({with_reg(kMemRbp, op), 8}, imm(v, iz))), w, 0, u,
                                 nullptr});
            }
        }
        // High byte registers and REX byte registers.
        forms.push_back({std::string(n) + " ah, bh", {b8_of(op), 0xFC}, 1, 0, u, nullptr});
        forms.push_back({std::string(n) + " ch, al", {b8_of(op), 0xC5}, 1, 0, u, nullptr});
        // The otherwise empty REX prefix 0x40 is what selects sil and dil; without it the same
        // ModRM byte names dh and bh.
        forms.push_back({std::string(n) + " sil, dil", {0x40, b8_of(op), 0xFE}, 1, 0, u, nullptr});
        // Writes to the stack pointer itself. The snippet can stand that because it uses no stack
        // between this instruction and the reload of the host's rsp.
        forms.push_back({std::string(n) + " spl, r9b", {0x44, b8_of(op), 0xCC}, 1, 0, u, nullptr});
        forms.push_back({std::string(n) + " r8b, [rbp]", {0x44, static_cast<uint8_t>(b8_of(op) + 2), 0x45, 0}, 1, 0, u,
                         nullptr});
        forms.push_back({std::string(n) + " r8, r9", {0x4D, static_cast<uint8_t>(b8_of(op) + 1), 0xC8}, 8, 0, u, nullptr});
        forms.push_back({std::string(n) + " r8d, imm8", {0x41, 0x83, with_reg(kRegRax, op), 0x90}, 4, 0, u, nullptr});
    }
    return forms;
}

// not, neg, inc, dec, test, mul, imul, div and idiv.
std::vector<form> unary_forms() {
    std::vector<form> forms;
    struct group3 {
        const char *name;
        // The number in the ModRM register field that picks the operation within opcodes F6 and
        // F7.
        unsigned reg;
        undefined_fn undef;
        prepare_fn prepare;
    };
    const group3 ops[] = {
        {"test imm", 0, logic_undef, nullptr}, {"not", 2, nullptr, nullptr},       {"neg", 3, nullptr, nullptr},
        {"mul", 4, mul_undef, nullptr},        {"imul", 5, mul_undef, nullptr},    {"div", 6, div_undef, udiv_prepare},
        {"idiv", 7, div_undef, sdiv_prepare},
    };
    for (unsigned w : kWidths) {
        for (const group3 &g : ops) {
            const bool test = g.reg == 0;
            // Only test carries an immediate in this group. It is cut to the operand width, and a
            // 64-bit test gets four bytes that are sign-extended.
            const std::vector<uint8_t> tail = test ? imm(0x80000081, w == 8 ? 4 : w) : std::vector<uint8_t>{};
            // The ALU ops act on rax; mul and div take rbx as the source.
            const uint8_t reg_modrm = with_reg(g.reg >= 4 ? kRegRbx : kRegRax, g.reg);
            forms.push_back({named(g.name, w, "reg"), cat(sized(w, {0xF6}, {0xF7}), cat({reg_modrm}, tail)), w, 0,
                             g.undef, g.prepare});
            forms.push_back({named(g.name, w, "[rbp]"), cat(sized(w, {0xF6}, {0xF7}), cat({with_reg(kMemRbp, g.reg), 0}, tail)),
                             w, 0, g.undef, g.prepare});
        }
        forms.push_back({named("inc", w, "rax"), cat(sized(w, {0xFE}, {0xFF}), {0xC0}), w, 0, nullptr, nullptr});
        forms.push_back({named("dec", w, "rax"), cat(sized(w, {0xFE}, {0xFF}), {0xC8}), w, 0, nullptr, nullptr});
        forms.push_back({named("inc", w, "[rbp]"), cat(sized(w, {0xFE}, {0xFF}), {0x45, 0}), w, 0, nullptr, nullptr});
        forms.push_back({named("dec", w, "[rbp+8]"), cat(sized(w, {0xFE}, {0xFF}), {0x4D, 8}), w, 0, nullptr, nullptr});
        forms.push_back({named("test", w, "rax, rbx"), cat(sized(w, {0x84}, {0x85}), {kRaxRbx}), w, 0, logic_undef, nullptr});
        forms.push_back({named("test", w, "[rbp], rax"), cat(sized(w, {0x84}, {0x85}), {0x45, 0}), w, 0, logic_undef, nullptr});
        forms.push_back({named("test", w, "acc, imm"), cat(sized(w, {0xA8}, {0xA9}), imm(0x8000FF01, w == 8 ? 4 : w)), w, 0,
                         logic_undef, nullptr});
        // The two-operand and three-operand imul forms below have no byte version.
        if (w == 1) continue;
        forms.push_back({named("imul", w, "rax, rbx"), cat(sized(w, {}, {0x0F, 0xAF}), {0xC3}), w, 0, mul_undef, nullptr});
        forms.push_back({named("imul", w, "rax, [rbp+8]"), cat(sized(w, {}, {0x0F, 0xAF}), {0x45, 8}), w, 0, mul_undef, nullptr});
        for (uint64_t v : {uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0xFF}}) {
            forms.push_back({named("imul", w, ("rax, rbx, imm8 " + hex(v)).c_str()),
                             cat(sized(w, {}, {0x6B}), {0xC3, static_cast<uint8_t>(v)}), w, 0, mul_undef, nullptr});
        }
        for (uint64_t v : {uint64_t{0x7FFFFFFF}, uint64_t{0x80000001}}) {
            forms.push_back({named("imul", w, ("rcx, [rbp], imm " + hex(v)).c_str()),
                             cat(sized(w, {}, {0x69}), cat({0x4D, 0}, imm(v, w == 2 ? 2 : 4))), w, 0, mul_undef, nullptr});
        }
    }
    forms.push_back({"inc ah", {0xFE, 0xC4}, 1, 0, nullptr, nullptr});
    forms.push_back({"neg bh", {0xF6, 0xDF}, 1, 0, nullptr, nullptr});
    forms.push_back({"not dil", {0x40, 0xF6, 0xD7}, 1, 0, nullptr, nullptr});
    forms.push_back({"mul ch", {0xF6, 0xE5}, 1, 0, mul_undef, nullptr});
    forms.push_back({"imul r9", {0x49, 0xF7, 0xE9}, 8, 0, mul_undef, nullptr});
    return forms;
}

// The position is the ModRM register field of the shift opcodes. Number 6 is a second encoding
// that shifts left like number 4, and it is tested under its own name.
const char *const kShiftName[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};

std::vector<form> shift_forms() {
    std::vector<form> forms;
    for (unsigned op = 0; op < 8; op++) {
        const undefined_fn u = op < 4 ? rotate_undef : op == 7 ? sar_undef : shift_undef;
        const char *n = kShiftName[op];
        for (unsigned w : kWidths) {
            const uint8_t modrm = with_reg(kRegRax, op);
            forms.push_back({named(n, w, "rax, 1"), cat(sized(w, {0xD0}, {0xD1}), {modrm}), w, 1, u, nullptr});
            forms.push_back({named(n, w, "rax, cl"), cat(sized(w, {0xD2}, {0xD3}), {modrm}), w, -1, u, nullptr});
            forms.push_back({named(n, w, "[rbp+8], cl"), cat(sized(w, {0xD2}, {0xD3}), {with_reg(kMemRbp, op), 8}), w, -1,
                             u, nullptr});
            // Counts on both sides of each width and of the masks. 32 becomes zero for the narrow
            // operands but not for 64-bit ones, 64 becomes zero for all, and 255 checks that the
            // high bits are dropped.
            for (int count : {0, 1, 2, 7, 8, 9, 16, 17, 31, 32, 33, 63, 64, 255}) {
                forms.push_back({named(n, w, ("rax, " + std::to_string(count)).c_str()),
                                 cat(sized(w, {0xC0}, {0xC1}), {modrm, static_cast<uint8_t>(count)}), w, count, u,
                                 nullptr});
            }
        }
        forms.push_back({std::string(n) + " ah, cl", {0xD2, with_reg(0xC4, op)}, 1, -1, u, nullptr});
        forms.push_back({std::string(n) + " sil, 3", {0x40, 0xC0, with_reg(0xC6, op), 3}, 1, 3, u, nullptr});
    }
    // shld and shrd: rax, rbx.
    for (unsigned w : {2u, 4u, 8u}) {
        // The listed opcode takes an immediate count, and the one after it takes the count from
        // cl.
        for (const auto &[n, opcode] : {std::pair<const char *, uint8_t>{"shld", 0xA4}, {"shrd", 0xAC}}) {
            forms.push_back({named(n, w, "rax, rbx, cl"), cat(sized(w, {}, {0x0F, static_cast<uint8_t>(opcode + 1)}), {kRaxRbx}),
                             w, -1, double_shift_undef, double_shift_prepare});
            forms.push_back({named(n, w, "[rbp+8], rbx, cl"),
                             cat(sized(w, {}, {0x0F, static_cast<uint8_t>(opcode + 1)}), {0x5D, 8}), w, -1,
                             double_shift_undef, double_shift_prepare});
            for (int count : {0, 1, 5, 15, 16, 31, 33, 63}) {
                // With counts such as 31, double_shift_prepare would reject every case, and
                // run_forms reports a form that ran no case as a failure.
                if (w == 2 && count > 16) continue;
                forms.push_back({named(n, w, ("rax, rbx, " + std::to_string(count)).c_str()),
                                 cat(sized(w, {}, {0x0F, opcode}), {kRaxRbx, static_cast<uint8_t>(count)}), w, count,
                                 double_shift_undef, double_shift_prepare});
            }
        }
    }
    return forms;
}

std::vector<form> bit_forms() {
    std::vector<form> forms;
    const char *const names[4] = {"bt", "bts", "btr", "btc"};
    for (unsigned w : {2u, 4u, 8u}) {
        for (unsigned k = 0; k < 4; k++) {
            // The four operations are 8 apart as register forms, from 0xA3 to 0xBB, and are
            // numbered 4 to 7 in the immediate form's ModRM field.
            const uint8_t opcode = static_cast<uint8_t>(0xA3 + 8 * k);
            forms.push_back({named(names[k], w, "rax, rbx"), cat(sized(w, {}, {0x0F, opcode}), {kRaxRbx}), w, 0, bt_undef,
                             nullptr});
            // With the offset in a register the instruction may address memory far from rbp, which
            // is why this form needs bt_mem_prepare. An immediate offset is reduced to the operand
            // size, 200 becoming 8 at all three widths, and stays inside the operand.
            forms.push_back({named(names[k], w, "[rbp], rbx"), cat(sized(w, {}, {0x0F, opcode}), {0x5D, 0}), w, 0,
                             bt_undef, bt_mem_prepare});
            for (uint8_t bit : {0, 5, 15, 31, 63, 200}) {
                forms.push_back({named(names[k], w, ("rax, " + std::to_string(bit)).c_str()),
                                 cat(sized(w, {}, {0x0F, 0xBA}), {with_reg(kRegRax, 4 + k), bit}), w, 0, bt_undef, nullptr});
                forms.push_back({named(names[k], w, ("[rbp+8], " + std::to_string(bit)).c_str()),
                                 cat(sized(w, {}, {0x0F, 0xBA}), {with_reg(kMemRbp, 4 + k), 8, bit}), w, 0, bt_undef,
                                 nullptr});
            }
        }
        forms.push_back({named("bsf", w, "rax, rbx"), cat(sized(w, {}, {0x0F, 0xBC}), {0xC3}), w, 0, bsf_undef, nullptr});
        forms.push_back({named("bsr", w, "rax, rbx"), cat(sized(w, {}, {0x0F, 0xBD}), {0xC3}), w, 0, bsf_undef, nullptr});
        forms.push_back({named("bsf", w, "rax, [rbp]"), cat(sized(w, {}, {0x0F, 0xBC}), {0x45, 0}), w, 0, bsf_undef, nullptr});
        forms.push_back({named("popcnt", w, "rax, rbx"), cat({0xF3}, cat(sized(w, {}, {0x0F, 0xB8}), {0xC3})), w, 0, nullptr,
                         nullptr});
        forms.push_back({named("popcnt", w, "rax, [rbp]"), cat({0xF3}, cat(sized(w, {}, {0x0F, 0xB8}), {0x45, 0})), w, 0,
                         nullptr, nullptr});
    }
    // Starts at 32 bits because the result of a 16-bit bswap is undefined.
    for (unsigned w : {4u, 8u}) {
        forms.push_back({named("bswap", w, "rax"), cat(sized(w, {}, {0x0F, 0xC8}), {}), w, 0, nullptr, nullptr});
    }
    forms.push_back({"bswap r9", {0x49, 0x0F, 0xC9}, 8, 0, nullptr, nullptr});
    forms.push_back({"bswap r10d", {0x41, 0x0F, 0xCA}, 4, 0, nullptr, nullptr});
    return forms;
}

// Moves, exchanges, conversions, lea, and the flag moves.
std::vector<form> move_forms() {
    std::vector<form> forms;
    for (unsigned w : kWidths) {
        forms.push_back({named("mov", w, "rax, rbx"), cat(sized(w, {0x88}, {0x89}), {kRaxRbx}), w, 0, nullptr, nullptr});
        forms.push_back({named("mov", w, "[rbp+8], rbx"), cat(sized(w, {0x88}, {0x89}), {0x5D, 8}), w, 0, nullptr, nullptr});
        forms.push_back({named("mov", w, "rbx, [rbp+8]"), cat(sized(w, {0x8A}, {0x8B}), {0x5D, 8}), w, 0, nullptr, nullptr});
        forms.push_back({named("mov", w, "[rbp], imm"), cat(sized(w, {0xC6}, {0xC7}), cat({0x45, 0}, imm(0x89ABCDEF, w == 8 ? 4 : w))),
                         w, 0, nullptr, nullptr});
        forms.push_back({named("xchg", w, "rax, rbx"), cat(sized(w, {0x86}, {0x87}), {kRaxRbx}), w, 0, nullptr, nullptr});
        forms.push_back({named("xchg", w, "[rbp], rax"), cat(sized(w, {0x86}, {0x87}), {0x45, 0}), w, 0, nullptr, nullptr});
        // Compares with rax and stores rdx on a match. The operand table pairs each edge value
        // with itself, so both outcomes occur, and the random rdx makes a wrong store visible.
        forms.push_back({named("cmpxchg", w, "rbx, rdx"), cat(sized(w, {0x0F, 0xB0}, {0x0F, 0xB1}), {0xD3}), w, 0, nullptr,
                         nullptr});
        forms.push_back({named("cmpxchg", w, "[rbp], rdx"), cat(sized(w, {0x0F, 0xB0}, {0x0F, 0xB1}), {0x55, 0}), w, 0,
                         nullptr, nullptr});
        forms.push_back({named("xadd", w, "rax, rbx"), cat(sized(w, {0x0F, 0xC0}, {0x0F, 0xC1}), {kRaxRbx}), w, 0, nullptr,
                         nullptr});
        forms.push_back({named("xadd", w, "[rbp], rax"), cat(sized(w, {0x0F, 0xC0}, {0x0F, 0xC1}), {0x45, 0}), w, 0, nullptr,
                         nullptr});
        if (w == 1) continue;
        forms.push_back({named("movzx", w, "rax, bl"), cat(sized(w, {}, {0x0F, 0xB6}), {0xC3}), w, 0, nullptr, nullptr});
        forms.push_back({named("movsx", w, "rax, bl"), cat(sized(w, {}, {0x0F, 0xBE}), {0xC3}), w, 0, nullptr, nullptr});
        forms.push_back({named("movzx", w, "rax, bh"), cat(sized(w, {}, {0x0F, 0xB6}), {0xC7}), w, 0, nullptr, nullptr});
        forms.push_back({named("movsx", w, "rax, byte [rbp]"), cat(sized(w, {}, {0x0F, 0xBE}), {0x45, 0}), w, 0, nullptr,
                         nullptr});
        forms.push_back({named("movzx", w, "rax, bx"), cat(sized(w, {}, {0x0F, 0xB7}), {0xC3}), w, 0, nullptr, nullptr});
        forms.push_back({named("movsx", w, "rax, word [rbp]"), cat(sized(w, {}, {0x0F, 0xBF}), {0x45, 0}), w, 0, nullptr,
                         nullptr});
        forms.push_back({named("xchg", w, "rax, rbx (90+r)"), sized(w, {}, {0x93}), w, 0, nullptr, nullptr});
        forms.push_back({named("lea", w, "rax, [rbx+rcx*4+0x10]"), cat(sized(w, {}, {0x8D}), {0x44, 0x8B, 0x10}), w, 0,
                         nullptr, nullptr});
        // The 67 prefix computes the address in 32 bits, so a sum that carries past bit 31 wraps
        // before it reaches rax.
        forms.push_back({named("lea", w, "rax, [ebx+ecx*4+0x10]"), cat({0x67}, cat(sized(w, {}, {0x8D}), {0x44, 0x8B, 0x10})),
                         w, 0, nullptr, nullptr});
        forms.push_back({named("lea", w, "rax, [rbx*2+disp32]"), cat(sized(w, {}, {0x8D}), {0x04, 0x5D, 0x78, 0x56, 0x34, 0x92}),
                         w, 0, nullptr, nullptr});
        for (unsigned cc = 0; cc < 16; cc++) {
            // Also checks the condition that does not hold: a 32-bit cmov then still clears the
            // upper half of rax, while the 16-bit and 64-bit ones leave rax unchanged.
            forms.push_back({named("cmovcc", w, ("rax, rbx cc " + std::to_string(cc)).c_str()),
                             cat(sized(w, {}, {0x0F, static_cast<uint8_t>(0x40 + cc)}), {0xC3}), w, 0, nullptr, nullptr});
        }
        forms.push_back({named("cmovcc", w, "rax, [rbp] cc 4"), cat(sized(w, {}, {0x0F, 0x44}), {0x45, 0}), w, 0, nullptr,
                         nullptr});
    }
    // Unlike the one-byte 90, which does nothing, this encoding writes eax and therefore clears
    // the upper half of rax.
    forms.push_back({"xchg eax, eax (87)", {0x87, 0xC0}, 4, 0, nullptr, nullptr});
    forms.push_back({"mov ah, bl", {0x88, 0xDC}, 1, 0, nullptr, nullptr});
    forms.push_back({"mov spl, dil", {0x40, 0x88, 0xFC}, 1, 0, nullptr, nullptr});
    forms.push_back({"mov rax, imm64", {0x48, 0xB8, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81}, 8, 0, nullptr, nullptr});
    forms.push_back({"mov rax, imm32 sign-extended", {0x48, 0xC7, 0xC0, 0x00, 0x00, 0x00, 0x80}, 8, 0, nullptr, nullptr});
    forms.push_back({"movsxd rax, ebx", {0x48, 0x63, 0xC3}, 8, 0, nullptr, nullptr});
    forms.push_back({"movsxd rax, [rbp]", {0x48, 0x63, 0x45, 0x00}, 8, 0, nullptr, nullptr});
    forms.push_back({"movsxd eax, ebx", {0x63, 0xC3}, 4, 0, nullptr, nullptr});
    forms.push_back({"movzx r9d, r10b", {0x45, 0x0F, 0xB6, 0xCA}, 4, 0, nullptr, nullptr});
    forms.push_back({"cbw", {0x66, 0x98}, 2, 0, nullptr, nullptr});
    forms.push_back({"cwde", {0x98}, 4, 0, nullptr, nullptr});
    forms.push_back({"cdqe", {0x48, 0x98}, 8, 0, nullptr, nullptr});
    forms.push_back({"cwd", {0x66, 0x99}, 2, 0, nullptr, nullptr});
    forms.push_back({"cdq", {0x99}, 4, 0, nullptr, nullptr});
    forms.push_back({"cqo", {0x48, 0x99}, 8, 0, nullptr, nullptr});
    forms.push_back({"lea r8, [r9+r10*8-1]", {0x4F, 0x8D, 0x44, 0xD1, 0xFF}, 8, 0, nullptr, nullptr});
    forms.push_back({"lea rax, [rsp+rbx]", {0x48, 0x8D, 0x04, 0x1C}, 8, 0, nullptr, nullptr});
    // r13 shares its low three bits with rbp, so it too needs an explicit zero displacement. In
    // the same way r12 in the next form needs a SIB byte, as rsp does.
    forms.push_back({"lea rax, [r13+0]", {0x49, 0x8D, 0x45, 0x00}, 8, 0, nullptr, nullptr});
    forms.push_back({"lea rax, [r12+r13*2+disp32]", {0x4B, 0x8D, 0x84, 0x6C, 0x00, 0x00, 0x00, 0x80}, 8, 0, nullptr,
                     nullptr});
    forms.push_back({"lea eax, [rsi+rdi]", {0x8D, 0x04, 0x3E}, 4, 0, nullptr, nullptr});
    for (unsigned cc = 0; cc < 16; cc++) {
        forms.push_back({"setcc al cc " + std::to_string(cc), {0x0F, static_cast<uint8_t>(0x90 + cc), 0xC0}, 1, 0, nullptr,
                         nullptr});
    }
    forms.push_back({"setcc bh cc 12", {0x0F, 0x9C, 0xC7}, 1, 0, nullptr, nullptr});
    forms.push_back({"setcc sil cc 15", {0x40, 0x0F, 0x9F, 0xC6}, 1, 0, nullptr, nullptr});
    forms.push_back({"setcc [rbp] cc 7", {0x0F, 0x97, 0x45, 0x00}, 1, 0, nullptr, nullptr});
    forms.push_back({"lahf", {0x9F}, 1, 0, nullptr, nullptr});
    forms.push_back({"sahf", {0x9E}, 1, 0, nullptr, nullptr});
    forms.push_back({"cmc", {0xF5}, 1, 0, nullptr, nullptr});
    forms.push_back({"clc", {0xF8}, 1, 0, nullptr, nullptr});
    forms.push_back({"stc", {0xF9}, 1, 0, nullptr, nullptr});
    // The stored value is checked through the compared stack page and the new rsp through the
    // registers. The 16-bit push further down has to lower rsp by 2 only.
    forms.push_back({"push rax", {0x50}, 8, 0, nullptr, nullptr});
    forms.push_back({"pop rbx", {0x5B}, 8, 0, nullptr, nullptr});
    forms.push_back({"push imm8", {0x6A, 0x80}, 8, 0, nullptr, nullptr});
    forms.push_back({"push word imm", {0x66, 0x68, 0x34, 0x92}, 2, 0, nullptr, nullptr});
    return forms;
}

// LOCK on the read-modify-write forms with a memory destination: the same
// result as the host's.
std::vector<form> locked_forms() {
    std::vector<form> forms;
    // Stops before cmp, number 7, which writes nothing to memory; LockElsewhereIsAnInvalidOpcode
    // expects its locked form to be refused.
    for (unsigned op = 0; op < 7; op++) {
        forms.push_back({std::string("lock ") + kAluName[op] + " [rbp], rbx", {0xF0, 0x48, uint8_t(b8_of(op) + 1), 0x5D, 0},
                         8, 0, op == 1 || op == 4 || op == 6 ? logic_undef : nullptr, nullptr});
        forms.push_back({std::string("lock ") + kAluName[op] + " byte [rbp+8], imm8", {0xF0, 0x80, with_reg(kMemRbp, op), 8, 0x81},
                         1, 0, op == 1 || op == 4 || op == 6 ? logic_undef : nullptr, nullptr});
    }
    forms.push_back({"lock xchg [rbp], rax", {0xF0, 0x48, 0x87, 0x45, 0}, 8, 0, nullptr, nullptr});
    forms.push_back({"lock cmpxchg [rbp], edx", {0xF0, 0x0F, 0xB1, 0x55, 0}, 4, 0, nullptr, nullptr});
    forms.push_back({"lock xadd word [rbp], ax", {0xF0, 0x66, 0x0F, 0xC1, 0x45, 0}, 2, 0, nullptr, nullptr});
    forms.push_back({"lock inc qword [rbp]", {0xF0, 0x48, 0xFF, 0x45, 0}, 8, 0, nullptr, nullptr});
    forms.push_back({"lock dec byte [rbp+8]", {0xF0, 0xFE, 0x4D, 8}, 1, 0, nullptr, nullptr});
    forms.push_back({"lock neg dword [rbp]", {0xF0, 0xF7, 0x5D, 0}, 4, 0, nullptr, nullptr});
    forms.push_back({"lock not qword [rbp+8]", {0xF0, 0x48, 0xF7, 0x55, 8}, 8, 0, nullptr, nullptr});
    forms.push_back({"lock bts [rbp], rbx", {0xF0, 0x48, 0x0F, 0xAB, 0x5D, 0}, 8, 0, bt_undef, bt_mem_prepare});
    forms.push_back({"lock btc qword [rbp+8], 37", {0xF0, 0x48, 0x0F, 0xBA, 0x7D, 8, 37}, 8, 0, bt_undef, nullptr});
    forms.push_back({"lock btr dword [rbp], 3", {0xF0, 0x0F, 0xBA, 0x75, 0, 3}, 4, 0, bt_undef, nullptr});
    return forms;
}

TEST_F(Differential, LockedReadModifyWriteFormsMatchTheHost) { run_forms(locked_forms()); }

// LOCK anywhere else is #UD, as the host's SIGILL shows: register
// destinations, forms that only read or only write memory, and everything
// that is not a read-modify-write at all.
TEST_F(Differential, LockElsewhereIsAnInvalidOpcode) {
    struct invalid_lock {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const invalid_lock cases[] = {
        {"lock nop", {0xF0, 0x90}},
        {"lock add eax, ebx (register destination)", {0xF0, 0x01, 0xD8}},
        {"lock mov [rbp], eax", {0xF0, 0x89, 0x45, 0x00}},
        {"lock mov eax, [rbp]", {0xF0, 0x8B, 0x45, 0x00}},
        {"lock cpuid", {0xF0, 0x0F, 0xA2}},
        {"lock lea rax, [rax]", {0xF0, 0x48, 0x8D, 0x00}},
        {"lock cmpxchg eax, ebx (register destination)", {0xF0, 0x0F, 0xB1, 0xD8}},
        {"lock xchg eax, ebx (register)", {0xF0, 0x87, 0xD8}},
        {"lock jmp rel8", {0xF0, 0xEB, 0x00}},
        {"lock hlt", {0xF0, 0xF4}},
        {"lock cmp [rbp], eax", {0xF0, 0x39, 0x45, 0x00}},
        {"lock cmp byte [rbp], imm8", {0xF0, 0x80, 0x7D, 0x00, 0x01}},
        {"lock test [rbp], eax", {0xF0, 0x85, 0x45, 0x00}},
        {"lock bt [rbp], rbx", {0xF0, 0x48, 0x0F, 0xA3, 0x5D, 0x00}},
        {"lock bt dword [rbp], 3", {0xF0, 0x0F, 0xBA, 0x65, 0x00, 0x03}},
        {"lock inc eax", {0xF0, 0xFF, 0xC0}},
        {"lock push [rbp]", {0xF0, 0xFF, 0x75, 0x00}},
        {"lock add eax, [rbp] (memory source)", {0xF0, 0x03, 0x45, 0x00}},
        {"lock movups xmm0, [rbp]", {0xF0, 0x0F, 0x10, 0x45, 0x00}},
        {"lock fnstcw [rbp]", {0xF0, 0xD9, 0x7D, 0x00}},
    };
    for (const invalid_lock &t : cases) {
        regs in{};
        // The pointers lead to mapped memory, so that the prefix alone is the cause of any fault.
        // For hlt, SIGILL also shows that the prefix is checked before the privilege level, which
        // would give SIGSEGV.
        in.gpr[X86_RSP] = kStackPointer;
        in.gpr[X86_RBP] = kBase;
        in.gpr[X86_RAX] = kBase;
        in.rflags = kFlagFixed;
        EXPECT_EQ(native_signal(t.bytes, in), SIGILL) << t.name << ": the host does not refuse it";
        // This is what run_handler answers when x86_decode refuses the bytes, so no handler has
        // run.
        EXPECT_EQ(run_handler(t.bytes, in), X86_END_RUN) << t.name << ": decoded";
        EXPECT_EQ(cpu().fault_vector, X86_UD) << t.name;
    }
}

// Misaligned accesses at CPL 3 with RFLAGS.AC set (Linux runs its processes
// with CR0.AM): #AC, which Linux turns into SIGBUS, unless the access also
// faults.  A non-canonical address is #GP (SIGSEGV) first on every
// processor.  An absent page is #PF first in the order Intel's manuals give
// the faults of one instruction, the order of the CPU model's vendor; AMD's
// processors raise #AC first there, so that case is compared only on an
// Intel host.
TEST_F(Differential, AlignmentChecksComeAfterTheAccessFaults) {
    constexpr uint64_t kAbsent = 0x400000000000;  // mapped on neither side
    // msync fails with ENOMEM on an unmapped range, which makes it a probe that does not touch the
    // page. Any other outcome means the absent-page cases cannot be trusted here.
    if (msync(reinterpret_cast<void *>(kAbsent), 4096, MS_ASYNC) == 0 || errno != ENOMEM) {
        GTEST_SKIP() << "0x400000000000 is mapped in this process";
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(0, &eax, &ebx, &ecx, &edx);
    // The registers start at zero, so a failed query counts as another vendor and the absent-page
    // cases then run in the interpreter alone.
    const bool intel_host = ebx == 0x756E6547 && edx == 0x49656E69 && ecx == 0x6C65746E;
    // Alignment checks apply only at CPL 3. The table holds a single null descriptor, because
    // these cases use no LDT segment.
    run_as_user_with_ldt({0});
    set_alignment_check();

    struct order_case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t rbx;
        uint8_t vector;
        bool every_vendor;  // false: the host's answer is Intel's only
    };
    const std::vector<uint8_t> load = {0x48, 0x8B, 0x03}, store = {0x48, 0x89, 0x03}, fld = {0xDD, 0x03};
    const order_case cases[] = {
        {"misaligned load", load, kData + 4, X86_AC, true},
        {"misaligned store", store, kData + 0x11, X86_AC, true},
        {"misaligned fld m64", fld, kData + 2, X86_AC, true},
        {"misaligned push", {0x53}, 0, X86_AC, true},  // rsp made misaligned below
        {"aligned load", load, kData + 8, 0xFF, true},
        {"misaligned load at a non-canonical address", load, 0x8000000000000004, X86_GP, true},
        {"misaligned fld m64 at a non-canonical address", fld, 0x8000000000000002, X86_GP, true},
        {"misaligned load from an absent page", load, kAbsent + 4, X86_PF, false},
        {"misaligned store to an absent page", store, kAbsent + 0x11, X86_PF, false},
        {"misaligned fld m64 from an absent page", fld, kAbsent + 2, X86_PF, false},
    };
    for (const order_case &t : cases) {
        regs in{};
        in.gpr[X86_RSP] = t.bytes == std::vector<uint8_t>{0x53} ? kStackPointer + 4 : kStackPointer;
        in.gpr[X86_RBP] = kBase;
        in.gpr[X86_RBX] = t.rbx;
        // The snippet loads this flag before the registers, so its own accesses are checked too.
        // They pass because the record's fields and the host's stack slots are 8-byte aligned.
        in.rflags = kFlagFixed | kFlagAC;
        const int want_signal = t.vector == X86_AC ? SIGBUS : t.vector == 0xFF ? 0 : SIGSEGV;
        if (t.every_vendor || intel_host) {
            EXPECT_EQ(native_signal(t.bytes, in), want_signal) << t.name << ": the host disagrees";
        }
        const x86_status status = run_handler(t.bytes, in);
        if (t.vector == 0xFF) {
            EXPECT_EQ(status, X86_NEXT) << t.name;
            continue;
        }
        EXPECT_EQ(status, X86_FAULT) << t.name;
        EXPECT_EQ(cpu().fault_vector, t.vector) << t.name;
        // Alignment and protection faults carry error code 0 here. A page fault from user mode on
        // an absent page has 4, and a store adds 2, so the load cases expect 4 and the store
        // expects 6.
        EXPECT_EQ(cpu().fault_error, 0x4u * (t.vector == X86_PF) + 0x2u * (t.vector == X86_PF && t.bytes == store))
            << t.name << ": error code";
        if (t.vector == X86_PF) {
            // The faulting address must be the exact misaligned one, not the start of its page.
            EXPECT_EQ(cpu().cr2, t.rbx) << t.name;
        }
    }
}

// Division by zero and a quotient too wide for its register raise #DE and
// leave every register as it was; these never run natively.
TEST_F(Differential, DivideErrorsRaiseDE) {
    struct division {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t rax, rdx, rbx;
    };
    // Several divisors are zero only at their own width: 0xFF00 is a zero bl in a nonzero rbx. The
    // overflow rows sit just past the limit: 2^64 divided by 2 gives 2^63, one more than a signed
    // 64-bit quotient can hold, and -258 divided by 2 gives -129.
    const division cases[] = {
        {"div bl by zero", {0xF6, 0xF3}, 0x1234, 0, 0xFF00},
        {"div bx by zero", {0x66, 0xF7, 0xF3}, 0x1234, 0, 0xFFFF0000},
        {"div ebx by zero", {0xF7, 0xF3}, 0x1234, 0, 0xFFFFFFFF00000000},
        {"div rbx by zero", {0x48, 0xF7, 0xF3}, 0x1234, 0, 0},
        {"idiv rbx by zero", {0x48, 0xF7, 0xFB}, ~uint64_t{0}, ~uint64_t{0}, 0},
        {"div [rbp] by zero", {0x48, 0xF7, 0x75, 0x00}, 0x1234, 0, 0},
        {"div bl quotient 0x100", {0xF6, 0xF3}, 0x0100, 0, 1},
        {"div bx quotient 0x10000", {0x66, 0xF7, 0xF3}, 0, 1, 1},
        {"div ebx high half equal to divisor", {0xF7, 0xF3}, 0, 7, 7},
        {"div rbx high half above divisor", {0x48, 0xF7, 0xF3}, 0, 9, 8},
        {"idiv bl -128 / -1", {0xF6, 0xFB}, 0xFF80, 0, 0xFF},
        {"idiv bx -32768 / -1", {0x66, 0xF7, 0xFB}, 0x8000, 0xFFFF, 0xFFFF},
        {"idiv ebx -2^31 / -1", {0xF7, 0xFB}, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},
        {"idiv rbx -2^63 / -1", {0x48, 0xF7, 0xFB}, 0x8000000000000000, ~uint64_t{0}, ~uint64_t{0}},
        {"idiv rbx quotient 2^63", {0x48, 0xF7, 0xFB}, 0, 1, 2},
        {"idiv rbx -2^127 / -1, the one quotient 128 bits cannot hold", {0x48, 0xF7, 0xFB}, 0,
         0x8000000000000000, ~uint64_t{0}},
        {"idiv bl quotient -129", {0xF6, 0xFB}, static_cast<uint16_t>(-129 * 2), 0, 2},
    };
    for (const division &d : cases) {
        regs in{};
        // A different value in each register, so a handler that wrote to or swapped any of them
        // before it faulted is noticed.
        for (unsigned r = 0; r < 16; r++) in.gpr[r] = uint64_t{0x1111111111111111} * r;
        in.gpr[X86_RAX] = d.rax;
        in.gpr[X86_RDX] = d.rdx;
        in.gpr[X86_RBX] = d.rbx;
        in.gpr[X86_RSP] = kStackPointer;
        in.gpr[X86_RBP] = kBase;
        in.rflags = kFlagFixed | kFlagCF;
        // [rbp] is guest memory here only: zero, as boot set-up leaves it.
        EXPECT_EQ(run_handler(d.bytes, in), X86_FAULT) << d.name;
        EXPECT_EQ(cpu().fault_vector, X86_DE) << d.name;
        EXPECT_FALSE(cpu().fault_has_error) << d.name;
        for (unsigned r = 0; r < 16; r++) EXPECT_EQ(cpu().gpr[r], in.gpr[r]) << d.name << ": " << kRegName[r];
    }
}

// lar, lsl, verr and verw at CPL 3 on this process's own LDT, filled through
// modify_ldt with segments of every kind it accepts (present or not, data
// read-only or writable, expand-down, code execute-only or readable, byte or
// page granular), and on the interpreter with the same raw descriptors:
// ZF, the loaded value and the destination a failed query leaves alone must
// agree for every RPL, the null selector and selectors past the table.
TEST_F(Differential, DescriptorQueriesMatchTheHost) {
    struct segment {
        unsigned contents, read_exec_only, not_present, limit_in_pages, limit;
    };
    // Limits below 64 KiB: bits 19-16 of lar's result are undefined.
    const segment segments[] = {
        {MODIFY_LDT_CONTENTS_DATA, 0, 0, 1, 0xFFFF},  {MODIFY_LDT_CONTENTS_DATA, 1, 0, 1, 0x1234},
        {MODIFY_LDT_CONTENTS_STACK, 0, 0, 0, 0x0FFF}, {MODIFY_LDT_CONTENTS_CODE, 0, 0, 1, 0x00FF},
        {MODIFY_LDT_CONTENTS_CODE, 1, 0, 0, 0x0001},  {MODIFY_LDT_CONTENTS_DATA, 0, 1, 1, 0x0042},
        {MODIFY_LDT_CONTENTS_CODE, 0, 1, 0, 0x0000},  {MODIFY_LDT_CONTENTS_DATA, 1, 1, 0, 0x7FFF},
    };
    for (unsigned i = 0; i < sizeof segments / sizeof segments[0]; i++) {
        const segment &s = segments[i];
        user_desc d{};
        d.entry_number = i;
        d.limit = s.limit;
        d.seg_32bit = 1;
        d.contents = s.contents;
        d.read_exec_only = s.read_exec_only;
        d.limit_in_pages = s.limit_in_pages;
        d.seg_not_present = s.not_present;
        d.useable = 1;
        // Function 1 writes one entry. Entry i is later named by the selectors with i in their
        // upper bits, so the order of the table above is the order in the LDT.
        if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) GTEST_SKIP() << "modify_ldt is not available here";
    }
    std::vector<uint64_t> ldt(64);
    // Function 0 reads the table back as the kernel encoded it. The interpreter then works on the
    // very same descriptor bytes, with no second encoding in this test to keep in step.
    const long bytes = syscall(SYS_modify_ldt, 0, ldt.data(), 8 * ldt.size());
    ASSERT_GT(bytes, 0);
    ldt.resize(static_cast<size_t>(bytes) / 8);
    run_as_user_with_ldt(ldt);

    std::vector<uint16_t> selectors = {0, 3};  // null selectors
    for (unsigned i = 0; i < ldt.size() + 2; i++) {  // the last two lie beyond the LDT's limit
        // Bit 2 of a selector chooses the LDT and the low two bits are the RPL: entry 2 with RPL 3
        // is 0x17.
        for (unsigned rpl : {0u, 3u}) selectors.push_back(static_cast<uint16_t>((i << 3) | 4 | rpl));
    }
    const form forms[] = {
        {"lar eax, ebx", {0x0F, 0x02, 0xC3}, 4, 0, nullptr, nullptr},
        {"lar rax, rbx", {0x48, 0x0F, 0x02, 0xC3}, 8, 0, nullptr, nullptr},
        {"lar ax, bx", {0x66, 0x0F, 0x02, 0xC3}, 2, 0, nullptr, nullptr},
        {"lar eax, [rbp]", {0x0F, 0x02, 0x45, 0x00}, 4, 0, nullptr, nullptr},
        {"lsl eax, ebx", {0x0F, 0x03, 0xC3}, 4, 0, nullptr, nullptr},
        {"lsl rax, rbx", {0x48, 0x0F, 0x03, 0xC3}, 8, 0, nullptr, nullptr},
        {"lsl ax, bx", {0x66, 0x0F, 0x03, 0xC3}, 2, 0, nullptr, nullptr},
        {"verr bx", {0x0F, 0x00, 0xE3}, 2, 0, nullptr, nullptr},
        {"verw bx", {0x0F, 0x00, 0xEB}, 2, 0, nullptr, nullptr},
        {"verr [rbp]", {0x0F, 0x00, 0x65, 0x00}, 2, 0, nullptr, nullptr},
        {"verw [rbp]", {0x0F, 0x00, 0x6D, 0x00}, 2, 0, nullptr, nullptr},
    };
    for (const form &f : forms) {
        for (uint16_t selector : selectors) {
            // ZF is the answer of these instructions. Starting with it both clear and set shows up
            // one that leaves it unwritten, and the other status flags must keep their value.
            for (uint64_t flags : {kFlagFixed, kFlagFixed | kStatusFlags}) {
                regs in{};
                for (unsigned r = 0; r < 16; r++) in.gpr[r] = 0x0101010101010101 * (r + 1);
                in.gpr[X86_RAX] = 0xFEDCBA9876543210;  // what a failed lar or lsl must leave
                in.gpr[X86_RBX] = 0xABCD0000 | selector;  // only the low 16 bits name the selector
                in.gpr[X86_RSP] = kStackPointer;
                in.gpr[X86_RBP] = kBase;
                in.rflags = flags;
                std::string why;
                EXPECT_TRUE(run_one(f, in, &why)) << f.name << " with selector " << hex(selector) << ":" << why;
            }
        }
    }
}

TEST_F(Differential, ArithmeticAndLogicMatchTheHost) { run_forms(alu_forms()); }
TEST_F(Differential, UnaryMultiplyAndDivideMatchTheHost) { run_forms(unary_forms()); }
TEST_F(Differential, ShiftsAndRotatesMatchTheHost) { run_forms(shift_forms()); }
TEST_F(Differential, BitInstructionsMatchTheHost) { run_forms(bit_forms()); }
TEST_F(Differential, MovesConversionsAndConditionsMatchTheHost) { run_forms(move_forms()); }

}  // namespace
