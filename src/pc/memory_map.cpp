// Guest-physical layout: RAM below the hole, the hole, RAM from 4 GiB; the
// e820 map that says so; guest-physical -> host pointer.  Everything is
// computed from the guest RAM fields and the platform record's hole, so
// there is nothing to keep in step.
#include "memory_map.h"

#include "platform.h"

namespace {

constexpr uint64_t kBaseMemoryEnd = 0x9fc00;  // 639 KiB usable, then reserved up to 1 MiB
constexpr uint64_t kHighMemoryStart = 0x100000;

bool splits_at_hole(const vm_instance *vm) {
    return vm->guest_mem_size > platform_of(vm)->ram_hole_start;
}

// The host offset of [addr, addr + len) inside `range`, or false.  Written
// as differences, so no sum can wrap.
bool offset_in(const guest_ram_range &range, uint64_t addr, uint64_t len, uint64_t *offset) {
    if (addr < range.guest_start) return false;
    const uint64_t into = addr - range.guest_start;
    if (into >= range.size || len > range.size - into) return false;
    *offset = range.host_offset + into;
    return true;
}

}  // namespace

int memory_map_ram_ranges(const vm_instance *vm, guest_ram_range ranges[kMaxRamRanges]) {
    if (vm->guest_mem == nullptr || vm->guest_mem_size == 0) return 0;
    if (!splits_at_hole(vm)) {
        ranges[0] = {0, vm->guest_mem_size, 0};
        return 1;
    }
    const platform_record *p = platform_of(vm);
    ranges[0] = {0, p->ram_hole_start, 0};
    ranges[1] = {p->ram_high_start, vm->guest_mem_size - p->ram_hole_start, p->ram_hole_start};
    return 2;
}

uint64_t memory_map_low_ram_end(const vm_instance *vm) {
    guest_ram_range ranges[kMaxRamRanges];
    return memory_map_ram_ranges(vm, ranges) > 0 ? ranges[0].size : 0;
}

uint8_t *memory_map_host_pointer(const vm_instance *vm, uint64_t addr, uint64_t len) {
    guest_ram_range ranges[kMaxRamRanges];
    const int count = memory_map_ram_ranges(vm, ranges);
    for (int i = 0; i < count; i++) {
        uint64_t offset;
        if (offset_in(ranges[i], addr, len, &offset)) return vm->guest_mem + offset;
    }
    return nullptr;
}

int memory_map_e820(const vm_instance *vm, e820_entry entries[kMaxE820Entries]) {
    guest_ram_range ranges[kMaxRamRanges];
    const int count = memory_map_ram_ranges(vm, ranges);
    // Guest RAM is never below 16 MiB once mapped; a record without any
    // gets no table rather than one with a wrapped length.
    if (count == 0 || ranges[0].size <= kHighMemoryStart) return 0;
    int n = 0;
    entries[n++] = {0, kBaseMemoryEnd, kE820Ram};
    entries[n++] = {kBaseMemoryEnd, kHighMemoryStart - kBaseMemoryEnd, kE820Reserved};
    entries[n++] = {kHighMemoryStart, ranges[0].size - kHighMemoryStart, kE820Ram};
    for (int i = 1; i < count; i++) entries[n++] = {ranges[i].guest_start, ranges[i].size, kE820Ram};
    return n;
}
