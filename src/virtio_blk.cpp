// Placeholder until the disk backing file lands.
#include "nimbrava-vm.h"

int virtio_blk_init(vm_instance *, const char *) {
    return -1;
}
void virtio_blk_cleanup(vm_instance *) {}
