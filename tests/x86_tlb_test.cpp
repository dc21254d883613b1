// The system interpreter's translation cache: invlpg of any 4 KiB page of a
// large page drops the whole large page, invlpg of a 4 KiB page keeps every
// other entry, and a CR3 write keeps global pages exactly while CR4.PGE is
// set.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;
constexpr uint64_t kCode = 0x10000;
constexpr uint64_t kSmallA = 0x20000, kSmallB = 0x21000, kOtherFrame = 0x30000;
constexpr uint64_t kLarge2M = 0x200000;      // linear 2-4 MiB: a 2 MiB page
constexpr uint64_t kLarge1G = 0x40000000;    // linear 1-2 GiB: a 1 GiB page
constexpr uint64_t kPresentWritable = 3, kLarge = 0x80, kGlobal = 0x100;

// A machine whose tables map 0-2 MiB with 4 KiB pages, 2-4 MiB with one
// 2 MiB page and 1-2 GiB with one 1 GiB page (onto physical 0).
class Paged {
public:
    Paged() {
        vm_->platform = VM_PLATFORM_PC;
        ok_ = boot_setup_linux(vm_) == 0 && system_cpu_init(vm_) == 0;
        if (!ok_) return;
        uint8_t *ram = vm_->guest_mem;
        memset(ram + kPml4, 0, 0x4000);
        put(kPml4, kPdpt | kPresentWritable);
        put(kPdpt, kPd | kPresentWritable);
        put(kPdpt + 8, 0 | kPresentWritable | kLarge);  // 1 GiB page at physical 0
        put(kPd, kPt | kPresentWritable);
        put(kPd + 8, 0x200000 | kPresentWritable | kLarge);  // 2 MiB page at physical 2 MiB
        for (uint64_t page = 0; page < 512; page++) put(kPt + 8 * page, (page << 12) | kPresentWritable);
        // Every physical 4 KiB page starts with its own address.
        for (uint64_t p = 0; p < 0x800000; p += 0x1000) {
            if (p < kPml4 || p >= kPml4 + 0x4000) put(p, p);
        }
        cpu().cr3 = kPml4;
        cpu().rip = kCode;
        x86_tlb_flush(m());
    }
    ~Paged() {
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    bool ok() const { return ok_; }

    void put(uint64_t paddr, uint64_t v) { memcpy(vm_->guest_mem + paddr, &v, 8); }
    x86_machine *m() const { return vm_->system_cpu; }
    x86_cpu &cpu() const { return vm_->system_cpu->cpu; }
    uint64_t read(uint64_t linear) {
        uint64_t v = 0;
        EXPECT_TRUE(x86_read(m(), linear, 8, &v)) << std::hex << linear;
        return v;
    }
    // mov cr3, rax with rax = CR3, through the instruction itself.
    x86_step_result reload_cr3() {
        const uint8_t mov_cr3[] = {0x0F, 0x22, 0xD8};
        memcpy(vm_->guest_mem + kCode, mov_cr3, sizeof mov_cr3);
        cpu().rip = kCode;
        cpu().gpr[X86_RAX] = cpu().cr3;
        return x86_step(m());
    }

private:
    device_record record_;
    vm_instance *vm_ = record_.vm();
    bool ok_ = false;
};

TEST(Tlb, InvlpgOfOnePageOfALargePageDropsAllOfIt) {
    struct row {
        const char *why;
        uint64_t linear, entry, remapped;
        uint64_t want_before, want_after;
    };
    const row rows[] = {
        {"2 MiB", kLarge2M, kPd + 8, 0x400000 | kPresentWritable | kLarge, 0x201000, 0x401000},
        // Physical 1 GiB is outside RAM: reads there give all ones.
        {"1 GiB", kLarge1G, kPdpt + 8, 0x40000000 | kPresentWritable | kLarge, 0x1000, ~uint64_t{0}},
    };
    for (const row &r : rows) {
        Paged t;
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.read(r.linear + 0x1000), r.want_before) << r.why;
        t.read(r.linear + 0x5000);
        t.put(r.entry, r.remapped);
        x86_tlb_flush_page(t.m(), r.linear + 0x5000);
        EXPECT_EQ(t.read(r.linear + 0x1000), r.want_after) << r.why;
    }
}

TEST(Tlb, InvlpgOfA4KPageDropsItAloneAndLargePagesStay) {
    Paged t;
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.read(kSmallA), kSmallA);
    EXPECT_EQ(t.read(kSmallB), kSmallB);
    EXPECT_EQ(t.read(kLarge2M + 0x3000), 0x203000u);
    t.put(kPt + 8 * (kSmallA >> 12), kOtherFrame | kPresentWritable);
    t.put(kPt + 8 * (kSmallB >> 12), kOtherFrame | kPresentWritable);
    t.put(kPd + 8, 0x400000 | kPresentWritable | kLarge);
    x86_tlb_flush_page(t.m(), kSmallA);
    EXPECT_EQ(t.read(kSmallA), kOtherFrame) << "invlpg left its own page";
    // The processor may keep the others until they are invalidated; this
    // cache does, so that one invlpg costs one page.
    EXPECT_EQ(t.read(kSmallB), kSmallB);
    EXPECT_EQ(t.read(kLarge2M + 0x3000), 0x203000u);
    x86_tlb_flush_page(t.m(), kSmallB);
    EXPECT_EQ(t.read(kSmallB), kOtherFrame);
}

TEST(Tlb, ACr3WriteKeepsGlobalPagesOnlyWithPge) {
    struct row {
        const char *why;
        bool pge, global_bit;
        bool kept;
    };
    const row rows[] = {
        {"global page, CR4.PGE set", true, true, true},
        {"global page, CR4.PGE clear", false, true, false},
        {"page without G, CR4.PGE set", true, false, false},
    };
    for (const row &r : rows) {
        Paged t;
        ASSERT_TRUE(t.ok());
        if (r.pge) {
            t.cpu().cr4 |= kCr4PGE;
        } else {
            t.cpu().cr4 &= ~kCr4PGE;
        }
        t.put(kPt + 8 * (kSmallA >> 12), kSmallA | kPresentWritable | (r.global_bit ? kGlobal : 0));
        EXPECT_EQ(t.read(kSmallA), kSmallA) << r.why;
        t.put(kPt + 8 * (kSmallA >> 12), kOtherFrame | kPresentWritable);
        ASSERT_EQ(t.reload_cr3(), X86_STEP_DONE) << r.why;
        EXPECT_EQ(t.read(kSmallA), r.kept ? kSmallA : kOtherFrame) << r.why;
        // invlpg drops a global page too.
        x86_tlb_flush_page(t.m(), kSmallA);
        EXPECT_EQ(t.read(kSmallA), kOtherFrame) << r.why;
    }
}

// A CR3 write drops what was cached of every non-global page, however many
// were filled since the last one (the cache remembers a bounded number of
// them and looks at every entry past that), and keeps every global one.
TEST(Tlb, ACr3WriteDropsEveryNonGlobalPageFilledSinceTheLast) {
    constexpr uint64_t kMoved = 0x400000;  // where the 4 KiB pages move to
    struct row {
        const char *why;
        unsigned pages;  // 4 KiB pages touched, every eighth global
        bool written;    // written as well as read: a second entry each
        unsigned cr3_writes_before;  // of those, touched before an earlier CR3 write
    };
    const row rows[] = {
        {"a few pages read", 16, false, 0},
        {"pages read and written, as many entries as are remembered", 256, true, 0},
        {"one entry more than are remembered", 257, true, 0},
        {"nearly every slot", 470, true, 0},
        {"filled before and after an earlier CR3 write", 300, true, 150},
    };
    for (const row &r : rows) {
        Paged t;
        ASSERT_TRUE(t.ok());
        t.cpu().cr4 |= kCr4PGE;
        // The pages 0x20-0x1FF but the page tables' own.
        uint64_t pages[512];
        unsigned n = 0;
        for (uint64_t page = 0x20; page < 0x200 && n < r.pages; page++)
            if (page < (kPml4 >> 12) || page > (kPt >> 12)) pages[n++] = page;
        ASSERT_EQ(n, r.pages) << r.why;
        const auto global = [](unsigned i) { return i % 8 == 3; };
        for (unsigned i = 0; i < n; i++)
            t.put(kPt + 8 * pages[i], (pages[i] << 12) | kPresentWritable | (global(i) ? kGlobal : 0));
        // The 2 MiB page is global, the 1 GiB one not.
        t.put(kPd + 8, 0x200000 | kPresentWritable | kLarge | kGlobal);
        const auto touch = [&](unsigned from, unsigned to) {
            for (unsigned i = from; i < to; i++) {
                const uint64_t linear = pages[i] << 12;
                EXPECT_EQ(t.read(linear), linear) << r.why;
                if (r.written) {
                    EXPECT_TRUE(x86_write(t.m(), linear, 8, linear)) << r.why;
                }
            }
        };
        touch(0, r.cr3_writes_before);
        if (r.cr3_writes_before != 0) {
            ASSERT_EQ(t.reload_cr3(), X86_STEP_DONE) << r.why;
        }
        touch(r.cr3_writes_before, n);
        EXPECT_EQ(t.read(kLarge2M + 0x7000), 0x207000u) << r.why;
        EXPECT_EQ(t.read(kLarge1G + 0x9000), 0x9000u) << r.why;
        for (unsigned i = 0; i < n; i++)
            t.put(kPt + 8 * pages[i], ((pages[i] << 12) + kMoved) | kPresentWritable | (global(i) ? kGlobal : 0));
        t.put(kPd + 8, 0x400000 | kPresentWritable | kLarge | kGlobal);
        t.put(kPdpt + 8, 0x40000000 | kPresentWritable | kLarge);
        ASSERT_EQ(t.reload_cr3(), X86_STEP_DONE) << r.why;
        for (unsigned i = 0; i < n; i++) {
            const uint64_t linear = pages[i] << 12;
            EXPECT_EQ(t.read(linear), global(i) ? linear : linear + kMoved) << r.why << ", page " << std::hex << linear;
            if (r.written && !global(i)) {
                // Written through a fresh walk, to its new frame.
                EXPECT_TRUE(x86_write(t.m(), linear, 8, 0x5A5A)) << r.why;
                EXPECT_EQ(t.read(linear), 0x5A5Au) << r.why;
            }
        }
        EXPECT_EQ(t.read(kLarge2M + 0x7000), 0x207000u) << r.why << ": a global 2 MiB page";
        EXPECT_EQ(t.read(kLarge1G + 0x9000), ~uint64_t{0}) << r.why << ": a 1 GiB page without G";
        // The global 2 MiB page is still counted in its region: invlpg of
        // another of its 4 KiB pages drops the one cached.
        x86_tlb_flush_page(t.m(), kLarge2M + 0x1000);
        EXPECT_EQ(t.read(kLarge2M + 0x7000), 0x407000u) << r.why;
    }
}

// A slot that held a non-global page and then a global one keeps the global
// one across a CR3 write.
TEST(Tlb, ACr3WriteKeepsAGlobalPageInASlotANonGlobalOneHeldBefore) {
    Paged t;
    ASSERT_TRUE(t.ok());
    t.cpu().cr4 |= kCr4PGE;
    EXPECT_EQ(t.read(kSmallA), kSmallA);
    // Linear 1 GiB + kSmallA takes kSmallA's slot (1 GiB is a multiple of
    // the cache's 1024 pages).
    t.put(kPdpt + 8, 0 | kPresentWritable | kLarge | kGlobal);
    EXPECT_EQ(t.read(kLarge1G + kSmallA), kSmallA);
    t.put(kPdpt + 8, 0x40000000 | kPresentWritable | kLarge | kGlobal);
    t.put(kPt + 8 * (kSmallA >> 12), kOtherFrame | kPresentWritable);
    ASSERT_EQ(t.reload_cr3(), X86_STEP_DONE);
    EXPECT_EQ(t.read(kLarge1G + kSmallA), kSmallA) << "the global page left";
    EXPECT_EQ(t.read(kSmallA), kOtherFrame);
}

}  // namespace
