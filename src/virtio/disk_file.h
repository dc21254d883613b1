// The disk backing file of a "pc" machine, opened at creation: checked to be
// a usable disk and locked against a second writer.
#pragma once

#include "nimbrava-vm.h"

// Opens `path` read-write, or read-only when `readonly`, as vm->disk_fd with
// its size in vm->disk_size.  The file must be a regular file or a block
// device whose size is a non-zero multiple of 512 bytes.  A read-write open
// takes an exclusive lock on the file and a read-only one a shared lock, so
// no other machine (of this process or another) writes a disk that a
// machine uses.  0, or -1 with the reason in vm->error and nothing left open.
int disk_file_open(vm_instance *vm, const char *path, bool readonly);
