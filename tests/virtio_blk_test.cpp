// The disk backing file: which paths open, what a refused path leaves behind,
// and that no descriptor leaks or survives an exec.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nimbrava-vm.h"

namespace {

// Differs from the zeroed record and from the size of each file used here, so a size written by
// mistake, even 0, can be told from one left alone.
constexpr int64_t kSizeSentinel = 4242;

struct free_deleter {
    // The record comes from calloc, so it has to go back through free; delete would be undefined
    // behaviour.
    void operator()(vm_instance *vm) const { free(vm); }
};

class VirtioBlk : public ::testing::Test {
protected:
    void SetUp() override {
        vm_.reset(static_cast<vm_instance *>(calloc(1, sizeof(vm_instance))));
        ASSERT_NE(vm_, nullptr);
        // 0 is a valid descriptor number, so the zero fill cannot stand for "no file".
        vm_->disk_fd = -1;  // as creation leaves it
        vm_->disk_size = kSizeSentinel;
        // mkdtemp replaces the X's in place, so it needs a writable array and not a pointer to a
        // literal.
        char dir_template[] = "/tmp/nimbrava-disk-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, when vm_ can be null. Freeing the record would
        // not close disk_fd, hence the cleanup first.
        if (vm_ != nullptr) virtio_blk_cleanup(vm_.get());
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // A file of `size` bytes in the test's directory, its first byte 'D'.
    std::string make_file(const char *name, off_t size) {
        const std::string path = dir_ + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        // The size is set without writing data, and the 'D' written next must lie inside it. A
        // size of 0 would end up as 1, so the empty-file test creates its file itself.
        EXPECT_EQ(ftruncate(fd, size), 0);
        EXPECT_EQ(pwrite(fd, "D", 1, 0), 1);
        close(fd);
        return path;
    }

    std::unique_ptr<vm_instance, free_deleter> vm_;
    std::string dir_;
};

// The count includes ".", ".." and the descriptor opendir uses. These extras are the same on each
// call, so only differences between two counts mean something. Returns -1 if the directory cannot
// be opened.
int open_descriptor_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

TEST_F(VirtioBlk, NoPathRecordsNoFile) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(virtio_blk_init(vm_.get(), path), 0) << (path ? "empty path" : "null path");
        EXPECT_EQ(vm_->disk_fd, -1);
        EXPECT_EQ(vm_->disk_size, kSizeSentinel) << "the size is left as it was";
    }
}

TEST_F(VirtioBlk, UnopenablePathsLeaveRecordUnchanged) {
    const struct {
        std::string path;
        const char *why;
    } rows[] = {
        {dir_ + "/missing.img", "no such file, and none is created"},
        {dir_, "a directory cannot be opened for writing"},
        {dir_ + "/missing/disk.img", "no such directory"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(virtio_blk_init(vm_.get(), row.path.c_str()), -1) << row.why;
        EXPECT_EQ(vm_->disk_fd, -1) << row.why;
        EXPECT_EQ(vm_->disk_size, kSizeSentinel) << row.why;
    }
    // The first row is the one whose directory exists, so an open that creates files would succeed
    // there.
    struct stat st;
    EXPECT_NE(stat(rows[0].path.c_str(), &st), 0) << "the missing file must not be created";
}

TEST_F(VirtioBlk, OpensWritableFileReadWriteAndRecordsItsSize) {
    const std::string path = make_file("disk.img", 1 << 20);
    // Counted after make_file closed its own descriptor, so later differences come from opening
    // and cleaning up the disk.
    const int before = open_descriptor_count();

    ASSERT_EQ(virtio_blk_init(vm_.get(), path.c_str()), 0);
    ASSERT_GE(vm_->disk_fd, 0);
    EXPECT_EQ(vm_->disk_size, 1048576);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    EXPECT_EQ(fcntl(vm_->disk_fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(vm_->disk_fd, F_GETFD) & FD_CLOEXEC, 0) << "must not leak into executed programs";
    char first = 0;
    EXPECT_EQ(pread(vm_->disk_fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 'D') << "the file must not be truncated";

    virtio_blk_cleanup(vm_.get());
    EXPECT_EQ(vm_->disk_fd, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    // The first cleanup must have reset disk_fd to -1; closing the old number again could hit an
    // unrelated file that has since been given it.
    virtio_blk_cleanup(vm_.get());
    EXPECT_EQ(vm_->disk_fd, -1) << "a second cleanup does nothing";
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(VirtioBlk, EmptyFileOpensWithSizeZero) {
    const std::string path = dir_ + "/empty.img";
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(virtio_blk_init(vm_.get(), path.c_str()), 0);
    EXPECT_GE(vm_->disk_fd, 0);
    EXPECT_EQ(vm_->disk_size, 0);
}

TEST_F(VirtioBlk, ReopeningReplacesTheFileWithoutLeaking) {
    const std::string first = make_file("first.img", 4096);
    const std::string second = make_file("second.img", 8192);
    const int before = open_descriptor_count();

    ASSERT_EQ(virtio_blk_init(vm_.get(), first.c_str()), 0);
    ASSERT_EQ(virtio_blk_init(vm_.get(), second.c_str()), 0);
    EXPECT_EQ(vm_->disk_size, 8192);
    EXPECT_EQ(open_descriptor_count(), before + 1) << "the first file must be closed";
    const int second_fd = vm_->disk_fd;

    // The old file may be given up only once the new one is open: after this failure the
    // descriptor and the size 8192 are still those of the second file.
    EXPECT_EQ(virtio_blk_init(vm_.get(), (dir_ + "/missing.img").c_str()), -1);
    EXPECT_EQ(vm_->disk_fd, second_fd) << "a failed open keeps the file that was open";
    EXPECT_EQ(vm_->disk_size, 8192);
    // fcntl returns -1 for a closed descriptor, so this one comparison checks both that the file
    // is open and that close-on-exec is set.
    EXPECT_EQ(fcntl(second_fd, F_GETFD), FD_CLOEXEC) << "and keeps it open";
    EXPECT_EQ(open_descriptor_count(), before + 1);

    EXPECT_EQ(virtio_blk_init(vm_.get(), ""), 0);
    EXPECT_EQ(vm_->disk_fd, -1);
    EXPECT_EQ(open_descriptor_count(), before) << "an empty path closes the open file";
}

// Exit codes of the terminal child.
enum terminal_result { kLived = 0, kNoPty = 1, kNoSession = 2, kRefusedTerminal = 3, kBecameControlling = 4 };

// A daemon's situation: a session leader without a controlling terminal.
// Had the open made the terminal controlling, closing its master hangs it up
// and the kernel sends the session leader SIGHUP, which kills it during the
// close.  Everything happens in the child, so the last master closes there.
int open_terminal_as_session_leader(vm_instance *vm) {
    // setsid fails for a process group leader, which a freshly forked child is not. The new
    // session has no controlling terminal, the state in which opening a terminal without O_NOCTTY
    // can acquire one.
    if (setsid() < 0) return kNoSession;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return kNoPty;
    const char *slave = ptsname(master);
    if (slave == nullptr) return kNoPty;
    if (virtio_blk_init(vm, slave) != 0) return kRefusedTerminal;
    // /dev/tty opens only for a process that has a controlling terminal. The probe has to come
    // before the master is closed, because the hang-up would end that state or the process.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    const bool controlling = tty >= 0;
    if (tty >= 0) close(tty);
    close(master);
    return controlling ? kBecameControlling : kLived;
}

TEST_F(VirtioBlk, TerminalAsDiskNeverBecomesTheControllingTerminal) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child without running TearDown or the remaining tests, so it cannot remove
    // the directory the parent still uses.
    if (child == 0) _exit(open_terminal_as_session_leader(vm_.get()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tested before WIFEXITED, so that a death by hang-up is reported with its signal.
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status)
                                      << " (SIGHUP is " << SIGHUP << ")";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kLived)
        << "1: no pseudo-terminal, 2: no new session, 3: the terminal was refused, 4: it became controlling";
}

// Exit codes of the read-only child.
enum readonly_result { kRefused = 0, kAccepted = 1, kRecordChanged = 2, kNotReadable = 3, kNoNamespace = 77 };

// Root ignores permission bits, so the child makes the file unwritable with a
// read-only bind mount of its directory in a mount namespace of its own.
int open_on_readonly_mount(vm_instance *vm, const std::string &dir, const std::string &path) {
    if (unshare(CLONE_NEWNS) != 0) return kNoNamespace;
    // Private propagation keeps the mounts made below from spreading to the namespace the tests
    // run in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace;
    // A first bind mount ignores the read-only flag; it takes effect only through this remount.
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return kNoNamespace;
    // Shows that the file can still be read, so the refusal that follows is due to write access
    // and not to a broken mount.
    const int probe = open(path.c_str(), O_RDONLY);
    if (probe < 0) return kNotReadable;
    close(probe);
    if (virtio_blk_init(vm, path.c_str()) == 0) return kAccepted;
    return vm->disk_fd == -1 && vm->disk_size == kSizeSentinel ? kRefused : kRecordChanged;
}

TEST_F(VirtioBlk, ReadOnlyFileIsRefused) {
    const std::string path = make_file("readonly.img", 4096);
    // For an ordinary user mode 0444 is enough to deny writing, and no child is needed.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        EXPECT_EQ(virtio_blk_init(vm_.get(), path.c_str()), -1);
        EXPECT_EQ(vm_->disk_fd, -1);
        EXPECT_EQ(vm_->disk_size, kSizeSentinel);
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(open_on_readonly_mount(vm_.get(), dir_, path));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Missing privileges are no failure of the disk code, so the test is skipped. The child's
    // namespace goes away with it, mounts included, and TearDown can delete the directory as
    // usual.
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "running as root and a read-only bind mount (unshare -m) is not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), kRefused)
        << "1: a read-only file was accepted, 2: a refused open changed the record, 3: the file was not readable";
}

}  // namespace
