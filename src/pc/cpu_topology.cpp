// One vCPU's topology written over a CPUID table (see cpu_topology.h).  Field
// positions are those of the Intel SDM and the AMD APM for each leaf.
#include "cpu_topology.h"

namespace {

constexpr uint32_t kFeatures = 0x1;
constexpr uint32_t kCacheParameters = 0x4;
constexpr uint32_t kExtendedTopology = 0xb;
constexpr uint32_t kExtendedTopologyV2 = 0x1f;
constexpr uint32_t kAddressSizes = 0x80000008;
constexpr uint32_t kAmdCacheTopology = 0x8000001d;
constexpr uint32_t kAmdProcessorTopology = 0x8000001e;

// Leaf 1 EBX: initial APIC ID (31:24) and logical processors (23:16).
constexpr uint32_t kLeaf1TopologyBits = 0xffff0000;
constexpr uint32_t kOneLogicalProcessor = 1u << 16;
// Leaf 4 EAX: cores per package - 1 (31:26) and threads sharing the cache - 1 (25:14).
constexpr uint32_t kLeaf4SharingBits = 0xffffc000;
// Leaf 0x8000001D EAX: threads sharing the cache - 1 (25:14).
constexpr uint32_t kAmdCacheSharingBits = 0x03ffc000;
// Leaf 0x80000008 ECX: cores - 1 (7:0) and APIC ID bits for them (15:12).
constexpr uint32_t kCoreCountBits = 0x0000f0ff;

// Leaf 0xB/0x1F ECX[15:8], the level type.
constexpr uint32_t kLevelSmt = 1;
constexpr uint32_t kLevelCore = 2;

// One level of one logical processor: no bits to shift off the x2APIC ID,
// a count of 1, the level type and number in ECX, x2APIC ID 0 in EDX.
kvm_cpuid_entry2 topology_level(uint32_t function, uint32_t level, uint32_t type) {
    kvm_cpuid_entry2 entry = {};
    entry.function = function;
    entry.index = level;
    entry.flags = KVM_CPUID_FLAG_SIGNIFCANT_INDEX;
    entry.eax = 0;
    entry.ebx = 1;
    entry.ecx = (type << 8) | level;
    entry.edx = 0;
    return entry;
}

bool is_extended_topology(uint32_t function) {
    return function == kExtendedTopology || function == kExtendedTopologyV2;
}

void rewrite_entry(kvm_cpuid_entry2 *entry) {
    switch (entry->function) {
        case kFeatures:
            entry->ebx = (entry->ebx & ~kLeaf1TopologyBits) | kOneLogicalProcessor;
            break;
        case kCacheParameters: entry->eax &= ~kLeaf4SharingBits; break;
        case kAmdCacheTopology: entry->eax &= ~kAmdCacheSharingBits; break;
        case kAddressSizes: entry->ecx &= ~kCoreCountBits; break;
        case kAmdProcessorTopology:
            entry->eax = 0;
            entry->ebx = 0;
            entry->ecx = 0;
            entry->edx = 0;
            break;
        default: break;
    }
}

}  // namespace

void cpu_topology_single_vcpu(kvm_cpuid_entry2 *entries, uint32_t *count, uint32_t capacity) {
    // The host's levels of 0xB and 0x1F are dropped, however many it has,
    // and the two levels of one vCPU appended for each leaf it announced.
    uint32_t announced[2];
    int announced_count = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *count; i++) {
        const uint32_t function = entries[i].function;
        if (is_extended_topology(function)) {
            if (announced_count == 0 || (announced_count == 1 && announced[0] != function)) {
                announced[announced_count++] = function;
            }
            continue;
        }
        entries[kept] = entries[i];
        rewrite_entry(&entries[kept]);
        kept++;
    }
    // Each announced leaf freed at least one entry, so its SMT level fits.
    for (int i = 0; i < announced_count; i++) entries[kept++] = topology_level(announced[i], 0, kLevelSmt);
    for (int i = 0; i < announced_count && kept < capacity; i++) {
        entries[kept++] = topology_level(announced[i], 1, kLevelCore);
    }
    *count = kept;
}
