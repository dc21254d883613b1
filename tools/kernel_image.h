/*
 * What nimbrava-run can tell about a --kernel file before the library gets
 * it.  The library silently boots its built-in guest when an image cannot be
 * used; the runner says why instead, with the same tests the loader makes,
 * and knows how much guest RAM the kernel needs to decompress itself.
 */
#ifndef NIMBRAVA_RUN_KERNEL_IMAGE_H
#define NIMBRAVA_RUN_KERNEL_IMAGE_H

#include <stddef.h>
#include <stdint.h>

struct kernel_image {
    int usable;          /* the library will boot it (given the RAM below) */
    char why_not[320];   /* when not usable: the reason, in words */
    uint64_t min_memory_mb; /* when usable: the least --memory it fits in */
    int is_linux;        /* usable, and its header names a kernel version */
};

/* Looks at the file at `path` as the library's loader does. */
void kernel_image_inspect(const char *path, struct kernel_image *out);

#endif
