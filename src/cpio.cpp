// The single-file initramfs builder: one executable wrapped as "init" in a
// cpio newc archive, the form a Linux kernel unpacks as its first root.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nimbrava-vm.h"

namespace {

constexpr size_t kHeaderSize = 110;  // "070701" and thirteen 8-digit fields
constexpr char kMagic[] = "070701";
constexpr char kFileName[] = "init";
constexpr char kTrailerName[] = "TRAILER!!!";
constexpr uint32_t kFileMode = 0100755;  // regular file, rwxr-xr-x
// Header plus name, each entry padded to a multiple of 4.
constexpr size_t kFileEntrySize = 116;
constexpr size_t kTrailerEntrySize = 124;
// c_filesize has eight hex digits: larger files cannot be described.
constexpr uint64_t kMaxFileSize = 0xffffffffu;

struct newc_header {
    uint32_t ino, mode, uid, gid, nlink, mtime, filesize;
    uint32_t devmajor, devminor, rdevmajor, rdevminor, namesize, check;
};

size_t pad4(size_t n) {
    return (4 - n % 4) % 4;
}

// Writes the 110 header bytes at `out`.  The fields come in newc order.
void write_header(uint8_t *out, const newc_header &h) {
    const uint32_t fields[] = {h.ino,      h.mode,     h.uid,       h.gid,       h.nlink,    h.mtime, h.filesize,
                               h.devmajor, h.devminor, h.rdevmajor, h.rdevminor, h.namesize, h.check};
    memcpy(out, kMagic, 6);
    char digits[9];
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
        snprintf(digits, sizeof digits, "%08x", fields[i]);
        memcpy(out + 6 + 8 * i, digits, 8);
    }
}

uint8_t *refuse(uint64_t *out_len) {
    if (out_len != nullptr) *out_len = 0;
    return nullptr;
}

}  // namespace

uint8_t *cpio_create_initramfs(const void *data, uint64_t len, uint64_t *out_len) {
    if (data == nullptr || len == 0) return refuse(out_len);
    // Refused before anything is read or allocated: such a length would be
    // recorded as its low 32 bits, and with it the total could overflow.
    if (len > kMaxFileSize) return refuse(out_len);

    const size_t file_size = static_cast<size_t>(len);
    const size_t data_end = kFileEntrySize + file_size + pad4(file_size);
    const size_t total = data_end + kTrailerEntrySize;
    uint8_t *archive = static_cast<uint8_t *>(calloc(total, 1));
    if (archive == nullptr) return refuse(out_len);

    newc_header file{};
    file.ino = 1;
    file.mode = kFileMode;
    file.nlink = 1;
    file.filesize = static_cast<uint32_t>(file_size);
    file.namesize = sizeof kFileName;
    write_header(archive, file);
    memcpy(archive + kHeaderSize, kFileName, sizeof kFileName);
    memcpy(archive + kFileEntrySize, data, file_size);

    newc_header trailer{};
    trailer.namesize = sizeof kTrailerName;
    write_header(archive + data_end, trailer);
    memcpy(archive + data_end + kHeaderSize, kTrailerName, sizeof kTrailerName);

    if (out_len != nullptr) *out_len = total;
    return archive;
}
