// The virtio block device: its legacy register block and its requests.
#include "blk_device.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "byte_order.h"
#include "platform.h"
#include "shared_state.h"

namespace {

constexpr uint32_t kHeaderBytes = 16;  // type, reserved, sector
constexpr char kDiskId[] = "nimbrava-disk";
constexpr uint32_t kUnclaimed = 0xFFFFFFFFu;

enum class served { done, cut_short, broken };
enum class moved { ok, failed, cut_short };

void put(uint8_t *regs, uint16_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) regs[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t host_features(const virtio_blk *blk) {
    const uint32_t always = kVirtioBlkFeatureSegMax | kVirtioBlkFeatureBlkSize | kVirtioBlkFeatureFlush;
    return blk->readonly ? always | kVirtioBlkFeatureRo : always;
}

bool ready(const virtio_blk *blk) {
    return blk->fd >= 0 && blk->queue.pfn != 0 && (blk->status & kVirtioStatusDriverOk) != 0 &&
           (blk->status & (kVirtioStatusNeedsReset | kVirtioStatusFailed)) == 0;
}

// The device says nothing about which backend runs: the platform's sink
// takes the line.
void set_line(vm_instance *vm, virtio_blk *blk, uint8_t level) {
    if (blk->line == level) return;
    blk->line = level;
    platform_set_irq_line(vm, blk->irq, level);
}

void interrupt(vm_instance *vm, virtio_blk *blk, uint8_t cause) {
    blk->isr |= cause;
    set_line(vm, blk, 1);
}

void mark_broken(vm_instance *vm, virtio_blk *blk) {
    blk->status |= kVirtioStatusNeedsReset;
    blk->resume = false;
    interrupt(vm, blk, kVirtioIsrConfig);
}

void reset(vm_instance *vm, virtio_blk *blk) {
    blk->guest_features = 0;
    blk->queue_select = 0;
    blk->status = 0;
    blk->isr = 0;
    blk->resume = false;
    virtqueue_place(vm, &blk->queue, 0);
    set_line(vm, blk, 0);
}

// Moves `total` bytes between the file at `offset` and the buffers, at most
// kVirtioBlkChunkBytes per call; with `may_cut`, a stop between two calls
// ends the transfer early.
moved transfer(vm_instance *vm, const virtio_blk *blk, const virtq_buffer *bufs, int count, uint64_t offset,
               uint64_t total, bool is_write, bool may_cut) {
    iovec iov[kVirtqueueSize];
    int buf = 0;
    uint64_t within = 0;  // bytes of bufs[buf] already moved
    uint64_t done = 0;
    while (done < total) {
        int n = 0;
        uint64_t batch = 0;
        int b = buf;
        uint64_t w = within;
        while (b < count && batch < kVirtioBlkChunkBytes && n < static_cast<int>(kVirtqueueSize)) {
            const uint64_t left = bufs[b].len - w;
            const uint64_t take = left < kVirtioBlkChunkBytes - batch ? left : kVirtioBlkChunkBytes - batch;
            if (take != 0) {
                iov[n].iov_base = bufs[b].host + w;
                iov[n].iov_len = take;
                n++;
                batch += take;
            }
            w += take;
            if (w == bufs[b].len) {
                b++;
                w = 0;
            }
        }
        const off_t at = static_cast<off_t>(offset + done);
        const ssize_t r = is_write ? pwritev(blk->fd, iov, n, at) : preadv(blk->fd, iov, n, at);
        if (r < 0 && errno == EINTR) continue;
        // 0 bytes: the file shrank under the machine.
        if (r <= 0) return moved::failed;
        // What a read stored may be code the interpreter decoded before.
        if (!is_write) {
            for (int i = 0; i < n; i++) {
                platform_guest_ram_written(vm, static_cast<uint8_t *>(iov[i].iov_base), iov[i].iov_len);
            }
        }
        uint64_t left = static_cast<uint64_t>(r);
        done += left;
        while (left > 0) {
            const uint64_t room = bufs[buf].len - within;
            const uint64_t step = left < room ? left : room;
            within += step;
            left -= step;
            if (within == bufs[buf].len) {
                buf++;
                within = 0;
            }
        }
        if (may_cut && done < total && stop_is_requested(vm)) return moved::cut_short;
    }
    return moved::ok;
}

// IN and OUT: every data buffer in RAM and the right way round, the sectors
// inside the disk.
served read_or_write(vm_instance *vm, virtio_blk *blk, const virtq_buffer *data, int count, uint64_t sector,
                     bool is_write, uint8_t *status, uint32_t *written) {
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        if (data[i].host == nullptr || data[i].device_writes == is_write) {
            *status = kVirtioBlkStatusIoErr;
            return served::done;
        }
        total += data[i].len;
    }
    // The guest picks the sector: tested before it is scaled, so nothing wraps.
    const uint64_t sectors = blk->capacity / kDiskSectorBytes;
    if (sector > sectors || total > blk->capacity - sector * kDiskSectorBytes || (is_write && blk->readonly)) {
        *status = kVirtioBlkStatusIoErr;
        return served::done;
    }
    const bool may_cut = total > kVirtioBlkWholeRequestBytes;
    const moved m = transfer(vm, blk, data, count, sector * kDiskSectorBytes, total, is_write, may_cut);
    if (m == moved::cut_short) return served::cut_short;
    if (m == moved::failed) {
        *status = kVirtioBlkStatusIoErr;
        return served::done;
    }
    uint64_t *counter = is_write ? &blk->write_bytes : &blk->read_bytes;
    bump_counter_single_writer(counter, total);
    *status = kVirtioBlkStatusOk;
    // The used length counts bytes stored into the guest's buffers; the
    // driver reads it for nothing but sanity, so it saturates.
    if (!is_write) *written = total > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(total);
    return served::done;
}

served get_id(vm_instance *vm, const virtq_buffer *data, int count, uint8_t *status, uint32_t *written) {
    char id[kVirtioBlkIdBytes] = {};
    memcpy(id, kDiskId, sizeof kDiskId - 1);
    uint32_t copied = 0;
    for (int i = 0; i < count && copied < kVirtioBlkIdBytes; i++) {
        if (data[i].host == nullptr || !data[i].device_writes) {
            *status = kVirtioBlkStatusIoErr;
            return served::done;
        }
        const uint32_t n = data[i].len < kVirtioBlkIdBytes - copied ? data[i].len : kVirtioBlkIdBytes - copied;
        memcpy(data[i].host, id + copied, n);
        platform_guest_ram_written(vm, data[i].host, n);
        copied += n;
    }
    *status = kVirtioBlkStatusOk;
    *written = copied;
    return served::done;
}

// One request: a header the device reads, data buffers, and a status byte
// the device writes (the last byte of the last buffer).  Without these two
// the request cannot even be answered, and the device is broken.
served serve_chain(vm_instance *vm, virtio_blk *blk, const virtq_buffer *bufs, int count, uint32_t *written) {
    if (count < 2) return served::broken;
    const virtq_buffer &header = bufs[0];
    const virtq_buffer &tail = bufs[count - 1];
    if (header.host == nullptr || header.device_writes || header.len < kHeaderBytes) return served::broken;
    if (tail.host == nullptr || !tail.device_writes || tail.len == 0) return served::broken;
    const uint32_t type = load32(header.host);
    const uint64_t sector = load64(header.host + 8);
    const virtq_buffer *data = bufs + 1;
    const int data_count = count - 2;
    uint8_t status = kVirtioBlkStatusUnsupported;
    uint32_t data_written = 0;
    served result = served::done;
    switch (type) {
        case kVirtioBlkIn:
        case kVirtioBlkOut:
            result = read_or_write(vm, blk, data, data_count, sector, type == kVirtioBlkOut, &status, &data_written);
            break;
        case kVirtioBlkFlush:
            status = blk->readonly || fdatasync(blk->fd) == 0 ? kVirtioBlkStatusOk : kVirtioBlkStatusIoErr;
            break;
        case kVirtioBlkGetId:
            result = get_id(vm, data, data_count, &status, &data_written);
            break;
        default:
            break;
    }
    if (result != served::done) return result;
    tail.host[tail.len - 1] = status;
    platform_guest_ram_written(vm, tail.host + tail.len - 1, 1);
    *written = data_written + 1;
    return served::done;
}

// Every chain the driver has made available, in order; one interrupt for
// the lot.  A stop is honoured between requests (and inside a very large
// one); what is left waits for virtio_blk_resume.
void serve_queue(vm_instance *vm, virtio_blk *blk) {
    if (!ready(blk)) return;
    virtqueue *q = &blk->queue;
    virtq_buffer bufs[kVirtqueueSize];
    bool completed = false;
    for (;;) {
        const int pending = virtqueue_pending(q);
        if (pending < 0) {
            mark_broken(vm, blk);
            break;
        }
        if (pending == 0) break;
        if (stop_is_requested(vm)) {
            blk->resume = true;
            break;
        }
        const uint16_t head = virtqueue_next_head(q);
        const int count = virtqueue_chain(vm, q, head, bufs);
        uint32_t written = 0;
        const served s = count < 0 ? served::broken : serve_chain(vm, blk, bufs, count, &written);
        if (s == served::broken) {
            mark_broken(vm, blk);
            break;
        }
        if (s == served::cut_short) {
            blk->resume = true;
            break;
        }
        virtqueue_complete(q, head, written);
        platform_guest_ram_written(vm, q->used, 4 + 8u * q->size);
        completed = true;
    }
    if (completed) interrupt(vm, blk, kVirtioIsrQueue);
}

void write_status(vm_instance *vm, virtio_blk *blk, uint8_t value) {
    if (value == 0) {
        reset(vm, blk);
        return;
    }
    const bool was_ok = (blk->status & kVirtioStatusDriverOk) != 0;
    // Broken stays broken until the driver resets the device.
    blk->status = value | (blk->status & kVirtioStatusNeedsReset);
    // Chains made available (and notified) before the driver was ready.
    if (!was_ok) serve_queue(vm, blk);
}

}  // namespace

void virtio_blk_reset_device(virtio_blk *blk, int32_t fd, uint64_t capacity, bool readonly, uint32_t irq) {
    memset(blk, 0, sizeof *blk);
    blk->fd = fd;
    blk->capacity = capacity;
    blk->readonly = readonly;
    blk->irq = irq;
    blk->queue.size = kVirtqueueSize;
}

uint32_t virtio_blk_read(vm_instance *vm, virtio_blk *blk, uint16_t offset, int size) {
    if (offset >= kVirtioBlkRegisterBytes || (size != 1 && size != 2 && size != 4)) return kUnclaimed;
    uint8_t regs[kVirtioBlkRegisterBytes + 4];
    memset(regs, 0, sizeof regs);
    const bool queue0 = blk->queue_select == 0;
    put(regs, kVirtioRegHostFeatures, host_features(blk), 4);
    put(regs, kVirtioRegGuestFeatures, blk->guest_features, 4);
    put(regs, kVirtioRegQueuePfn, queue0 ? blk->queue.pfn : 0, 4);
    put(regs, kVirtioRegQueueSize, queue0 ? blk->queue.size : 0, 2);
    put(regs, kVirtioRegQueueSelect, blk->queue_select, 2);
    put(regs, kVirtioRegStatus, blk->status, 1);
    put(regs, kVirtioRegIsr, blk->isr, 1);
    // The block configuration: capacity in sectors, size_max (not offered),
    // seg_max, geometry (not offered), blk_size.
    put(regs, kVirtioRegConfig + 0, blk->capacity / kDiskSectorBytes, 8);
    put(regs, kVirtioRegConfig + 12, kVirtioBlkSegMax, 4);
    put(regs, kVirtioRegConfig + 20, kDiskSectorBytes, 4);
    for (int i = kVirtioBlkRegisterBytes; i < kVirtioBlkRegisterBytes + 4; i++) regs[i] = 0xFF;
    uint32_t value = 0;
    for (int i = 0; i < size; i++) value |= static_cast<uint32_t>(regs[offset + i]) << (8 * i);
    // Reading the interrupt status takes it and lowers the line.
    if (offset <= kVirtioRegIsr && offset + size > kVirtioRegIsr) {
        blk->isr = 0;
        set_line(vm, blk, 0);
    }
    return value;
}

void virtio_blk_write(vm_instance *vm, virtio_blk *blk, uint16_t offset, uint32_t value, int size) {
    if (size != 1 && size != 2 && size != 4) return;
    switch (offset) {
        case kVirtioRegGuestFeatures: blk->guest_features = value & host_features(blk); break;
        case kVirtioRegQueuePfn:
            if (blk->queue_select != 0) break;
            // Rings outside RAM: nothing the device could serve.
            if (!virtqueue_place(vm, &blk->queue, value)) mark_broken(vm, blk);
            break;
        case kVirtioRegQueueSelect: blk->queue_select = static_cast<uint16_t>(value); break;
        case kVirtioRegQueueNotify:
            if (static_cast<uint16_t>(value) == 0) serve_queue(vm, blk);
            break;
        case kVirtioRegStatus: write_status(vm, blk, static_cast<uint8_t>(value)); break;
        default: break;
    }
}

void virtio_blk_resume(vm_instance *vm, virtio_blk *blk) {
    if (!blk->resume) return;
    blk->resume = false;
    serve_queue(vm, blk);
}
