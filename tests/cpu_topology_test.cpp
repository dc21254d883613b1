// One vCPU's topology written over CPUID tables shaped like those KVM
// reports on Intel and AMD hosts (run on host CPU 14 of 16): every field
// that names the host's APIC ID or its counts of threads and cores is
// replaced, everything else is kept, and the table never outgrows its room.
#include <gtest/gtest.h>

#include <vector>

#include "pc/cpu_topology.h"

namespace {

// Marks an entry whose index is significant, as for leaves that report one cache or one topology
// level per index.
constexpr uint32_t kIndexed = KVM_CPUID_FLAG_SIGNIFCANT_INDEX;

kvm_cpuid_entry2 leaf(uint32_t function, uint32_t index, uint32_t flags, uint32_t eax, uint32_t ebx, uint32_t ecx,
                      uint32_t edx) {
    // Clears the structure first, so its padding words are zero as well.
    kvm_cpuid_entry2 e = {};
    e.function = function;
    e.index = index;
    e.flags = flags;
    e.eax = eax;
    e.ebx = ebx;
    e.ecx = ecx;
    e.edx = edx;
    return e;
}

// The levels every rewritten 0xB or 0x1F holds: SMT and core, one
// logical processor each, x2APIC ID 0.
kvm_cpuid_entry2 smt(uint32_t function) { return leaf(function, 0, kIndexed, 0, 1, 0x100, 0); }
// ECX holds the level number in its low byte and the level type in the next, so 0x201 is level 1
// of type 2, core. EBX counts one logical processor and EDX is the x2APIC ID.
kvm_cpuid_entry2 core(uint32_t function) { return leaf(function, 1, kIndexed, 0, 1, 0x201, 0); }

void expect_same(const std::vector<kvm_cpuid_entry2> &got, const std::vector<kvm_cpuid_entry2> &want) {
    // Compares the sizes first and leaves this function on a mismatch, so the loop never indexes
    // past the shorter table. Entries are matched by position, so their order is checked too.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(testing::Message() << "entry " << i << std::hex << ": leaf 0x" << want[i].function << "."
                                        << want[i].index);
        EXPECT_EQ(got[i].function, want[i].function);
        EXPECT_EQ(got[i].index, want[i].index);
        EXPECT_EQ(got[i].flags, want[i].flags);
        EXPECT_EQ(got[i].eax, want[i].eax);
        EXPECT_EQ(got[i].ebx, want[i].ebx);
        EXPECT_EQ(got[i].ecx, want[i].ecx);
        EXPECT_EQ(got[i].edx, want[i].edx);
    }
}

TEST(CpuTopology, HostTopologyFieldsBecomeOneVcpuWithApicIdZero) {
    struct row {
        std::vector<kvm_cpuid_entry2> host;
        size_t spare;  // room beyond the host's entries
        std::vector<kvm_cpuid_entry2> want;
        const char *why;
    };
    // This and the next entry name nothing the function rewrites; they must come through unchanged
    // and in their old order.
    const kvm_cpuid_entry2 vendor = leaf(0, 0, 0, 0x1f, 0x756e6547, 0x6c65746e, 0x49656e69);
    const kvm_cpuid_entry2 xsave = leaf(0xd, 0, kIndexed, 0xe7, 0x980, 0x980, 0);
    // In leaf 1, EBX 0x0e100800 becomes 0x00010800: APIC ID 14 in the top byte turns to 0, the
    // count 16 below it to 1, and the low half stays. In leaf 4, EAX 0x1c004121 becomes 0x121, as
    // the two counts above bit 13 are stored minus one and go to 0. New levels are appended after
    // the kept entries, SMT before core, so a full table loses core first: in the third row,
    // dropping the old 0xB frees a single slot.
    const row rows[] = {
        {{vendor,
          leaf(1, 0, 0, 0x906ea, 0x0e100800, 0x7ffafbff, 0x1fabfbff),
          leaf(4, 0, kIndexed, 0x1c004121, 0x01c0003f, 0x3f, 0),
          leaf(4, 3, kIndexed, 0x1c03c163, 0x03c0003f, 0x3fff, 6),
          leaf(0xb, 0, kIndexed, 1, 2, 0x100, 14),
          leaf(0xb, 1, kIndexed, 4, 16, 0x201, 14),
          leaf(0xb, 2, kIndexed, 0, 0, 2, 14),
          xsave,
          leaf(0x1f, 0, kIndexed, 1, 2, 0x100, 14),
          leaf(0x1f, 1, kIndexed, 4, 16, 0x201, 14),
          leaf(0x1f, 2, kIndexed, 6, 16, 0x502, 14),
          leaf(0x1f, 3, kIndexed, 0, 0, 3, 14),
          leaf(0x80000008, 0, 0, 0x3027, 0, 0, 0)},
         0,
         {vendor,
          leaf(1, 0, 0, 0x906ea, 0x00010800, 0x7ffafbff, 0x1fabfbff),
          leaf(4, 0, kIndexed, 0x121, 0x01c0003f, 0x3f, 0),
          leaf(4, 3, kIndexed, 0x163, 0x03c0003f, 0x3fff, 6),
          xsave,
          leaf(0x80000008, 0, 0, 0x3027, 0, 0, 0),
          smt(0xb),
          smt(0x1f),
          core(0xb),
          core(0x1f)},
         "Intel: leaf 1, leaf 4, and the host's levels of 0xB and 0x1F (die level included) replaced"},
        {{leaf(1, 0, 0, 0xb00f21, 0x0e100800, 0x81202000, 0x078bfbfd),
          leaf(0xb, 0, kIndexed, 0, 0, 0, 14),
          leaf(0x80000008, 0, 0, 0x3030, 0x5112d005, 0x700e, 0),
          leaf(0x8000001d, 0, kIndexed, 0x121, 0x02c0003f, 0x3f, 0),
          leaf(0x8000001d, 3, kIndexed, 0x38163, 0x03c0003f, 0x7fff, 1),
          leaf(0x8000001e, 0, 0, 14, 0x107, 0x100, 0)},
         4,
         {leaf(1, 0, 0, 0xb00f21, 0x00010800, 0x81202000, 0x078bfbfd),
          leaf(0x80000008, 0, 0, 0x3030, 0x5112d005, 0, 0),
          leaf(0x8000001d, 0, kIndexed, 0x121, 0x02c0003f, 0x3f, 0),
          leaf(0x8000001d, 3, kIndexed, 0x163, 0x03c0003f, 0x7fff, 1),
          leaf(0x8000001e, 0, 0, 0, 0, 0, 0),
          smt(0xb),
          core(0xb)},
         "AMD: core count, cache sharing and 0x8000001E; an empty 0xB carrying the host's APIC ID made whole"},
        {{leaf(1, 0, 0, 0xb00f21, 0x05100800, 0, 0), leaf(0xb, 0, kIndexed, 0, 0, 0, 5)},
         0,
         {leaf(1, 0, 0, 0xb00f21, 0x00010800, 0, 0), smt(0xb)},
         "a table with no room left: the SMT level only"},
        {{vendor, leaf(1, 0, 0, 0x906ea, 0x00010800, 0, 0), xsave},
         8,
         {vendor, leaf(1, 0, 0, 0x906ea, 0x00010800, 0, 0), xsave},
         "no extended topology leaf announced: none added"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<kvm_cpuid_entry2> table = r.host;
        // Appends zeroed entries as the spare room; they lie beyond count and so are not yet part
        // of the table.
        table.resize(r.host.size() + r.spare);
        uint32_t count = static_cast<uint32_t>(r.host.size());
        // count goes in as the number of used entries and comes back as the new one, while the
        // last argument is the capacity that must not be exceeded.
        cpu_topology_single_vcpu(table.data(), &count, static_cast<uint32_t>(table.size()));
        // Has to come before the resize, which would otherwise grow the vector to a count that is
        // too large and hide the overrun.
        ASSERT_LE(count, table.size());
        table.resize(count);
        expect_same(table, r.want);
    }
}

}  // namespace
