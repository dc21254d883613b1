// Guest RAM, identity page tables, GDT and the built-in image placement, on
// records built by hand and taken through boot_setup_linux.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "builtin_guest.h"
#include "support/boot_record.h"

namespace {

// Builds machine records with chosen settings, runs boot_setup_linux on them and reads guest
// memory back at fixed physical addresses. Most tests go through booted_record, which gives them
// the result, the record and the memory; the refused-mapping test makes its own record in a forked
// child, because it lowers a limit of the whole process. Together they check the RAM size and its
// refusals, each paging and GDT word, where the image lands, what stays zero and how much host
// memory set-up commits.
constexpr uint64_t kMiB = 1ull << 20;

// The expected size is the larger of memory_mb and 16, shifted left by 20: 17 gives 17 << 20 =
// 0x1100000, while 15 gives the floor, 0x1000000.
TEST(BootRam, SizeIsMemoryMbWithASixteenMiBFloor) {
    struct row {
        uint64_t memory_mb;
        uint64_t bytes;
        const char *why;
    };
    const row rows[] = {
        {0, 0x1000000, "zero is raised to the floor"},
        {1, 0x1000000, "below the floor"},
        {15, 0x1000000, "just below the floor"},
        {16, 0x1000000, "exactly the floor"},
        {17, 0x1100000, "above the floor: as configured"},
        {128, 0x8000000, "the default"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        booted_record boot({.memory_mb = r.memory_mb});
        ASSERT_EQ(boot.result(), 0);
        ASSERT_NE(boot.mem(), nullptr);
        EXPECT_EQ(boot.vm().guest_mem_size, r.bytes);
        // The whole size is really mapped and writable.
        const_cast<uint8_t *>(boot.mem())[r.bytes - 1] = 1;
    }
}

// A size in bytes has to fit 64 bits, and memory_mb << 20 overflows from 2^44 upwards. The last
// row, 2^44 - 1, gives 2^64 - 2^20 bytes, which does fit, so there the mapping itself has to fail.
// Either way the record must keep a null guest_mem and a size of 0, and the message must name the
// configured number.
TEST(BootRam, MemoryMbWithoutAByteCountIsRefusedNotWrapped) {
    struct row {
        uint64_t memory_mb;
        const char *message;
        const char *why;
    };
    const row rows[] = {
        {1ull << 44, "Failed to allocate 17592186044416 MB guest RAM", "2^44 MiB shifts to 0, would wrap to the floor"},
        {UINT64_MAX, "Failed to allocate 18446744073709551615 MB guest RAM", "largest configurable value"},
        {(1ull << 44) + 17, "Failed to allocate 17592186044433 MB guest RAM", "would wrap to a 17 MiB mapping"},
        {(1ull << 44) - 1, "Failed to allocate 17592186044415 MB guest RAM", "fits, but no host maps 16 EiB"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        booted_record boot({.memory_mb = r.memory_mb});
        EXPECT_EQ(boot.result(), -1);
        EXPECT_EQ(boot.mem(), nullptr);
        EXPECT_EQ(boot.vm().guest_mem_size, 0u);
        EXPECT_STREQ(boot.vm().error, r.message);
    }
}

// Runs in a child whose address space cannot grow by 16 MiB.
int boot_with_address_space_exhausted(uint64_t memory_mb, const char *expected_message) {
    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    vm->memory_mb = memory_mb;
    // The first number in statm is the total program size in pages, which is what RLIMIT_AS
    // restricts once multiplied by the page size.
    unsigned long vm_pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &vm_pages) != 1) return 10;
    fclose(statm);
    // Leaves 8 MiB of headroom: small allocations still work, but the 16 MiB floor does not fit. A
    // request for 4 MiB would fit if it were not raised to the floor, and the child would then
    // return 12.
    const rlim_t limit = static_cast<rlim_t>(vm_pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 8 * kMiB;
    const struct rlimit rl = {limit, limit};
    // Lowers the hard limit too, which an unprivileged process cannot raise again, so this must
    // never run in the test process itself.
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 11;
    if (boot_setup_linux(vm) != -1) return 12;
    if (vm->guest_mem != nullptr) return 13;
    if (strcmp(vm->error, expected_message) != 0) return 14;
    return 0;
}

TEST(BootRam, RefusedMappingReportsTheConfiguredSizeNotTheFloor) {
    struct row {
        uint64_t memory_mb;
        const char *message;
    };
    const row rows[] = {
        {4, "Failed to allocate 4 MB guest RAM"},
        {64, "Failed to allocate 64 MB guest RAM"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        // Empties the stdio buffers before the fork, so the child does not start with a copy of
        // pending output.
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // _exit ends the child without running exit handlers or going on to the remaining tests;
        // the exit code carries the step that failed back to the parent.
        if (child == 0) _exit(boot_with_address_space_exhausted(r.memory_mb, r.message));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: set-up, 12: not refused, 13: guest_mem set, 14: wrong message";
    }
}

// The low bits of a table entry are flags: 0x71003 is the table at 0x71000, present and writable,
// and 0x83 adds the bit that makes a directory entry a 2 MiB page. The zero rows check that the
// tables end where they should.
TEST(BootTables, PageTableAndGdtWordsAreTheSameForEveryRamSize) {
    struct word {
        uint64_t addr;
        uint64_t value;
        const char *why;
    };
    const word words[] = {
        {0x70000, 0x71003, "PML4[0]: the PDPT"},
        {0x70008, 0, "PML4[1]: nothing above 512 GiB"},
        {0x70ff8, 0, "PML4[511]"},
        {0x71000, 0x72003, "PDPT[0]: first page directory"},
        {0x71008, 0x73003, "PDPT[1]"},
        {0x71010, 0x74003, "PDPT[2]"},
        {0x71018, 0x75003, "PDPT[3]"},
        {0x71020, 0, "PDPT[4]: nothing above 4 GiB"},
        {0x71ff8, 0, "PDPT[511]"},
        {0x72000, 0x83, "first 2 MiB page"},
        {0x72008, 0x200083, "second 2 MiB page"},
        {0x73000, 0x40000083, "first page of the second GiB"},
        {0x75ff8, 0xffe00083, "last page below 4 GiB"},
        {0x76000, 0, "null descriptor"},
        {0x76008, 0x00209a0000000000, "64-bit code segment, selector 0x08"},
        {0x76010, 0x0000920000000000, "data segment, selector 0x10"},
        {0x76018, 0, "the GDT has three descriptors"},
    };
    // 16 is the floor and 128 the default; the tables cover 4 GiB in both cases, however little
    // RAM lies behind them.
    for (uint64_t memory_mb : {16, 128}) {
        booted_record boot({.memory_mb = memory_mb});
        ASSERT_EQ(boot.result(), 0);
        for (const word &w : words) {
            EXPECT_EQ(boot.u64(w.addr), w.value) << std::hex << "0x" << w.addr << ": " << w.why << " (" << std::dec << memory_mb
                                                 << " MiB)";
        }
    }
}

TEST(BootTables, EveryPageDirectoryEntryMapsItsOwnTwoMiB) {
    booted_record boot({.memory_mb = 16});
    ASSERT_EQ(boot.result(), 0);
    // Four directories of 512 entries make 2048 pages of 2 MiB, which is 4 GiB. The directories
    // lie back to back, so one index walks through all of them: page 512 is read at 0x73000 and
    // must hold 0x40000083. The first wrong entry ends the test, which avoids thousands of
    // repeated messages.
    for (uint64_t page = 0; page < 2048; page++) {
        const uint64_t entry = boot.u64(0x72000 + 8 * page);
        ASSERT_EQ(entry, (page << 21) | 0x83) << "2 MiB page " << page;
    }
}

TEST(BootImage, BuiltinGuestIsPlacedForAnEmptyPathOrBuiltin) {
    for (const char *path : {"", "builtin"}) {
        SCOPED_TRACE(std::string("kernel_path \"") + path + "\"");
        // A command line is set on purpose, to show that the page at 0x20000 stays zero when the
        // built-in guest is used.
        booted_record boot({.memory_mb = 64, .kernel_path = path, .cmdline = "ignored without a kernel"});
        ASSERT_EQ(boot.result(), 0);
        EXPECT_EQ(boot.vm().entry_point, 0x100200u);
        EXPECT_EQ(memcmp(boot.mem() + 0x100200, builtin_guest_image, kBuiltinGuestSize), 0);
        EXPECT_TRUE(boot.zero(0x10000, 0x1000)) << "boot parameters page";
        EXPECT_TRUE(boot.zero(0x20000, 0x1000)) << "command line page";
    }
}

TEST(BootImage, WithTheBuiltinGuestNothingButTablesGdtAndImageIsWritten) {
    struct range {
        uint64_t start, length;
    };
    // Must stay sorted by address without overlaps, since the loop below checks the gap before
    // each range and an earlier start would make the unsigned length wrap.
    const range written[] = {
        {0x70000, 8},       // PML4[0]
        {0x71000, 32},      // PDPT[0..3]
        {0x72000, 0x4000},  // four page directories
        {0x76000, 24},      // GDT
        {0x100200, kBuiltinGuestSize},
    };
    booted_record boot({.memory_mb = 16});
    ASSERT_EQ(boot.result(), 0);
    uint64_t from = 0;
    for (const range &r : written) {
        // The first gap runs from 0 to 0x70000 and the next from 0x70008 to 0x71000. The
        // directories end at 0x76000, exactly where the GDT starts, so that gap has length 0.
        EXPECT_TRUE(boot.zero(from, r.start - from)) << std::hex << "0x" << from << "..0x" << r.start;
        from = r.start + r.length;
    }
    EXPECT_TRUE(boot.zero(from, boot.vm().guest_mem_size - from)) << "above the image";
}

long resident_pages() {
    long size = 0, resident = -1;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    // The second number is the resident set in pages; -1 stands for a failed read, which the
    // caller's check for a positive start value catches.
    if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(statm);
    return resident;
}

TEST(BootRam, AMachineCommitsOnlyThePagesItsSetUpTouches) {
    const long before = resident_pages();
    ASSERT_GT(before, 0);
    booted_record boot({.memory_mb = 128});
    ASSERT_EQ(boot.result(), 0);
    const long after = resident_pages();
    // A resident set that shrank counts as no growth, because a negative difference would turn
    // into a huge unsigned number.
    const uint64_t grown = static_cast<uint64_t>(after > before ? after - before : 0) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_LT(grown, 4 * kMiB) << "128 MiB of guest RAM must not be committed by set-up";
}

}  // namespace
