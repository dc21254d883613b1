// The disk backing file: one host file held open read-write with its size.
// No guest device reads it yet; this module only opens and closes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbrava-vm.h"

namespace {

void close_disk(vm_instance *vm) {
    if (vm->disk_fd < 0) return;
    close(vm->disk_fd);
    vm->disk_fd = -1;
}

}  // namespace

// The new file is opened before the old one is let go, so a failed call
// leaves the record exactly as it was and a repeated call leaks nothing.
int virtio_blk_init(vm_instance *vm, const char *path) {
    if (path == nullptr || path[0] == '\0') {
        close_disk(vm);
        vm->disk_fd = -1;
        return 0;
    }
    // Never created or truncated: the caller's file is used as it is.  Not
    // inherited by programs the host executes, and never the host's
    // controlling terminal, should the path name a terminal.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    close_disk(vm);
    vm->disk_fd = fd;
    struct stat st;
    if (fstat(fd, &st) == 0) vm->disk_size = st.st_size;
    return 0;
}

void virtio_blk_cleanup(vm_instance *vm) {
    close_disk(vm);
}
