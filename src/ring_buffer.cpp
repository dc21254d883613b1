// The console ring: a 64 KiB byte queue under its own mutex.  Transfers copy
// in at most two contiguous segments (before and after the wrap point).
#include <string.h>

#include "nimbrava-vm.h"

static_assert((RING_BUFFER_SIZE & (RING_BUFFER_SIZE - 1)) == 0, "index masking needs a power of two");

namespace {

constexpr uint32_t kIndexMask = RING_BUFFER_SIZE - 1;

uint32_t smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Rings usually live in a record fresh from calloc, whose pages may still be
// the kernel's shared zero page: a plain memset would commit 64 KiB per ring.
// So only nonzero words are written; reading a zero page commits nothing.
// Each cache line is tested as a whole first, which the compiler vectorises.
void clear_nonzero_words(uint8_t *data) {
    constexpr uint32_t kWords = 8;
    constexpr uint32_t kLine = kWords * sizeof(uint64_t);
    static_assert(RING_BUFFER_SIZE % kLine == 0, "whole lines only");
    for (uint32_t line = 0; line < RING_BUFFER_SIZE; line += kLine) {
        uint64_t words[kWords];
        memcpy(words, data + line, kLine);
        uint64_t any = 0;
        for (uint64_t w : words) any |= w;
        if (any == 0) continue;
        for (uint32_t i = 0; i < kWords; i++) {
            if (words[i] != 0) memset(data + line + i * sizeof(uint64_t), 0, sizeof(uint64_t));
        }
    }
}

}  // namespace

void ring_buffer_init(ring_buffer *rb) {
    clear_nonzero_words(rb->data);
    rb->head = 0;
    rb->tail = 0;
    rb->count = 0;
    pthread_mutex_init(&rb->lock, nullptr);
}

void ring_buffer_destroy(ring_buffer *rb) {
    pthread_mutex_destroy(&rb->lock);
}

int ring_buffer_write(ring_buffer *rb, const void *data, int len) {
    if (data == nullptr || len <= 0 || rb == nullptr) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    pthread_mutex_lock(&rb->lock);
    const uint32_t n = smaller(static_cast<uint32_t>(len), RING_BUFFER_SIZE - rb->count);
    const uint32_t up_to_wrap = smaller(n, RING_BUFFER_SIZE - rb->head);
    memcpy(rb->data + rb->head, src, up_to_wrap);
    memcpy(rb->data, src + up_to_wrap, n - up_to_wrap);
    rb->head = (rb->head + n) & kIndexMask;
    rb->count += n;
    pthread_mutex_unlock(&rb->lock);
    return static_cast<int>(n);
}

int ring_buffer_read(ring_buffer *rb, void *buf, int len) {
    if (buf == nullptr || len <= 0 || rb == nullptr) return 0;
    uint8_t *dst = static_cast<uint8_t *>(buf);
    pthread_mutex_lock(&rb->lock);
    const uint32_t n = smaller(static_cast<uint32_t>(len), rb->count);
    const uint32_t up_to_wrap = smaller(n, RING_BUFFER_SIZE - rb->tail);
    memcpy(dst, rb->data + rb->tail, up_to_wrap);
    memcpy(dst + up_to_wrap, rb->data, n - up_to_wrap);
    rb->tail = (rb->tail + n) & kIndexMask;
    rb->count -= n;
    pthread_mutex_unlock(&rb->lock);
    return static_cast<int>(n);
}
