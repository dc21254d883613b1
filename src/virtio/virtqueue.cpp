// The split virtqueue's rings, read and written in guest RAM.  Only the
// worker touches them (every access comes from a port access of the one
// vCPU), so no field changes under the device while it serves a chain.
#include "virtqueue.h"

#include <string.h>

#include "byte_order.h"
#include "pc/memory_map.h"

namespace {

constexpr uint64_t kDescBytes = 16;
constexpr uint64_t kRingHeaderBytes = 4;   // flags, idx
constexpr uint64_t kRingEventBytes = 2;    // used_event / avail_event
constexpr uint64_t kAvailEntryBytes = 2;
constexpr uint64_t kUsedEntryBytes = 8;

bool is_power_of_two(uint16_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

void remove_rings(virtqueue *q) {
    q->pfn = 0;
    q->desc = q->avail = q->used = nullptr;
    q->last_avail = 0;
    q->used_idx = 0;
}

}  // namespace

bool virtqueue_place(const vm_instance *vm, virtqueue *q, uint32_t pfn) {
    remove_rings(q);
    if (pfn == 0) return true;
    if (!is_power_of_two(q->size)) return false;
    // The guest picks the frame: each part must lie wholly in one RAM range.
    const uint64_t base = static_cast<uint64_t>(pfn) << kVirtqueuePfnShift;
    const uint64_t desc_len = kDescBytes * q->size;
    const uint64_t avail_at = base + desc_len;
    const uint64_t avail_len = kRingHeaderBytes + kAvailEntryBytes * q->size + kRingEventBytes;
    const uint64_t used_at = (avail_at + avail_len + kVirtqueueAlign - 1) & ~(kVirtqueueAlign - 1);
    const uint64_t used_len = kRingHeaderBytes + kUsedEntryBytes * q->size + kRingEventBytes;
    uint8_t *desc = memory_map_host_pointer(vm, base, desc_len);
    uint8_t *avail = memory_map_host_pointer(vm, avail_at, avail_len);
    uint8_t *used = memory_map_host_pointer(vm, used_at, used_len);
    if (desc == nullptr || avail == nullptr || used == nullptr) return false;
    q->pfn = pfn;
    q->desc = desc;
    q->avail = avail;
    q->used = used;
    return true;
}

int virtqueue_pending(const virtqueue *q) {
    if (q->pfn == 0) return 0;
    const uint16_t avail_idx = load16(q->avail + 2);
    const uint16_t ahead = static_cast<uint16_t>(avail_idx - q->last_avail);
    return ahead > q->size ? -1 : ahead;
}

uint16_t virtqueue_next_head(const virtqueue *q) {
    const uint16_t slot = q->last_avail & (q->size - 1);
    return load16(q->avail + kRingHeaderBytes + kAvailEntryBytes * slot);
}

int virtqueue_chain(const vm_instance *vm, const virtqueue *q, uint16_t head, virtq_buffer *out) {
    uint32_t index = head;
    int count = 0;
    for (;;) {
        // More descriptors than the table holds can only be a loop.
        if (index >= q->size || count >= q->size) return -1;
        const uint8_t *d = q->desc + kDescBytes * index;
        const uint64_t addr = load64(d);
        const uint32_t len = load32(d + 8);
        const uint16_t flags = load16(d + 12);
        const uint16_t next = load16(d + 14);
        if ((flags & kDescIndirect) != 0) return -1;
        out[count].host = memory_map_host_pointer(vm, addr, len);
        out[count].len = len;
        out[count].device_writes = (flags & kDescWrite) != 0;
        count++;
        if ((flags & kDescNext) == 0) return count;
        index = next;
    }
}

void virtqueue_complete(virtqueue *q, uint16_t head, uint32_t written) {
    const uint16_t slot = q->used_idx & (q->size - 1);
    uint8_t *entry = q->used + kRingHeaderBytes + kUsedEntryBytes * slot;
    store32(entry, head);
    store32(entry + 4, written);
    q->used_idx++;
    // The entry before the index that publishes it: a guest that runs at the
    // same time (never here, but a second vCPU would) must not see the index
    // first.  The used ring starts on a 4096-byte boundary: the index is aligned.
    __atomic_store_n(reinterpret_cast<uint16_t *>(q->used + 2), q->used_idx, __ATOMIC_RELEASE);
    q->last_avail++;
}
