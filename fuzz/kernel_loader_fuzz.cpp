// Arbitrary bytes as the kernel image file of a 16 MiB machine.  Whatever the
// header claims, set-up must succeed without reading past the file buffer or
// writing past guest RAM (the sanitizers watch both), and must leave either a
// loaded kernel or the built-in guest.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "builtin_guest.h"
#include "nimbrava-vm.h"

namespace {

// One scratch file for the whole run, rewritten for each input.  It is
// unlinked at once and reached through /proc, so no run leaves it behind.
int scratch_fd() {
    static int fd = -1;
    if (fd < 0) {
        char path[] = "/tmp/nimbrava-kernel-loader-fuzz-XXXXXX";
        fd = mkstemp(path);
        if (fd < 0) abort();
        unlink(path);
    }
    return fd;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = scratch_fd();
    if (ftruncate(fd, 0) != 0) abort();
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    if (vm == nullptr) abort();
    vm->memory_mb = 16;
    snprintf(vm->kernel_path, sizeof vm->kernel_path, "/proc/self/fd/%d", fd);
    snprintf(vm->cmdline, sizeof vm->cmdline, "console=ttyS0 fuzz");

    if (boot_setup_linux(vm) != 0) abort();
    if (vm->entry_point != GUEST_ENTRY) abort();
    const uint8_t *params = vm->guest_mem + GUEST_BOOT_PARAMS;
    const bool loaded = params[0x210] == 0xff;
    if (loaded) {
        uint32_t cmd_line_ptr;
        memcpy(&cmd_line_ptr, params + 0x228, sizeof cmd_line_ptr);
        if (params[0x1e8] != 3 || cmd_line_ptr != GUEST_CMDLINE) abort();
        if (memcmp(vm->guest_mem + GUEST_CMDLINE, "console=ttyS0 fuzz", 19) != 0) abort();
    } else {
        // A rejected file leaves no trace in guest RAM.
        if (!all_zero(params, 0x1000) || !all_zero(vm->guest_mem + GUEST_CMDLINE, 0x1000)) abort();
        if (memcmp(vm->guest_mem + GUEST_ENTRY, builtin_guest_image, kBuiltinGuestSize) != 0) abort();
    }

    munmap(vm->guest_mem, vm->guest_mem_size);
    free(vm);
    return 0;
}
