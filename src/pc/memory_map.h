// Where guest RAM sits in guest-physical memory, for both platforms: the one
// source that KVM's memory slots, the e820 map, the kernel's and the
// initrd's placement, and every guest-physical -> host translation read.
//
// Guest RAM is always one host mapping, vm->guest_mem, of guest_mem_size
// bytes.  The default platform puts all of it at guest-physical 0, in one
// piece, whatever its size: its guests see no APIC.  The PC platform does
// the same up to 3 GiB; the RAM of a larger machine is split as on a PC,
// its first 3 GiB at 0 and the rest from 4 GiB up, so that the hole from
// 3 GiB to 4 GiB holds no RAM: the I/O APIC (0xFEC00000), the local APIC
// (0xFEE00000) and KVM's TSS pages (0xFFFBD000) live there, and the space
// below them is left for a PCI window.  3 GiB is where PC VMMs commonly
// start the hole.  The host mapping stays contiguous: the range from 4 GiB
// starts 3 GiB into it.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

constexpr uint64_t kPcHoleStart = 0xC0000000;       // 3 GiB: the end of low RAM on "pc"
constexpr uint64_t kPcHighRamStart = 0x100000000;  // 4 GiB: where "pc" RAM continues

constexpr int kMaxRamRanges = 2;
constexpr int kMaxE820Entries = 4;

constexpr uint32_t kE820Ram = 1;
constexpr uint32_t kE820Reserved = 2;

// A piece of guest RAM: guest-physical [guest_start, guest_start + size) is
// host [guest_mem + host_offset, guest_mem + host_offset + size).
struct guest_ram_range {
    uint64_t guest_start;
    uint64_t size;  // never 0
    uint64_t host_offset;
};

// An e820 entry as the boot parameters carry it (20 bytes there).
struct e820_entry {
    uint64_t start;
    uint64_t length;
    uint32_t type;  // kE820Ram or kE820Reserved
};

// The machine's RAM ranges, lowest first, into `ranges`: 1, or 2 on "pc"
// with more than 3 GiB, or 0 when the record has no guest RAM.
int memory_map_ram_ranges(const vm_instance *vm, guest_ram_range ranges[kMaxRamRanges]);

// The end of the RAM range at guest-physical 0 (0 without guest RAM): the
// kernel, the initrd and every other boot structure must lie below it.
uint64_t memory_map_low_ram_end(const vm_instance *vm);

// The host address of guest-physical [addr, addr + len), or null unless the
// whole range lies inside one RAM range (null for the hole, past the end,
// across a range's end, and without guest RAM).  A length of 0 asks for
// addr alone to be RAM.  Never overflows, whatever the two values.
uint8_t *memory_map_host_pointer(const vm_instance *vm, uint64_t addr, uint64_t len);

// The e820 table the kernel is given, into `entries`; returns how many.
// Usable RAM below 639 KiB, reserved up to 1 MiB, usable RAM from 1 MiB to
// the end of the low range, and on "pc" with more than 3 GiB the range
// from 4 GiB.  The hole is not listed.
int memory_map_e820(const vm_instance *vm, e820_entry entries[kMaxE820Entries]);
