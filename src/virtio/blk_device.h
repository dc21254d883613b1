// The virtio block device of the PC platform, in its legacy interface: the
// register block behind its I/O BAR (features, queue selection, size and
// page frame, notify, device status, interrupt status, then the block
// configuration) and the requests of its one queue, served from the disk
// backing file with preadv and pwritev on the worker, at the notify.
//
// Faults of the queue itself (rings outside RAM, an available index too far
// ahead, a chain that cannot be followed, a request header or status byte
// that is absent or the wrong way round) mark the device broken
// (NEEDS_RESET in the status, a configuration interrupt) until the driver
// resets it; faults of one request (a data buffer outside RAM or the wrong
// way round, sectors past the end, a write to a read-only disk, a failed
// host call) end that request with the error status.  No access leaves
// guest RAM or the file's range.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"
#include "virtqueue.h"

constexpr uint16_t kVirtioBlkRegisterBytes = 64;  // the BAR's size
constexpr uint32_t kDiskSectorBytes = 512;

// Device status bits the driver writes (and NEEDS_RESET, which the device sets).
constexpr uint8_t kVirtioStatusAcknowledge = 0x01;
constexpr uint8_t kVirtioStatusDriver = 0x02;
constexpr uint8_t kVirtioStatusDriverOk = 0x04;
constexpr uint8_t kVirtioStatusNeedsReset = 0x40;
constexpr uint8_t kVirtioStatusFailed = 0x80;

// Interrupt status bits.
constexpr uint8_t kVirtioIsrQueue = 0x01;
constexpr uint8_t kVirtioIsrConfig = 0x02;

// Register offsets of the legacy block.
constexpr uint16_t kVirtioRegHostFeatures = 0;
constexpr uint16_t kVirtioRegGuestFeatures = 4;
constexpr uint16_t kVirtioRegQueuePfn = 8;
constexpr uint16_t kVirtioRegQueueSize = 12;
constexpr uint16_t kVirtioRegQueueSelect = 14;
constexpr uint16_t kVirtioRegQueueNotify = 16;
constexpr uint16_t kVirtioRegStatus = 18;
constexpr uint16_t kVirtioRegIsr = 19;
constexpr uint16_t kVirtioRegConfig = 20;

// Feature bits offered.
constexpr uint32_t kVirtioBlkFeatureSegMax = 1u << 2;
constexpr uint32_t kVirtioBlkFeatureRo = 1u << 5;
constexpr uint32_t kVirtioBlkFeatureBlkSize = 1u << 6;
constexpr uint32_t kVirtioBlkFeatureFlush = 1u << 9;

// Request types and completion statuses.
constexpr uint32_t kVirtioBlkIn = 0;
constexpr uint32_t kVirtioBlkOut = 1;
constexpr uint32_t kVirtioBlkFlush = 4;
constexpr uint32_t kVirtioBlkGetId = 8;
constexpr uint8_t kVirtioBlkStatusOk = 0;
constexpr uint8_t kVirtioBlkStatusIoErr = 1;
constexpr uint8_t kVirtioBlkStatusUnsupported = 2;
constexpr uint32_t kVirtioBlkIdBytes = 20;

// A chain carries a 16-byte header, the data buffers and a status byte, so
// a request has at most the queue's size less two data buffers.
constexpr uint32_t kVirtioBlkSegMax = kVirtqueueSize - 2;

// Requests larger than this run to their end before a stop is honoured;
// larger ones (only a guest that builds them by hand) are cut between
// kVirtioBlkChunkBytes pieces and done again from their start at the next
// run, so that vm_stop waits at most about this much host I/O.
constexpr uint64_t kVirtioBlkWholeRequestBytes = 4u << 20;
constexpr uint64_t kVirtioBlkChunkBytes = 1u << 20;

struct virtio_blk {
    int32_t fd;          // the backing file, -1 for none (the device answers no requests)
    bool readonly;       // opened read-only: announced, and writes fail
    uint64_t capacity;   // the file's size in bytes, a multiple of 512
    uint32_t irq;        // the interrupt line it raises
    uint32_t guest_features;
    uint16_t queue_select;
    uint8_t status;
    uint8_t isr;
    uint8_t line;        // the level last put on `irq`
    bool resume;         // a stop cut the queue's work short: go on at the next run
    virtqueue queue;
    // Bytes moved by completed requests; written by the worker, read by the
    // statistics.  Atomic.
    uint64_t read_bytes;
    uint64_t write_bytes;
};

// Power-on state for the backing file `fd` of `capacity` bytes.
void virtio_blk_reset_device(virtio_blk *blk, int32_t fd, uint64_t capacity, bool readonly, uint32_t irq);

// A guest access of `size` bytes (1, 2 or 4) at `offset` in the register
// block; offsets past the block read all ones and ignore writes.
uint32_t virtio_blk_read(vm_instance *vm, virtio_blk *blk, uint16_t offset, int size);
void virtio_blk_write(vm_instance *vm, virtio_blk *blk, uint16_t offset, uint32_t value, int size);

// Serves what a stop left in the queue; the worker calls it before it
// runs the guest again.
void virtio_blk_resume(vm_instance *vm, virtio_blk *blk);
