/*
 * Decides from one read of a file's start, and its size, whether it can boot as a kernel. The
 * tests run in order and the first failure ends the inspection with its reason. Only a file that
 * passes them all gets a memory figure and the check for a version text, both worked out from the
 * same buffer after the descriptor is closed.
 */
#define _GNU_SOURCE

#include "kernel_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The boot protocol's header fields, at their offsets in the file. */
#define SETUP_SECTS 0x1f1
#define HEADER_SIGNATURE 0x202
#define VERSION 0x206
#define PREF_ADDRESS 0x258
#define INIT_SIZE 0x260
#define KERNEL_VERSION 0x20e
#define HEADER_END 0x264
#define SETUP_MAX ((255 + 1) * 512)

#define MIN_IMAGE_SIZE 1025
#define MAX_IMAGE_SIZE 0xffffffffull
#define KERNEL_LOAD 0x100000ull
#define MIB (1ull << 20)
#define MIN_VERSION 0x0200
#define VERSION_WITH_INIT_SIZE 0x020a

/* Little-endian whatever the host's order: bytes 0a 02 give 0x020a. At most 8 bytes fit. */
static uint64_t le(const unsigned char *at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = (value << 8) | at[i];
    return value;
}

/* fmt must hold exactly one %s, so fixed reasons come in as detail. */
static void refuse(struct kernel_image *out, const char *fmt, const char *detail) {
    out->usable = 0;
    snprintf(out->why_not, sizeof out->why_not, fmt, detail);
}

void kernel_image_inspect(const char *path, struct kernel_image *out) {
    memset(out, 0, sizeof *out);
    /* O_NONBLOCK keeps a FIFO without a writer from hanging the open before fstat can refuse it. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuse(out, "cannot open: %s", strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        refuse(out, "%s", "not a regular file");
        return;
    }
    /* Static, so calls share it and must not overlap. */
    static unsigned char header[SETUP_MAX];
    memset(header, 0, sizeof header);
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    /* A failed pread gives -1 and is refused here too. */
    if (st.st_size < MIN_IMAGE_SIZE || got < HEADER_END) {
        refuse(out, "%s", "not a bzImage: too short for a boot header");
        return;
    }
    if ((uint64_t)st.st_size > MAX_IMAGE_SIZE) {
        refuse(out, "%s", "too large: 4 GiB or more");
        return;
    }
    if (memcmp(header + HEADER_SIGNATURE, "HdrS", 4) != 0) {
        refuse(out, "%s", "not a bzImage: no HdrS signature");
        return;
    }
    uint64_t version = le(header + VERSION, 2);
    if (version < MIN_VERSION) {
        char text[32];
        snprintf(text, sizeof text, "%u.%02u", (unsigned)(version >> 8), (unsigned)(version & 0xff));
        refuse(out, "boot protocol %s is older than 2.00", text);
        return;
    }
    /* A count of 0 stands for 4, so the setup area is (4 + 1) * 512 = 2560 bytes; the largest
       count, 255, gives exactly SETUP_MAX. */
    uint64_t sects = header[SETUP_SECTS] == 0 ? 4 : header[SETUP_SECTS];
    uint64_t setup_size = (sects + 1) * 512;
    if ((uint64_t)st.st_size <= setup_size) {
        refuse(out, "%s", "not a bzImage: nothing after its setup area");
        return;
    }
    /* The loader wants the protected-mode part strictly below the end of
     * RAM; a kernel that names its decompressed size needs that much too. */
    uint64_t end = KERNEL_LOAD + ((uint64_t)st.st_size - setup_size) + 1;
    if (version >= VERSION_WITH_INIT_SIZE && got >= HEADER_END) {
        uint64_t pref = le(header + PREF_ADDRESS, 8);
        /* The upper bound also keeps the sum below from wrapping. */
        uint64_t base = pref > KERNEL_LOAD && pref < (1ull << 40) ? pref : KERNEL_LOAD;
        uint64_t decompressed_end = base + le(header + INIT_SIZE, 4);
        if (decompressed_end > end) end = decompressed_end;
    }
    out->usable = 1;
    /* Rounds up: an end at 48 MiB gives 48, one byte more gives 49. */
    out->min_memory_mb = (end + MIB - 1) / MIB;
    /* Linux's setup header points at its version text ("6.1.0 (...)"),
     * 0x200 bytes before the offset it gives, inside the setup area. */
    uint64_t text = le(header + KERNEL_VERSION, 2) + 0x200;
    out->is_linux = le(header + KERNEL_VERSION, 2) != 0 && text < setup_size && text < (uint64_t)got &&
                    header[text] >= '0' && header[text] <= '9';
}
