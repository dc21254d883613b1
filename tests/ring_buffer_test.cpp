/*
 * Exercises a fixed-size byte queue from two sides: how it moves data, and how its initialiser
 * zeroes storage. The fixture tests write known byte patterns, read them back, and look at head,
 * tail and count directly to tell full from empty and to see the wrap. The later tests place a
 * ring inside mapped memory of several kinds, filled with a chosen byte, to see what
 * initialisation changes and what it leaves alone. A ring has to be initialised before use and
 * destroyed before it is initialised again or its memory is released.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "nimbrava-vm.h"

namespace {

// The ring is 64 KiB plus a mutex: keep it on the heap like its owners do.
struct RingFixture : ::testing::Test {
    ring_buffer *rb = static_cast<ring_buffer *>(calloc(1, sizeof(ring_buffer)));
    RingFixture() { ring_buffer_init(rb); }
    ~RingFixture() override {
        // Destroy comes before free because the mutex lives inside the block being released.
        ring_buffer_destroy(rb);
        free(rb);
    }
};

// The values count up from `first` and wrap at 256, so pattern(10, 0xA0) is 0xA0 to 0xA9 and
// longer runs repeat every 256 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(RingFixture, FillsToTheFullCapacityAndRefusesMore) {
    auto bytes = pattern(RING_BUFFER_SIZE);
    EXPECT_EQ(ring_buffer_write(rb, bytes.data(), RING_BUFFER_SIZE), RING_BUFFER_SIZE);
    EXPECT_EQ(rb->count, 65536u);
    // Head equals tail in a full ring as well as in an empty one, so count is what tells the two
    // apart.
    EXPECT_EQ(rb->head, rb->tail);
    uint8_t one = 7;
    EXPECT_EQ(ring_buffer_write(rb, &one, 1), 0);

    // Asking for 10 bytes more than are stored shows that a read returns what is there instead of
    // failing.
    std::vector<uint8_t> out(RING_BUFFER_SIZE + 10);
    EXPECT_EQ(ring_buffer_read(rb, out.data(), static_cast<int>(out.size())), RING_BUFFER_SIZE);
    out.resize(RING_BUFFER_SIZE);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(ring_buffer_read(rb, out.data(), 1), 0);
}

TEST_F(RingFixture, OversizedWriteKeepsTheFirstBytesOffered) {
    // The start value and length make the two ends distinguishable: keeping the last 65536 bytes
    // would skip 4464, which is 17 * 256 + 112, and the output would begin with 115 instead of 3.
    auto bytes = pattern(70000, 3);
    EXPECT_EQ(ring_buffer_write(rb, bytes.data(), 70000), RING_BUFFER_SIZE);
    std::vector<uint8_t> out(RING_BUFFER_SIZE);
    ASSERT_EQ(ring_buffer_read(rb, out.data(), RING_BUFFER_SIZE), RING_BUFFER_SIZE);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
}

TEST_F(RingFixture, AlmostFullRingTakesExactlyOneMoreByte) {
    auto bytes = pattern(RING_BUFFER_SIZE - 1);
    ASSERT_EQ(ring_buffer_write(rb, bytes.data(), RING_BUFFER_SIZE - 1), RING_BUFFER_SIZE - 1);
    uint8_t two[2] = {1, 2};
    // With 65535 bytes queued, a two-byte write is cut to the one free slot and reports 1, so
    // callers must use the returned count to know what is still unsent.
    EXPECT_EQ(ring_buffer_write(rb, two, 2), 1);
    EXPECT_EQ(rb->count, 65536u);
}

TEST_F(RingFixture, WrapsAroundTheEndOfStorageInOrder) {
    // Leave head and tail 6 positions before the end of the storage.
    auto filler = pattern(RING_BUFFER_SIZE - 6);
    std::vector<uint8_t> sink(RING_BUFFER_SIZE);
    ASSERT_EQ(ring_buffer_write(rb, filler.data(), static_cast<int>(filler.size())), RING_BUFFER_SIZE - 6);
    ASSERT_EQ(ring_buffer_read(rb, sink.data(), RING_BUFFER_SIZE), RING_BUFFER_SIZE - 6);
    ASSERT_EQ(rb->head, 65530u);

    auto ten = pattern(10, 0xA0);
    // Positions 65530 to 65535 take 0xA0 to 0xA5 and positions 0 to 3 take 0xA6 to 0xA9, which
    // leaves head at 4.
    EXPECT_EQ(ring_buffer_write(rb, ten.data(), 10), 10);
    EXPECT_EQ(rb->head, 4u);
    EXPECT_EQ(rb->data[65535], 0xA5);
    EXPECT_EQ(rb->data[0], 0xA6);
    std::vector<uint8_t> out(10);
    EXPECT_EQ(ring_buffer_read(rb, out.data(), 10), 10);
    EXPECT_EQ(out, ten);
    EXPECT_EQ(rb->count, 0u);
    EXPECT_EQ(rb->tail, 4u);
}

TEST_F(RingFixture, ShortReadLeavesTheRestQueued) {
    auto bytes = pattern(5, 1);
    ring_buffer_write(rb, bytes.data(), 5);
    uint8_t out[3];
    EXPECT_EQ(ring_buffer_read(rb, out, 3), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    uint8_t rest[8];
    // The first read moved past three bytes, so a request for eight gets the remaining 4 and 5 and
    // returns 2.
    EXPECT_EQ(ring_buffer_read(rb, rest, 8), 2);
    EXPECT_EQ(rest[0], 4);
    EXPECT_EQ(rest[1], 5);
}

TEST_F(RingFixture, BadArgumentsGiveZeroAndChangeNothing) {
    uint8_t byte = 9;
    // One queued byte makes the read half meaningful: on an empty ring a read would return 0
    // whatever its arguments were.
    ring_buffer_write(rb, &byte, 1);
    const struct {
        ring_buffer *ring;
        bool null_buffer;
        int len;
        const char *why;
    } rows[] = {
        {nullptr, false, 1, "null ring"},
        {rb, true, 1, "null buffer"},
        {rb, false, 0, "zero length"},
        {rb, false, -5, "negative length"},
    };
    for (const auto &row : rows) {
        uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        void *p = row.null_buffer ? nullptr : buf;
        EXPECT_EQ(ring_buffer_write(row.ring, p, row.len), 0) << row.why;
        EXPECT_EQ(ring_buffer_read(row.ring, p, row.len), 0) << row.why;
        // The 0xEE filler would be overwritten by the queued 9 if a rejected read still copied
        // data.
        EXPECT_EQ(buf[0], 0xEE) << row.why;
        EXPECT_EQ(rb->count, 1u) << row.why;
    }
}

// Each row leaves non-zero bytes in a different place, so a clear that samples the storage or
// skips part of it is caught.
TEST_F(RingFixture, InitClearsEveryByteOfAUsedRing) {
    const struct {
        const char *why;
        void (*dirty)(uint8_t *data);
    } rows[] = {
        {"full of 0xA5", [](uint8_t *d) { memset(d, 0xA5, RING_BUFFER_SIZE); }},
        {"first byte only", [](uint8_t *d) { d[0] = 1; }},
        {"last byte only", [](uint8_t *d) { d[RING_BUFFER_SIZE - 1] = 0x80; }},
        {"one byte in the middle of a word", [](uint8_t *d) { d[4096 + 3] = 0x10; }},
        {"last byte of every page", [](uint8_t *d) {
             // Touches 4095, 8191 and so on up to 65535, the final byte of each 4096-byte block.
             for (int i = 4095; i < RING_BUFFER_SIZE; i += 4096) d[i] = 0xFF;
         }},
    };
    for (const auto &row : rows) {
        auto bytes = pattern(100, 1);
        // Moves head and count to 100, so their return to zero is visible and not left over from
        // the previous round.
        ring_buffer_write(rb, bytes.data(), 100);
        ring_buffer_destroy(rb);
        // Writes straight into the storage, bypassing the ring's own bookkeeping; this happens
        // while the ring is destroyed, just before it is set up again.
        row.dirty(rb->data);
        ring_buffer_init(rb);
        EXPECT_EQ(rb->head, 0u) << row.why;
        EXPECT_EQ(rb->tail, 0u) << row.why;
        EXPECT_EQ(rb->count, 0u) << row.why;
        const std::vector<uint8_t> zero(RING_BUFFER_SIZE, 0);
        EXPECT_TRUE(memcmp(rb->data, zero.data(), RING_BUFFER_SIZE) == 0) << row.why;
        uint8_t out[1];
        EXPECT_EQ(ring_buffer_read(rb, out, 1), 0) << row.why;
    }
}

// Where a ring's storage may live.  Pages of private anonymous memory can be
// dropped to read as zeros; dropped pages of a file or shared mapping would
// come back with the file's or the other mappers' bytes.
enum class memory_kind { private_anonymous, shared_anonymous, private_file };

const char *name_of(memory_kind kind) {
    switch (kind) {
    case memory_kind::private_anonymous: return "private anonymous";
    case memory_kind::shared_anonymous: return "shared anonymous";
    case memory_kind::private_file: return "private file";
    }
    return "?";
}

// `size` bytes of the given kind, every byte `fill`; for a file mapping the
// bytes come from the file and no page of the mapping has been written.
struct mapping {
    uint8_t *bytes = nullptr;
    size_t size = 0;

    mapping(memory_kind kind, size_t bytes_wanted, uint8_t fill) : size(bytes_wanted) {
        void *map = MAP_FAILED;
        if (kind == memory_kind::private_file) {
            char path[] = "/tmp/nimbrava-ring-XXXXXX";
            const int fd = mkstemp(path);
            // On failure `bytes` stays null, which the tests assert on before they use the
            // mapping.
            if (fd < 0) return;
            // The name can go at once: the open descriptor, and later the mapping, keep the file's
            // contents alive.
            unlink(path);
            const std::vector<uint8_t> content(size, fill);
            if (write(fd, content.data(), size) == static_cast<ssize_t>(size)) {
                map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
            }
            close(fd);
        } else {
            const int flags = kind == memory_kind::shared_anonymous ? MAP_SHARED : MAP_PRIVATE;
            map = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
            // Fresh anonymous pages already read as zero, so a zero fill leaves them untouched.
            if (map != MAP_FAILED && fill != 0) memset(map, fill, size);
        }
        if (map != MAP_FAILED) bytes = static_cast<uint8_t *>(map);
    }
    ~mapping() {
        if (bytes != nullptr) munmap(bytes, size);
    }
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
};

size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An empty range counts as equal, so the check of the bytes before a ring at offset 0 passes
// trivially.
bool all_equal(const uint8_t *p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != value) return false;
    }
    return true;
}

TEST(RingBufferInit, ClearsTheStorageWhereverItLivesAndNothingAroundIt) {
    const memory_kind kinds[] = {memory_kind::private_anonymous, memory_kind::shared_anonymous,
                                 memory_kind::private_file};
    // Page-aligned storage, and storage that starts and ends inside a page.
    constexpr size_t kInsideAPage = 128;
    static_assert(kInsideAPage % alignof(ring_buffer) == 0, "a ring record stays aligned");
    const size_t offsets[] = {0, kInsideAPage};
    for (memory_kind kind : kinds) {
        for (size_t offset : offsets) {
            SCOPED_TRACE(std::string(name_of(kind)) + " memory, ring at offset " + std::to_string(offset));
            // Rounds the ring's end down to a page and adds two, so more than one page follows it.
            // With 4096-byte pages, an end at 65700 gives 16 + 2 pages, or 73728 bytes.
            const size_t size = (offset + sizeof(ring_buffer)) / page_size() * page_size() + 2 * page_size();
            // The 0xA5 fill also covers head and count, so initialisation has to set them itself
            // and cannot rely on zeroed memory.
            mapping m(kind, size, 0xA5);
            ASSERT_NE(m.bytes, nullptr);
            ring_buffer *rb = reinterpret_cast<ring_buffer *>(m.bytes + offset);
            ring_buffer_init(rb);
            EXPECT_TRUE(all_equal(rb->data, RING_BUFFER_SIZE, 0)) << "storage cleared";
            EXPECT_TRUE(all_equal(m.bytes, offset, 0xA5)) << "bytes before the ring kept";
            const size_t after = offset + sizeof(ring_buffer);
            EXPECT_TRUE(all_equal(m.bytes + after, size - after, 0xA5)) << "bytes after the ring kept";
            EXPECT_EQ(rb->count, 0u);
            EXPECT_EQ(rb->head, 0u);
            const uint8_t in[3] = {1, 2, 3};
            uint8_t out[3] = {};
            EXPECT_EQ(ring_buffer_write(rb, in, 3), 3);
            EXPECT_EQ(ring_buffer_read(rb, out, 3), 3);
            EXPECT_EQ(memcmp(in, out, 3), 0);
            ring_buffer_destroy(rb);
        }
    }
}

// Storage that is already zero is left unwritten, so storage that cannot be
// written at all is no obstacle (a write would kill the child).
TEST(RingBufferInit, LeavesStorageThatIsAlreadyZeroUnwritten) {
    // Protection works on whole pages; a partial last page would also make the fields after the
    // storage read-only, and initialisation must write those.
    ASSERT_EQ(RING_BUFFER_SIZE % page_size(), 0u);
    const size_t size = (sizeof(ring_buffer) + page_size() - 1) / page_size() * page_size();
    for (memory_kind kind : {memory_kind::private_anonymous, memory_kind::shared_anonymous,
                             memory_kind::private_file}) {
        SCOPED_TRACE(name_of(kind));
        mapping m(kind, size, 0);
        ASSERT_NE(m.bytes, nullptr);
        ring_buffer *rb = reinterpret_cast<ring_buffer *>(m.bytes);
        ASSERT_EQ(mprotect(rb->data, RING_BUFFER_SIZE, PROT_READ), 0);
        // Runs in a child process, so a write to the protected pages ends the child by a signal,
        // which does not match exit code 0. Exit code 1 means it survived but the ring was not
        // empty and zero.
        EXPECT_EXIT(
            {
                ring_buffer_init(rb);
                exit(rb->count == 0 && all_equal(rb->data, RING_BUFFER_SIZE, 0) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
