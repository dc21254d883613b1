// The initrd of the PC platform: read from the user's file straight into
// guest RAM, as high as the kernel allows, with its place and size in the
// boot parameters.  The file is the user's own choice, so every way it cannot
// be used is refused with a text rather than booting without it.
#include "initrd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory_map.h"

namespace {

constexpr uint64_t kPageSize = 0x1000;

// Boot parameter and setup header offsets (the header is copied in place).
constexpr uint64_t kVersion = 0x206;
constexpr uint64_t kRamdiskImage = 0x218;
constexpr uint64_t kRamdiskSize = 0x21c;
constexpr uint64_t kInitrdAddrMax = 0x22c;
constexpr uint64_t kPrefAddress = 0x258;
constexpr uint64_t kInitSize = 0x260;
constexpr uint16_t kVersionWithAddrMax = 0x0203;
constexpr uint16_t kVersionWithInitSize = 0x020a;
// What the boot protocol assumes for kernels older than 2.03.
constexpr uint64_t kDefaultInitrdAddrMax = 0x37ffffff;

template <typename T>
T params_field(const vm_instance *vm, uint64_t offset) {
    T value;
    memcpy(&value, vm->guest_mem + GUEST_BOOT_PARAMS + offset, sizeof value);
    return value;
}

void put_params_u32(vm_instance *vm, uint64_t offset, uint32_t value) {
    memcpy(vm->guest_mem + GUEST_BOOT_PARAMS + offset, &value, sizeof value);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A path may take most of the 512 bytes: a long text is cut, as every error text is.
__attribute__((format(printf, 2, 3))) void set_error(vm_instance *vm, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(vm->error, sizeof vm->error, format, args);
    va_end(args);
}

const char *error_text(int error, char *buf, size_t size) {
    return strerror_r(error, buf, size);
}

// The whole file into guest RAM at `addr`; false when it came up short (it
// shrank since its size was taken) or a read failed.
bool read_into(int fd, uint8_t *dest, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, dest + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

bool initrd_placement(uint64_t floor, uint64_t limit, uint64_t size, uint64_t *addr) {
    if (size > limit) return false;
    const uint64_t at = (limit - size) & ~(kPageSize - 1);
    if (at < floor) return false;
    *addr = at;
    return true;
}

uint64_t initrd_kernel_end(const vm_instance *vm, uint64_t kernel_size) {
    uint64_t end = GUEST_KERNEL_LOAD + kernel_size;
    if (params_field<uint16_t>(vm, kVersion) >= kVersionWithInitSize) {
        // Both fields come from the kernel file: saturating sums keep any
        // value meaningful, and a kernel claiming more than RAM gets no initrd.
        const uint64_t pref = params_field<uint64_t>(vm, kPrefAddress);
        const uint64_t base = pref > GUEST_KERNEL_LOAD ? pref : GUEST_KERNEL_LOAD;
        const uint64_t decompressed_end = saturating_add(base, params_field<uint32_t>(vm, kInitSize));
        if (decompressed_end > end) end = decompressed_end;
    }
    const uint64_t rounded = saturating_add(end, kPageSize - 1);
    return rounded == UINT64_MAX ? UINT64_MAX : rounded & ~(kPageSize - 1);
}

uint64_t initrd_limit(const vm_instance *vm) {
    const uint64_t addr_max = params_field<uint16_t>(vm, kVersion) >= kVersionWithAddrMax
                                  ? params_field<uint32_t>(vm, kInitrdAddrMax)
                                  : kDefaultInitrdAddrMax;
    const uint64_t limit = addr_max + 1;  // a 32-bit field: no overflow
    // Below the hole on "pc": RAM from 4 GiB is no place for it.
    const uint64_t low_ram_end = memory_map_low_ram_end(vm);
    return limit < low_ram_end ? limit : low_ram_end;
}

int initrd_load(vm_instance *vm, bool kernel_loaded, uint64_t kernel_size) {
    // A record filled by hand may leave the field unterminated: no file then.
    if (strnlen(vm->initrd_path, sizeof vm->initrd_path) == sizeof vm->initrd_path) return 0;
    const char *path = vm->initrd_path;
    if (path[0] == '\0') return 0;
    if (!kernel_loaded) {
        set_error(vm, "Initrd %s needs a kernel, and the built-in guest runs", path);
        return -1;
    }

    // O_NONBLOCK: opening a FIFO without a writer must not block creation,
    // which holds the process-wide lock; it means nothing for a regular file.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        char reason[128];
        set_error(vm, "Cannot open initrd %s: %s", path,
                 error_text(errno, reason, sizeof reason));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        set_error(vm, "Initrd %s is not a regular file", path);
        return -1;
    }
    if (st.st_size <= 0) {
        close(fd);
        set_error(vm, "Initrd %s is empty", path);
        return -1;
    }
    // Placed by the size taken here, before a byte is read: a file too big
    // for guest RAM costs no reading at all.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t floor = initrd_kernel_end(vm, kernel_size);
    const uint64_t limit = initrd_limit(vm);
    uint64_t addr = 0;
    if (!initrd_placement(floor, limit, size, &addr)) {
        close(fd);
        set_error(vm, "Initrd %s (%llu bytes) does not fit in guest RAM between the kernel's end at 0x%llx and 0x%llx",
                 path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(floor),
                 static_cast<unsigned long long>(limit));
        return -1;
    }
    // addr + size <= limit <= the end of low RAM: the read stays inside it,
    // where guest-physical addresses are host offsets.
    errno = 0;
    const bool complete = read_into(fd, vm->guest_mem + addr, size);
    const int read_error = errno;
    close(fd);
    if (!complete) {
        char reason[128];
        set_error(vm, "Cannot read initrd %s: %s", path,
                 read_error != 0 ? error_text(read_error, reason, sizeof reason) : "the file shrank while it was read");
        return -1;
    }
    // limit <= initrd_addr_max + 1 <= 2^32: both values fit their 32-bit fields.
    put_params_u32(vm, kRamdiskImage, static_cast<uint32_t>(addr));
    put_params_u32(vm, kRamdiskSize, static_cast<uint32_t>(size));
    return 0;
}
