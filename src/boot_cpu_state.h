// The boot CPU state every backend loads before the first guest instruction:
// 64-bit long mode on the identity page tables and flat GDT that boot set-up
// writes, the stack at GUEST_STACK_TOP and rsi at the boot parameters.  One
// table, which the KVM backend, the console interpreter and the system
// interpreter each load into their own register form.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

constexpr uint16_t kBootCodeSelector = 0x08;  // GDT entry 1: 64-bit code
constexpr uint16_t kBootDataSelector = 0x10;  // GDT entry 2: flat data, also in ss
constexpr uint16_t kBootGdtLimit = 0x17;      // three descriptors
constexpr uint64_t kBootCr0 = 0x80050033;     // PG, AM, WP, NE, ET, MP, PE
constexpr uint64_t kBootCr4 = 0x620;          // OSXMMEXCPT, OSFXSR, PAE
constexpr uint64_t kBootEfer = 0x500;         // LMA, LME

// The one field the platforms set apart: the default platform enters with
// interrupts enabled, the PC platform with them disabled, as Linux's boot
// protocol asks.
constexpr uint64_t kBootRflagsMinimal = 0x202;
constexpr uint64_t kBootRflagsPc = 0x002;

inline uint64_t boot_entry_rflags(int32_t platform) {
    return platform == VM_PLATFORM_PC ? kBootRflagsPc : kBootRflagsMinimal;
}
