// Placeholder until the initramfs builder lands.
#include "nimbrava-vm.h"

uint8_t *cpio_create_initramfs(const void *, uint64_t, uint64_t *out_len) {
    if (out_len != nullptr) *out_len = 0;
    return nullptr;
}
