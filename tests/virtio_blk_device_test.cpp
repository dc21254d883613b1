// The PC platform's PCI bus and the virtio block device behind it, driven
// through the port map as a guest driver drives them: the configuration
// space a kernel's probe reads, the legacy register block, requests against
// a file of known contents, and every malformed queue a guest can build.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/disk_rig.h"

namespace {

// 4 MiB, so RAM is page frames 0 to 0x3FF. The tables below use kSmallRam itself as the first
// address outside RAM and kSmallRam >> 12, 0x400, as the first frame outside it.
constexpr uint64_t kSmallRam = 4u << 20;
constexpr uint32_t kSectors = 64;  // 32 KiB of disk
constexpr uint32_t kUnclaimed = 0xFFFFFFFFu;
constexpr uint8_t kAllOk = kVirtioStatusAcknowledge | kVirtioStatusDriver | kVirtioStatusDriverOk;

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t len) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + len));
}

TEST(PciBus, ConfigurationSpaceShowsTheHostBridgeAndTheDiskAndAllOnesElsewhere) {
    disk_rig rig(kSmallRam, kSectors);
    // An address is the enable bit 31, the bus in bits 23-16, the slot in 15-11, the function in
    // 10-8 and the register below that. So 0x8000082C is bus 0, slot 1, register 0x2C, and
    // 0x8000F800 is slot 31, register 0.
    struct row {
        uint32_t address;  // what 0xCF8 gets
        uint16_t port;
        int size;
        uint32_t expected;
        const char *why;
    };
    // The data port's low two bits pick the byte inside the selected dword. Register 0x08 of the
    // bridge holds 0x06000000, so a word read through 0xCFE takes the upper half, 0x0600. Register
    // 0x3C of the disk starts with the bytes 0x0B and 0x01, which 0xCFC reads as the word 0x010B
    // and 0xCFD as the byte 0x01.
    const row rows[] = {
        {0x80000000, 0xCFC, 2, 0x1AF4, "host bridge vendor"},
        {0x80000008, 0xCFC, 4, 0x06000000, "host bridge class, revision 0"},
        {0x80000008, 0xCFE, 2, 0x0600, "class word through 0xCFE"},
        {0x80000800, 0xCFC, 4, 0x10011AF4, "disk: transitional virtio 1AF4:1001"},
        {0x80000808, 0xCFC, 1, 0x00, "disk revision 0, which the legacy driver requires"},
        {0x8000082C, 0xCFC, 4, 0x00021AF4, "subsystem 2: block"},
        {0x80000810, 0xCFC, 4, kPciDiskIoBase | 1, "BAR 0: assigned I/O space"},
        {0x8000083C, 0xCFC, 2, 0x010B, "interrupt line 11, pin INTA"},
        {0x8000083C, 0xCFD, 1, 0x01, "pin byte alone"},
        {0x80000834, 0xCFC, 4, 0, "no capability list: the legacy interface"},
        {0x80000804, 0xCFE, 2, 0, "status word"},
        {0x80001000, 0xCFC, 4, kUnclaimed, "empty slot 2"},
        {0x8000F800, 0xCFC, 4, kUnclaimed, "empty slot 31"},
        {0x80000100, 0xCFC, 4, kUnclaimed, "function 1 of the host bridge"},
        {0x80010000, 0xCFC, 4, kUnclaimed, "bus 1"},
        {0x00000000, 0xCFC, 4, kUnclaimed, "enable bit clear"},
        {0x800000FC, 0xCFC, 4, 0, "past the header: zero"},
    };
    for (const row &r : rows) {
        devices_handle_out(rig.vm(), 0xCF8, r.address, 4);
        EXPECT_EQ(devices_handle_in(rig.vm(), r.port, r.size), r.expected) << r.why;
    }
    // The probe of mechanism #1: a byte write to 0xCFB leaves the address
    // register alone, which reads back as written.
    devices_handle_out(rig.vm(), 0xCF8, 0x80000000, 4);
    devices_handle_out(rig.vm(), 0xCFB, 0x01, 1);
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xCF8, 4), 0x80000000u);
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xCF8, 1), 0xFFFFFFFFu) << "byte reads are not the address register";
    // Writes to read-only fields change nothing.
    rig.config_write(0x00, 0x12345678, 4);
    rig.config_write(0x2C, 0, 4);
    EXPECT_EQ(rig.config_read(kPciDiskSlot, 0x00, 4), 0x10011AF4u);
    EXPECT_EQ(rig.config_read(kPciDiskSlot, 0x2C, 4), 0x00021AF4u);
}

TEST(PciBus, TheBarSizesMovesAndDecodesOnlyWithIoSpaceEnabled) {
    disk_rig rig(kSmallRam, kSectors);
    const uint32_t features = rig.reg_in(kVirtioRegHostFeatures, 4);
    ASSERT_NE(features, kUnclaimed);
    rig.config_write(0x10, 0xFFFFFFFF, 4);
    // The address bits that stay 0 after writing all ones give the size: 0xFFC1 without the I/O
    // flag in bit 0 is 0xFFC0, and 0x10000 - 0xFFC0 is 0x40 ports.
    EXPECT_EQ(rig.config_read(kPciDiskSlot, 0x10, 4), 0xFFC1u) << "64 bytes of 16-bit I/O space";
    rig.config_write(0x10, 0xD003, 4);
    EXPECT_EQ(rig.config_read(kPciDiskSlot, 0x10, 4), 0xD001u) << "aligned to the size";
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xD000, 4), features);
    EXPECT_EQ(devices_handle_in(rig.vm(), kPciDiskIoBase, 4), kUnclaimed) << "the old place is let go";
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xD040, 4), kUnclaimed) << "just past the BAR";
    rig.config_write(0x04, 0x0000, 2);
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xD000, 4), kUnclaimed) << "I/O space disabled";
    // 0xD012 is the device status register, offset 0x12 of the moved BAR. The result is read after
    // decoding is back on, because a read while disabled gives all ones whether or not the write
    // landed.
    devices_handle_out(rig.vm(), 0xD012, kVirtioStatusAcknowledge, 1);
    rig.config_write(0x04, 0x0001, 2);
    EXPECT_EQ(devices_handle_in(rig.vm(), 0xD012, 1), 0u) << "a write while disabled reached nothing";
    // The fixed devices keep their ports whatever the BAR says.
    rig.config_write(0x10, 0x03C0, 4);
    // 64 ports from 0x3C0 reach 0x3FF, so the BAR now overlaps the serial port while I/O decoding
    // is on. The answer must still come from the serial port, or a guest could hide it by moving
    // the disk.
    EXPECT_EQ(devices_handle_in(rig.vm(), 0x3FE, 1), 0xB0u) << "the serial port's modem status";
}

TEST(PciBus, AMachineWithoutADiskHasTheHostBridgeOnly) {
    device_record record(16, device_record::reset::devices, VM_PLATFORM_PC);
    pci_bus bus;
    // A file descriptor of -1 with size 0 builds the bus with no disk, so slot 1 must look empty
    // and the disk's default ports must go unclaimed.
    pci_bus_reset(&bus, -1, 0, false);
    record.vm()->pci = &bus;
    devices_handle_out(record.vm(), 0xCF8, 0x80000000, 4);
    EXPECT_EQ(devices_handle_in(record.vm(), 0xCFC, 4), 0x10FF1AF4u);
    devices_handle_out(record.vm(), 0xCF8, 0x80000800, 4);
    EXPECT_EQ(devices_handle_in(record.vm(), 0xCFC, 4), kUnclaimed);
    EXPECT_EQ(devices_handle_in(record.vm(), kPciDiskIoBase, 4), kUnclaimed);
    // The bus is a local declared after the record and so is destroyed first; clearing the pointer
    // keeps the machine from holding a dangling one.
    record.vm()->pci = nullptr;
}

TEST(VirtioBlk, RegistersAnnounceTheDiskItsLimitsAndReadOnly) {
    for (bool readonly : {false, true}) {
        disk_rig rig(kSmallRam, kSectors, readonly);
        const uint32_t features = rig.reg_in(kVirtioRegHostFeatures, 4);
        EXPECT_EQ(features & (kVirtioBlkFeatureSegMax | kVirtioBlkFeatureBlkSize | kVirtioBlkFeatureFlush),
                  kVirtioBlkFeatureSegMax | kVirtioBlkFeatureBlkSize | kVirtioBlkFeatureFlush);
        EXPECT_EQ((features & kVirtioBlkFeatureRo) != 0, readonly);
        EXPECT_EQ(features & (1u << 28 | 1u << 29), 0u) << "no indirect descriptors, no event index";
        EXPECT_EQ(rig.reg_in(kVirtioRegQueueSize, 2), kVirtqueueSize);
        EXPECT_EQ(rig.reg_in(kVirtioRegConfig, 4), kSectors) << "capacity, low half";
        EXPECT_EQ(rig.reg_in(kVirtioRegConfig + 4, 4), 0u) << "capacity, high half";
        EXPECT_EQ(rig.reg_in(kVirtioRegConfig + 12, 4), kVirtioBlkSegMax);
        EXPECT_EQ(rig.reg_in(kVirtioRegConfig + 20, 4), kDiskSectorBytes);
        // Guest features keep only what was offered; other queues have no size.
        rig.reg_out(kVirtioRegGuestFeatures, 0xFFFFFFFF, 4);
        EXPECT_EQ(rig.reg_in(kVirtioRegGuestFeatures, 4), features);
        rig.reg_out(kVirtioRegQueueSelect, 1, 2);
        EXPECT_EQ(rig.reg_in(kVirtioRegQueueSize, 2), 0u);
        rig.reg_out(kVirtioRegQueuePfn, 0x20, 4);
        EXPECT_EQ(rig.reg_in(kVirtioRegQueuePfn, 4), 0u) << "no queue 1 to place";
    }
}

TEST(VirtioBlk, ServesReadsWritesFlushAndIdAndInterruptsOnce) {
    disk_rig rig(kSmallRam, kSectors);
    rig.driver_ready();
    // IN of sectors 3-5 into two buffers of 512 and 1024 bytes.
    rig.submit(kVirtioBlkIn, 3, {{disk_rig::kDataAt, 512, kDescWrite, 0}, {disk_rig::kDataAt + 0x2000, 1024, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    // The request spans two buffers, so the device has to carry its file position across
    // descriptors: the first gets file bytes 1536-2047, the second 2048-3071.
    EXPECT_EQ(std::vector<uint8_t>(rig.at(disk_rig::kDataAt), rig.at(disk_rig::kDataAt) + 512),
              slice(rig.original(), 3 * 512, 512));
    EXPECT_EQ(std::vector<uint8_t>(rig.at(disk_rig::kDataAt + 0x2000), rig.at(disk_rig::kDataAt + 0x2000) + 1024),
              slice(rig.original(), 4 * 512, 1024));
    ASSERT_EQ(rig.used_idx(), 1);
    EXPECT_EQ(rig.used_entry(0), std::make_pair(0u, 1536u + 1u)) << "head 0; data and status written";
    // The line is checked before the ISR, since the ISR read acknowledges the interrupt: it
    // returns the cause, clears it and lowers the line.
    EXPECT_EQ(rig.blk()->line, 1) << "the interrupt line is up";
    EXPECT_EQ(rig.reg_in(kVirtioRegIsr, 1), kVirtioIsrQueue);
    EXPECT_EQ(rig.blk()->line, 0) << "reading the ISR lowers it";
    EXPECT_EQ(rig.reg_in(kVirtioRegIsr, 1), 0u) << "and takes it";

    // OUT of two sectors at 10: only those bytes of the file change.
    std::vector<uint8_t> expected = rig.original();
    memset(rig.at(disk_rig::kDataAt), 0xA5, 1024);
    rig.submit(kVirtioBlkOut, 10, {{disk_rig::kDataAt, 1024, 0, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    // The same change is made to a copy of the original bytes and the whole file is compared, so a
    // store that is too long, too short or at the wrong offset fails. The two sectors are bytes
    // 5120-6143.
    memset(expected.data() + 10 * 512, 0xA5, 1024);
    EXPECT_EQ(rig.file_bytes(), expected);
    EXPECT_EQ(rig.used_entry(1), std::make_pair(0u, 1u)) << "a write stores only the status";

    rig.submit(kVirtioBlkFlush, 0, {});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    rig.submit(kVirtioBlkGetId, 0, {{disk_rig::kDataAt, kVirtioBlkIdBytes, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    // The string ends at the first zero byte. The buffer was filled with 0xA5 for the write above,
    // so the comparison needs the device to store a zero after the 13 characters of the name.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rig.at(disk_rig::kDataAt))), "nimbrava-disk");
    rig.submit(99, 0, {});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusUnsupported);
    EXPECT_EQ(rig.used_idx(), 5);
    EXPECT_FALSE(rig.broken());
    EXPECT_EQ(rig.blk()->read_bytes, 1536u);
    EXPECT_EQ(rig.blk()->write_bytes, 1024u);
    EXPECT_EQ(rig.file_bytes(), expected) << "flush, id and the unknown request wrote nothing";
}

TEST(VirtioBlk, SeveralChainsOfOneNotifyAreAllServedInOrder) {
    disk_rig rig(kSmallRam, kSectors);
    rig.driver_ready();
    // Three one-sector writes in descriptors 0-2, 3-5, 6-8, one notify.
    for (uint16_t r = 0; r < 3; r++) {
        // Request r owns descriptors 3r to 3r + 2, so r = 1 uses header 3, data 4 and status 5.
        // The header, data and status addresses differ per request too, since all three are
        // pending at once and must not overwrite each other.
        const uint16_t d = static_cast<uint16_t>(3 * r);
        const uint64_t header = disk_rig::kHeaderAt + 0x40 * r;
        const uint32_t type = kVirtioBlkOut;
        const uint64_t sector = 20 + r;
        memcpy(rig.at(header), &type, 4);
        memcpy(rig.at(header + 8), &sector, 8);
        memset(rig.at(disk_rig::kDataAt + 512 * r), 0x30 + r, 512);
        rig.put_desc(d, {header, 16, kDescNext, static_cast<uint16_t>(d + 1)});
        rig.put_desc(d + 1, {disk_rig::kDataAt + 512 * r, 512, kDescNext, static_cast<uint16_t>(d + 2)});
        rig.put_desc(d + 2, {disk_rig::kStatusAt + r, 1, kDescWrite, 0});
    }
    // Offer heads 0, 3, 6 with the notify after the last.
    uint8_t *ring = rig.at(rig.avail() + 4);
    const uint16_t heads[] = {0, 3, 6};
    memcpy(ring, heads, sizeof heads);
    // The heads go in before the index that publishes them: the device takes as many entries as
    // the index has advanced, here 3.
    const uint16_t idx = 3;
    memcpy(rig.at(rig.avail() + 2), &idx, 2);
    rig.reg_out(kVirtioRegQueueNotify, 0, 2);
    ASSERT_EQ(rig.used_idx(), 3);
    for (uint16_t r = 0; r < 3; r++) {
        EXPECT_EQ(rig.used_entry(r).first, 3u * r);
        EXPECT_EQ(rig.at(disk_rig::kStatusAt)[r], kVirtioBlkStatusOk);
        EXPECT_EQ(rig.file_bytes()[(20 + r) * 512 + 7], 0x30 + r);
    }
}

// One request goes wrong; the device answers it with the error status, the
// queue goes on, and the file is untouched.
TEST(VirtioBlk, ARequestThatCannotBeServedEndsWithTheErrorStatus) {
    struct row {
        uint32_t type;
        uint64_t sector;
        rig_desc data;
        bool readonly;
        const char *why;
    };
    const uint64_t outside = kSmallRam;
    // Some rows aim at arithmetic that overflows. Address 2^64 - 101 plus 512 wraps to 411, which
    // would look like an end inside RAM, and sector 2^55 times 512 wraps to 0, which would put the
    // write on sector 0. The 1024-byte write at the last sector starts in range and ends 512 bytes
    // past it, so testing the start alone is not enough.
    const row rows[] = {
        {kVirtioBlkIn, 0, {outside, 512, kDescWrite, 0}, false, "data buffer just past RAM"},
        {kVirtioBlkIn, 0, {outside - 256, 512, kDescWrite, 0}, false, "data buffer across the end of RAM"},
        {kVirtioBlkIn, 0, {~uint64_t{0} - 100, 512, kDescWrite, 0}, false, "data address that wraps"},
        {kVirtioBlkIn, 0, {disk_rig::kDataAt, 0xFFFFFFFF, kDescWrite, 0}, false, "a 4 GiB buffer"},
        {kVirtioBlkOut, 0, {disk_rig::kDataAt, 0xFFFFFFFF, 0, 0}, false, "a 4 GiB write"},
        {kVirtioBlkIn, 0, {disk_rig::kDataAt, 512, 0, 0}, false, "read into a buffer the device may not write"},
        {kVirtioBlkOut, 0, {disk_rig::kDataAt, 512, kDescWrite, 0}, false, "write from a device-writable buffer"},
        {kVirtioBlkIn, kSectors, {disk_rig::kDataAt, 512, kDescWrite, 0}, false, "the sector past the end"},
        {kVirtioBlkOut, kSectors - 1, {disk_rig::kDataAt, 1024, 0, 0}, false, "a write that runs past the end"},
        {kVirtioBlkOut, uint64_t{1} << 55, {disk_rig::kDataAt, 512, 0, 0}, false, "a sector whose offset wraps"},
        {kVirtioBlkOut, ~uint64_t{0}, {disk_rig::kDataAt, 512, 0, 0}, false, "the last sector number"},
        {kVirtioBlkOut, 0, {disk_rig::kDataAt, 512, 0, 0}, true, "a write to a read-only disk"},
        {kVirtioBlkGetId, 0, {disk_rig::kDataAt, 20, 0, 0}, false, "an id into a read-only buffer"},
    };
    for (const row &r : rows) {
        disk_rig rig(kSmallRam, kSectors, r.readonly);
        rig.driver_ready();
        memset(rig.at(disk_rig::kDataAt), 0x5A, 4096);
        rig.submit(r.type, r.sector, {r.data});
        EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusIoErr) << r.why;
        EXPECT_EQ(rig.used_idx(), 1) << r.why;
        EXPECT_FALSE(rig.broken()) << r.why;
        EXPECT_EQ(rig.file_bytes(), rig.original()) << r.why;
        // Checked before the good request below, which transfers 512 bytes of its own. A refused
        // request must not count, not even in part.
        EXPECT_EQ(rig.blk()->read_bytes + rig.blk()->write_bytes, 0u) << r.why;
        // The queue serves the next request as usual.
        rig.submit(kVirtioBlkIn, 1, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
        EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << r.why;
        EXPECT_EQ(rig.at(disk_rig::kDataAt)[5], disk_rig::pattern(512 + 5)) << r.why;
    }
}

// A zero-length buffer and the last sector are fine.
TEST(VirtioBlk, EdgesThatAreStillValidRequests) {
    disk_rig rig(kSmallRam, kSectors);
    rig.driver_ready();
    // The start sector equals the capacity, which the error table refuses with 512 bytes. With 0
    // bytes the end is still within the disk, so the limit applies to start plus length and not to
    // the start by itself.
    rig.submit(kVirtioBlkIn, kSectors, {{disk_rig::kDataAt, 0, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << "nothing read at the end";
    rig.submit(kVirtioBlkIn, kSectors - 1, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << "the last sector";
    EXPECT_EQ(rig.at(disk_rig::kDataAt)[511], disk_rig::pattern(kSectors * 512 - 1));
    // The buffer's end equals kSmallRam exactly. One past the last byte is a valid end, so the
    // range check must accept equality.
    rig.submit(kVirtioBlkIn, 0, {{kSmallRam - 512, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << "the last bytes of RAM";
}

// The queue itself is malformed: the device marks itself broken, raises the
// configuration interrupt and serves nothing more until the driver resets it.
TEST(VirtioBlk, AQueueTheDeviceCannotFollowMarksItBroken) {
    struct row {
        const char *why;
        void (*build)(disk_rig &rig);
    };
    const row rows[] = {
        {"a chain whose next points at itself",
         [](disk_rig &rig) {
             // Rows that patch a descriptor after put_request depend on its layout: header in
             // descriptor 0, data next, status last, so the status is 2 with one data buffer and 1
             // with none. Here the data descriptor is replaced and the walk cannot get from 1 to
             // the status.
             rig.put_request(kVirtioBlkIn, 0, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
             rig.put_desc(1, {disk_rig::kDataAt, 512, kDescWrite | kDescNext, 1});
             rig.offer(0);
         }},
        {"a cycle of two",
         [](disk_rig &rig) {
             rig.put_desc(0, {disk_rig::kHeaderAt, 16, kDescNext, 1});
             rig.put_desc(1, {disk_rig::kDataAt, 512, kDescWrite | kDescNext, 0});
             rig.offer(0);
         }},
        {"a chain longer than the queue",
         [](disk_rig &rig) {
             // Descriptor i leads to i + 1, so the last one points at kVirtqueueSize, outside the
             // table. The walk has used up every descriptor by then without meeting an end.
             for (uint16_t i = 0; i < kVirtqueueSize; i++) {
                 rig.put_desc(i, {disk_rig::kDataAt, 16, kDescNext, static_cast<uint16_t>(i + 1)});
             }
             rig.offer(0);
         }},
        {"a next index past the table",
         [](disk_rig &rig) {
             rig.put_desc(0, {disk_rig::kHeaderAt, 16, kDescNext, kVirtqueueSize});
             rig.offer(0);
         }},
        {"a head past the table",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkIn, 0, {});
             rig.offer(0xFFFF);
         }},
        {"an indirect descriptor, never offered",
         [](disk_rig &rig) {
             rig.put_desc(0, {disk_rig::kHeaderAt, 64, kDescIndirect, 0});
             rig.offer(0);
         }},
        {"the available index far ahead",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkIn, 0, {});
             // On a fresh queue this index claims one more pending chain than the ring has
             // entries, which no real driver state can produce.
             rig.offer(0, kVirtqueueSize + 1);
         }},
        {"a request header outside RAM",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkIn, 0, {});
             rig.put_desc(0, {kSmallRam, 16, kDescNext, 1});
             rig.offer(0);
         }},
        {"a request header the device would write",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkIn, 0, {});
             rig.put_desc(0, {disk_rig::kHeaderAt, 16, kDescNext | kDescWrite, 1});
             rig.offer(0);
         }},
        {"a short request header",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkIn, 0, {});
             // Eight bytes hold the type but stop just before the sector number, which lies in
             // bytes 8-15 of the header.
             rig.put_desc(0, {disk_rig::kHeaderAt, 8, kDescNext, 1});
             rig.offer(0);
         }},
        {"a status byte the device may not write",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkOut, 0, {{disk_rig::kDataAt, 512, 0, 0}});
             // The data part of this write is good. With nowhere to store a status the device
             // cannot report an error for the request, so the queue breaks instead. The file
             // comparison in the loop also requires the status descriptor to be checked before
             // data goes to disk.
             rig.put_desc(2, {disk_rig::kStatusAt, 1, 0, 0});
             rig.offer(0);
         }},
        {"a status byte outside RAM",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkOut, 0, {{disk_rig::kDataAt, 512, 0, 0}});
             rig.put_desc(2, {kSmallRam + 4096, 1, kDescWrite, 0});
             rig.offer(0);
         }},
        {"a status buffer of length 0",
         [](disk_rig &rig) {
             rig.put_request(kVirtioBlkOut, 0, {{disk_rig::kDataAt, 512, 0, 0}});
             rig.put_desc(2, {disk_rig::kStatusAt, 0, kDescWrite, 0});
             rig.offer(0);
         }},
        {"a header alone, with no status",
         [](disk_rig &rig) {
             rig.put_desc(0, {disk_rig::kHeaderAt, 16, 0, 0});
             rig.offer(0);
         }},
        {"rings placed past the end of RAM",
         [](disk_rig &rig) { rig.reg_out(kVirtioRegQueuePfn, kSmallRam >> 12, 4); }},
        {"rings whose used ring runs past the end of RAM",
         [](disk_rig &rig) { rig.reg_out(kVirtioRegQueuePfn, (kSmallRam >> 12) - 2, 4); }},
        {"rings at the highest page frame",
         [](disk_rig &rig) { rig.reg_out(kVirtioRegQueuePfn, 0xFFFFFFFF, 4); }},
    };
    for (const row &r : rows) {
        disk_rig rig(kSmallRam, kSectors);
        rig.driver_ready();
        memset(rig.at(disk_rig::kDataAt), 0x5A, 4096);
        // The builders that call offer notify the device. The last three just write a page frame,
        // so the rings have to be refused when they are placed, without waiting for a notify.
        r.build(rig);
        EXPECT_TRUE(rig.broken()) << r.why;
        EXPECT_EQ(rig.used_idx(), 0) << r.why << ": nothing completed";
        EXPECT_EQ(rig.reg_in(kVirtioRegIsr, 1), kVirtioIsrConfig) << r.why;
        EXPECT_EQ(rig.file_bytes(), rig.original()) << r.why;
        // Broken until reset: a good request is not served...
        rig.reg_out(kVirtioRegQueuePfn, disk_rig::kRingPfn, 4);
        rig.submit(kVirtioBlkIn, 2, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
        // 0xEE is what the status byte holds until the device answers. The page frame was put back
        // first because the last rows moved the rings away, so what stops the request is the
        // broken state and not missing rings.
        EXPECT_EQ(rig.status_byte(), 0xEE) << r.why << ": served while broken";
        // ...until the driver resets the device.
        rig.reg_out(kVirtioRegStatus, 0, 1);
        EXPECT_EQ(rig.reg_in(kVirtioRegStatus, 1), 0u) << r.why;
        EXPECT_EQ(rig.blk()->line, 0) << r.why;
    }
}

TEST(VirtioBlk, ResetMidQueueForgetsTheRingsAndANewSetUpServesAgain) {
    disk_rig rig(kSmallRam, kSectors);
    rig.driver_ready();
    rig.submit(kVirtioBlkIn, 0, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
    ASSERT_EQ(rig.used_idx(), 1);
    rig.put_request(kVirtioBlkOut, 5, {{disk_rig::kDataAt, 512, 0, 0}});
    rig.reg_out(kVirtioRegStatus, 0, 1);  // the driver resets with a chain made available
    // Writing 0 to the status is the reset. It also returns the page frame and the accepted
    // features to 0, so the driver must negotiate and place the rings again.
    EXPECT_EQ(rig.reg_in(kVirtioRegQueuePfn, 4), 0u);
    EXPECT_EQ(rig.reg_in(kVirtioRegGuestFeatures, 4), 0u);
    rig.offer(0);  // a notify to a reset device
    EXPECT_EQ(rig.file_bytes(), rig.original()) << "nothing served after the reset";
    // A fresh ring, as a driver sets up after its reset.
    memset(rig.at(rig.ring()), 0, 3 * 4096);
    // The ring pages had to be zeroed because the device counts from 0 again: an available index
    // left from the earlier run would look like new chains with stale heads. Three pages cover the
    // descriptor table, the available ring and the used ring.
    rig.driver_ready();
    rig.put_request(kVirtioBlkIn, 7, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
    const uint16_t head = 0, one = 1;
    memcpy(rig.at(rig.avail() + 4), &head, 2);
    memcpy(rig.at(rig.avail() + 2), &one, 2);
    rig.reg_out(kVirtioRegQueueNotify, 0, 2);
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    EXPECT_EQ(rig.at(disk_rig::kDataAt)[0], disk_rig::pattern(7 * 512));
}

TEST(VirtioBlk, NotifiesBeforeTheDriverIsReadyWaitForDriverOk) {
    disk_rig rig(kSmallRam, kSectors);
    rig.reg_out(kVirtioRegStatus, kVirtioStatusAcknowledge | kVirtioStatusDriver, 1);
    rig.reg_out(kVirtioRegQueuePfn, disk_rig::kRingPfn, 4);
    rig.submit(kVirtioBlkIn, 9, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), 0xEE) << "not served before DRIVER_OK";
    EXPECT_EQ(rig.used_idx(), 0);
    // The status write itself must make the device look at the queue. The driver has already
    // notified and has no reason to do so again, so the waiting request would otherwise hang.
    rig.reg_out(kVirtioRegStatus, kAllOk, 1);
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << "served once the driver is ready";
    EXPECT_EQ(rig.at(disk_rig::kDataAt)[3], disk_rig::pattern(9 * 512 + 3));
    // FAILED stops the device serving.
    rig.reg_out(kVirtioRegStatus, kAllOk | kVirtioStatusFailed, 1);
    rig.submit(kVirtioBlkIn, 9, {{disk_rig::kDataAt, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.used_idx(), 1);
}

// A stop is honoured between requests: what the queue still holds is served,
// whole, when the machine runs again.
TEST(VirtioBlk, AStopLeavesWholeRequestsAndTheNextRunServesTheRest) {
    disk_rig rig(64u << 20, 16384);  // 8 MiB of disk
    rig.driver_ready();
    // One write of 6 MiB: more than the device serves without looking at a stop.
    const uint32_t big = 6u << 20;
    memset(rig.at(disk_rig::kDataAt), 0xC3, big);
    std::vector<uint8_t> expected = rig.original();
    // Raised before the submit, so the notify finds the stop already set. The request must stay in
    // the available ring, neither half written nor completed.
    __atomic_store_n(&rig.vm()->stop_requested, 1, __ATOMIC_RELEASE);
    rig.submit(kVirtioBlkOut, 8, {{disk_rig::kDataAt, big, 0, 0}});
    EXPECT_EQ(rig.used_idx(), 0) << "not started under a stop";
    EXPECT_EQ(rig.file_bytes(), expected);
    __atomic_store_n(&rig.vm()->stop_requested, 0, __ATOMIC_RELEASE);
    // The guest has already sent its notify, so the resume must look at the ring by itself. The
    // second call below finds that chain already served and must not run the write again.
    virtio_blk_resume(rig.vm(), rig.blk());
    ASSERT_EQ(rig.used_idx(), 1);
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk);
    memset(expected.data() + 8 * 512, 0xC3, big);
    EXPECT_EQ(rig.file_bytes(), expected);
    EXPECT_EQ(rig.blk()->write_bytes, big);
    virtio_blk_resume(rig.vm(), rig.blk());
    EXPECT_EQ(rig.used_idx(), 1) << "nothing left to resume";
}

// The PC platform's memory hole: nothing from 3 GiB to 4 GiB is RAM, and
// RAM past 3 GiB lies from 4 GiB.
TEST(VirtioBlk, TheHoleBelowFourGibIsNotRamForBuffersOrRings) {
    // guest_mem is one unbroken mapping, while guest addresses skip from 3 GiB to 4 GiB. Address
    // 0xC0000000 is therefore not RAM although offset 0xC0000000 lies inside the mapping, and a
    // check against the mapping's size alone would accept it.
    const uint64_t ram = 0xC0000000ull + (8u << 20);  // 8 MiB past the hole
    disk_rig rig(ram, kSectors);
    rig.driver_ready();
    rig.submit(kVirtioBlkIn, 0, {{0xC0000000ull, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusIoErr) << "a buffer in the hole";
    rig.submit(kVirtioBlkIn, 0, {{0xBFFFFF00ull, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusIoErr) << "a buffer running into the hole";
    rig.submit(kVirtioBlkIn, 2, {{0x100000000ull, 512, kDescWrite, 0}});
    EXPECT_EQ(rig.status_byte(), kVirtioBlkStatusOk) << "RAM from 4 GiB";
    EXPECT_EQ(rig.vm()->guest_mem[0xC0000000ull + 1], disk_rig::pattern(2 * 512 + 1)) << "stored 3 GiB into the mapping";
    // Frame 0xBFFFF is the last page below the hole. The 4 KiB descriptor table fills it, so the
    // available ring would start at 0xC0000000.
    rig.reg_out(kVirtioRegQueuePfn, 0xBFFFF, 4);
    EXPECT_TRUE(rig.broken()) << "rings running into the hole";
}

}  // namespace

namespace {

// The legacy interface gives the driver no say in the queue's size; a size
// that is not a power of two (which only a direct caller can set) cannot be
// laid out, and rings are refused for it.
TEST(Virtqueue, RingsArePlacedOnlyForAPowerOfTwoSizeAndWhollyInRam) {
    disk_rig rig(kSmallRam, kSectors);
    struct row {
        uint16_t size;
        uint32_t pfn;
        bool placed;
        const char *why;
    };
    // Descriptors take 16 bytes each, the available ring follows them, and the used ring starts on
    // the next page boundary. With 2 entries the first two parts share one page and the used ring
    // takes the second, so two pages are enough. With 256 the table alone fills a page and the
    // used ring lands on a third. Size 0 needs its own refusal, because the usual test size &
    // (size - 1) gives 0 for it as for a power of two.
    const row rows[] = {
        {256, 0x10, true, "the device's size"},
        {1, 0x10, true, "one entry"},
        {2, (kSmallRam >> 12) - 2, true, "a small queue in the last two pages"},
        {256, (kSmallRam >> 12) - 2, false, "a large one there runs past the end"},
        {3, 0x10, false, "three entries"},
        {100, 0x10, false, "a hundred"},
        {0, 0x10, false, "no entries"},
        {256, 0, true, "page frame 0 removes the rings"},
    };
    for (const row &r : rows) {
        virtqueue q = {};
        q.size = r.size;
        EXPECT_EQ(virtqueue_place(rig.vm(), &q, r.pfn), r.placed) << r.why;
        EXPECT_EQ(q.pfn, r.placed ? r.pfn : 0u) << r.why;
        // A null table has two meanings: the rings were refused, or page frame 0 took them away.
        // The second counts as success, so the return value and not the pointer tells them apart.
        EXPECT_EQ(q.desc == nullptr, !r.placed || r.pfn == 0) << r.why;
    }
}

}  // namespace
