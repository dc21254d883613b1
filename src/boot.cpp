// Guest RAM and the long-mode environment the single vCPU starts in, then the
// guest image: a Linux bzImage named by kernel_path, or the built-in console
// guest.  There is no firmware and no real-mode stage: the identity page
// tables and the GDT written here are what the boot CPU state points at.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builtin_guest.h"
#include "nimbrava-vm.h"
#include "pc/initrd.h"
#include "pc/memory_map.h"
#include "platform.h"

namespace {

// memory_mb values from 2^44 up have no 64-bit byte count.
constexpr uint64_t kMaxMemoryMb = UINT64_MAX >> 20;

constexpr uint64_t kTableFlags = 0x003;      // present, writable
constexpr uint64_t kLargePageFlags = 0x083;  // present, writable, 2 MiB page
constexpr int kPageDirectories = 4;          // 4 x 512 x 2 MiB = the first 4 GiB
constexpr int kEntriesPerTable = 512;

constexpr uint64_t kGdt[] = {
    0,                   // 0x00 null
    0x00209a0000000000,  // 0x08 64-bit code, DPL 0
    0x0000920000000000,  // 0x10 data, read/write, DPL 0
};

// Linux x86 boot protocol: offsets in the image file, which are also the
// offsets in the boot parameters page, the header being copied in place.
constexpr uint64_t kSetupSects = 0x1f1;
constexpr uint64_t kHeaderMagic = 0x202;
constexpr uint64_t kVersion = 0x206;
constexpr uint64_t kTypeOfLoader = 0x210;
constexpr uint64_t kLoadflags = 0x211;
constexpr uint64_t kCmdLinePtr = 0x228;
constexpr uint64_t kE820Entries = 0x1e8;
constexpr uint64_t kE820Table = 0x2d0;
constexpr uint64_t kSetupCopyMax = 0xe0f;  // 0x1f1 + 0xe0f: the end of the page
constexpr char kHeaderSignature[4] = {'H', 'd', 'r', 'S'};
constexpr uint16_t kMinVersion = 0x0200;
constexpr uint8_t kLoaderUnassigned = 0xff;
constexpr uint8_t kLoadedHighCanUseHeap = 0x81;
constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kDefaultSetupSects = 4;  // what setup_sects 0 means

// Below this there is no room for a setup header; from 4 GiB up an image is
// outside what the loader handles (and far beyond any guest RAM it would fit).
constexpr long kMinImageSize = 1025;
constexpr uint64_t kMaxImageSize = 0xffffffff;

constexpr uint64_t kE820EntrySize = 20;

constexpr size_t kCmdlineMax = 2047;  // the area at GUEST_CMDLINE keeps its last byte zero
constexpr char kDefaultCmdline[] = "console=ttyS0 quiet";

void put_u64(uint8_t *at, uint64_t value) { memcpy(at, &value, sizeof value); }
void put_u32(uint8_t *at, uint32_t value) { memcpy(at, &value, sizeof value); }

uint16_t get_u16(const uint8_t *at) {
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// False when memory_mb is too large to be a byte count at all.
bool guest_ram_size(uint64_t memory_mb, uint64_t *size) {
    if (memory_mb > kMaxMemoryMb) return false;
    const uint64_t bytes = memory_mb << 20;
    *size = bytes < GUEST_RAM_MIN ? GUEST_RAM_MIN : bytes;
    return true;
}

void write_page_tables(uint8_t *mem) {
    put_u64(mem + GUEST_PML4, GUEST_PDPT | kTableFlags);
    for (int k = 0; k < kPageDirectories; k++) {
        const uint64_t directory = GUEST_PD + static_cast<uint64_t>(k) * 0x1000;
        put_u64(mem + GUEST_PDPT + 8 * k, directory | kTableFlags);
        for (int j = 0; j < kEntriesPerTable; j++) {
            const uint64_t page = static_cast<uint64_t>(k * kEntriesPerTable + j) << 21;
            put_u64(mem + directory + 8 * j, page | kLargePageFlags);
        }
    }
}

void write_gdt(uint8_t *mem) { memcpy(mem + GUEST_GDT, kGdt, sizeof kGdt); }

void place_builtin_guest(vm_instance *vm) {
    memcpy(vm->guest_mem + GUEST_ENTRY, builtin_guest_image, kBuiltinGuestSize);
    vm->entry_point = GUEST_ENTRY;
}

// The whole of a regular file of more than 1024 and at most `max_size`
// bytes, in a malloc'd buffer the caller frees.  A FIFO, device or directory
// is refused before anything is read; O_NONBLOCK keeps the open of a FIFO
// without a writer from blocking creation (which holds the process-wide lock)
// and means nothing for a regular file.
bool read_image_file(const char *path, uint64_t max_size, uint8_t **out, uint64_t *out_size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size < kMinImageSize || static_cast<uint64_t>(size) > max_size || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return false;
    }
    uint8_t *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) {
        fclose(file);
        return false;
    }
    // A file that shrank since its size was taken comes up short: refused.
    if (fread(buffer, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        free(buffer);
        fclose(file);
        return false;
    }
    fclose(file);
    *out = buffer;
    *out_size = static_cast<uint64_t>(size);
    return true;
}

// The memory map's e820 table into the boot parameters page.
void write_e820(const vm_instance *vm, uint8_t *params) {
    e820_entry entries[kMaxE820Entries];
    const int count = memory_map_e820(vm, entries);
    for (int i = 0; i < count; i++) {
        uint8_t *entry = params + kE820Table + kE820EntrySize * i;
        put_u64(entry, entries[i].start);
        put_u64(entry + 8, entries[i].length);
        put_u32(entry + 16, entries[i].type);
    }
    params[kE820Entries] = static_cast<uint8_t>(count);
}

void write_command_line(vm_instance *vm) {
    // The record may come from a caller that did not terminate it: bounded.
    size_t length = strnlen(vm->cmdline, kCmdlineMax);
    const char *text = vm->cmdline;
    if (length == 0) {
        text = kDefaultCmdline;
        length = sizeof kDefaultCmdline - 1;
    }
    // No terminator is written: guest RAM is zero-filled and nothing else
    // writes this area.
    memcpy(vm->guest_mem + GUEST_CMDLINE, text, length);
}

// Loads kernel_path as a bzImage: protected-mode kernel at 1 MiB, setup
// header and boot parameters at GUEST_BOOT_PARAMS, command line at
// GUEST_CMDLINE.  False, with guest RAM untouched, for any file it cannot
// use; the reasons are not reported, the built-in guest runs instead.  The
// size of the protected-mode part goes to *loaded_size.
bool load_kernel(vm_instance *vm, uint64_t *loaded_size) {
    uint8_t *image;
    uint64_t image_size;
    // The kernel goes into the RAM at guest-physical 0.  A file larger than
    // that cannot fit, whatever its setup area: it is refused before it is
    // read (creation holds the process-wide lock).
    const uint64_t low_ram_end = memory_map_low_ram_end(vm);
    const uint64_t max_size = low_ram_end < kMaxImageSize ? low_ram_end : kMaxImageSize;
    if (!read_image_file(vm->kernel_path, max_size, &image, &image_size)) return false;

    // The image is outside input.  image_size is above 1024 and below 4 GiB,
    // so the header fields at 0x1f1 to 0x207 lie inside the buffer.  Only an
    // image signed "HdrS" has a protocol version at 0x206 at all; any other
    // file (a text, say) would have two arbitrary bytes there.
    if (memcmp(image + kHeaderMagic, kHeaderSignature, sizeof kHeaderSignature) != 0) {
        free(image);
        return false;
    }
    const uint16_t version = get_u16(image + kVersion);
    // setup_sects is file-controlled but a single byte: the setup area is at
    // most 256 sectors, and is checked against the file size below.
    const uint64_t sects = image[kSetupSects] == 0 ? kDefaultSetupSects : image[kSetupSects];
    const uint64_t setup_size = (sects + 1) * kSectorSize;
    if (version < kMinVersion || image_size <= setup_size) {
        free(image);
        return false;
    }
    // Below 4 GiB, so the sum cannot wrap; strictly below the end of low RAM.
    const uint64_t kernel_size = image_size - setup_size;
    const bool kernel_fits_below_ram_end = GUEST_KERNEL_LOAD + kernel_size < low_ram_end;
    if (!kernel_fits_below_ram_end) {
        free(image);
        return false;
    }

    memcpy(vm->guest_mem + GUEST_KERNEL_LOAD, image + setup_size, kernel_size);

    // setup_size is at least 1024, so the copy has a length of 527 to 0xe0f
    // bytes, reads inside the setup area and ends at the latest at the last
    // byte of the boot parameters page.
    uint8_t *params = vm->guest_mem + GUEST_BOOT_PARAMS;
    const uint64_t header_copy = setup_size - kSetupSects < kSetupCopyMax ? setup_size - kSetupSects : kSetupCopyMax;
    memcpy(params + kSetupSects, image + kSetupSects, header_copy);
    free(image);

    write_e820(vm, params);
    params[kTypeOfLoader] = kLoaderUnassigned;
    params[kLoadflags] |= kLoadedHighCanUseHeap;
    write_command_line(vm);
    put_u32(params + kCmdLinePtr, GUEST_CMDLINE);

    vm->entry_point = GUEST_ENTRY;
    *loaded_size = kernel_size;
    return true;
}

// Whether kernel_path names a file to load: neither "" nor exactly
// "builtin".  A record filled by hand may leave the field unterminated, which
// names no file either.
bool names_kernel_file(const vm_instance *vm) {
    if (strnlen(vm->kernel_path, sizeof vm->kernel_path) == sizeof vm->kernel_path) return false;
    return vm->kernel_path[0] != '\0' && strcmp(vm->kernel_path, "builtin") != 0;
}

}  // namespace

int boot_setup_linux(vm_instance *vm) {
    uint64_t size = 0;
    void *mem = MAP_FAILED;
    // No zeroing pass: anonymous pages arrive zero-filled on first touch, so
    // a machine commits only the pages its guest actually uses.
    if (guest_ram_size(vm->memory_mb, &size)) {
        mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (mem == MAP_FAILED || mem == nullptr) {
        vm->guest_mem = nullptr;
        vm->guest_mem_size = 0;
        snprintf(vm->error, sizeof vm->error, "Failed to allocate %llu MB guest RAM",
                 static_cast<unsigned long long>(vm->memory_mb));
        return -1;
    }
    vm->guest_mem = static_cast<uint8_t *>(mem);
    vm->guest_mem_size = size;
    // On the pc platform a kernel walks much of its RAM: 2 MiB host pages
    // spare the host's TLB (measured on the system interpreter: about 15 %
    // less CPU to the test kernel's prompt, for about 4 MB more resident).
    // Only advice: a host without transparent huge pages ignores it.
    if (platform_of(vm)->ram_huge_pages) madvise(mem, size, MADV_HUGEPAGE);

    write_page_tables(vm->guest_mem);
    write_gdt(vm->guest_mem);

    uint64_t kernel_size = 0;
    const bool kernel_loaded = names_kernel_file(vm) && load_kernel(vm, &kernel_size);
    if (!kernel_loaded) place_builtin_guest(vm);

    // Only the PC platform loads an initrd; a failure leaves no mapping.
    if (platform_of(vm)->loads_initrd && initrd_load(vm, kernel_loaded, kernel_size) != 0) {
        munmap(vm->guest_mem, vm->guest_mem_size);
        vm->guest_mem = nullptr;
        vm->guest_mem_size = 0;
        return -1;
    }
    return 0;
}
