// Small synthetic guests on the system interpreter, driven step by step:
// each test lays out its own page tables, IDT, GDT and TSS in a 16 MiB
// machine, places a few hand-assembled instructions, and checks what the
// processor left behind (vector, error code, CR2, the pushed frame, the
// registers of an interrupted string instruction).  Every exception handler
// is a `hlt` at a known address, so a halted processor's rip tells which
// vector was delivered.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "vm_internal.h"
#include "x86/decode_cache.h"
#include "x86/events.h"
#include "x86/machine.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

using code = std::vector<uint8_t>;

// Physical layout; linear addresses below 8 MiB map 1:1.
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;  // 4 page tables
constexpr uint64_t kIdt = 0x110000, kGdt = 0x111000, kTss = 0x112000;
constexpr uint64_t kKernelStack = 0x120000, kRsp0 = 0x130000, kIst1 = 0x140008;
constexpr uint64_t kHandlers = 0x150000;  // vector v's handler: kHandlers + 16 * v
constexpr uint64_t kKernelCode = 0x200000, kUserCode = 0x210000, kSyscallEntry = 0x220000;
constexpr uint64_t kUserStack = 0x230000;
constexpr uint64_t kTestPage = 0x300000;  // the page each paging case changes
constexpr uint64_t kData = 0x400000;      // mapped, with known contents

// Selectors as Linux lays its GDT out, so that STAR's pairs line up.
constexpr uint16_t kKernelCs = 0x10, kKernelDs = 0x18, kUserDs = 0x2B, kUserCs = 0x33, kTssSel = 0x40;

constexpr uint64_t kP = 1, kW = 2, kU = 4, kA = 1 << 5, kD = 1 << 6;
constexpr uint64_t kNx = 1ull << 63;

constexpr unsigned kStepBound = 10000;

// ---- encodings --------------------------------------------------------------

code le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
code cat(std::initializer_list<code> parts) {
    code all;
    for (const code &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
code load_rax(uint32_t addr) { return cat({{0x48, 0x8B, 0x04, 0x25}, le32(addr)}); }   // mov rax, [addr]
code load_rcx(uint32_t addr) { return cat({{0x48, 0x8B, 0x0C, 0x25}, le32(addr)}); }   // mov rcx, [addr]
code load_rdx(uint32_t addr) { return cat({{0x48, 0x8B, 0x14, 0x25}, le32(addr)}); }   // mov rdx, [addr]
code store_rax(uint32_t addr) { return cat({{0x48, 0x89, 0x04, 0x25}, le32(addr)}); }  // mov [addr], rax
code load_rbx_through(uint32_t addr) { return cat({{0x48, 0x8B, 0x1C, 0x25}, le32(addr)}); }  // mov rbx, [addr]
code store_rbx(uint32_t addr) { return cat({{0x48, 0x89, 0x1C, 0x25}, le32(addr)}); }  // mov [addr], rbx
code jump_to(uint32_t addr) { return cat({{0xB8}, le32(addr), {0xFF, 0xE0}}); }        // mov eax, addr; jmp rax
code invlpg(uint32_t addr) { return cat({{0x0F, 0x01, 0x3C, 0x25}, le32(addr)}); }
const code reload_cr3 = {0x0F, 0x20, 0xDE, 0x0F, 0x22, 0xDE};  // mov rsi, cr3; mov cr3, rsi
const code hlt = {0xF4};
const code ud2 = {0x0F, 0x0B};
const code iretq = {0x48, 0xCF};
const code syscall_insn = {0x0F, 0x05};
const code sysretq = {0x48, 0x0F, 0x07};
const code swapgs = {0x0F, 0x01, 0xF8};
const code gs_load_rax = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};  // mov rax, gs:[0]
const code jmp_self = {0xEB, 0xFE};
const code rep_movsb = {0xF3, 0xA4};
const code rep_stosq = {0xF3, 0x48, 0xAB};
code int_n(uint8_t n) { return {0xCD, n}; }

uint64_t handler(uint8_t vector) { return kHandlers + 16u * vector; }
uint64_t pte_address(uint64_t linear) { return kPt + (linear >> 12) * 8; }

// ---- the machine ---------------------------------------------------------

class X86SystemGuest : public ::testing::Test {
protected:
    void SetUp() override {
        vm_ = record_.vm();
        vm_->platform = VM_PLATFORM_PC;
        ASSERT_EQ(boot_setup_linux(vm_), 0) << vm_->error;
        ASSERT_EQ(system_cpu_init(vm_), 0) << vm_->error;
        m_ = vm_->system_cpu;
        build_tables();
    }
    void TearDown() override {
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }

    uint8_t *ram(uint64_t paddr) { return vm_->guest_mem + paddr; }
    uint64_t u64(uint64_t paddr) {
        uint64_t v;
        memcpy(&v, ram(paddr), 8);
        return v;
    }
    void set_u64(uint64_t paddr, uint64_t v) { memcpy(ram(paddr), &v, 8); }
    // Code written behind the processor's back: its decoded forms are dropped.
    void put(uint64_t paddr, const code &c) {
        memcpy(ram(paddr), c.data(), c.size());
        x86_decode_cache_flush(m_);
    }
    x86_cpu &cpu() { return m_->cpu; }

    void gate(uint8_t vector, uint64_t target, uint8_t dpl, unsigned ist = 0, bool present = true) {
        uint8_t *g = ram(kIdt + 16u * vector);
        memset(g, 0, 16);
        g[0] = uint8_t(target), g[1] = uint8_t(target >> 8);
        g[2] = uint8_t(kKernelCs), g[3] = 0;
        g[4] = uint8_t(ist);
        g[5] = uint8_t((present ? 0x80 : 0) | (dpl << 5) | 0xE);  // 64-bit interrupt gate
        g[6] = uint8_t(target >> 16), g[7] = uint8_t(target >> 24);
        for (int i = 0; i < 4; i++) g[8 + i] = uint8_t(target >> (32 + 8 * i));
    }

    // Identity map of the low 8 MiB with 4 KiB user-writable pages, an IDT
    // whose every vector halts, the GDT and a TSS; CPL 0 at kKernelCode.
    void build_tables() {
        memset(ram(kPml4), 0, 0x8000);
        set_u64(kPml4, kPdpt | kP | kW | kU);
        set_u64(kPdpt, kPd | kP | kW | kU);
        for (uint64_t i = 0; i < 4; i++) set_u64(kPd + 8 * i, (kPt + 0x1000 * i) | kP | kW | kU);
        for (uint64_t page = 0; page < 2048; page++) set_u64(kPt + 8 * page, (page << 12) | kP | kW | kU);
        for (unsigned v = 0; v < 256; v++) {
            put(handler(uint8_t(v)), hlt);
            gate(uint8_t(v), handler(uint8_t(v)), 0);
        }
        const uint64_t gdt[] = {0,
                                0,
                                0x00AF9A000000FFFF,   // 0x10 kernel code, 64-bit
                                0x00CF92000000FFFF,   // 0x18 kernel data
                                0x00CFFA000000FFFF,   // 0x20 user code, 32-bit (unused)
                                0x00CFF2000000FFFF,   // 0x28 user data
                                0x00AFFA000000FFFF,   // 0x30 user code, 64-bit
                                0,
                                0, 0};                // 0x40 the TSS, written below
        memcpy(ram(kGdt), gdt, sizeof gdt);
        const uint64_t tss_limit = 0x67;
        set_u64(kGdt + kTssSel, tss_limit | ((kTss & 0xFFFFFF) << 16) | (0x89ull << 40) | ((kTss >> 24 & 0xFF) << 56));
        set_u64(kGdt + kTssSel + 8, kTss >> 32);
        memset(ram(kTss), 0, 0x68);
        set_u64(kTss + 4, kRsp0);
        set_u64(kTss + 36, kIst1);

        x86_cpu &c = cpu();
        c.cr3 = kPml4;
        c.cr0 |= kCr0WP | kCr0PG | kCr0PE;
        c.efer |= kEferNXE | kEferLME | kEferLMA;
        c.gdtr = {kGdt, uint16_t(sizeof gdt - 1)};
        c.idtr = {kIdt, 256 * 16 - 1};
        c.tr = {kTss, uint32_t(tss_limit), kTssSel, 0x8B};
        c.rflags = kFlagFixed;
        enter(0, kKernelCode, kKernelStack);
        x86_tlb_flush(m_);
    }

    // Puts the processor at `rip` with privilege `cpl` (0 or 3).
    void enter(uint8_t cpl, uint64_t rip, uint64_t rsp) {
        x86_cpu &c = cpu();
        c.cpl = cpl;
        c.seg[X86_CS] = {0, 0xFFFFFFFF, cpl ? kUserCs : kKernelCs, uint16_t(cpl ? 0xA0FB : 0xA09B)};
        c.seg[X86_SS] = {0, 0xFFFFFFFF, cpl ? kUserDs : kKernelDs, uint16_t(cpl ? 0xC0F3 : 0xC093)};
        c.rip = rip;
        c.gpr[X86_RSP] = rsp;
        c.halted = false;
    }

    // Steps until the processor halts or the run ends; false when neither
    // happened within the bound.
    bool run_to_halt(x86_step_result *last = nullptr) {
        for (unsigned i = 0; i < kStepBound; i++) {
            const x86_step_result r = x86_step(m_);
            if (r != X86_STEP_DONE) {
                if (last != nullptr) *last = r;
                return true;
            }
        }
        return false;
    }

    // What an exception handler found: which vector, the error code (when
    // the vector has one) and the frame above it.
    struct frame {
        uint64_t rip, cs, rflags, rsp, ss;
    };
    bool halted_in(uint8_t vector) { return cpu().halted && cpu().rip == handler(vector) + 1; }
    frame frame_at(uint64_t rsp) { return {u64(rsp), u64(rsp + 8), u64(rsp + 16), u64(rsp + 24), u64(rsp + 32)}; }

    device_record record_;
    vm_instance *vm_ = nullptr;
    x86_machine *m_ = nullptr;
};

// ---- page faults -----------------------------------------------------------

struct page_fault_case {
    const char *name;
    uint64_t pte_flags;  // the test page's entry, over the frame of kTestPage
    uint8_t cpl;
    bool write_protect;
    enum { read, write, fetch } access;
    bool faults;
    uint32_t error;
};

TEST_F(X86SystemGuest, PageFaultsCarryTheirErrorCodeAndAddress) {
    const page_fault_case cases[] = {
        {"read of a page not present", 0, 0, true, page_fault_case::read, true, 0x0},
        {"user write to a page not present", 0, 3, true, page_fault_case::write, true, 0x6},
        {"supervisor write to read-only, WP on", kP | kU, 0, true, page_fault_case::write, true, 0x3},
        {"supervisor write to read-only, WP off", kP | kU, 0, false, page_fault_case::write, false, 0},
        {"user write to read-only, WP off", kP | kU, 3, false, page_fault_case::write, true, 0x7},
        {"user read of a supervisor page", kP | kW, 3, true, page_fault_case::read, true, 0x5},
        {"user read of a user page", kP | kU, 3, true, page_fault_case::read, false, 0},
        {"fetch from a no-execute page", kP | kW | kNx, 0, true, page_fault_case::fetch, true, 0x11},
        {"user fetch from a supervisor page", kP | kW, 3, true, page_fault_case::fetch, true, 0x15},
        {"reserved address bit 45", kP | kW | kU | (1ull << 45), 0, true, page_fault_case::read, true, 0x9},
    };
    for (const page_fault_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        memset(ram(kTestPage), 0, 0x1000);
        set_u64(pte_address(kTestPage), kTestPage | t.pte_flags);
        put(kTestPage, hlt);  // a fetch that is allowed halts at CPL 0
        if (!t.write_protect) cpu().cr0 &= ~kCr0WP;
        const uint64_t code_at = t.cpl ? kUserCode : kKernelCode;
        const code body = t.access == page_fault_case::read    ? load_rax(kTestPage)
                          : t.access == page_fault_case::write ? store_rax(kTestPage + 8)
                                                               : jump_to(kTestPage);
        // An access that is allowed goes on to a #UD (user code cannot hlt).
        put(code_at, cat({body, ud2}));
        const uint64_t fault_rip = code_at + (t.access == page_fault_case::fetch ? body.size() : 0);
        enter(t.cpl, code_at, t.cpl ? kUserStack : kKernelStack);
        cpu().gpr[X86_RAX] = 0x1122334455667788;
        cpu().cr2 = 0;
        ASSERT_TRUE(run_to_halt());
        if (!t.faults) {
            EXPECT_FALSE(halted_in(X86_PF));
            if (t.access == page_fault_case::write) {
                EXPECT_EQ(u64(kTestPage + 8), 0x1122334455667788u);
            }
            EXPECT_EQ(cpu().cr2, 0u);
            continue;
        }
        ASSERT_TRUE(halted_in(X86_PF)) << "rip " << std::hex << cpu().rip;
        const uint64_t fault_address = t.access == page_fault_case::write ? kTestPage + 8 : kTestPage;
        EXPECT_EQ(cpu().cr2, fault_address);
        const uint64_t rsp = cpu().gpr[X86_RSP];
        EXPECT_EQ(u64(rsp), t.error);
        const frame f = frame_at(rsp + 8);
        EXPECT_EQ(f.rip, t.access == page_fault_case::fetch ? kTestPage : fault_rip);
        EXPECT_EQ(f.cs & 3, t.cpl);
        if (t.access == page_fault_case::write) {
            EXPECT_EQ(u64(kTestPage + 8), uint64_t{0}) << "a faulting write stored";
        }
    }
}

// Far transfers through memory pointers: call far and lret come back to the
// same code segment, and a far jmp to a segment without the L bit
// (compatibility mode, which is not run) is refused with #GP(selector).
TEST_F(X86SystemGuest, FarCallAndReturnStayInLongModeAndRefuseA32BitSegment) {
    constexpr uint16_t kCode32 = 0x38;  // DPL 0, 32-bit code
    set_u64(kGdt + kCode32, 0x00CF9A000000FFFF);
    const uint64_t target = kKernelCode + 0x100;
    set_u64(kData, target);
    set_u64(kData + 8, kKernelCs);
    set_u64(kData + 16, target);
    set_u64(kData + 24, kCode32);
    const code call_far = cat({{0x48, 0xFF, 0x1C, 0x25}, le32(uint32_t(kData))});     // call far [kData] (m16:64)
    const code jmp_far = cat({{0x48, 0xFF, 0x2C, 0x25}, le32(uint32_t(kData + 16))});  // jmp far [kData+16]
    put(kKernelCode, cat({call_far, hlt}));
    put(target, cat({{0xB9, 0x55, 0, 0, 0}, {0x48, 0xCB}}));  // mov ecx, 0x55; lretq
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(cpu().rip, kKernelCode + call_far.size() + 1) << "back after the call, then the hlt";
    EXPECT_EQ(cpu().gpr[X86_RCX], 0x55u);
    EXPECT_EQ(cpu().seg[X86_CS].selector, kKernelCs);
    EXPECT_EQ(cpu().gpr[X86_RSP], kKernelStack) << "the return popped what the call pushed";

    enter(0, kKernelCode, kKernelStack);
    put(kKernelCode, jmp_far);
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_GP));
    EXPECT_EQ(u64(kKernelStack - 48), kCode32) << "the error code names the selector";
    EXPECT_EQ(frame_at(kKernelStack - 40).rip, kKernelCode) << "the fault points at the jmp";
}

TEST_F(X86SystemGuest, NoExecuteBitWithoutNxeIsReserved) {
    cpu().efer &= ~kEferNXE;
    set_u64(pte_address(kTestPage), kTestPage | kP | kW | kNx);
    put(kKernelCode, load_rax(kTestPage));
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_PF));
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x9u);
    EXPECT_EQ(cpu().cr2, kTestPage);
}

TEST_F(X86SystemGuest, ReadsSetAccessedAndWritesSetDirty) {
    const uint64_t read_page = kTestPage, write_page = kTestPage + 0x1000;
    set_u64(pte_address(read_page), read_page | kP | kW);
    set_u64(pte_address(write_page), write_page | kP | kW);
    put(kKernelCode, cat({load_rax(uint32_t(read_page)), store_rax(uint32_t(write_page)), hlt}));
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, kKernelCode + 17);
    EXPECT_EQ(u64(pte_address(read_page)) & (kA | kD), kA);
    EXPECT_EQ(u64(pte_address(write_page)) & (kA | kD), kA | kD);
    // The upper levels are marked accessed too, never dirty.
    EXPECT_EQ(u64(kPml4) & (kA | kD), kA);
    EXPECT_EQ(u64(kPd + 8) & (kA | kD), kA);
}

// A supervisor write allowed with WP off must not stay allowed from the
// translation cache once the guest sets WP.
TEST_F(X86SystemGuest, SettingWriteProtectRevokesACachedSupervisorWrite) {
    cpu().cr0 &= ~kCr0WP;
    memset(ram(kTestPage), 0, 16);
    set_u64(pte_address(kTestPage), kTestPage | kP);
    const code set_wp = {0x0F, 0x20, 0xC3, 0x48, 0x0F, 0xBA, 0xEB, 0x10, 0x0F, 0x22, 0xC3};  // rbx = cr0 | WP
    put(kKernelCode, cat({store_rax(kTestPage), set_wp, store_rax(kTestPage + 8), hlt}));
    cpu().gpr[X86_RAX] = 0x55;
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(u64(kTestPage), 0x55u);
    ASSERT_TRUE(halted_in(X86_PF));
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x3u);
    EXPECT_EQ(cpu().cr2, kTestPage + 8);
    EXPECT_EQ(u64(kTestPage + 8), 0u);
}

// Entries that name frames past the end of RAM: a page there reads as all
// ones and takes no writes; a page table there is no table (not present).
TEST_F(X86SystemGuest, FramesOutsideRamAreNeverReached) {
    const uint64_t beyond = vm_->guest_mem_size + 0x10000;
    set_u64(pte_address(kTestPage), beyond | kP | kW);
    set_u64(kPd + 8 * 3, beyond | kP | kW);  // the table for 6-8 MiB
    put(kKernelCode, cat({store_rax(kTestPage), load_rcx(kTestPage), load_rdx(0x600000), hlt}));
    cpu().gpr[X86_RAX] = 0x55;
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(cpu().gpr[X86_RCX], ~uint64_t{0});
    ASSERT_TRUE(halted_in(X86_PF));
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x0u);
    EXPECT_EQ(cpu().cr2, 0x600000u);
}

// The guest moves its test page to another frame; invlpg or a CR3 write
// makes the next read see the new frame.  Without either, the old
// translation may stay cached or not: both are what a processor may do.
TEST_F(X86SystemGuest, InvlpgAndCr3WriteApplyAChangedEntry) {
    const code flushes[] = {invlpg(kTestPage), reload_cr3};
    for (const code &flush : flushes) {
        build_tables();
        set_u64(kData, 0x11);
        set_u64(kData + 0x1000, 0x22);
        set_u64(pte_address(kTestPage), kData | kP | kW);
        cpu().gpr[X86_RBX] = (kData + 0x1000) | kP | kW;
        put(kKernelCode, cat({load_rax(kTestPage), store_rbx(uint32_t(pte_address(kTestPage))), load_rcx(kTestPage),
                              flush, load_rdx(kTestPage), hlt}));
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(cpu().halted);
        EXPECT_FALSE(halted_in(X86_PF));
        EXPECT_EQ(cpu().gpr[X86_RAX], 0x11u);
        EXPECT_TRUE(cpu().gpr[X86_RCX] == 0x11 || cpu().gpr[X86_RCX] == 0x22) << cpu().gpr[X86_RCX];
        EXPECT_EQ(cpu().gpr[X86_RDX], 0x22u);
    }
}

// ---- events ----------------------------------------------------------------

TEST_F(X86SystemGuest, ExceptionThroughAnIstStackIsAlignedAndFramed) {
    gate(X86_UD, handler(X86_UD), 0, 1);
    put(kKernelCode, ud2);
    cpu().rflags = kFlagFixed | kFlagCF;
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_UD));
    const uint64_t top = kIst1 & ~uint64_t{15};
    EXPECT_EQ(cpu().gpr[X86_RSP], top - 40);
    const frame f = frame_at(top - 40);
    EXPECT_EQ(f.rip, kKernelCode);
    EXPECT_EQ(f.cs, kKernelCs);
    EXPECT_EQ(f.rflags, kFlagFixed | kFlagCF | kFlagRF) << "a fault's frame has RF set";
    EXPECT_EQ(f.rsp, kKernelStack);
    EXPECT_EQ(f.ss, kKernelDs);
}

TEST_F(X86SystemGuest, SoftwareInterruptFromUserChangesStackAndIretqReturns) {
    const uint64_t int_handler = 0x160000;
    gate(0x80, int_handler, 3);
    put(int_handler, cat({hlt, iretq}));
    put(kUserCode, cat({int_n(0x80), {0xB9, 0x77, 0, 0, 0}, jmp_self}));  // int 0x80; mov ecx, 0x77; jmp $
    enter(3, kUserCode, kUserStack - 8);
    cpu().rflags = kFlagFixed | kFlagZF;
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, int_handler + 1);
    EXPECT_EQ(cpu().cpl, 0);
    EXPECT_EQ(cpu().seg[X86_CS].selector, kKernelCs);
    EXPECT_EQ(cpu().seg[X86_SS].selector, 0u) << "SS is null after a change to CPL 0";
    ASSERT_EQ(cpu().gpr[X86_RSP], kRsp0 - 40);
    const frame f = frame_at(kRsp0 - 40);
    EXPECT_EQ(f.rip, kUserCode + 2);
    EXPECT_EQ(f.cs, kUserCs);
    EXPECT_EQ(f.rflags, kFlagFixed | kFlagZF);
    EXPECT_EQ(f.rsp, kUserStack - 8);
    EXPECT_EQ(f.ss, kUserDs);

    cpu().halted = false;  // on to the iretq
    for (int i = 0; i < 50; i++) ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
    EXPECT_EQ(cpu().rip, kUserCode + 7);
    EXPECT_EQ(cpu().gpr[X86_RCX], 0x77u);
    EXPECT_EQ(cpu().cpl, 3);
    EXPECT_EQ(cpu().seg[X86_CS].selector, kUserCs);
    EXPECT_EQ(cpu().seg[X86_SS].selector, kUserDs);
    EXPECT_EQ(cpu().gpr[X86_RSP], kUserStack - 8);
    EXPECT_EQ(cpu().rflags, kFlagFixed | kFlagZF);
}

TEST_F(X86SystemGuest, SoftwareInterruptThroughAKernelGateIsAGeneralProtectionFault) {
    put(kUserCode, int_n(0x81));
    enter(3, kUserCode, kUserStack);
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_GP));
    EXPECT_EQ(cpu().gpr[X86_RSP], kRsp0 - 48);
    EXPECT_EQ(u64(kRsp0 - 48), 0x81u * 8 + 2);
    EXPECT_EQ(frame_at(kRsp0 - 40).rip, kUserCode) << "the fault points at the int";
}

TEST_F(X86SystemGuest, MissingGeneralProtectionGateGivesADoubleFault) {
    gate(X86_GP, handler(X86_GP), 0, 0, false);
    put(kKernelCode, cat({{0x48, 0x8B, 0x03}}));  // mov rax, [rbx] at a non-canonical address
    cpu().gpr[X86_RBX] = 0x8000000000000000;
    x86_step_result last = X86_STEP_DONE;
    ASSERT_TRUE(run_to_halt(&last));
    ASSERT_TRUE(halted_in(X86_DF)) << "rip " << std::hex << cpu().rip;
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0u) << "a double fault's error code is 0";
    EXPECT_EQ(frame_at(cpu().gpr[X86_RSP] + 8).rip, kKernelCode);
    EXPECT_FALSE(m_->shutdown);
}

// A page fault whose frame cannot be pushed (the stack's page is gone) is a
// double fault, delivered on its IST stack.
TEST_F(X86SystemGuest, PageFaultOnAnUnmappedStackGivesADoubleFaultOnItsIstStack) {
    gate(X86_DF, handler(X86_DF), 0, 1);
    set_u64(pte_address(kKernelStack - 8), 0);
    set_u64(pte_address(kTestPage), 0);
    put(kKernelCode, load_rax(kTestPage));
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_DF)) << "rip " << std::hex << cpu().rip;
    const uint64_t top = kIst1 & ~uint64_t{15};
    ASSERT_EQ(cpu().gpr[X86_RSP], top - 48);
    EXPECT_EQ(u64(top - 48), 0u);
    const frame f = frame_at(top - 40);
    EXPECT_EQ(f.rip, kKernelCode);
    EXPECT_EQ(f.rsp, kKernelStack);
    EXPECT_EQ(cpu().cr2, kKernelStack - 8) << "CR2 names the second fault's address";
}

// A stack for an event that is not canonical (an RSP or IST slot of the
// TSS, or the interrupted code's own RSP when the stack does not change) is
// #SS with a null selector and EXT in its error code: 1 for an exception or
// an external interrupt, 0 for int n.  The #SS then goes through its own
// gate (IST 2 here, a good stack); after a #PF it makes a double fault.  A
// TSS too short for the IST slot is #TS with the TSS's selector and EXT.
TEST_F(X86SystemGuest, NonCanonicalEventStacksRaiseStackFaults) {
    constexpr uint64_t kIst2 = 0x148000;
    constexpr uint64_t kBad = 0x8000000000001000;
    enum event { kUd2, kIntFromUser, kPageFault, kExternal };
    struct stack_case {
        const char *name;
        event what;
        unsigned gate_ist;       // of the event's gate
        uint64_t rsp0, ist1, rsp;
        uint32_t tss_limit;
        uint8_t vector;          // what is delivered (through IST 2 for #SS and #DF)
        uint32_t error;
        uint64_t frame_rip;
    };
    const uint32_t full = 0x67;
    const stack_case cases[] = {
        {"#UD through a non-canonical IST slot", kUd2, 1, kRsp0, kBad, kKernelStack, full, X86_SSF, 1, kKernelCode},
        {"#UD on a non-canonical current stack", kUd2, 0, kRsp0, kIst1, kBad, full, X86_SSF, 1, kKernelCode},
        {"int 0x80 from CPL 3 with a non-canonical RSP0", kIntFromUser, 0, kBad, kIst1, kUserStack, full, X86_SSF, 0,
         kUserCode},
        {"an external interrupt through a non-canonical IST slot", kExternal, 1, kRsp0, kBad, kKernelStack, full,
         X86_SSF, 1, kKernelCode},
        {"a stack whose frame would leave the canonical half", kUd2, 1, kRsp0, 0xFFFF800000000010, kKernelStack, full,
         X86_SSF, 1, kKernelCode},
        {"#PF through a non-canonical IST slot: a double fault", kPageFault, 1, kRsp0, kBad, kKernelStack, full, X86_DF,
         0, kKernelCode},
        {"#UD through an IST slot past the TSS's limit", kUd2, 1, kRsp0, kIst1, kKernelStack, 0x2A, X86_TS,
         kTssSel | 1u, kKernelCode},
    };
    for (const stack_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        set_u64(kTss + 4, t.rsp0);
        set_u64(kTss + 36, t.ist1);
        set_u64(kTss + 44, kIst2);
        cpu().tr.limit = t.tss_limit;
        gate(X86_SSF, handler(X86_SSF), 0, 2);
        gate(X86_DF, handler(X86_DF), 0, 2);
        const uint8_t vector = t.what == kUd2 ? X86_UD : t.what == kPageFault ? X86_PF : 0x80;
        gate(vector, handler(vector), 3, t.gate_ist);
        if (t.what == kPageFault) set_u64(pte_address(kTestPage), 0);
        put(kKernelCode, t.what == kPageFault ? load_rax(kTestPage) : t.what == kExternal ? jmp_self : ud2);
        put(kUserCode, int_n(0x80));
        if (t.what == kIntFromUser) {
            enter(3, kUserCode, t.rsp);
        } else {
            enter(0, kKernelCode, t.rsp);
        }
        if (t.what == kExternal) {
            ASSERT_TRUE(x86_deliver_interrupt(m_, 0x80, X86_EVENT_EXTERNAL));
        }
        ASSERT_TRUE(run_to_halt());
        if (!halted_in(t.vector)) {
            ADD_FAILURE() << "halted at " << std::hex << cpu().rip << ", not in vector " << std::dec << int(t.vector);
            continue;
        }
        const uint64_t top = t.vector == X86_TS ? kKernelStack : kIst2 & ~uint64_t{15};
        EXPECT_EQ(cpu().gpr[X86_RSP], top - 48);
        EXPECT_EQ(u64(top - 48), t.error) << "error code";
        const frame f = frame_at(top - 40);
        EXPECT_EQ(f.rip, t.frame_rip);
        EXPECT_EQ(f.rsp, t.rsp) << "the interrupted code's stack pointer";
        EXPECT_FALSE(m_->shutdown);
    }
}

TEST_F(X86SystemGuest, FaultWithoutAnyIdtIsATripleFault) {
    cpu().idtr = {0, 0};
    put(kKernelCode, ud2);
    EXPECT_EQ(x86_step(m_), X86_STEP_END);
    EXPECT_TRUE(m_->shutdown);
    EXPECT_EQ(x86_step(m_), X86_STEP_END) << "a shut-down processor stays down";
}

TEST_F(X86SystemGuest, SyscallSysretRoundTripWithSwapgs) {
    cpu().efer |= kEferSCE;
    cpu().star = (uint64_t{0x23} << 48) | (uint64_t{kKernelCs} << 32);
    cpu().lstar = kSyscallEntry;
    cpu().sfmask = kFlagIF | kFlagDF;
    cpu().kernel_gs_base = kData;
    cpu().seg[X86_GS].base = 0x5000;
    set_u64(kData, 0xABCD);
    put(kUserCode, cat({syscall_insn, jmp_self}));
    put(kSyscallEntry, cat({swapgs, gs_load_rax, swapgs, sysretq}));
    enter(3, kUserCode, kUserStack);
    const uint64_t user_flags = kFlagFixed | kFlagIF | kFlagDF | kFlagCF;
    cpu().rflags = user_flags;

    ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
    EXPECT_EQ(cpu().rip, kSyscallEntry);
    EXPECT_EQ(cpu().cpl, 0);
    EXPECT_EQ(cpu().seg[X86_CS].selector, kKernelCs);
    EXPECT_EQ(cpu().seg[X86_SS].selector, kKernelDs);
    EXPECT_EQ(cpu().gpr[X86_RCX], kUserCode + 2);
    EXPECT_EQ(cpu().gpr[X86_R11], user_flags);
    EXPECT_EQ(cpu().rflags, kFlagFixed | kFlagCF) << "SFMASK clears IF and DF";
    EXPECT_EQ(cpu().gpr[X86_RSP], kUserStack) << "syscall leaves the stack alone";

    ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
    EXPECT_EQ(cpu().seg[X86_GS].base, kData);
    EXPECT_EQ(cpu().kernel_gs_base, 0x5000u);
    for (int i = 0; i < 3; i++) ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
    EXPECT_EQ(cpu().gpr[X86_RAX], 0xABCDu);
    EXPECT_EQ(cpu().rip, kUserCode + 2);
    EXPECT_EQ(cpu().cpl, 3);
    EXPECT_EQ(cpu().seg[X86_CS].selector, kUserCs);
    EXPECT_EQ(cpu().seg[X86_SS].selector, kUserDs);
    EXPECT_EQ(cpu().rflags, user_flags);
    EXPECT_EQ(cpu().seg[X86_GS].base, 0x5000u);
    EXPECT_EQ(cpu().kernel_gs_base, kData);
}

TEST_F(X86SystemGuest, PrivilegedInstructionsFromUserAreGeneralProtectionFaults) {
    const code insns[] = {hlt, swapgs, sysretq, reload_cr3, invlpg(kTestPage)};
    for (const code &insn : insns) {
        SCOPED_TRACE(testing::PrintToString(insn));
        build_tables();
        cpu().efer |= kEferSCE;
        put(kUserCode, insn);
        enter(3, kUserCode, kUserStack);
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(halted_in(X86_GP));
        EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0u);
        EXPECT_EQ(frame_at(cpu().gpr[X86_RSP] + 8).rip, kUserCode);
    }
}

TEST_F(X86SystemGuest, HltWithInterruptsOffStaysHaltedThenWakesWithThem) {
    put(kKernelCode, cat({hlt, jmp_self}));
    // The master PIC at vectors 0x20-0x27, every line unmasked, then the
    // timer's line raised.
    for (const auto &[port, value] : {std::pair{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0x00}})
        pic_write(&m_->pic, uint16_t(port), uint8_t(value));
    pic_set_line(&m_->pic, 0, 1);
    ASSERT_TRUE(pic_interrupt_pending(&m_->pic)) << "the timer's line must be pending for this test to mean anything";
    ASSERT_EQ(x86_step(m_), X86_STEP_HALTED);
    for (int i = 0; i < 100; i++) ASSERT_EQ(x86_step(m_), X86_STEP_HALTED);
    EXPECT_TRUE(cpu().halted);
    EXPECT_EQ(cpu().rip, kKernelCode + 1);

    // With IF set the pending line is delivered, and the frame returns after
    // the hlt.
    cpu().rflags |= kFlagIF;
    ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
    EXPECT_FALSE(cpu().halted);
    EXPECT_EQ(cpu().rip, handler(0x20));
    EXPECT_EQ(frame_at(cpu().gpr[X86_RSP]).rip, kKernelCode + 1);
}

// ---- lar, lsl, verr, verw on descriptors user code cannot make ------------

// The kernel's own GDT entries and the system descriptors long mode knows,
// queried at CPL 0 and 3 (user-level code and data segments are compared
// with the host processor in the differential test).
TEST_F(X86SystemGuest, DescriptorQueriesTakeOnlyLongModeSystemDescriptors) {
    constexpr uint64_t kExtra = 0x50;  // descriptors written past the fixture's GDT
    const uint64_t extra[] = {
        0x00008E0000000000,  // 0x50 a 64-bit interrupt gate: no query takes it
        0,
        0x00008C0000000000,  // 0x60 a 64-bit call gate: lar only
        0,
        0x0000820000000FFF,  // 0x70 an LDT, limit 0xFFF
        0,
        0x0000830000000067,  // 0x80 a 16-bit busy TSS: not in long mode
        0x00CF9E000000FFFF,  // 0x88 conforming readable code, DPL 0
        0x00CF12000000FFFF,  // 0x90 writable data, DPL 0, not present
    };
    memcpy(ram(kGdt + kExtra), extra, sizeof extra);
    struct query_case {
        const char *name;
        uint8_t op;  // 0F 02 lar, 0F 03 lsl, 0F 00 /4 verr, /5 verw (0x04, 0x05)
        uint16_t selector;
        uint8_t cpl;
        bool zf;
        uint32_t value;  // loaded by lar or lsl when zf
    };
    const query_case cases[] = {
        {"lar of the kernel's code segment", 0x02, kKernelCs, 0, true, 0x00A09A00},
        {"lar of the kernel's code segment from CPL 3", 0x02, kKernelCs, 3, false, 0},
        {"lar of the kernel's data segment with RPL 3", 0x02, kKernelDs | 3, 0, false, 0},
        {"lar of the 64-bit TSS", 0x02, kTssSel, 0, true, 0x00008900},
        {"lsl of the 64-bit TSS", 0x03, kTssSel, 0, true, 0x67},
        {"verr of the 64-bit TSS", 0x04, kTssSel, 0, false, 0},
        {"lar of an interrupt gate", 0x02, 0x50, 0, false, 0},
        {"lar of a call gate", 0x02, 0x60, 0, true, 0x00008C00},
        {"lsl of a call gate", 0x03, 0x60, 0, false, 0},
        {"lsl of an LDT", 0x03, 0x70, 0, true, 0xFFF},
        {"lar of a 16-bit busy TSS", 0x02, 0x80, 0, false, 0},
        {"lar of conforming code from CPL 3", 0x02, 0x88 | 3, 3, true, 0x00C09E00},
        {"verr of conforming readable code from CPL 3", 0x04, 0x88 | 3, 3, true, 0},
        {"verw of conforming code", 0x05, 0x88, 0, false, 0},
        {"verr of the kernel's code segment", 0x04, kKernelCs, 0, true, 0},
        {"verw of the kernel's data segment", 0x05, kKernelDs, 0, true, 0},
        {"verw of a data segment not present", 0x05, 0x90, 0, true, 0},
        {"verw of the kernel's data segment from CPL 3", 0x05, kKernelDs | 3, 3, false, 0},
        {"verw of the null selector", 0x05, 0, 0, false, 0},
        {"lar past the GDT's limit", 0x02, 0x98, 0, false, 0},
        {"lar in an LDT that is not loaded", 0x02, 0x0C, 0, false, 0},
    };
    constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
    for (const query_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        memcpy(ram(kGdt + kExtra), extra, sizeof extra);
        cpu().gdtr.limit = uint16_t(kGdt + kExtra + sizeof extra - kGdt - 1);
        // lar/lsl rax, rbx or verr/verw bx; then ud2 (the #UD handler halts
        // at either privilege).
        const code query = t.op <= 0x03 ? code{0x48, 0x0F, t.op, 0xC3} : code{0x0F, 0x00, uint8_t(0xC3 | (t.op << 3))};
        const uint64_t at = t.cpl ? kUserCode : kKernelCode;
        put(at, cat({query, ud2}));
        enter(t.cpl, at, t.cpl ? kUserStack : kKernelStack);
        cpu().gpr[X86_RBX] = t.selector;
        cpu().gpr[X86_RAX] = kUntouched;
        cpu().rflags = kFlagFixed | (t.zf ? 0 : kFlagZF);
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(halted_in(X86_UD)) << "the query itself faulted: rip " << std::hex << cpu().rip;
        const frame f = frame_at(cpu().gpr[X86_RSP]);
        EXPECT_EQ(f.rip, at + query.size());
        EXPECT_EQ((f.rflags & kFlagZF) != 0, t.zf);
        EXPECT_EQ(cpu().gpr[X86_RAX], t.zf && t.op <= 0x03 ? t.value : kUntouched);
    }
}

// A GDT on a page that is not present: the query clears ZF and raises
// nothing, and CR2 keeps what it held.
TEST_F(X86SystemGuest, DescriptorQueryOfAnUnreadableTableClearsZfWithoutAFault) {
    set_u64(pte_address(kTestPage), 0);
    cpu().gdtr = {kTestPage, 0xFFFF};
    cpu().cr2 = 0x1234;
    put(kKernelCode, cat({{0x0F, 0x00, 0xEB}, hlt}));  // verw bx; hlt
    cpu().gpr[X86_RBX] = kKernelDs;
    cpu().rflags = kFlagFixed | kFlagZF;
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(cpu().rip, kKernelCode + 4) << "halted after the verw, not in a handler";
    EXPECT_EQ(cpu().rflags & kFlagZF, 0u);
    EXPECT_EQ(cpu().cr2, 0x1234u);
}

// ---- what the CPU model says about speculation ------------------------------

// cpuid and rdmsr as a kernel runs them.  The default model is a processor
// the kernel's tables list as not speculating (family 6, model 0x1C) with
// IA32_ARCH_CAPABILITIES announced and every "not affected" bit the kernel
// consults set, and no bit that asks for a mitigation or names a control
// MSR this model lacks; the speculating model a test can ask for has the
// Core 2 signature and no IA32_ARCH_CAPABILITIES at all.
TEST_F(X86SystemGuest, CpuModelAnnouncesWhetherItSpeculates) {
    constexpr uint32_t kArchCapabilities = 0x10A;
    const code cpuid = {0x0F, 0xA2}, rdmsr = {0x0F, 0x32}, wrmsr = {0x0F, 0x30};
    auto run = [&](const code &insn, uint32_t eax, uint32_t ecx, bool *faulted) {
        build_tables();
        put(kKernelCode, cat({insn, hlt}));
        enter(0, kKernelCode, kKernelStack);
        cpu().gpr[X86_RAX] = eax;
        cpu().gpr[X86_RCX] = ecx;
        cpu().gpr[X86_RDX] = 0;
        EXPECT_TRUE(run_to_halt());
        *faulted = halted_in(X86_GP);
        return (cpu().gpr[X86_RDX] << 32) | (cpu().gpr[X86_RAX] & 0xFFFFFFFF);
    };
    auto family_model = [](uint64_t eax) {
        const unsigned family = (eax >> 8) & 0xF, model = ((eax >> 4) & 0xF) | (((eax >> 16) & 0xF) << 4);
        return std::pair{family, model};
    };
    bool faulted;

    ASSERT_FALSE(m_->speculating_model);
    EXPECT_EQ(family_model(run(cpuid, 1, 0, &faulted)), std::pair(6u, 0x1Cu));
    run(cpuid, 7, 0, &faulted);
    EXPECT_EQ(cpu().gpr[X86_RDX], 1u << 29) << "leaf 7 EDX: IA32_ARCH_CAPABILITIES and nothing else";
    const uint64_t caps = run(rdmsr, kArchCapabilities, kArchCapabilities, &faulted);
    EXPECT_FALSE(faulted);
    struct bit {
        unsigned number;
        const char *name;
    };
    const bit not_affected[] = {{0, "RDCL_NO"},   {3, "SKIP_L1DFL_VMENTRY"}, {4, "SSB_NO"},   {5, "MDS_NO"},
                                {6, "PSCHANGE_MC_NO"}, {8, "TAA_NO"},         {13, "SBDR_SSDP_NO"}, {14, "FBSDP_NO"},
                                {15, "PSDP_NO"}, {20, "BHI_NO"},              {24, "PBRSB_NO"}, {26, "GDS_NO"},
                                {27, "RFDS_NO"}, {62, "ITS_NO"}};
    for (const bit &b : not_affected) EXPECT_TRUE((caps >> b.number) & 1) << b.name << " clear";
    const bit must_not[] = {{1, "IBRS_ALL"}, {2, "RSBA"},          {7, "TSX_CTRL"},  {17, "FB_CLEAR"},
                            {18, "FB_CLEAR_CTRL"}, {19, "RRSBA"}, {25, "GDS_CTRL"}, {28, "RFDS_CLEAR"}};
    for (const bit &b : must_not) EXPECT_FALSE((caps >> b.number) & 1) << b.name << " set";
    run(wrmsr, kArchCapabilities, kArchCapabilities, &faulted);
    EXPECT_TRUE(faulted) << "IA32_ARCH_CAPABILITIES is read-only";

    m_->speculating_model = true;
    EXPECT_EQ(family_model(run(cpuid, 1, 0, &faulted)), std::pair(6u, 0x0Fu));
    run(cpuid, 7, 0, &faulted);
    EXPECT_EQ(cpu().gpr[X86_RDX], 0u);
    run(rdmsr, kArchCapabilities, kArchCapabilities, &faulted);
    EXPECT_TRUE(faulted) << "the speculating model has no IA32_ARCH_CAPABILITIES";
}

// ---- string instructions at an unmapped page -------------------------------

TEST_F(X86SystemGuest, RepStringsFaultAtTheUnmappedPageWithTheirProgress) {
    struct string_case {
        const char *name;
        code insn;
        uint64_t rdi, rcx;
        uint64_t fault_rdi, fault_rcx;  // what the handler sees
        uint64_t copied;                // bytes before the fault
    };
    const string_case cases[] = {
        {"rep movsb", rep_movsb, kTestPage + 0xFF0, 0x40, kTestPage + 0x1000, 0x30, 16},
        {"rep stosq, aligned", rep_stosq, kTestPage + 0xFF0, 10, kTestPage + 0x1000, 8, 16},
        {"rep stosq, a qword across the pages", rep_stosq, kTestPage + 0xFF4, 10, kTestPage + 0xFFC, 9, 8},
    };
    for (const string_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        set_u64(pte_address(kTestPage + 0x1000), 0);
        memset(ram(kTestPage), 0, 0x1000);
        for (int i = 0; i < 0x100; i++) ram(kData + 0x100)[i] = uint8_t(0xA0 + i);
        put(kKernelCode, t.insn);
        cpu().gpr[X86_RSI] = kData + 0x100;
        cpu().gpr[X86_RDI] = t.rdi;
        cpu().gpr[X86_RCX] = t.rcx;
        cpu().gpr[X86_RAX] = 0x0102030405060708;
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(halted_in(X86_PF));
        EXPECT_EQ(cpu().cr2, kTestPage + 0x1000);
        EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x2u);
        EXPECT_EQ(frame_at(cpu().gpr[X86_RSP] + 8).rip, kKernelCode) << "the fault points at the instruction";
        EXPECT_EQ(cpu().gpr[X86_RDI], t.fault_rdi);
        EXPECT_EQ(cpu().gpr[X86_RCX], t.fault_rcx);
        if (t.insn == rep_movsb) {
            EXPECT_EQ(cpu().gpr[X86_RSI], kData + 0x100 + t.copied);
            EXPECT_EQ(memcmp(ram(t.rdi), ram(kData + 0x100), t.copied), 0);
        } else {
            for (uint64_t at = t.rdi; at < t.rdi + t.copied; at += 8) EXPECT_EQ(u64(at), 0x0102030405060708u);
        }
        const uint64_t untouched = t.rdi + t.copied;
        for (uint64_t at = untouched; at < kTestPage + 0x1000; at++) EXPECT_EQ(*ram(at), 0) << std::hex << at;
    }
}

// rep stos of each size writes rax's low bytes, element after element,
// whether or not they are one byte repeated, forwards and backwards, across
// a page boundary, and nothing beside them.
TEST_F(X86SystemGuest, RepStosWritesTheLowBytesOfRaxInEachElement) {
    struct stos_case {
        const char *name;
        code insn;
        unsigned size;
        uint64_t rax;
        bool backward;
    };
    const code rep_stosb = {0xF3, 0xAA}, rep_stosw = {0xF3, 0x66, 0xAB}, rep_stosd = {0xF3, 0xAB};
    const stos_case cases[] = {
        {"stosb", rep_stosb, 1, 0x1122334455667788, false},
        {"stosw of one byte repeated, other bytes above", rep_stosw, 2, 0xFFFFFFFFFFFF5A5A, false},
        {"stosw of two bytes", rep_stosw, 2, 0x5A5A5A5A5A5A5A5B, false},
        {"stosw of two bytes whose high one repeats above", rep_stosw, 2, 0x5A5A5A5A5A5A5B5A, false},
        {"stosd of zeros, other bytes above", rep_stosd, 4, 0x1234567800000000, false},
        {"stosd of four bytes", rep_stosd, 4, 0x00000000000000FF, false},
        {"stosq of zeros", rep_stosq, 8, 0, false},
        {"stosq of all ones", rep_stosq, 8, ~uint64_t{0}, false},
        {"stosq of one byte repeated but the top one", rep_stosq, 8, 0x3C3C3C3C3C3C3C3C ^ (uint64_t{1} << 63), false},
        {"stosq of eight bytes", rep_stosq, 8, 0x0102030405060708, false},
        {"stosq of zeros, backwards", rep_stosq, 8, 0, true},
        {"stosd of four bytes, backwards", rep_stosd, 4, 0x0000000012345678, true},
    };
    constexpr uint64_t kElements = 700;  // over two pages of kData
    const uint64_t start = kData + 0x800;
    for (const stos_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        const uint64_t bytes = kElements * t.size;
        const uint64_t low = t.backward ? start - bytes + t.size : start;
        memset(ram(low - 64), 0xEE, bytes + 128);
        put(kKernelCode, t.insn);
        cpu().gpr[X86_RDI] = start;
        cpu().gpr[X86_RCX] = kElements;
        cpu().gpr[X86_RAX] = t.rax;
        if (t.backward) {
            cpu().rflags |= 1u << 10;  // DF
        } else {
            cpu().rflags &= ~uint64_t{1u << 10};
        }
        for (unsigned i = 0; i < 100 && cpu().rip == kKernelCode; i++) ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
        EXPECT_EQ(cpu().gpr[X86_RCX], 0u);
        EXPECT_EQ(cpu().gpr[X86_RDI], t.backward ? start - bytes : start + bytes);
        EXPECT_EQ(cpu().gpr[X86_RAX], t.rax);
        for (uint64_t i = 0; i < bytes; i++) {
            const uint8_t want = static_cast<uint8_t>(t.rax >> (8 * (i % t.size)));
            ASSERT_EQ(*ram(low + i), want) << "byte " << i;
        }
        for (uint64_t i = 1; i <= 64; i++) {
            ASSERT_EQ(*ram(low - i), 0xEE) << "before, " << i;
            ASSERT_EQ(*ram(low + bytes - 1 + i), 0xEE) << "after, " << i;
        }
    }
}

// bsf and bsr define ZF alone: the other status flags stay as the guest
// had them, whatever state the host's own flags were in (the engines reach
// this handler from different host code).
TEST_F(X86SystemGuest, BitScansSetZeroFlagAndKeepTheOtherFlags) {
    const code bsf = {0x48, 0x0F, 0xBC, 0xC3}, bsr = {0x48, 0x0F, 0xBD, 0xC3};  // rax, rbx
    for (const code *insn : {&bsf, &bsr}) {
        for (const uint64_t source : {uint64_t{0}, uint64_t{0x80}, uint64_t{1} << 63}) {
            for (const uint64_t before : {uint64_t{0}, kStatusFlags & ~kFlagZF, uint64_t{kStatusFlags}}) {
                SCOPED_TRACE((insn == &bsf ? "bsf, source " : "bsr, source ") + std::to_string(source) +
                             ", flags before " + std::to_string(before));
                build_tables();
                put(kKernelCode, *insn);
                cpu().gpr[X86_RAX] = 0x1234;
                cpu().gpr[X86_RBX] = source;
                cpu().rflags = (cpu().rflags & ~uint64_t{kStatusFlags}) | before;
                ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
                const uint64_t want = (before & ~kFlagZF) | (source == 0 ? kFlagZF : 0);
                EXPECT_EQ(cpu().rflags & kStatusFlags, want);
                // One bit set: both scans find it; none leaves the destination.
                const uint64_t index = source == 0 ? 0x1234 : static_cast<uint64_t>(__builtin_ctzll(source));
                EXPECT_EQ(cpu().gpr[X86_RAX], index);
            }
        }
    }
}

// ---- string instructions outside RAM, and their pieces --------------------

// Linear 8 MiB to 24 MiB, in 2 MiB pages, onto physical addresses past the
// 16 MiB of RAM: reads give all ones, writes vanish.
constexpr uint64_t kOutside = 0x800000, kOutsideBytes = 16u << 20;

TEST_F(X86SystemGuest, RepStringsOutsideRamGoAPageAtATimeAndEveryPieceIsBounded) {
    const code rep_stosb = {0xF3, 0xAA}, rep_lodsb = {0xF3, 0xAC}, rep_outsb = {0xF3, 0x6E},
               repe_cmpsb = {0xF3, 0xA6};
    struct string_case {
        const char *name;
        code insn;
        uint64_t rsi, rdi, rcx;
        unsigned pieces;  // steps until the instruction is done
        uint64_t rax;     // afterwards (al for lods)
    };
    // A piece moves 256 KiB in runs of a page, or 1024 elements one by one:
    // element by element the 16 MiB would take 16,384 pieces.
    const string_case cases[] = {
        {"rep stosb over 16 MiB outside RAM", rep_stosb, 0, kOutside, kOutsideBytes, 64, 0x5A},
        {"rep movsb of 1 MiB from outside RAM fills RAM with all ones", rep_movsb, kOutside, kData, 1u << 20, 4,
         0x5A},
        {"rep movsb of 1 MiB from RAM to outside RAM", rep_movsb, kData, kOutside, 1u << 20, 4, 0x5A},
        {"rep lodsb over 1 MiB outside RAM", rep_lodsb, kOutside, 0, 1u << 20, 4, 0xFF},
        {"rep outsb: 1024 port writes a piece", rep_outsb, kData, 0, 3000, 3, 0x5A},
        {"repe cmpsb of equal bytes: 1024 compares a piece", repe_cmpsb, kData, kData, 3000, 3, 0x5A},
    };
    for (const string_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        for (uint64_t i = 0; i < kOutsideBytes >> 21; i++)
            set_u64(kPd + 8 * (4 + i), (0x40000000 + (i << 21)) | kP | kW | kU | 0x80);
        x86_tlb_flush(m_);
        memset(ram(kData), 0x11, 1u << 20);
        put(kKernelCode, t.insn);
        cpu().gpr[X86_RSI] = t.rsi;
        cpu().gpr[X86_RDI] = t.rdi;
        cpu().gpr[X86_RCX] = t.rcx;
        cpu().gpr[X86_RDX] = 0x80;  // a port without a device
        cpu().gpr[X86_RAX] = 0x5A;
        unsigned pieces = 0;
        while (cpu().rip == kKernelCode && pieces < 20000) {
            ASSERT_EQ(x86_step(m_), X86_STEP_DONE);
            pieces++;
        }
        EXPECT_EQ(pieces, t.pieces);
        EXPECT_EQ(cpu().gpr[X86_RCX], 0u);
        EXPECT_EQ(cpu().gpr[X86_RAX] & 0xFF, t.rax);
        if (t.insn != rep_outsb && t.insn != rep_lodsb) {
            EXPECT_EQ(cpu().gpr[X86_RDI], t.rdi + t.rcx);
        }
        if (t.insn != rep_stosb) {
            EXPECT_EQ(cpu().gpr[X86_RSI], t.rsi + t.rcx);
        }
        const uint8_t fill = t.insn == rep_movsb && t.rsi == kOutside ? 0xFF : 0x11;
        for (uint64_t at = kData; at < kData + (1u << 20); at += 4096) ASSERT_EQ(*ram(at), fill) << std::hex << at;
    }
}

// ---- the walker's own writes, stack faults, fxsave, control registers -------

// A page that is both code and a page table: the immediate of `mov rax,
// imm64` is a page-table entry.  The walk of a load through that entry sets
// its accessed bit, and the instruction run again must load the entry as it
// is now, as with any other write to code.
TEST_F(X86SystemGuest, AccessedBitsTheWalkerSetsInACodePageReachItsInstructions) {
    constexpr uint64_t kTable = kTestPage;
    constexpr uint64_t kThroughTable = 0x800000;  // PD entry 4 points at kTable
    const uint64_t entry = kData | kP | kW;
    set_u64(kPd + 8 * 4, kTable | kP | kW);
    const code body = cat({
        {0xEB, 0x04, 0x90, 0x90, 0x90, 0x90},  // jmp +4
        {0x48, 0xB8},                          // mov rax, imm64: entry 1 of the table
        {uint8_t(entry), uint8_t(entry >> 8), uint8_t(entry >> 16), 0, 0, 0, 0, 0},
        {0x48, 0x85, 0xC9, 0x75, 0x10},        // test rcx, rcx; jnz done
        {0x48, 0x89, 0xC2},                    // mov rdx, rax
        load_rbx_through(uint32_t(kThroughTable + 0x1000)),
        {0x48, 0xFF, 0xC1},                    // inc rcx
        {0xEB, 0xE1},                          // jmp back to the mov
        hlt,                                   // done
    });
    put(kTable, body);
    ASSERT_EQ(u64(kTable + 8), entry) << "the immediate is the entry";
    enter(0, kTable, kKernelStack);
    cpu().gpr[X86_RCX] = 0;
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, kTable + body.size()) << std::hex << cpu().rip;
    EXPECT_EQ(cpu().gpr[X86_RDX], entry) << "the first run saw the entry before the walk";
    EXPECT_EQ(cpu().gpr[X86_RAX], entry | kA) << "the second run must see the accessed bit the walk set";
}

// Through rsp, or rbp as a base, a non-canonical address is a stack fault;
// through any other register a general-protection fault.  Both carry 0.
TEST_F(X86SystemGuest, NonCanonicalStackAddressesRaiseStackFaults) {
    struct stack_case {
        const char *name;
        code insn;
        uint8_t reg;  // set to the non-canonical address
        uint8_t vector;
    };
    const stack_case cases[] = {
        {"push rax", {0x50}, X86_RSP, X86_SSF},
        {"pop rax", {0x58}, X86_RSP, X86_SSF},
        {"call rel32", {0xE8, 0, 0, 0, 0}, X86_RSP, X86_SSF},
        {"ret", {0xC3}, X86_RSP, X86_SSF},
        {"mov rax, [rbp]", {0x48, 0x8B, 0x45, 0x00}, X86_RBP, X86_SSF},
        {"mov [rsp+8], rax", {0x48, 0x89, 0x44, 0x24, 0x08}, X86_RSP, X86_SSF},
        {"add [rbp+rbx], eax", {0x01, 0x44, 0x1D, 0x00}, X86_RBP, X86_SSF},
        {"leave", {0xC9}, X86_RBP, X86_SSF},
        {"mov rax, [rbx]", {0x48, 0x8B, 0x03}, X86_RBX, X86_GP},
        {"mov rax, [r13]", {0x49, 0x8B, 0x45, 0x00}, X86_R13, X86_GP},
        {"mov rax, fs:[rbp]", {0x64, 0x48, 0x8B, 0x45, 0x00}, X86_RBP, X86_GP},
    };
    for (const stack_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        gate(X86_SSF, handler(X86_SSF), 0, 1);  // the stack itself is unusable
        gate(X86_GP, handler(X86_GP), 0, 1);
        put(kKernelCode, t.insn);
        cpu().gpr[X86_RBX] = 0;
        cpu().gpr[t.reg] = 0x8000000000001000;
        const uint64_t top = kIst1 & ~uint64_t{15};
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(halted_in(t.vector)) << "rip " << std::hex << cpu().rip;
        EXPECT_EQ(u64(top - 48), 0u) << "error code";
        EXPECT_EQ(frame_at(top - 40).rip, kKernelCode);
    }
}

// fxsave into an area whose second page is absent: a write fault at that
// page's first byte, and nothing of the area written.
TEST_F(X86SystemGuest, FxsaveIntoAnAbsentPageFaultsAsAWriteThere) {
    const uint64_t area = kTestPage + 0x1000 - 0x100;  // 256 bytes here, 256 on the next page
    set_u64(pte_address(kTestPage + 0x1000), 0);
    memset(ram(kTestPage), 0xAB, 0x1000);
    put(kKernelCode, cat({{0x0F, 0xAE, 0x04, 0x25}, le32(uint32_t(area))}));  // fxsave [area]
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_PF)) << "rip " << std::hex << cpu().rip;
    EXPECT_EQ(cpu().cr2, kTestPage + 0x1000);
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x2u) << "a supervisor write to a page not present";
    for (uint64_t at = area; at < kTestPage + 0x1000; at++) ASSERT_EQ(*ram(at), 0xAB) << std::hex << at;

    // The area's last 96 bytes are software's: a save keeps them.
    build_tables();
    memset(ram(kData), 0xCD, 512);
    put(kKernelCode, cat({{0x0F, 0xAE, 0x04, 0x25}, le32(uint32_t(kData)), hlt}));
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, kKernelCode + 9);
    EXPECT_EQ(*ram(kData + 415), 0) << "the last xmm register's bytes were written";
    for (uint64_t at = kData + 416; at < kData + 512; at++) ASSERT_EQ(*ram(at), 0xCD) << std::hex << at;
}

// mov to and from control and debug registers: the ModRM byte always names
// a register, whatever its mod field, and nothing follows it.
TEST_F(X86SystemGuest, ControlRegisterMovesIgnoreTheModField) {
    put(kKernelCode, {0x0F, 0x20, 0x43, 0x90,  // mov rbx, cr0; nop
                      0x0F, 0x21, 0xB1,        // mov rcx, dr6 (mod 2 given)
                      0x0F, 0x22, 0x5A,        // mov cr3, rdx (mod 1 given)
                      0xF4});
    cpu().gpr[X86_RDX] = kPml4;
    cpu().gpr[X86_RAX] = 0x1234;  // a memory form would have used rbx+disp
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(cpu().rip, kKernelCode + 11) << std::hex << cpu().rip;
    EXPECT_EQ(cpu().gpr[X86_RBX], cpu().cr0);
    EXPECT_EQ(cpu().gpr[X86_RCX], cpu().dr[6]);
    EXPECT_EQ(cpu().cr3, kPml4);
}

// ---- segment accessed bits, single-step, alignment checks, near branches ----

// Loading a segment marks its descriptor accessed in the GDT; a descriptor
// not yet accessed in a read-only GDT page is a write fault there.
TEST_F(X86SystemGuest, SegmentLoadsSetTheDescriptorsAccessedBit) {
    const code mov_ds = {0xB8, uint8_t(kKernelDs), 0, 0, 0, 0x8E, 0xD8};  // mov eax, 0x18; mov ds, eax
    ASSERT_EQ(*ram(kGdt + kKernelDs + 5), 0x92) << "the fixture's data descriptor starts unaccessed";
    put(kKernelCode, cat({mov_ds, hlt}));
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, kKernelCode + mov_ds.size() + 1);
    EXPECT_EQ(*ram(kGdt + kKernelDs + 5), 0x93);
    EXPECT_EQ(cpu().seg[X86_DS].attributes & 0xFF, 0x93);

    // A code segment through a far call (its descriptor 0x9A unaccessed).
    build_tables();
    set_u64(kData, kKernelCode + 0x100);
    set_u64(kData + 8, kKernelCs);
    put(kKernelCode, cat({{0x48, 0xFF, 0x1C, 0x25}, le32(uint32_t(kData))}));  // call far [kData]
    put(kKernelCode + 0x100, hlt);
    ASSERT_TRUE(run_to_halt());
    ASSERT_EQ(cpu().rip, kKernelCode + 0x101);
    EXPECT_EQ(*ram(kGdt + kKernelCs + 5), 0x9B);

    // The GDT's page read-only: the write of the bit faults, nothing loads.
    // (The code descriptor is accessed already, or the #PF's own delivery
    // would fault the same way.)
    build_tables();
    *ram(kGdt + kKernelCs + 5) = 0x9B;
    set_u64(pte_address(kGdt), kGdt | kP);
    put(kKernelCode, cat({mov_ds, hlt}));
    const uint16_t ds_before = cpu().seg[X86_DS].selector;
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_PF)) << "rip " << std::hex << cpu().rip;
    EXPECT_EQ(cpu().cr2, kGdt + kKernelDs + 5);
    EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0x3u);
    EXPECT_EQ(cpu().seg[X86_DS].selector, ds_before);
    // An accessed descriptor needs no write: it loads from the same page.
    *ram(kGdt + kKernelDs + 5) = 0x93;
    enter(0, kKernelCode, kKernelStack);
    ASSERT_TRUE(run_to_halt());
    EXPECT_EQ(cpu().rip, kKernelCode + mov_ds.size() + 1);
    EXPECT_EQ(cpu().seg[X86_DS].selector, kKernelDs);
}

// TF: a #DB trap after each instruction that began with TF set, with DR6.BS
// and rip on the next instruction; none after an instruction that faults or
// delivers an interrupt, the trap after mov ss waits one instruction, and
// popf setting TF steps from the instruction after it.
TEST_F(X86SystemGuest, TrapFlagSingleStepsAfterEachInstruction) {
    struct step_case {
        const char *name;
        code insns;
        bool tf;               // TF set before the first instruction
        uint8_t vector;        // where it halts
        uint64_t frame_rip;    // offset from kKernelCode of the pushed rip
    };
    const code mov_eax = {0xB8, 1, 0, 0, 0};
    const step_case cases[] = {
        {"the first instruction traps", mov_eax, true, X86_DB, 5},
        {"popf sets TF: the next instruction traps", cat({{0x68, 0x02, 0x01, 0, 0, 0x9D}, mov_eax}), false, X86_DB, 11},
        {"mov ss: the trap comes after the next instruction", cat({{0x8E, 0xD0}, mov_eax}), true, X86_DB, 7},
        {"a faulting instruction is not stepped", ud2, true, X86_UD, 0},
        {"int n's handler is not stepped", int_n(0x80), true, 0x80, 2},
        {"rep movsb: a trap after each iteration", rep_movsb, true, X86_DB, 0},
    };
    for (const step_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        put(kKernelCode, cat({t.insns, jmp_self}));
        cpu().gpr[X86_RAX] = kKernelDs;
        cpu().gpr[X86_RSI] = kData;
        cpu().gpr[X86_RDI] = kData + 0x100;
        cpu().gpr[X86_RCX] = 3;
        cpu().rflags = kFlagFixed | (t.tf ? kFlagTF : 0);
        cpu().dr[6] = 0xFFFF0FF0;
        ASSERT_TRUE(run_to_halt());
        ASSERT_TRUE(halted_in(t.vector)) << "rip " << std::hex << cpu().rip;
        const bool has_error = t.vector == X86_GP || t.vector == X86_PF;
        const frame f = frame_at(cpu().gpr[X86_RSP] + (has_error ? 8 : 0));
        EXPECT_EQ(f.rip, kKernelCode + t.frame_rip);
        EXPECT_NE(f.rflags & kFlagTF, 0u) << "the frame keeps TF for the return";
        EXPECT_EQ(cpu().rflags & kFlagTF, 0u) << "the handler runs unstepped";
        if (t.insns == rep_movsb) {
            EXPECT_EQ(cpu().gpr[X86_RCX], 2u) << "one iteration, then the trap";
        }
        if (t.vector == X86_DB) {
            EXPECT_EQ(cpu().dr[6], 0xFFFF0FF0 | kDr6SingleStep);
            EXPECT_EQ(f.rflags & kFlagRF, 0u) << "a trap's frame has RF clear";
        }
    }
}

// iretq that restores TF: no trap after the iretq itself, one after the
// first instruction it returns to.
TEST_F(X86SystemGuest, IretqRestoringTheTrapFlagStepsTheInstructionItReturnsTo) {
    const uint64_t frame_at_rsp = kData + 0x100;
    const uint64_t frame_words[5] = {kKernelCode + 0x100, kKernelCs, kFlagFixed | kFlagTF, kKernelStack, kKernelDs};
    memcpy(ram(frame_at_rsp), frame_words, sizeof frame_words);
    put(kKernelCode, iretq);
    put(kKernelCode + 0x100, cat({{0xB8, 1, 0, 0, 0}, jmp_self}));  // mov eax, 1
    enter(0, kKernelCode, frame_at_rsp);
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_DB)) << "rip " << std::hex << cpu().rip;
    const frame f = frame_at(cpu().gpr[X86_RSP]);
    EXPECT_EQ(f.rip, kKernelCode + 0x105);
    EXPECT_EQ(cpu().gpr[X86_RAX], 1u);
}

// syscall with TF masked by SFMASK enters the kernel unstepped; sysret that
// restores TF steps from the user instruction after it.
TEST_F(X86SystemGuest, SyscallMasksTheTrapFlagAndSysretRestoresIt) {
    cpu().efer |= kEferSCE;
    cpu().star = (uint64_t{0x23} << 48) | (uint64_t{kKernelCs} << 32);
    cpu().lstar = kSyscallEntry;
    cpu().sfmask = kFlagTF | kFlagIF;
    put(kUserCode, cat({syscall_insn, {0xB9, 5, 0, 0, 0}, jmp_self}));
    put(kSyscallEntry, cat({{0x48, 0x89, 0xC8}, sysretq}));  // mov rax, rcx; sysretq
    enter(3, kUserCode, kUserStack);
    cpu().rflags = kFlagFixed | kFlagTF;
    ASSERT_TRUE(run_to_halt());
    ASSERT_TRUE(halted_in(X86_DB)) << "rip " << std::hex << cpu().rip;
    EXPECT_EQ(cpu().gpr[X86_RAX], kUserCode + 2) << "the kernel's instructions ran";
    const frame f = frame_at(cpu().gpr[X86_RSP]);
    EXPECT_EQ(f.rip, kUserCode + 7) << "the trap follows the first user instruction after sysret";
    EXPECT_EQ(f.cs, kUserCs);
    EXPECT_EQ(cpu().gpr[X86_RCX], 5u);
}

// #AC(0): a misaligned access at CPL 3 with both CR0.AM and RFLAGS.AC.
TEST_F(X86SystemGuest, MisalignedUserAccessesRaiseAlignmentChecks) {
    struct ac_case {
        const char *name;
        code insn;
        uint64_t rbx;
        uint8_t cpl;
        bool am, ac;
        bool faults;
    };
    const code load = {0x48, 0x8B, 0x03};  // mov rax, [rbx]
    const code store16 = {0x66, 0x89, 0x03};  // mov [rbx], ax
    const ac_case cases[] = {
        {"misaligned qword load", load, kData + 4, 3, true, true, true},
        {"misaligned word store", store16, kData + 1, 3, true, true, true},
        {"misaligned push", {0x53}, kData, 3, true, true, true},  // rsp is made misaligned below
        {"rep stosw at an odd address", {0xF3, 0x66, 0xAB}, kData + 1, 3, true, true, true},
        {"aligned load", load, kData + 8, 3, true, true, false},
        {"byte load at any address", {0x8A, 0x03}, kData + 3, 3, true, true, false},
        {"AC clear", load, kData + 4, 3, true, false, false},
        {"CR0.AM clear", load, kData + 4, 3, false, true, false},
        {"CPL 0", load, kData + 4, 0, true, true, false},
    };
    for (const ac_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        const uint64_t at = t.cpl ? kUserCode : kKernelCode;
        put(at, cat({t.insn, ud2}));
        enter(t.cpl, at, t.insn == code{0x53} ? kUserStack - 4 : kUserStack);
        cpu().cr0 = t.am ? cpu().cr0 | kCr0AM : cpu().cr0 & ~kCr0AM;
        cpu().rflags = kFlagFixed | (t.ac ? kFlagAC : 0);
        cpu().gpr[X86_RBX] = t.rbx;
        cpu().gpr[X86_RDI] = t.rbx;  // the string forms' destination
        cpu().gpr[X86_RCX] = 4;
        // The translation is cached first, so the inline path is the one tried.
        uint64_t warm;
        ASSERT_TRUE(x86_read(m_, t.rbx & ~uint64_t{7}, 8, &warm));
        ASSERT_TRUE(run_to_halt());
        if (!t.faults) {
            EXPECT_TRUE(halted_in(X86_UD)) << "rip " << std::hex << cpu().rip;
            continue;
        }
        ASSERT_TRUE(halted_in(X86_AC)) << "rip " << std::hex << cpu().rip;
        EXPECT_EQ(u64(cpu().gpr[X86_RSP]), 0u) << "error code";
        EXPECT_EQ(frame_at(cpu().gpr[X86_RSP] + 8).rip, at);
    }
}

// A misaligned access at CPL 3 under alignment checking that also faults on
// its pages or its address: the manuals rank #GP, #SS and #PF above #AC, so
// the access's own fault is delivered, with its error code and CR2.
TEST_F(X86SystemGuest, FaultsOfAMisalignedAccessComeBeforeItsAlignmentCheck) {
    struct order_case {
        const char *name;
        code insn;
        uint64_t rbx;       // the operand's address ([rbx]; push: rsp)
        uint64_t test_pte;  // kTestPage's entry
        uint8_t vector;
        uint32_t error;
        uint64_t cr2;       // for #PF
    };
    const uint64_t absent = 0, read_only = kTestPage | kP | kU, present = kTestPage | kP | kW | kU;
    const code load = {0x48, 0x8B, 0x03};   // mov rax, [rbx]
    const code store = {0x48, 0x89, 0x03};  // mov [rbx], rax
    const code push = {0x53};               // push rbx, with rsp = rbx below
    const code fld = {0xDD, 0x03};          // fld qword [rbx]
    const code fst = {0xDD, 0x13};          // fst qword [rbx]
    const code fnstenv = {0xD9, 0x33};      // fnstenv [rbx]
    const uint64_t odd = kTestPage + 0x104;
    const order_case cases[] = {
        {"load from an absent page", load, odd, absent, X86_PF, 0x4, odd},
        {"store to a read-only page", store, odd, read_only, X86_PF, 0x7, odd},
        {"load crossing into an absent page", load, kTestPage - 4, absent, X86_PF, 0x4, kTestPage},
        {"push onto an absent page", push, odd + 8, absent, X86_PF, 0x6, odd},
        {"fld m64 from an absent page", fld, odd, absent, X86_PF, 0x4, odd},
        {"fst m64 to a read-only page", fst, odd, read_only, X86_PF, 0x7, odd},
        {"fnstenv to a read-only page", fnstenv, kTestPage + 0x102, read_only, X86_PF, 0x7, kTestPage + 0x102},
        {"load at a non-canonical address", load, 0x8000000000000004, present, X86_GP, 0, 0},
        {"push with a non-canonical rsp", push, 0x800000000000000C, present, X86_SSF, 0, 0},
        {"the same load on a present page", load, odd, present, X86_AC, 0, 0},
    };
    for (const order_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        set_u64(pte_address(kTestPage), t.test_pte);
        put(kUserCode, cat({t.insn, ud2}));
        enter(3, kUserCode, t.insn == push ? t.rbx : kUserStack);
        cpu().cr0 |= kCr0AM;
        cpu().rflags = kFlagFixed | kFlagAC;
        cpu().gpr[X86_RBX] = t.rbx;
        cpu().cr2 = 0;
        ASSERT_TRUE(run_to_halt());
        if (!halted_in(t.vector)) {
            ADD_FAILURE() << "halted at " << std::hex << cpu().rip << ", not in vector " << std::dec << int(t.vector);
            continue;
        }
        EXPECT_EQ(u64(cpu().gpr[X86_RSP]), t.error) << "error code";
        EXPECT_EQ(frame_at(cpu().gpr[X86_RSP] + 8).rip, kUserCode);
        if (t.vector == X86_PF) {
            EXPECT_EQ(cpu().cr2, t.cr2);
        }
    }
}

// The CPU model is GenuineIntel's: 66 on every near branch is ignored in
// 64-bit mode.  Relative forms keep a 32-bit displacement and never
// truncate the target to 16 bits; jmp and call r/m read an 8-byte target;
// call pushes and ret pops an 8-byte return address; loop and jrcxz branch
// to the whole target.  (The host, where it is AMD's, honours 66: these
// cannot run against it.)  Every target is above 64 KiB, so a truncation
// lands far from the hlt sled.
TEST_F(X86SystemGuest, OperandSizePrefixOnNearBranchesIsIgnored) {
    struct branch_case {
        const char *name;
        code insn;
        uint64_t target;     // offset from kKernelCode
        uint64_t rsp_delta;  // rsp after the branch less rsp before
        bool pushes;         // an 8-byte return address of kKernelCode + insn size
    };
    const uint64_t far_target = 0x100;
    const code mem_target = le32(uint32_t(kData));
    const branch_case cases[] = {
        {"66 jmp rel32", {0x66, 0xE9, 0xFA, 0x00, 0x00, 0x00}, 0x100, 0, false},
        {"66 jmp rel8", {0x66, 0xEB, 0x7C}, 0x7F, 0, false},
        {"66 je rel32", {0x66, 0x0F, 0x84, 0xF9, 0x00, 0x00, 0x00}, 0x100, 0, false},
        {"66 jz rel8", {0x66, 0x74, 0x7C}, 0x7F, 0, false},
        {"66 call rel32", {0x66, 0xE8, 0xFA, 0x00, 0x00, 0x00}, 0x100, uint64_t(-8), true},
        {"66 jmp rax", {0x66, 0xFF, 0xE0}, far_target, 0, false},
        {"66 jmp [abs]", cat({{0x66, 0xFF, 0x24, 0x25}, mem_target}), far_target, 0, false},
        {"66 call rax", {0x66, 0xFF, 0xD0}, far_target, uint64_t(-8), true},
        {"66 call [abs]", cat({{0x66, 0xFF, 0x14, 0x25}, mem_target}), far_target, uint64_t(-8), true},
        {"66 rex.w call rax", {0x66, 0x48, 0xFF, 0xD0}, far_target, uint64_t(-8), true},
        {"66 ret", {0x66, 0xC3}, far_target, 8, false},
        {"66 ret imm16", {0x66, 0xC2, 0x10, 0x00}, far_target, 8 + 0x10, false},
        {"66 loop rel8", {0x66, 0xE2, 0x7C}, 0x7F, 0, false},
        {"66 jrcxz rel8", {0x66, 0xE3, 0x7C}, 0x7F, 0, false},
    };
    for (const branch_case &t : cases) {
        SCOPED_TRACE(t.name);
        build_tables();
        // rel8 forms land on kKernelCode + 0x7F, the others on + 0x100: a
        // hlt sled covers both.
        put(kKernelCode, t.insn);
        code sled(0x100, 0xF4);
        put(kKernelCode + 0x7F, sled);
        const uint64_t target = kKernelCode + t.target;
        cpu().gpr[X86_RAX] = target;
        set_u64(kData, target);
        set_u64(kKernelStack, target);  // what ret pops
        cpu().gpr[X86_RCX] = t.insn[1] == 0xE2 ? 2 : 0;
        cpu().rflags = kFlagFixed | kFlagZF;
        if (!run_to_halt()) {
            ADD_FAILURE() << "never halted: the branch went elsewhere";
            continue;
        }
        EXPECT_EQ(cpu().rip, target + 1) << std::hex << cpu().rip;
        EXPECT_EQ(cpu().gpr[X86_RSP], kKernelStack + t.rsp_delta);
        if (t.pushes) {
            EXPECT_EQ(u64(kKernelStack - 8), kKernelCode + t.insn.size());
        }
    }
}

}  // namespace
