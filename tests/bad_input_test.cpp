// Outside input that must give a clear result, never a hang, crash or leak.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "nimbrava-vm.h"
#include "vm_internal.h"

namespace {

// Feeds vm_create malformed configuration texts and unusable image paths, then inspects the record
// found through the returned id. Creation must succeed for every row, with defaults or the
// built-in guest in place of what could not be used. The path test also counts the process's
// descriptors with this helper before and after each creation, to show that none stays open beyond
// those the backend keeps.
int open_descriptors() {
    int n = 0;
    // Opening the directory takes a descriptor of its own, which is counted on each call and so
    // cancels out when two counts are compared.
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') n++;
    }
    closedir(dir);
    return n;
}

TEST(BadInput, HugeAndGarbageConfigurationTextsGiveDefaults) {
    // The only key sits behind 1 MiB of spaces, so 24 instead of the default 128 proves that the
    // search reached the end of the text.
    std::string huge(1 << 20, ' ');
    huge += "\"memory_mb\":24";
    // The fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(1 << 20, '\0');
    for (char &c : garbage) c = static_cast<char>(1 + rng() % 255);  // binary, NUL-free
    const struct {
        std::string text;
        uint64_t memory_mb;
        const char *why;
    } rows[] = {
        {huge, 24, "a 1 MiB text is searched to its end"},
        {garbage, 128, "binary garbage"},
        {"{\"kernel_path\":\"unterminated", 128, "unterminated string"},
        {"{\"memory_mb\":", 128, "truncated after the key"},
        {std::string(5000, '"'), 128, "nothing but quotes"},
    };
    for (const auto &row : rows) {
        const int id = vm_create(row.text.c_str());
        ASSERT_GT(id, 0) << row.why << ": " << vm_last_error();
        const vm_instance *vm = vm_instance_for_id(id);
        EXPECT_EQ(vm->memory_mb, row.memory_mb) << row.why;
        // A length below the array size means the path still has its NUL inside the array, also
        // after the unterminated string.
        EXPECT_LT(strlen(vm->kernel_path), sizeof vm->kernel_path) << row.why;
    }
}

// A rejected kernel or an unopened disk path never blocks creation (which
// holds the process-wide lock), leaves the built-in guest in place, and
// leaks no descriptor.
TEST(BadInput, UnusableImagePathsSelectTheBuiltInGuest) {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array, and the paths below
    // are built only after the call.
    char dir[] = "/tmp/nimbrava-bad-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string short_file = std::string(dir) + "/short";
    {
        // Claims 60 setup sectors, holds far fewer bytes.
        std::string image(2048, '\0');
        // With the boot sector, 60 setup sectors take 61 * 512 = 31232 bytes, but the file has
        // 2048. The HdrS magic and version 0x0200 below make the header itself look valid, so the
        // size is what is wrong with it.
        image[0x1f1] = 60;
        image.replace(0x202, 4, "HdrS");
        image[0x206] = 0x00;
        image[0x207] = 0x02;
        const int fd = open(short_file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
    }
    const struct {
        std::string key;
        std::string path;
        const char *why;
    } rows[] = {
        {"kernel_path", dir, "a directory"},
        {"kernel_path", fifo, "a FIFO must not block creation"},
        {"kernel_path", "/dev/zero", "a device"},
        {"kernel_path", short_file, "shorter than its header claims"},
        {"kernel_path", std::string(dir) + "/missing", "missing file"},
        {"disk_path", dir, "a directory as disk: not opened by creation"},
        {"disk_path", std::string(dir) + "/missing", "a missing disk: not opened by creation"},
    };
    for (const auto &row : rows) {
        // Counted afresh for each row, so descriptors held by machines from earlier rows do not
        // disturb the comparison.
        const int before = open_descriptors();
        const std::string config = "{\"memory_mb\":16,\"" + row.key + "\":\"" + row.path + "\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << row.why << ": " << vm_last_error();
        const vm_instance *vm = vm_instance_for_id(id);
        EXPECT_EQ(vm->entry_point, static_cast<uint64_t>(GUEST_ENTRY)) << row.why;
        // The built-in guest starts with mov rsp, 0x90000 (48 C7 C4).
        EXPECT_EQ(vm->guest_mem[GUEST_ENTRY], 0x48) << row.why;
        EXPECT_EQ(vm->guest_mem[GUEST_ENTRY + 1], 0xC7) << row.why;
        EXPECT_EQ(vm->guest_mem[GUEST_BOOT_PARAMS + 0x210], 0) << row.why << ": boot parameters untouched";
        EXPECT_EQ(vm->disk_fd, -1) << row.why;
        // Under KVM creation keeps three descriptors for the machine itself.
        const int kept = vm->backend == BACKEND_KVM ? 3 : 0;
        EXPECT_EQ(open_descriptors(), before + kept) << row.why;
    }
    // rmdir removes only an empty directory, so both files go first.
    unlink(fifo.c_str());
    unlink(short_file.c_str());
    rmdir(dir);
}

}  // namespace
