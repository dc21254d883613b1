// Opening the disk backing file for the guest's block device.
#include "disk_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "virtio/blk_device.h"

namespace {

// Closes `fd` unless it is negative, puts the reason in vm->error and returns -1, so a failed
// check can return its result directly.
int fail(vm_instance *vm, int fd, const char *path, const char *reason) {
    if (fd >= 0) close(fd);
    snprintf(vm->error, sizeof vm->error, "Disk %.300s %s", path, reason);
    return -1;
}

}  // namespace

int disk_file_open(vm_instance *vm, const char *path, bool readonly) {
    // Never created or truncated, not inherited by programs the host runs.
    const int fd = open(path, (readonly ? O_RDONLY : O_RDWR) | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only a read-write open fails this way: a directory opens read-only without error and is
        // caught by the S_ISDIR test below.
        if (errno == EISDIR) return fail(vm, -1, path, "is a directory");
        snprintf(vm->error, sizeof vm->error, "Cannot open disk %.300s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(vm, fd, path, "cannot be examined");
    if (S_ISDIR(st.st_mode)) return fail(vm, fd, path, "is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return fail(vm, fd, path, "is not a regular file or block device");
    // A block device reports its size at its end, not in st_size.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return fail(vm, fd, path, "has no size");
    if (end == 0) return fail(vm, fd, path, "is empty");
    // The device counts whole sectors: 1024 bytes pass as two, 1000 leave a remainder of 488 and
    // are refused.
    if (end % kDiskSectorBytes != 0) {
        char reason[96];
        snprintf(reason, sizeof reason, "is %lld bytes, not a multiple of 512", static_cast<long long>(end));
        return fail(vm, fd, path, reason);
    }
    // flock belongs to the open file description, so a second open in this same process conflicts
    // too. LOCK_NB fails at once instead of waiting for the holder.
    if (flock(fd, (readonly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(vm, fd, path, "is in use by another machine");
        return fail(vm, fd, path, "cannot be locked");
    }
    // Stored only after every check, so a failure leaves both fields untouched. The lock lasts
    // while this descriptor stays open.
    vm->disk_fd = fd;
    vm->disk_size = end;
    return 0;
}
