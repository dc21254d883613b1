// The PC platform's initrd, on records taken through boot_setup_linux: its
// bytes and the two boot-parameter fields, where it is placed and where it
// does not fit, the files it refuses, and the minimal platform ignoring it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pc/initrd.h"
#include "support/boot_record.h"
#include "support/bzimage_builder.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Both fields are 32 bits wide and lie inside the setup header, in the part of the page that is
// copied from the kernel image. Without a loaded initrd they therefore hold the image's own bytes,
// not necessarily zero.
constexpr uint64_t kRamdiskImage = GUEST_BOOT_PARAMS + 0x218;
constexpr uint64_t kRamdiskSize = GUEST_BOOT_PARAMS + 0x21c;

// The i >> 10 term changes the pattern from one KiB to the next, so data copied a page off does
// not compare equal: byte 0 is 5, byte 4096 is 9. Without it the bytes would repeat every 256.
std::vector<uint8_t> initrd_bytes(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 10) + 5);
    return bytes;
}

// A sparse file of `size` bytes: large without costing disk or time.
bool write_sparse(const std::string &path, uint64_t size) {
    // The placement rows reuse one path, so O_TRUNC drops the previous row's bytes before
    // ftruncate sets the new length.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    // close comes first in the condition so that the descriptor is released even when ftruncate
    // has failed.
    return close(fd) == 0 && ok;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Each row builds a kernel with its own limits, boots a record with it and compares the address in
// the boot parameters. The expected address is the lowest of the limits (end of RAM,
// initrd_addr_max + 1, 3 GiB) minus the file size, rounded down to a page, and it must not fall
// below the kernel's end.
TEST(Initrd, PlacedAsHighAsTheKernelAndRamAllowWithItsBootParameters) {
    struct row {
        uint64_t memory_mb;
        uint16_t version;
        uint32_t initrd_addr_max;
        uint64_t pref_address;
        uint32_t init_size;
        uint64_t initrd_size;
        uint64_t expected_addr;  // 0: refused
        const char *why;
    };
    // First row: 64 MiB is 0x4000000, minus 5000 gives 0x3ffec78, rounded down 0x3ffe000. In the
    // exact-fit row the kernel ends at 0x1000000 + 0x800000 = 0x1800000, which leaves 0x800000
    // bytes up to 32 MiB. One byte more would push the rounded start below the kernel's end.
    const row rows[] = {
        {64, 0x020f, 0x7fffffff, 0x1000000, 0x100000, 5000, 0x3ffe000, "the end of RAM is the lower limit"},
        {64, 0x020f, 0x01ffffff, 0x1000000, 0x100000, 5000, 0x1ffe000, "initrd_addr_max is the lower limit"},
        {64, 0x020f, 0x01ffffff, 0x1000000, 0x100000, 0x2000, 0x1ffe000, "a whole number of pages ends at the limit"},
        {1024, 0x0202, 0x01ffffff, 0x1000000, 0x100000, 5000, 0x37ffe000,
         "before protocol 2.03 the field is not read: 0x37ffffff"},
        {1024, 0x0209, 0x7fffffff, 0x10000000, 0x10000000, 5000, 0x3fffe000,
         "before protocol 2.10 init_size and pref_address are not read"},
        {32, 0x020f, 0x7fffffff, 0x1000000, 0x800000, 0x800000, 0x1800000,
         "exactly between the decompressed kernel's end and the end of RAM"},
        {32, 0x020f, 0x7fffffff, 0x1000000, 0x800000, 0x800001, 0, "one byte more than that room"},
        {32, 0x020f, 0x7fffffff, 0, 0x1f00000, 0x1000, 0, "init_size from the 1 MiB load address fills RAM"},
        {32, 0x020f, 0x7fffffff, 0xfffffffffffff000, 0x1000, 0x1000, 0, "a pref_address beyond RAM leaves no room"},
        {64, 0x020f, 0x7fffffff, 0x1000000, 0x100000, 128 * kMiB, 0, "larger than guest RAM (a sparse file)"},
        {5000, 0x020f, 0xffffffff, 0x1000000, 0x100000, 5000, 0xbfffe000,
         "RAM past the hole: below 3 GiB, though initrd_addr_max allows 4 GiB"},
        {3072, 0x020f, 0xffffffff, 0x1000000, 0x100000, 5000, 0xbfffe000, "RAM ending where the hole starts"},
    };
    bzimage::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::string kernel = dir.file("bzImage");
        ASSERT_TRUE(bzimage::write_file(kernel, bzimage::make_bzimage({.version = r.version,
                                                                       .initrd_addr_max = r.initrd_addr_max,
                                                                       .pref_address = r.pref_address,
                                                                       .init_size = r.init_size})));
        const std::string initrd = dir.file("initrd");
        // An empty vector marks a file that is to be sparse. Only the refused 128 MiB row takes
        // that way; an accepted row above 16 MiB would have no bytes here, and the memcmp below
        // would compare nothing.
        const std::vector<uint8_t> bytes = r.initrd_size <= 16 * kMiB ? initrd_bytes(r.initrd_size) : std::vector<uint8_t>{};
        ASSERT_TRUE(bytes.empty() ? write_sparse(initrd, r.initrd_size) : bzimage::write_file(initrd, bytes));

        booted_record boot(
            {.memory_mb = r.memory_mb, .kernel_path = kernel, .initrd_path = initrd, .platform = VM_PLATFORM_PC});
        if (r.expected_addr == 0) {
            EXPECT_EQ(boot.result(), -1);
            EXPECT_EQ(boot.mem(), nullptr) << "a refused initrd leaves no guest RAM mapped";
            // The text is matched only up to the 0x, so the kernel end that follows is not pinned
            // by this table.
            EXPECT_TRUE(contains(boot.vm().error, "Initrd " + initrd + " (" + std::to_string(r.initrd_size) +
                                                      " bytes) does not fit in guest RAM between the kernel's end at 0x"))
                << boot.vm().error;
            continue;
        }
        // This has to stop the test on failure, because a refused boot has no guest RAM for the
        // reads below.
        ASSERT_EQ(boot.result(), 0) << boot.vm().error;
        EXPECT_EQ(boot.u32(kRamdiskImage), r.expected_addr);
        // The size field holds the exact file length, not the page-rounded one: 5000, though the
        // start is aligned to a page.
        EXPECT_EQ(boot.u32(kRamdiskSize), r.initrd_size);
        EXPECT_EQ(memcmp(boot.mem() + r.expected_addr, bytes.data(), bytes.size()), 0) << "the file's bytes, in place";
        EXPECT_EQ(r.expected_addr % 0x1000, 0u);
        // An initrd that ends exactly at the end of RAM has no byte after it to read: 0x1800000 +
        // 0x800000 is the whole 32 MiB.
        if (r.expected_addr + r.initrd_size < boot.vm().guest_mem_size) {
            EXPECT_TRUE(boot.zero(r.expected_addr + r.initrd_size, 1)) << "nothing written past its end";
        }
    }
}

// Calls the placement function directly, without files or a guest, so it can use bounds that a
// booted record would hardly produce, such as a floor of UINT64_MAX.
TEST(Initrd, PlacementBoundsAreInclusiveAtBothEnds) {
    struct row {
        uint64_t floor, limit, size;
        bool fits;
        uint64_t addr;
        const char *why;
    };
    // The floor is the lowest allowed start and the limit is the first address past the room.
    // 0x400000 - 0x200000 equals the floor and still fits; 0x400001 - 0x1000 = 0x3ff001 rounds
    // down to 0x3ff000. 0x1000 - 0x2000 would wrap to a huge address above the floor, so the size
    // has to be checked against the limit before subtracting.
    const row rows[] = {
        {0x200000, 0x400000, 0x200000, true, 0x200000, "fills the room exactly"},
        {0x200000, 0x400000, 0x200001, false, 0, "one byte over"},
        {0x200000, 0x400001, 0x1000, true, 0x3ff000, "an unaligned limit rounds the start down"},
        {0x200000, 0x1000, 0x2000, false, 0, "larger than the limit itself: no wrap-around"},
        {UINT64_MAX, 0x400000, 1, false, 0, "a saturated kernel end leaves no room"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        uint64_t addr = 0;
        EXPECT_EQ(initrd_placement(r.floor, r.limit, r.size, &addr), r.fits);
        // The address is compared only for a fit; what a refusal leaves in it is not fixed here.
        if (r.fits) {
            EXPECT_EQ(addr, r.addr);
        }
    }
}

TEST(Initrd, FilesThatCannotBeUsedAreRefusedWithTheirReason) {
    bzimage::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string kernel = dir.file("bzImage");
    // This kernel ends at 0x1100000, far below the 64 MiB of the records, so lack of room cannot
    // be the cause of a refusal in the rows that use it.
    ASSERT_TRUE(bzimage::write_file(kernel, bzimage::make_bzimage({.initrd_addr_max = 0x7fffffff,
                                                                   .pref_address = 0x1000000,
                                                                   .init_size = 0x100000})));
    const std::string empty = dir.file("empty");
    ASSERT_TRUE(bzimage::write_file(empty, {}));
    const std::string good = dir.file("good");
    ASSERT_TRUE(bzimage::write_file(good, initrd_bytes(100)));
    // Opening a FIFO for reading normally blocks until a writer appears, so its row finishes only
    // if the loader avoids that wait.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string kernel_path;
        std::string initrd_path;
        std::string text;
        const char *why;
    };
    // The last two rows pass a usable initrd, which leaves the kernel path as the only reason to
    // refuse. An unusable kernel alone is no error, but together with an initrd it becomes one.
    const row rows[] = {
        {kernel, dir.file("missing"), "Cannot open initrd " + dir.file("missing") + ": No such file or directory",
         "a file that does not exist"},
        {kernel, dir.path, "Initrd " + dir.path + " is not a regular file", "a directory"},
        {kernel, fifo, "Initrd " + fifo + " is not a regular file", "a FIFO without a writer: refused, not waited on"},
        {kernel, empty, "Initrd " + empty + " is empty", "an empty file"},
        {"", good, "Initrd " + good + " needs a kernel, and the built-in guest runs", "no kernel named"},
        {dir.file("no-kernel"), good, "Initrd " + good + " needs a kernel, and the built-in guest runs",
         "an unusable kernel falls back to the built-in guest, which takes no initrd"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        booted_record boot({.memory_mb = 64, .kernel_path = r.kernel_path, .initrd_path = r.initrd_path,
                            .platform = VM_PLATFORM_PC});
        EXPECT_EQ(boot.result(), -1);
        EXPECT_EQ(boot.mem(), nullptr);
        // The whole message must match, unlike the partial match in the placement test, so any
        // change of wording has to be made here too.
        EXPECT_EQ(std::string(boot.vm().error), r.text);
    }
}

// No platform is named in these records, which selects the minimal one. Both rows must boot
// successfully, and the missing file shows that the path is not even required to exist.
TEST(Initrd, TheMinimalPlatformStoresThePathAndLoadsNothing) {
    bzimage::temp_dir dir;
    const std::string kernel = dir.file("bzImage");
    ASSERT_TRUE(bzimage::write_file(kernel, bzimage::make_bzimage({.initrd_addr_max = 0x7fffffff,
                                                                   .pref_address = 0x1000000,
                                                                   .init_size = 0x100000})));
    const std::string initrd = dir.file("initrd");
    ASSERT_TRUE(bzimage::write_file(initrd, initrd_bytes(5000)));
    struct row {
        std::string initrd_path;
        const char *why;
    };
    const row rows[] = {
        {initrd, "a usable initrd"},
        {dir.file("missing"), "a missing one is no error either"},
    };
    // The baseline for the two fields: the header copy fills them from the image, so they are
    // compared with a boot that names no initrd instead of with zero.
    booted_record without({.memory_mb = 64, .kernel_path = kernel});
    ASSERT_EQ(without.result(), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        booted_record boot({.memory_mb = 64, .kernel_path = kernel, .initrd_path = r.initrd_path});
        ASSERT_EQ(boot.result(), 0);
        EXPECT_EQ(boot.u32(kRamdiskImage), without.u32(kRamdiskImage)) << "the image's own header bytes";
        EXPECT_EQ(boot.u32(kRamdiskSize), without.u32(kRamdiskSize));
        // The address comes from the first placement row: 5000 bytes in 64 MiB of RAM go to
        // 0x3ffe000.
        EXPECT_TRUE(boot.zero(0x3ffe000, 5000)) << "where the PC platform would have put it";
    }
}

}  // namespace
