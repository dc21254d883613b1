// The system interpreter's decoded-instruction cache: code the guest
// rewrites runs as rewritten, whichever linear address the write goes
// through, and code it never touches again keeps running from the cache.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "x86/decode_cache.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

constexpr uint64_t kAlias = 0x40000000;  // a second mapping of the first 2 MiB

class Machine {
public:
    Machine() : vm_(record_.vm()) {
        vm_->platform = VM_PLATFORM_PC;
        ok_ = boot_setup_linux(vm_) == 0 && system_cpu_init(vm_) == 0;
        if (!ok_) return;
        // PDPT entry 1 maps 1 GiB up to the same first page directory, so
        // linear kAlias + x reaches physical x.
        uint64_t entry;
        memcpy(&entry, vm_->guest_mem + GUEST_PDPT, 8);
        memcpy(vm_->guest_mem + GUEST_PDPT + 8, &entry, 8);
    }
    ~Machine() {
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    bool ok() const { return ok_; }
    x86_cpu &cpu() { return vm_->system_cpu->cpu; }
    x86_machine *machine() { return vm_->system_cpu; }
    void load(const std::vector<uint8_t> &code) { load(vm_->entry_point, code); }
    void load(uint64_t at, const std::vector<uint8_t> &code) { memcpy(vm_->guest_mem + at, code.data(), code.size()); }
    // Runs until rip reaches `stop`, at most `limit` steps.
    bool run_to(uint64_t stop, int limit = 10000) {
        for (int i = 0; i < limit; i++) {
            if (cpu().rip == stop) return true;
            if (x86_step(vm_->system_cpu) != X86_STEP_DONE) return false;
        }
        return false;
    }
    uint64_t entry() const { return vm_->entry_point; }
    // The retirement count of the page holding guest physical `paddr`.
    auto &generation(uint64_t paddr) { return vm_->system_cpu->decode_cache->page_generation[paddr >> 12]; }

private:
    device_record record_;
    vm_instance *vm_;
    bool ok_ = false;
};

// The guest runs `mov eax, imm32` (B8 imm32) twice around a store that
// rewrites the immediate: the second run must see the new value, also where
// the mov ends in its page's last bytes (kept in the cache) or crosses into
// the next page (never kept).
TEST(X86DecodeCache, RewrittenCodeRunsAsRewritten) {
    struct row {
        const char *why;
        uint64_t store_base;  // linear address the store goes through
        uint64_t at;          // where the code starts in its page (entry point's page + 0x1000 = the next page)
    };
    const row rows[] = {
        {"a store through the same linear address", 0, 0x200},
        {"a store through another mapping of the same page", kAlias, 0x200},
        {"the mov in the last five bytes of its page", 0, 0x1000 - 5},
        {"the mov across the end of its page", 0, 0x1000 - 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        Machine m;
        ASSERT_TRUE(m.ok());
        const uint64_t entry = (m.entry() & ~uint64_t{0xFFF}) + r.at;
        // 0: mov eax, 0x11111111        (5 bytes; its immediate at +1)
        // 5: add ebx, eax               (01 C3)
        // 7: mov dword [rdi], 0x22222222 (C7 07 imm32)
        // 13: dec ecx; jnz 0            (FF C9 75 F1)
        // 17: hlt
        const std::vector<uint8_t> code = {0xB8, 0x11, 0x11, 0x11, 0x11, 0x01, 0xC3, 0xC7, 0x07, 0x22, 0x22,
                                           0x22, 0x22, 0xFF, 0xC9, 0x75, 0xEF, 0xF4};
        m.load(entry, code);
        m.cpu().rip = entry;
        m.cpu().gpr[X86_RDI] = r.store_base + entry + 1;
        m.cpu().gpr[X86_RCX] = 3;
        m.cpu().gpr[X86_RBX] = 0;
        ASSERT_TRUE(m.run_to(entry + 17)) << "rip " << std::hex << m.cpu().rip << " vector " << int(m.cpu().fault_vector);
        // Three passes: the first with the old immediate, two with the new.
        EXPECT_EQ(m.cpu().gpr[X86_RBX], 0x11111111ull + 2 * 0x22222222ull);
    }
}

// Data writes to a page that holds no code leave the cached code alone, and
// a page written once can hold cached code again.
TEST(X86DecodeCache, CodeKeepsRunningAfterWritesElsewhere) {
    Machine m;
    ASSERT_TRUE(m.ok());
    const uint64_t entry = m.entry();
    // 0: inc qword [rdi]; 3: inc rdx; 6: cmp rdx, rsi; 9: jne 0; 11: hlt
    const std::vector<uint8_t> code = {0x48, 0xFF, 0x07, 0x48, 0xFF, 0xC2, 0x48, 0x39, 0xF2, 0x75, 0xF5, 0xF4};
    m.load(code);
    m.cpu().gpr[X86_RDI] = 0x500000;
    m.cpu().gpr[X86_RSI] = 1000;
    ASSERT_TRUE(m.run_to(entry + 11, 10000));
    EXPECT_EQ(m.cpu().gpr[X86_RDX], 1000u);
}

// An instruction in the last bytes of a page is kept like any other once
// it is decoded (a hot loop across a page boundary would otherwise decode it
// on every pass); one that crosses into the next page never is.
TEST(X86DecodeCache, InstructionsEndingAtThePageEndAreKept) {
    Machine m;
    ASSERT_TRUE(m.ok());
    const uint64_t page_end = (m.entry() & ~uint64_t{0xFFF}) + 0x1000;
    struct row {
        const char *why;
        uint64_t at;
        bool kept;
    };
    const row rows[] = {
        {"mov eax, imm32 ending at the last byte", page_end - 5, true},
        {"a one-byte nop at the last byte", page_end - 1, true},
        {"mov eax, imm32 across the boundary", page_end - 4, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::vector<uint8_t> code = r.at == page_end - 1 ? std::vector<uint8_t>{0x90}
                                                               : std::vector<uint8_t>{0xB8, 1, 2, 3, 4};
        m.load(r.at, code);
        x86_decode_cache_flush(m.machine());
        m.cpu().rip = r.at;
        x86_insn scratch;
        ASSERT_NE(x86_decode_cached(m.machine(), &scratch), nullptr);
        const x86_insn *again = x86_decode_cached(m.machine(), &scratch);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->length, code.size());
        EXPECT_EQ(again != &scratch, r.kept);
    }
}

// A page's code retired 2^32 times still never revives what was decoded from
// it before: the count of retirements does not wrap.
TEST(X86DecodeCache, RetirementsNeverWrapBackToAStaleDecode) {
    Machine m;
    ASSERT_TRUE(m.ok());
    const uint64_t entry = m.entry();
    // 0: mov eax, 0x11111111; 5: mov dword [rdi], 0x22222222 (the immediate at 1); 11: hlt
    m.load({0xB8, 0x11, 0x11, 0x11, 0x11, 0xC7, 0x07, 0x22, 0x22, 0x22, 0x22, 0xF4});
    m.cpu().gpr[X86_RDI] = entry + 1;
    ASSERT_TRUE(m.run_to(entry + 5));
    ASSERT_EQ(m.cpu().gpr[X86_RAX], 0x11111111u);
    // As if the page had been written 2^32 - 1 times since, each time with
    // code decoded from it: the store below is the 2^32nd.
    m.generation(entry) += 0xFFFFFFFFull;
    ASSERT_TRUE(m.run_to(entry + 11));
    m.cpu().rip = entry;
    ASSERT_TRUE(m.run_to(entry + 5));
    EXPECT_EQ(m.cpu().gpr[X86_RAX], 0x22222222u) << "the decode from before the store ran again";
}

}  // namespace
