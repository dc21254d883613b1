// Placeholder until guest RAM set-up lands: maps RAM so creation works.
#include <stdio.h>
#include <sys/mman.h>

#include "nimbrava-vm.h"

int boot_setup_linux(vm_instance *vm) {
    uint64_t size = vm->memory_mb << 20;
    if (size < GUEST_RAM_MIN) size = GUEST_RAM_MIN;
    vm->guest_mem_size = size;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        vm->guest_mem = nullptr;
        snprintf(vm->error, sizeof vm->error, "Failed to allocate %llu MB guest RAM",
                 static_cast<unsigned long long>(vm->memory_mb));
        return -1;
    }
    vm->guest_mem = static_cast<uint8_t *>(mem);
    vm->entry_point = GUEST_ENTRY;
    return 0;
}
