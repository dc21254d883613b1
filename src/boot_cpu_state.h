// The boot CPU state every backend loads before the first guest instruction:
// 64-bit long mode on the identity page tables and flat GDT that boot set-up
// writes, the stack at GUEST_STACK_TOP and rsi at the boot parameters.  One
// table, which the KVM backend, the console interpreter and the system
// interpreter each load into their own register form; the one field the
// platforms set apart, rflags, comes from the platform record (the default
// platform enters with interrupts enabled, the PC platform with them
// disabled, as Linux's boot protocol asks).
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"
#include "platform.h"

struct boot_cpu_state {
    uint64_t rip;
    uint64_t rsp;
    uint64_t rsi;
    uint64_t rflags;
    uint64_t cr0;
    uint64_t cr3;
    uint64_t cr4;   // KVM and the system interpreter; the console interpreter keeps 0
    uint64_t efer;  // likewise
    uint16_t code_selector;  // flat 64-bit code
    uint16_t data_selector;  // flat data, in ds, es, fs, gs and ss
    uint64_t gdt_base;
    uint16_t gdt_limit;
};

inline boot_cpu_state boot_cpu_state_of(const vm_instance *vm) {
    boot_cpu_state s = {};
    s.rip = vm->entry_point;
    s.rsp = GUEST_STACK_TOP;
    s.rsi = GUEST_BOOT_PARAMS;
    s.rflags = platform_of(vm)->boot_rflags;
    s.cr0 = 0x80050033;  // PG, AM, WP, NE, ET, MP, PE
    s.cr3 = GUEST_PML4;
    s.cr4 = 0x620;       // OSXMMEXCPT, OSFXSR, PAE
    s.efer = 0x500;      // LMA, LME
    s.code_selector = 0x08;  // GDT entry 1
    s.data_selector = 0x10;  // GDT entry 2
    s.gdt_base = GUEST_GDT;
    s.gdt_limit = 0x17;      // three descriptors
    return s;
}
