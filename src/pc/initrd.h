// The initial RAM disk of the PC platform, placed beside the kernel the
// loader has just put into guest RAM, as the Linux boot protocol describes.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// Where an initrd of `size` bytes goes: the highest page-aligned address at
// which it ends at or below `limit`, provided that address is at or above
// `floor`.  False when it does not fit.
bool initrd_placement(uint64_t floor, uint64_t limit, uint64_t size, uint64_t *addr);

// The first page boundary above all the memory the kernel placed by the
// loader claims: its protected-mode part (`kernel_size` bytes at 1 MiB) and,
// from boot protocol 2.10 on, init_size bytes from the higher of its load
// address and pref_address, where it decompresses itself.  Read from the
// header copy in the boot parameters page; saturates at UINT64_MAX.
uint64_t initrd_kernel_end(const vm_instance *vm, uint64_t kernel_size);

// The lowest address the initrd must not reach: initrd_addr_max + 1 (boot
// protocol 2.03 on, else 0x38000000), or the end of the RAM at 0 (below the
// hole on "pc") when that is lower.
uint64_t initrd_limit(const vm_instance *vm);

// Loads the file named by vm->initrd_path (nothing to do when it is empty)
// and sets ramdisk_image and ramdisk_size in the boot parameters page.
// `kernel_loaded` tells whether the loader placed a kernel (the built-in
// guest takes no initrd).  0, or -1 with a text in vm->error; guest RAM may
// then hold part of the file.
int initrd_load(vm_instance *vm, bool kernel_loaded, uint64_t kernel_size);
