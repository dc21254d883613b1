// The guest-physical layout of both platforms on records built by hand: the
// RAM ranges, the bounds-checked guest-physical -> host lookup (compared
// with a 128-bit reference around every edge, and at the edges of the
// 64-bit space), and the e820 table.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <initializer_list>
#include <vector>

#include "pc/memory_map.h"
#include "support/device_record.h"

namespace {

// The 64-bit type matters: 5000 * kMiB is 5242880000, which does not fit in 32 bits.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// A record of `memory_mb` MiB whose guest RAM is a reserved, inaccessible
// mapping: real addresses to compare against, and nothing committed.
class mapped_record {
public:
    mapped_record(int32_t platform, uint64_t memory_mb) {
        vm_instance *vm = record_.vm();
        vm->platform = platform;
        vm->guest_mem_size = memory_mb * kMiB;
        // The lookup may only compute addresses in this mapping; a read or write through a
        // returned pointer would fault.
        void *mem = mmap(nullptr, vm->guest_mem_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, not null. Turning it into null lets the tests assert
        // on it and the destructor skip the unmapping.
        vm->guest_mem = mem == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mem);
    }
    ~mapped_record() {
        // Unmaps with the size held in the record, so a test must not change guest_mem_size after
        // construction. record_ is still alive here, because members are destroyed after this
        // body.
        if (vm()->guest_mem != nullptr) munmap(vm()->guest_mem, vm()->guest_mem_size);
    }
    vm_instance *vm() const { return record_.vm(); }

private:
    device_record record_;
};

TEST(MemoryMap, RamRangesKeepTheHoleFreeOnlyOnThePcPlatform) {
    struct row {
        int32_t platform;
        uint64_t memory_mb;
        std::vector<guest_ram_range> ranges;
        const char *why;
    };
    // A range is guest start, size and offset into the host mapping. For 3073 MiB on the pc
    // platform, the first 3072 MiB sit at guest 0 and the last one at guest 4 GiB, yet its host
    // offset is 3 GiB: the hole exists only in guest addresses and takes no space in the mapping.
    const row rows[] = {
        {VM_PLATFORM_MINIMAL, 16, {{0, 16 * kMiB, 0}}, "the smallest machine"},
        {VM_PLATFORM_MINIMAL, 5000, {{0, 5000 * kMiB, 0}}, "the default platform: one block at any size"},
        {VM_PLATFORM_PC, 64, {{0, 64 * kMiB, 0}}, "pc below the hole"},
        {VM_PLATFORM_PC, 3072, {{0, 3 * kGiB, 0}}, "pc ending exactly at the hole"},
        {VM_PLATFORM_PC, 3073, {{0, 3 * kGiB, 0}, {4 * kGiB, kMiB, 3 * kGiB}}, "one MiB past it goes to 4 GiB"},
        {VM_PLATFORM_PC, 5000, {{0, 3 * kGiB, 0}, {4 * kGiB, 5000 * kMiB - 3 * kGiB, 3 * kGiB}}, "pc past 4 GiB"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        mapped_record record(r.platform, r.memory_mb);
        ASSERT_NE(record.vm()->guest_mem, nullptr);
        guest_ram_range got[kMaxRamRanges];
        const int count = memory_map_ram_ranges(record.vm(), got);
        // Must stop the test on a mismatch, since the loop below indexes the expected ranges up to
        // count.
        ASSERT_EQ(count, static_cast<int>(r.ranges.size()));
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(got[i].guest_start, r.ranges[i].guest_start) << "range " << i;
            EXPECT_EQ(got[i].size, r.ranges[i].size) << "range " << i;
            EXPECT_EQ(got[i].host_offset, r.ranges[i].host_offset) << "range " << i;
        }
        // Low RAM starts at 0, so its end equals the first range's size. On the minimal platform
        // that is all of RAM, even the 5000 MiB that reach past 4 GiB.
        EXPECT_EQ(memory_map_low_ram_end(record.vm()), r.ranges[0].size);
    }

    device_record no_ram;
    no_ram.vm()->platform = VM_PLATFORM_PC;
    guest_ram_range got[kMaxRamRanges];
    EXPECT_EQ(memory_map_ram_ranges(no_ram.vm(), got), 0) << "a record without guest RAM has none";
    EXPECT_EQ(memory_map_low_ram_end(no_ram.vm()), 0u);
    // Even the first byte is refused when there is no mapping to point into.
    EXPECT_EQ(memory_map_host_pointer(no_ram.vm(), 0, 1), nullptr);
}

// -1: no host pointer.
int64_t host_offset(const vm_instance *vm, uint64_t addr, uint64_t len) {
    // Comparing offsets keeps the expected values independent of where mmap placed the RAM. Offset
    // 0 is a valid answer, so a refusal needs the separate value -1.
    const uint8_t *p = memory_map_host_pointer(vm, addr, len);
    return p == nullptr ? -1 : static_cast<int64_t>(p - vm->guest_mem);
}

TEST(MemoryMap, LookupAnswersOnlyForRangesWhollyInsideOneRamRange) {
    // 5000 - 3072 = 1928 MiB, so high RAM ends at guest 6024 MiB while its host offsets end at
    // 5000 MiB.
    constexpr uint64_t kPcHigh = 5000 * kMiB - 3 * kGiB;  // RAM from 4 GiB on a 5000 MiB pc
    struct row {
        int32_t platform;
        uint64_t addr, len;
        int64_t offset;
        const char *why;
    };
    // The wrapping rows catch a check that adds address and length in 64 bits: 4 GiB plus
    // UINT64_MAX - 4 GiB + 2 gives 1, which looks like an end well inside RAM. A length of 0 still
    // needs an address inside RAM, so it is accepted at the last byte and refused at the end.
    const row rows[] = {
        {VM_PLATFORM_PC, 0, 1, 0, "the first byte"},
        {VM_PLATFORM_PC, 0, 3 * kGiB, 0, "all of low RAM"},
        {VM_PLATFORM_PC, 0, 3 * kGiB + 1, -1, "one byte into the hole"},
        {VM_PLATFORM_PC, 3 * kGiB - 1, 1, 3 * kGiB - 1, "the last byte below the hole"},
        {VM_PLATFORM_PC, 3 * kGiB - 4, 8, -1, "across the start of the hole"},
        {VM_PLATFORM_PC, 3 * kGiB, 1, -1, "the hole's first byte"},
        {VM_PLATFORM_PC, 0xFEC00000, 4, -1, "the I/O APIC"},
        {VM_PLATFORM_PC, 0xFEE00000, 4, -1, "the local APIC"},
        {VM_PLATFORM_PC, 4 * kGiB - 1, 2, -1, "from the hole into high RAM"},
        {VM_PLATFORM_PC, 4 * kGiB, 8, static_cast<int64_t>(3 * kGiB), "4 GiB is 3 GiB into the mapping"},
        {VM_PLATFORM_PC, 4 * kGiB + kPcHigh - 8, 8, static_cast<int64_t>(3 * kGiB + kPcHigh - 8), "the last word"},
        {VM_PLATFORM_PC, 4 * kGiB + kPcHigh - 8, 9, -1, "one byte past the end"},
        {VM_PLATFORM_PC, 4 * kGiB + kPcHigh - 1, 0, static_cast<int64_t>(3 * kGiB + kPcHigh - 1),
         "length 0 at the last byte"},
        {VM_PLATFORM_PC, 4 * kGiB + kPcHigh, 0, -1, "length 0 at the end: not RAM"},
        {VM_PLATFORM_PC, UINT64_MAX, 1, -1, "the top of the address space"},
        {VM_PLATFORM_PC, 1, UINT64_MAX, -1, "a length that would wrap to 0"},
        {VM_PLATFORM_PC, 4 * kGiB, UINT64_MAX - 4 * kGiB + 2, -1, "a high range that would wrap"},
        {VM_PLATFORM_PC, UINT64_MAX - 7, 8, -1, "the last word of the address space"},
        {VM_PLATFORM_MINIMAL, 0xFEC00000, 4, 0xFEC00000, "the default platform: RAM where a PC has the I/O APIC"},
        {VM_PLATFORM_MINIMAL, 4 * kGiB, 8, static_cast<int64_t>(4 * kGiB), "and at 4 GiB the same offset"},
        {VM_PLATFORM_MINIMAL, 5000 * kMiB - 1, 1, static_cast<int64_t>(5000 * kMiB - 1), "its last byte"},
        {VM_PLATFORM_MINIMAL, 5000 * kMiB, 1, -1, "its end"},
    };
    // Both records have 5000 MiB, so the same address can be asked of each: 4 GiB maps to offset 3
    // GiB on one and 4 GiB on the other.
    mapped_record pc(VM_PLATFORM_PC, 5000);
    mapped_record minimal(VM_PLATFORM_MINIMAL, 5000);
    ASSERT_NE(pc.vm()->guest_mem, nullptr);
    ASSERT_NE(minimal.vm()->guest_mem, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const vm_instance *vm = r.platform == VM_PLATFORM_PC ? pc.vm() : minimal.vm();
        EXPECT_EQ(host_offset(vm, r.addr, r.len), r.offset);
    }
}

// The same question answered in 128-bit arithmetic, where nothing wraps.
int64_t reference_offset(const vm_instance *vm, uint64_t addr, uint64_t len) {
    // The ranges come from the code under test, so this reference checks only the lookup's
    // arithmetic. A wrong range would mislead both sides alike; the literal tables above cover
    // that.
    guest_ram_range ranges[kMaxRamRanges];
    const int count = memory_map_ram_ranges(vm, ranges);
    for (int i = 0; i < count; i++) {
        const unsigned __int128 start = ranges[i].guest_start, end = start + ranges[i].size;
        // The cast has to come before the addition, or the sum would wrap in 64 bits first.
        const unsigned __int128 a = addr, last = static_cast<unsigned __int128>(addr) + len;
        // The start must lie strictly below the end, while the range may finish exactly on it. The
        // subtraction cannot wrap, because addr is at least guest_start here.
        if (a >= start && a < end && last <= end) return static_cast<int64_t>(ranges[i].host_offset + (addr - ranges[i].guest_start));
    }
    return -1;
}

TEST(MemoryMap, LookupAgreesWithWideArithmeticAroundEveryEdge) {
    // The fourth edge, 6024 MiB, ends the pc platform's high RAM and the fifth ends the minimal
    // platform's RAM. Each is tried on both platforms, so an edge of one is also an ordinary
    // address of the other.
    const uint64_t edges[] = {0, 3 * kGiB, 4 * kGiB, 4 * kGiB + 5000 * kMiB - 3 * kGiB, 5000 * kMiB, UINT64_MAX};
    const uint64_t lengths[] = {0, 1, 2, 3, 4, 8, 4096, kGiB, 3 * kGiB, UINT64_MAX - 1, UINT64_MAX};
    const int32_t platforms[] = {VM_PLATFORM_PC, VM_PLATFORM_MINIMAL};
    for (const int32_t platform : platforms) {
        mapped_record record(platform, 5000);
        ASSERT_NE(record.vm()->guest_mem, nullptr);
        for (const uint64_t edge : edges) {
            // Nine steps cover an 8-byte access on every side of an edge: at -9 it ends one byte
            // short, at -8 exactly on the edge, and from -7 it crosses.
            for (int delta = -9; delta <= 9; delta++) {
                const uint64_t addr = edge + static_cast<uint64_t>(static_cast<int64_t>(delta));  // wraps on purpose
                for (const uint64_t len : lengths) {
                    // Lengths that end exactly at an edge, too.
                    for (const uint64_t l : {len, edge - addr}) {
                        // With addr 4 below an edge, edge - addr is 4 and the range ends on the
                        // edge. With addr 2 above it, the difference wraps to 2^64 - 2, a length
                        // whose 64-bit sum lands back on the edge.
                        ASSERT_EQ(host_offset(record.vm(), addr, l), reference_offset(record.vm(), addr, l))
                            << std::hex << "platform " << platform << " addr 0x" << addr << " len 0x" << l;
                    }
                }
            }
        }
    }
}

TEST(MemoryMap, E820ListsRamBelowTheHoleAndFrom4GiB) {
    struct row {
        int32_t platform;
        uint64_t memory_mb;
        std::vector<e820_entry> entries;
        const char *why;
    };
    // The two entries meet without a gap: 0x9fc00 + 0x60400 = 0x100000, where the next RAM entry
    // begins.
    const e820_entry base = {0, 0x9fc00, kE820Ram}, reserved = {0x9fc00, 0x60400, kE820Reserved};
    // RAM from 1 MiB up is the size less that first MiB, so 128 gives 127. On the 5000 MiB pc the
    // third entry stops at 3 GiB and the fourth holds the remaining 1928 MiB, with nothing more
    // taken off.
    const row rows[] = {
        {VM_PLATFORM_MINIMAL, 128, {base, reserved, {0x100000, 127 * kMiB, kE820Ram}}, "the default platform's three"},
        {VM_PLATFORM_MINIMAL, 5000, {base, reserved, {0x100000, 4999 * kMiB, kE820Ram}},
         "and still three at any size"},
        {VM_PLATFORM_PC, 128, {base, reserved, {0x100000, 127 * kMiB, kE820Ram}}, "pc below the hole: the same"},
        {VM_PLATFORM_PC, 3072, {base, reserved, {0x100000, 3 * kGiB - kMiB, kE820Ram}}, "pc ending at the hole"},
        {VM_PLATFORM_PC, 5000,
         {base, reserved, {0x100000, 3 * kGiB - kMiB, kE820Ram}, {4 * kGiB, 5000 * kMiB - 3 * kGiB, kE820Ram}},
         "pc past the hole: the rest from 4 GiB, the hole unlisted"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        mapped_record record(r.platform, r.memory_mb);
        ASSERT_NE(record.vm()->guest_mem, nullptr);
        e820_entry got[kMaxE820Entries];
        const int count = memory_map_e820(record.vm(), got);
        // Guards the indexing below. Entries are compared by position, so their order is checked
        // too.
        ASSERT_EQ(count, static_cast<int>(r.entries.size()));
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(got[i].start, r.entries[i].start) << "entry " << i;
            EXPECT_EQ(got[i].length, r.entries[i].length) << "entry " << i;
            EXPECT_EQ(got[i].type, r.entries[i].type) << "entry " << i;
        }
    }
}

}  // namespace
