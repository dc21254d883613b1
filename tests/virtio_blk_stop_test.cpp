// A stop in the middle of a request too large to finish before it: the
// request is not completed, and the next run does it again from its start,
// so the guest sees it done once and the file holds all of it.  The stop
// lands after the device's first host write or read, which this file's own
// pwritev and preadv (in front of the C library's) arrange.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "support/disk_rig.h"

namespace {

vm_instance *s_stop_after_first_call = nullptr;
int s_calls = 0;

void count_call() {
    s_calls++;
    if (s_stop_after_first_call != nullptr && s_calls == 1) {
        __atomic_store_n(&s_stop_after_first_call->stop_requested, 1, __ATOMIC_RELEASE);
    }
}

}  // namespace

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
    count_call();
    return syscall(SYS_pwritev, fd, iov, count, static_cast<long>(offset), 0L);
}

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    count_call();
    return syscall(SYS_preadv, fd, iov, count, static_cast<long>(offset), 0L);
}

namespace {

TEST(VirtioBlkStop, ALargeRequestCutByAStopIsDoneWholeAtTheNextRun) {
    for (uint32_t type : {kVirtioBlkOut, kVirtioBlkIn}) {
        disk_rig rig(64u << 20, 16384);  // 8 MiB of disk
        rig.driver_ready();
        const uint32_t big = 6u << 20;
        memset(rig.at(disk_rig::kDataAt), 0xC3, big);
        const uint16_t direction = type == kVirtioBlkIn ? kDescWrite : 0;
        s_calls = 0;
        s_stop_after_first_call = rig.vm();
        rig.submit(type, 8, {{disk_rig::kDataAt, big, direction, 0}});
        s_stop_after_first_call = nullptr;
        EXPECT_EQ(s_calls, 1) << "the stop is honoured after the first piece";
        EXPECT_EQ(rig.used_idx(), 0) << "a cut request is not completed";
        EXPECT_EQ(rig.status_byte(), 0xEE);
        EXPECT_EQ(rig.blk()->line, 0) << "and raises no interrupt";
        __atomic_store_n(&rig.vm()->stop_requested, 0, __ATOMIC_RELEASE);
        virtio_blk_resume(rig.vm(), rig.blk());
        ASSERT_EQ(rig.used_idx(), 1) << "done at the next run";
        EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
        EXPECT_EQ(rig.blk()->line, 1);
        std::vector<uint8_t> expected = rig.original();
        if (type == kVirtioBlkOut) {
            memset(expected.data() + 8 * 512, 0xC3, big);
            EXPECT_EQ(rig.blk()->write_bytes, big) << "counted once";
        } else {
            EXPECT_EQ(std::vector<uint8_t>(rig.at(disk_rig::kDataAt), rig.at(disk_rig::kDataAt) + big),
                      std::vector<uint8_t>(expected.begin() + 8 * 512, expected.begin() + 8 * 512 + big));
            EXPECT_EQ(rig.blk()->read_bytes, big) << "counted once";
        }
        EXPECT_EQ(rig.file_bytes(), expected);
    }
}

// Requests up to the whole-request limit finish whatever a stop says.
TEST(VirtioBlkStop, ARequestOfAFewMibFinishesDespiteAStop) {
    disk_rig rig(64u << 20, 16384);
    rig.driver_ready();
    const uint32_t size = 4u << 20;
    memset(rig.at(disk_rig::kDataAt), 0x3C, size);
    s_calls = 0;
    s_stop_after_first_call = rig.vm();
    rig.submit(kVirtioBlkOut, 0, {{disk_rig::kDataAt, size, 0, 0}});
    s_stop_after_first_call = nullptr;
    EXPECT_GT(s_calls, 1) << "written in pieces";
    ASSERT_EQ(rig.used_idx(), 1);
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    std::vector<uint8_t> expected = rig.original();
    memset(expected.data(), 0x3C, size);
    EXPECT_EQ(rig.file_bytes(), expected);
}

}  // namespace
