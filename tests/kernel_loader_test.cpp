// The bzImage loader inside boot_setup_linux: which files it takes, and what
// a taken one leaves in guest RAM (kernel at 1 MiB, boot parameters page,
// e820 map, command line).  Every rejected file must leave the built-in
// guest in place and the boot pages untouched.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builtin_guest.h"
#include "support/boot_record.h"
#include "support/bzimage_builder.h"

namespace {

// The guest addresses are written out as numbers here, so moving one of these areas in the loader
// makes the tests fail until the number is changed as well.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kParams = 0x10000;
constexpr uint64_t kCmdline = 0x20000;
constexpr uint64_t kKernel = 0x100000;

// The entry point is 0x100200 for a loaded kernel and for the built-in guest alike, so it cannot
// tell them apart. The image bytes at that address and the untouched boot pages do. The boot
// result is checked first because the other checks read guest RAM.
testing::AssertionResult runs_builtin_guest(const booted_record &boot) {
    if (boot.result() != 0) return testing::AssertionFailure() << "boot_setup_linux failed";
    if (memcmp(boot.mem() + 0x100200, builtin_guest_image, kBuiltinGuestSize) != 0)
        return testing::AssertionFailure() << "built-in image not at 0x100200";
    if (boot.vm().entry_point != 0x100200) return testing::AssertionFailure() << "entry point " << boot.vm().entry_point;
    if (!boot.zero(kParams, 0x1000)) return testing::AssertionFailure() << "boot parameters page written";
    if (!boot.zero(kCmdline, 0x1000)) return testing::AssertionFailure() << "command line page written";
    // A kernel is copied to 0x100000 but the built-in image starts 0x200 bytes higher, so anything
    // in this gap would be left over from a kernel that was copied and then rejected.
    if (!boot.zero(kKernel, 0x200)) return testing::AssertionFailure() << "kernel bytes below the entry point";
    return testing::AssertionSuccess();
}

// setup_size is the file offset at which the protected-mode kernel starts. It must not exceed the
// image size, or the unsigned subtraction below wraps; rows that are expected to load meet this.
testing::AssertionResult runs_kernel(const booted_record &boot, const std::vector<uint8_t> &image, uint64_t setup_size) {
    if (boot.result() != 0) return testing::AssertionFailure() << "boot_setup_linux failed";
    const uint64_t kernel_size = image.size() - setup_size;
    if (memcmp(boot.mem() + kKernel, image.data() + setup_size, kernel_size) != 0)
        return testing::AssertionFailure() << "protected-mode kernel not at 1 MiB";
    // The bound keeps the read inside guest RAM. A kernel of 15 MiB - 1 in 16 MiB ends at
    // 0xffffff, so the very last byte of RAM is the one checked.
    if (kKernel + kernel_size < boot.vm().guest_mem_size && boot.u8(kKernel + kernel_size) != 0)
        return testing::AssertionFailure() << "bytes written past the kernel";
    if (boot.vm().entry_point != 0x100200) return testing::AssertionFailure() << "entry point " << boot.vm().entry_point;
    // The loader writes this byte only for a kernel it takes, while the fallback leaves the page
    // zero, so other tests here use 0xff as the sign that a kernel was loaded.
    if (boot.u8(kParams + 0x210) != 0xff) return testing::AssertionFailure() << "type_of_loader not set";
    if (boot.u8(kParams + 0x1e8) != 3) return testing::AssertionFailure() << "e820_entries not 3";
    if (boot.u32(kParams + 0x228) != kCmdline) return testing::AssertionFailure() << "cmd_line_ptr not set";
    return testing::AssertionSuccess();
}

// What the test puts at the kernel path. Only image and sparse_4gib write the bytes built from the
// row's layout; the other kinds ignore it.
enum class file_kind { image, missing, directory, fifo, device, sparse_4gib };

TEST(KernelLoader, AcceptsOnlyUsableImagesAndFallsBackToTheBuiltinGuest) {
    struct row {
        const char *why;
        file_kind kind;
        bzimage::layout layout;
        uint64_t memory_mb;
        bool loads;
    };
    // The setup area takes (setup_sects + 1) * 512 bytes, with 0 counted as 4: 1 gives 1024, 4
    // gives 2560, 255 gives 131072. At least one kernel byte must follow it. The kernel must also
    // end strictly below the end of RAM: 1 MiB + 15 MiB is exactly 16 MiB and is refused, one byte
    // less is taken.
    const row rows[] = {
        {"a valid image", file_kind::image, {}, 128, true},
        {"no such file", file_kind::missing, {}, 128, false},
        {"1024 bytes: too small", file_kind::image, {.setup_sects = 1, .kernel_size = 0}, 128, false},
        {"1025 bytes: a one-byte kernel after one setup sector", file_kind::image, {.setup_sects = 1, .kernel_size = 1}, 128, true},
        {"protocol 0x01ff is too old", file_kind::image, {.version = 0x01ff}, 128, false},
        {"signature HdrT instead of HdrS", file_kind::image, {.signature = "HdrT"}, 128, false},
        {"protocol 0x0200 is enough", file_kind::image, {.version = 0x0200}, 128, true},
        {"setup_sects 0 means 4: kernel from byte 2560", file_kind::image, {.setup_sects = 0}, 128, true},
        {"exactly the setup area, no kernel", file_kind::image, {.setup_sects = 4, .kernel_size = 0}, 128, false},
        {"one byte past the setup area", file_kind::image, {.setup_sects = 4, .kernel_size = 1}, 128, true},
        {"a 15 MiB kernel reaches the end of 16 MiB", file_kind::image, {.kernel_size = 15 * kMiB}, 16, false},
        {"15 MiB - 1 ends below it", file_kind::image, {.kernel_size = 15 * kMiB - 1}, 16, true},
        {"the largest setup area, 255 sectors", file_kind::image, {.setup_sects = 255}, 128, true},
        {"a directory", file_kind::directory, {}, 128, false},
        {"a FIFO without a writer (must not block)", file_kind::fifo, {}, 128, false},
        {"a device", file_kind::device, {}, 128, false},
        {"4 GiB and more, whose low 32 bits look like a valid image", file_kind::sparse_4gib, {}, 128, false},
    };
    bzimage::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    // A loader that blocks on the FIFO ends the test here instead of hanging.
    alarm(60);
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::vector<uint8_t> image = bzimage::make_bzimage(r.layout);
        // Each row gets a fresh name, so a directory or FIFO left by an earlier row is not in the
        // way of a later one.
        std::string path = dir.file("kernel-" + std::to_string(n++));
        switch (r.kind) {
        case file_kind::image:
            ASSERT_TRUE(bzimage::write_file(path, image));
            break;
        case file_kind::missing:
            break;
        case file_kind::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case file_kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case file_kind::device:
            // Reading this device yields zeros without end, so a loader that read until end of
            // file would not finish.
            path = "/dev/zero";
            break;
        case file_kind::sparse_4gib:
            ASSERT_TRUE(bzimage::write_file(path, image));
            // The length becomes 4 GiB plus the image size. Cut to 32 bits it is the plain image
            // size again, and the file starts with a valid image, so only a 64-bit size check
            // turns it down.
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((1ull << 32) + image.size())), 0);
            break;
        }
        booted_record boot({.memory_mb = r.memory_mb, .kernel_path = path});
        if (r.loads) {
            EXPECT_TRUE(runs_kernel(boot, image, bzimage::setup_size(r.layout)));
        } else {
            EXPECT_TRUE(runs_builtin_guest(boot));
        }
        if (r.kind == file_kind::sparse_4gib) unlink(path.c_str());
    }
    // The timer belongs to the whole process; left pending, its signal would end whichever test
    // runs when the 60 seconds are over.
    alarm(0);
}

// In the 128 MiB row of the table above, such a file is also larger than RAM. With 8 GiB it would
// fit, so here the refusal has to come from the limit on the file size itself.
TEST(KernelLoader, ImageOfFourGiBOrMoreIsRefusedEvenWhenRamCouldHoldIt) {
    bzimage::temp_dir dir;
    const std::string path = dir.file("huge");
    ASSERT_TRUE(bzimage::write_file(path, bzimage::make_bzimage({})));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((1ull << 32) + 0x10000)), 0);  // sparse
    booted_record boot({.memory_mb = 8192, .kernel_path = path});
    // A failed boot counts as a host that cannot map this much memory, and the test is skipped.
    if (boot.result() != 0) GTEST_SKIP() << "this host does not map 8 GiB of guest RAM";
    EXPECT_TRUE(runs_builtin_guest(boot));
}

TEST(KernelLoader, OnlyTheExactTextBuiltinSkipsTheFile) {
    struct row {
        const char *kernel_path;
        bool loads;
        const char *why;
    };
    const row rows[] = {
        {"builtin", false, "the built-in guest, though a file of that name exists"},
        {"Builtin", true, "case matters: a path"},
        {"./builtin", true, "with a directory in front: a path"},
        {"builtin ", true, "the whole text is compared: a path"},
    };
    bzimage::temp_dir dir;
    const std::vector<uint8_t> image = bzimage::make_bzimage({});
    // Three files serve four rows, since ./builtin and builtin name the same file. Every name
    // holds a valid kernel, so the built-in guest can run only because the loader did not open the
    // file.
    for (const char *name : {"builtin", "Builtin", "builtin "}) ASSERT_TRUE(bzimage::write_file(dir.file(name), image));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The paths in the rows are relative, so they find the scratch files only from inside this
    // directory.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        booted_record boot({.memory_mb = 32, .kernel_path = r.kernel_path});
        if (r.loads) {
            EXPECT_TRUE(runs_kernel(boot, image, bzimage::setup_size({})));
        } else {
            EXPECT_TRUE(runs_builtin_guest(boot));
        }
    }
    // The working directory is shared by the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(previous), 0);
}

// Loads one image from a scratch file; keeps the image for comparisons.
struct loaded_kernel {
    // The order of these members matters: they are initialised as declared, and the initialiser of
    // boot calls with_image_file, which already uses dir and image. Moving boot up would make it
    // use members that are not yet constructed.
    bzimage::temp_dir dir;
    std::vector<uint8_t> image;
    booted_record boot;
    loaded_kernel(const bzimage::layout &layout, const boot_config &config)
        : image(bzimage::make_bzimage(layout)), boot(with_image_file(config)) {}

private:
    // Works on its own copy of the config and replaces any kernel_path the caller has set.
    boot_config with_image_file(boot_config config) {
        config.kernel_path = dir.file("bzImage");
        // EXPECT, because a fatal ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(bzimage::write_file(config.kernel_path, image));
        return config;
    }
};

TEST(KernelLoader, BootParametersPageHoldsTheHeaderCopyAndTheLoaderFields) {
    loaded_kernel k({}, {.memory_mb = 128});
    ASSERT_TRUE(runs_kernel(k.boot, k.image, 2560));

    // This struct only holds the expected values. The guest's entries are packed to 20 bytes while
    // the compiler would normally pad this one to 24, so the fields are read one by one and not
    // compared as a block.
    struct e820_entry {
        uint64_t start, length;
        uint32_t type;
    };
    // The entries join without a gap: 0x9fc00 + 0x60400 = 0x100000, and 0x100000 + 0x7f00000 =
    // 0x8000000, the end of 128 MiB. Type 1 is usable RAM, type 2 is reserved.
    const e820_entry e820[] = {
        {0, 0x9fc00, 1},
        {0x9fc00, 0x60400, 2},
        {0x100000, 0x7f00000, 1},
    };
    for (int i = 0; i < 3; i++) {
        const uint64_t at = kParams + 0x2d0 + 20 * i;
        EXPECT_EQ(k.boot.u64(at), e820[i].start) << "entry " << i;
        EXPECT_EQ(k.boot.u64(at + 8), e820[i].length) << "entry " << i;
        EXPECT_EQ(k.boot.u32(at + 16), e820[i].type) << "entry " << i;
    }

    // Every other byte of the header range is the file's own, ending at
    // 0x9ff for four setup sectors; the rest of the page stays zero.
    auto written_by_loader = [](uint64_t off) {
        // type_of_loader, loadflags, cmd_line_ptr and the three 20-byte e820 entries. All lie
        // inside the copied range and replace the file's bytes there, so this loop skips them;
        // other checks in these tests cover their values.
        return off == 0x210 || off == 0x211 || (off >= 0x228 && off < 0x22c) || (off >= 0x2d0 && off < 0x2d0 + 60);
    };
    for (uint64_t off = 0; off < 0x1000; off++) {
        // The entry count at 0x1e8 lies below the start of the copy at 0x1f1, so it needs its own
        // case.
        const uint8_t expected = off == 0x1e8 ? 3 : (off >= 0x1f1 && off <= 0x9ff ? k.image[off] : 0);
        if (written_by_loader(off)) continue;
        // ASSERT stops at the first wrong byte; a shifted copy would otherwise report thousands of
        // them.
        ASSERT_EQ(k.boot.u8(kParams + off), expected) << std::hex << "page offset 0x" << off;
    }
    EXPECT_TRUE(k.boot.zero(kParams + 0x1000, 0x1000)) << "nothing past the page";
}

TEST(KernelLoader, HeaderCopyLengthFollowsTheSetupAreaUpToThePageEnd) {
    struct row {
        unsigned setup_sects;
        uint64_t last_copied;
        const char *why;
    };
    // The last copied offset is the smaller of the setup size and 0x1000, minus 1. Seven sectors
    // give 8 * 512 = 4096 and so 0xfff; eight give 4608, which is cut to the same 0xfff.
    const row rows[] = {
        {1, 0x3ff, "1024-byte setup area"},
        {0, 0x9ff, "0 counts as 4"},
        {4, 0x9ff, "2560-byte setup area"},
        {7, 0xfff, "4096-byte setup area ends with the page"},
        {8, 0xfff, "a longer setup area is cut at the page end"},
        {255, 0xfff, "the largest setup area"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        loaded_kernel k({.setup_sects = r.setup_sects}, {.memory_mb = 32});
        ASSERT_TRUE(runs_kernel(k.boot, k.image, bzimage::setup_size({.setup_sects = r.setup_sects})));
        EXPECT_EQ(k.boot.u8(kParams + 0x1f1), k.image[0x1f1]) << "first copied byte";
        // The high byte of the little-endian 0xAA55 mark at 0x1fe.
        EXPECT_EQ(k.boot.u8(kParams + 0x1ff), 0xaa) << "boot flag";
        EXPECT_EQ(k.boot.u8(kParams + r.last_copied), k.image[r.last_copied]) << "last copied byte";
        // The range runs to the end of the page after the boot parameters: 0x1c00 bytes after
        // 0x3ff, 0x1000 after 0xfff. The e820 entries end at 0x30c, below even the shortest copy,
        // so they do not disturb it.
        EXPECT_TRUE(k.boot.zero(kParams + r.last_copied + 1, 0x2000 - (r.last_copied + 1)))
            << "after the copy, and the page after the boot parameters";
    }
}

TEST(KernelLoader, LoadflagsGainLoadedHighAndCanUseHeap) {
    struct row {
        uint8_t in_image, in_params;
    };
    // The result is the image's value OR 0x81, bit 0 for LOADED_HIGH and bit 7 for CAN_USE_HEAP.
    // 0x20 becomes 0xa1, so other bits survive, and 0xff stays 0xff, which adding or toggling the
    // bits would not give.
    const row rows[] = {{0x00, 0x81}, {0x01, 0x81}, {0x20, 0xa1}, {0x7e, 0xff}, {0xff, 0xff}};
    for (const row &r : rows) {
        loaded_kernel k({.loadflags = r.in_image}, {.memory_mb = 32});
        ASSERT_TRUE(runs_kernel(k.boot, k.image, 2560));
        EXPECT_EQ(k.boot.u8(kParams + 0x211), r.in_params) << "image loadflags " << int(r.in_image);
    }
}

TEST(KernelLoader, CommandLineIsCutTo2047BytesOrDefaulted) {
    struct row {
        std::string cmdline;
        std::string in_guest;
        const char *why;
    };
    // The 2047-byte line is the longest that passes whole, with its NUL at 0x207ff. The cutting of
    // a longer text is exercised by the unterminated record below.
    const row rows[] = {
        {"", "console=ttyS0 quiet", "empty: the default"},
        {"root=/dev/vda rw", "root=/dev/vda rw", "as configured"},
        {std::string(2047, 'a'), std::string(2047, 'a'), "the longest line fills 0x20000..0x207fe"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        loaded_kernel k({}, {.memory_mb = 32, .cmdline = r.cmdline});
        ASSERT_TRUE(runs_kernel(k.boot, k.image, 2560));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(k.boot.mem() + kCmdline), r.in_guest.size()), r.in_guest);
        // Starts at the terminator's own address, so it proves both the NUL and that nothing
        // follows it in the page.
        EXPECT_TRUE(k.boot.zero(kCmdline + r.in_guest.size(), 0x1000 - r.in_guest.size())) << "terminated by zero RAM";
    }
}

// Records built by hand need not terminate their text fields.
TEST(KernelLoader, UnterminatedRecordFieldsAreReadWithinTheirBounds) {
    bzimage::temp_dir dir;
    const std::vector<uint8_t> image = bzimage::make_bzimage({});
    ASSERT_TRUE(bzimage::write_file(dir.file("bzImage"), image));
    struct row {
        bool kernel_path_terminated;
        bool loads;
        const char *why;
    };
    const row rows[] = {
        {true, true, "cmdline without a NUL: cut to 2047 bytes"},
        {false, false, "kernel_path without a NUL names no file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        // The record is made by hand so that its text fields can be filled to the last byte;
        // calloc leaves every other field zero.
        vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
        vm->memory_mb = 32;
        if (r.kernel_path_terminated) {
            snprintf(vm->kernel_path, sizeof vm->kernel_path, "%s", dir.file("bzImage").c_str());
        } else {
            // With no NUL in the field, a plain string read would run on into whatever follows it
            // in the record.
            memset(vm->kernel_path, 'k', sizeof vm->kernel_path);
        }
        memset(vm->cmdline, 'z', sizeof vm->cmdline);
        ASSERT_EQ(boot_setup_linux(vm), 0);
        EXPECT_EQ(vm->guest_mem[kParams + 0x210] == 0xff, r.loads);
        if (r.loads) {
            EXPECT_EQ(vm->guest_mem[kCmdline + 2046], 'z');
            EXPECT_EQ(vm->guest_mem[kCmdline + 2047], 0) << "0x207ff stays zero";
        } else {
            EXPECT_EQ(memcmp(vm->guest_mem + 0x100200, builtin_guest_image, kBuiltinGuestSize), 0);
        }
        // No booted_record owns this memory, so the RAM mapped by boot_setup_linux and the record
        // are released here, the RAM first because its address and size are stored in the record.
        munmap(vm->guest_mem, vm->guest_mem_size);
        free(vm);
    }
}

// Boots the same kernel with and without an initrd on the default platform and compares all 16
// MiB. The initrd's bytes are nonzero, so a copy of it in otherwise empty RAM would show.
TEST(KernelLoader, InitrdPathChangesNothingInGuestMemory) {
    bzimage::temp_dir dir;
    const std::vector<uint8_t> image = bzimage::make_bzimage({});
    ASSERT_TRUE(bzimage::write_file(dir.file("bzImage"), image));
    ASSERT_TRUE(bzimage::write_file(dir.file("initrd"), std::vector<uint8_t>(4096, 0x5a)));
    booted_record without({.memory_mb = 16, .kernel_path = dir.file("bzImage")});
    booted_record with({.memory_mb = 16, .kernel_path = dir.file("bzImage"), .initrd_path = dir.file("initrd")});
    // Makes sure the baseline really loaded the kernel; two fallbacks to the built-in guest would
    // compare equal as well.
    ASSERT_TRUE(runs_kernel(without, image, 2560));
    // Must hold before the memcmp, which reads this many bytes from both mappings.
    ASSERT_EQ(with.vm().guest_mem_size, without.vm().guest_mem_size);
    EXPECT_EQ(memcmp(with.mem(), without.mem(), with.vm().guest_mem_size), 0);
}

TEST(KernelLoader, AcceptsTheHostsOwnKernel) {
    glob_t found{};
    std::string path;
    if (glob("/boot/vmlinuz*", 0, nullptr, &found) == 0) {
        // Takes the first match that this user may read, since distributions often limit kernel
        // images to root. The path is copied into the string because globfree releases the list.
        for (size_t i = 0; i < found.gl_pathc && path.empty(); i++) {
            if (access(found.gl_pathv[i], R_OK) == 0) path = found.gl_pathv[i];
        }
    }
    globfree(&found);
    if (path.empty()) GTEST_SKIP() << "no readable /boot/vmlinuz* on this host";
    booted_record boot({.memory_mb = 256, .kernel_path = path});
    ASSERT_EQ(boot.result(), 0);
    // The file's layout is not known here, so instead of comparing bytes the test relies on the
    // loader's own marks, which stay zero when the built-in guest is used.
    EXPECT_EQ(boot.u8(kParams + 0x210), 0xff) << path << " was not loaded";
    EXPECT_EQ(boot.u8(kParams + 0x1e8), 3);
    EXPECT_EQ(boot.vm().entry_point, 0x100200u);
}

}  // namespace
