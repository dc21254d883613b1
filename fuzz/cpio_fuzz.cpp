// Any file becomes an archive that a newc reader takes back as exactly one
// file "init" with the same bytes and mode 0100755, then the trailer, ending
// exactly at the reported length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nimbrava-vm.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct entry {
    uint32_t ino, mode, nlink, filesize, namesize;
    const uint8_t *name;
    const uint8_t *data;
};

// Eight lower-case hex digits, as the builder writes them.
bool hex_field(const uint8_t *p, uint32_t *out) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        const uint8_t c = p[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        v = v << 4 | digit;
    }
    *out = v;
    return true;
}

size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Reads the entry at *pos and moves *pos past its padded data.  Every length
// comes from the archive, so each is checked against what remains.
bool read_entry(const uint8_t *a, size_t len, size_t *pos, entry *e) {
    if (len - *pos < 110 || memcmp(a + *pos, "070701", 6) != 0) return false;
    uint32_t f[13];
    for (int i = 0; i < 13; i++) {
        if (!hex_field(a + *pos + 6 + 8 * i, &f[i])) return false;
    }
    e->ino = f[0];
    e->mode = f[1];
    e->nlink = f[4];
    e->filesize = f[6];
    e->namesize = f[11];
    const int must_be_zero[] = {2, 3, 5, 7, 8, 9, 10, 12};  // uid, gid, mtime, devices, check
    for (int i : must_be_zero) {
        if (f[i] != 0) return false;
    }
    const size_t name_at = *pos + 110;
    if (e->namesize == 0 || len - name_at < e->namesize) return false;
    e->name = a + name_at;
    const size_t data_at = align4(name_at + e->namesize);
    if (data_at > len || len - data_at < e->filesize) return false;
    e->data = a + data_at;
    for (size_t i = name_at + e->namesize; i < data_at; i++) {
        if (a[i] != 0) return false;
    }
    const size_t next = align4(data_at + e->filesize);
    if (next > len) return false;
    for (size_t i = data_at + e->filesize; i < next; i++) {
        if (a[i] != 0) return false;
    }
    *pos = next;
    return true;
}

bool named(const entry &e, const char *name) {
    return e.namesize == strlen(name) + 1 && memcmp(e.name, name, e.namesize) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t len = 0xdead;
    uint8_t *archive = cpio_create_initramfs(data, size, &len);
    if (size == 0) {
        check(archive == nullptr && len == 0);
        return 0;
    }
    check(archive != nullptr);
    check(len == 240 + align4(size));

    size_t pos = 0;
    entry file{};
    check(read_entry(archive, len, &pos, &file));
    check(named(file, "init"));
    check(file.ino == 1 && file.mode == 0100755 && file.nlink == 1);
    check(file.filesize == size && memcmp(file.data, data, size) == 0);

    entry trailer{};
    check(read_entry(archive, len, &pos, &trailer));
    check(named(trailer, "TRAILER!!!"));
    check(trailer.ino == 0 && trailer.mode == 0 && trailer.nlink == 0 && trailer.filesize == 0);
    check(pos == len);
    free(archive);
    return 0;
}
