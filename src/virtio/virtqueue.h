// One split virtqueue in the legacy layout: the descriptor table, the
// driver's available ring and the device's used ring, laid out from one
// guest page frame with the used ring on the next 4096-byte boundary.
//
// Every field of the rings is the guest's and may change or lie at any
// time: the rings are checked to lie wholly in guest RAM when they are
// placed, every index read from them is reduced or checked against the
// queue size, and every buffer a descriptor names is translated through the
// memory map, which answers null for anything outside RAM.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// Entries of the queue, fixed by the device (the legacy interface gives
// the driver no way to change it): a power of two, as the layout needs.
constexpr uint16_t kVirtqueueSize = 256;
constexpr uint64_t kVirtqueueAlign = 4096;
constexpr unsigned kVirtqueuePfnShift = 12;

constexpr uint16_t kDescNext = 1;
constexpr uint16_t kDescWrite = 2;
constexpr uint16_t kDescIndirect = 4;

struct virtqueue {
    uint32_t pfn;         // the guest's page frame of the rings, 0: no rings
    uint16_t size;        // entries: kVirtqueueSize, or another power of two in tests
    uint16_t last_avail;  // the next available entry the device takes
    uint16_t used_idx;    // the device's used index, published to used->idx
    uint8_t *desc;        // host addresses of the three parts, valid while pfn != 0
    uint8_t *avail;
    uint8_t *used;
};

// One buffer of a descriptor chain.  `host` is null when the buffer does not
// lie wholly in guest RAM (the request decides what that means).
struct virtq_buffer {
    uint8_t *host;
    uint32_t len;
    bool device_writes;
};

// Places the rings at page frame `pfn` (0 removes them) and starts the
// indexes at 0.  False, with no rings left, when any part of them lies
// outside guest RAM or `q->size` is not a power of two.
bool virtqueue_place(const vm_instance *vm, virtqueue *q, uint32_t pfn);

// Chains the driver has made available and the device has not taken yet,
// or -1 when its index is further ahead than the queue can hold.
int virtqueue_pending(const virtqueue *q);

// The head descriptor of the next available chain.
uint16_t virtqueue_next_head(const virtqueue *q);

// The buffers of the chain that starts at `head`, into `out` (room for
// q->size entries).  Returns their number, or -1 for a chain the device
// cannot follow: a head or next index outside the table, an indirect
// descriptor (not offered), or more descriptors than the queue has, which
// is what a chain that loops comes to.
int virtqueue_chain(const vm_instance *vm, const virtqueue *q, uint16_t head, virtq_buffer *out);

// Returns the chain at `head` to the driver with `written` bytes stored
// into its buffers, and takes the available entry.
void virtqueue_complete(virtqueue *q, uint16_t head, uint32_t written);
