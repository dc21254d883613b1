// The console ring: a 64 KiB byte queue under its own mutex.  Transfers copy
// in at most two contiguous segments (before and after the wrap point).
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "nimbrava-vm.h"
#include "ring_buffer_internal.h"

static_assert((RING_BUFFER_SIZE & (RING_BUFFER_SIZE - 1)) == 0, "index masking needs a power of two");

namespace {

constexpr uint32_t kIndexMask = RING_BUFFER_SIZE - 1;

uint32_t smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Writes only the bytes that are not zero yet, so a page of zeros (such as
// the shared zero page a fresh mapping reads from) is never committed.  A
// 64-byte line is tested as a whole first.
void clear_nonzero_bytes(uint8_t *bytes, size_t size) {
    constexpr size_t kLine = 64;
    size_t at = 0;
    for (; at + kLine <= size; at += kLine) {
        uint64_t words[kLine / sizeof(uint64_t)];
        memcpy(words, bytes + at, kLine);
        uint64_t any = 0;
        for (uint64_t w : words) any |= w;
        if (any == 0) continue;
        for (size_t i = 0; i < kLine; i++) {
            if (bytes[at + i] != 0) bytes[at + i] = 0;
        }
    }
    for (; at < size; at++) {
        if (bytes[at] != 0) bytes[at] = 0;
    }
}

// Private anonymous memory (the heap, calloc, anonymous mmap) need not even
// be read: after MADV_DONTNEED its pages read as zeros and are committed only
// when written.  Reading them instead costs a page fault each, 32 for a new
// machine's two rings.  Dropped pages of a file or shared mapping would come
// back with other bytes; MADV_FREE is refused exactly there (and for locked
// pages), and on anonymous pages DONTNEED overrides its effect at once.  What
// is refused is scanned instead.
bool zero_anonymous_pages(uint8_t *begin, size_t size) {
    return madvise(begin, size, MADV_FREE) == 0 && madvise(begin, size, MADV_DONTNEED) == 0;
}

void clear_storage(uint8_t *data) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = begin + RING_BUFFER_SIZE;
    const uintptr_t inner_begin = (begin + page - 1) & ~(page - 1);
    const uintptr_t inner_end = end & ~(page - 1);
    if (inner_begin < inner_end &&
        zero_anonymous_pages(reinterpret_cast<uint8_t *>(inner_begin), inner_end - inner_begin)) {
        clear_nonzero_bytes(data, inner_begin - begin);
        clear_nonzero_bytes(data + (inner_end - begin), end - inner_end);
        return;
    }
    clear_nonzero_bytes(data, RING_BUFFER_SIZE);
}

}  // namespace

void ring_buffer_init(ring_buffer *rb) {
    clear_storage(rb->data);
    rb->head = 0;
    rb->tail = 0;
    rb->count = 0;
    pthread_mutex_init(&rb->lock, nullptr);
}

void ring_buffer_destroy(ring_buffer *rb) {
    pthread_mutex_destroy(&rb->lock);
}

int ring_buffer_write(ring_buffer *rb, const void *data, int len) {
    return ring_buffer_write_noting_full(rb, data, len, nullptr);
}

int ring_buffer_read(ring_buffer *rb, void *buf, int len) {
    return ring_buffer_read_noting_empty(rb, buf, len, nullptr);
}

int ring_buffer_write_noting_full(ring_buffer *rb, const void *data, int len, int32_t *refused) {
    if (data == nullptr || len <= 0 || rb == nullptr) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    pthread_mutex_lock(&rb->lock);
    const uint32_t n = smaller(static_cast<uint32_t>(len), RING_BUFFER_SIZE - rb->count);
    const uint32_t up_to_wrap = smaller(n, RING_BUFFER_SIZE - rb->head);
    memcpy(rb->data + rb->head, src, up_to_wrap);
    memcpy(rb->data, src + up_to_wrap, n - up_to_wrap);
    rb->head = (rb->head + n) & kIndexMask;
    rb->count += n;
    if (refused != nullptr && n < static_cast<uint32_t>(len)) __atomic_store_n(refused, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&rb->lock);
    return static_cast<int>(n);
}

int ring_buffer_read_noting_empty(ring_buffer *rb, void *buf, int len, int32_t *emptied) {
    if (buf == nullptr || len <= 0 || rb == nullptr) return 0;
    uint8_t *dst = static_cast<uint8_t *>(buf);
    pthread_mutex_lock(&rb->lock);
    const uint32_t n = smaller(static_cast<uint32_t>(len), rb->count);
    const uint32_t up_to_wrap = smaller(n, RING_BUFFER_SIZE - rb->tail);
    memcpy(dst, rb->data + rb->tail, up_to_wrap);
    memcpy(dst + up_to_wrap, rb->data, n - up_to_wrap);
    rb->tail = (rb->tail + n) & kIndexMask;
    rb->count -= n;
    if (emptied != nullptr && rb->count == 0) __atomic_store_n(emptied, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&rb->lock);
    return static_cast<int>(n);
}
