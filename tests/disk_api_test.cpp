// A "pc" machine's disk through the public interface: which backing files
// creation accepts, the text it gives for those it refuses, the lock that
// keeps two machines from writing one file, and the statistics' disk keys.
// The guest's side of the disk is in tests/virtio_blk_device_test.cpp and
// the real-kernel stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nimbrava-vm.h"

namespace {

class temp_dir {
public:
    temp_dir() {
        char name[] = "/tmp/nimbrava-disk-api-XXXXXX";
        if (mkdtemp(name) == nullptr) abort();
        path_ = name;
    }
    ~temp_dir() {
        const std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
    }
    // A file of `size` bytes.
    std::string file(const char *name, off_t size) const {
        const std::string p = path_ + "/" + name;
        const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, size) != 0) abort();
        close(fd);
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string pc_config(const std::string &disk, bool readonly = false) {
    std::string text = "{\"memory_mb\":16,\"platform\":\"pc\",\"disk_path\":\"" + disk + "\"";
    if (readonly) text += ",\"disk_readonly\":true";
    return text + "}";
}

TEST(Disk, CreationRefusesABackingFileTheGuestCouldNotUseAndSaysWhy) {
    temp_dir dir;
    const std::string missing = dir.path() + "/missing.img";
    const std::string empty = dir.file("empty.img", 0);
    const std::string ragged = dir.file("ragged.img", 1000);
    struct row {
        std::string path;
        std::string error;
    };
    const row rows[] = {
        {missing, "Cannot open disk " + missing + ": No such file or directory"},
        {dir.path(), "Disk " + dir.path() + " is a directory"},
        {empty, "Disk " + empty + " is empty"},
        {ragged, "Disk " + ragged + " is 1000 bytes, not a multiple of 512"},
        {"/dev/null", "Disk /dev/null is not a regular file or block device"},
    };
    for (const row &r : rows) {
        for (bool readonly : {false, true}) {
            EXPECT_EQ(vm_create(pc_config(r.path, readonly).c_str()), -1) << r.path;
            EXPECT_EQ(std::string(vm_last_error()), r.error) << "read-only " << readonly;
        }
    }
    // Nothing is left behind: the ids are still free.
    const int id = vm_create(pc_config(dir.file("good.img", 4096)).c_str());
    EXPECT_EQ(id, 1);
}

TEST(Disk, TheDefaultPlatformStillOnlyStoresThePath) {
    EXPECT_GT(vm_create("{\"memory_mb\":16,\"disk_path\":\"/nonexistent/disk.img\"}"), 0);
}

// A file one machine writes is refused to every other; readers share.
TEST(Disk, OnlyOneMachineWritesADiskAndReadersShareIt) {
    temp_dir dir;
    const std::string shared = dir.file("shared.img", 1 << 20);
    const int reader = vm_create(pc_config(shared, true).c_str());
    ASSERT_GT(reader, 0) << vm_last_error();
    EXPECT_GT(vm_create(pc_config(shared, true).c_str()), 0) << "a second reader: " << vm_last_error();
    EXPECT_EQ(vm_create(pc_config(shared).c_str()), -1) << "a writer beside readers";
    EXPECT_EQ(std::string(vm_last_error()), "Disk " + shared + " is in use by another machine");

    const std::string owned = dir.file("owned.img", 1 << 20);
    ASSERT_GT(vm_create(pc_config(owned).c_str()), 0) << vm_last_error();
    for (bool readonly : {false, true}) {
        EXPECT_EQ(vm_create(pc_config(owned, readonly).c_str()), -1) << "read-only " << readonly;
        EXPECT_EQ(std::string(vm_last_error()), "Disk " + owned + " is in use by another machine");
    }
}

TEST(Disk, AReadOnlyFileOpensWithDiskReadonly) {
    temp_dir dir;
    const std::string path = dir.file("ro.img", 65536);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(vm_create(pc_config(path).c_str()), -1);
        EXPECT_EQ(std::string(vm_last_error()), "Cannot open disk " + path + ": Permission denied");
    }
    EXPECT_GT(vm_create(pc_config(path, true).c_str()), 0) << vm_last_error();
}

TEST(Disk, StatisticsCarryTheDiskCountersAfterTheOriginalKeys) {
    temp_dir dir;
    const int id = vm_create(pc_config(dir.file("d.img", 512)).c_str());
    ASSERT_GT(id, 0) << vm_last_error();
    const std::string stats = vm_get_stats_json(id);
    const size_t out = stats.find("\"stdout_bytes\":0,");
    ASSERT_NE(out, std::string::npos) << stats;
    EXPECT_EQ(stats.find("\"disk_read_bytes\":0,\"disk_write_bytes\":0"), stats.find(',', out) + 1) << stats;
}

}  // namespace
