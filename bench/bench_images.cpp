#include "bench_images.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace bench_images {

std::vector<uint8_t> spinning_guest() {
    return {0xEB, 0xFE};
}

std::vector<uint8_t> transmitting_guest(uint32_t count) {
    const uint64_t minus_count = ~static_cast<uint64_t>(count) + 1;
    std::vector<uint8_t> c = {0x48, 0xB9};  // mov rcx, -count
    for (int i = 0; i < 8; i++) c.push_back(static_cast<uint8_t>(minus_count >> (8 * i)));
    const std::vector<uint8_t> loop = {
        0x66, 0xBA, 0xFD, 0x03,  // wait: mov dx, 0x3fd
        0xEC,                    //       in al, dx         ; line status
        0xA8, 0x20,              //       test al, 0x20     ; transmitter empty?
        0x74, 0xF7,              //       je wait
        0x66, 0xBA, 0xF8, 0x03,  //       mov dx, 0x3f8
        0xB0, 0x78,              //       mov al, 'x'
        0xEE,                    //       out dx, al
        0x48, 0xFF, 0xC1,        //       inc rcx
        0x48, 0x83, 0xF9, 0x00,  //       cmp rcx, 0
        0x75, 0xE7,              //       jne wait
        0x66, 0xBA, 0x04, 0x06,  // mov dx, 0x604
        0x66, 0xB8, 0x00, 0x20,  // mov ax, 0x2000
        0x66, 0xEF,              // out dx, ax              ; power off
        0xF4,                    // hlt
        0xEB, 0xFD,              // jmp back to the hlt
    };
    c.insert(c.end(), loop.begin(), loop.end());
    return c;
}

std::string write_bzimage(const std::vector<uint8_t> &code) {
    constexpr int kSetupSects = 1;
    constexpr size_t kProtectedModeStart = (kSetupSects + 1) * 512;
    std::vector<uint8_t> file(kProtectedModeStart + 0x200 + code.size(), 0);
    file[0x1f1] = kSetupSects;
    file[0x1fe] = 0x55;
    file[0x1ff] = 0xAA;
    memcpy(&file[0x202], "HdrS", 4);
    file[0x206] = 0x0F;  // boot protocol 2.15
    file[0x207] = 0x02;
    memcpy(&file[kProtectedModeStart + 0x200], code.data(), code.size());

    char path[] = "/tmp/nimbrava-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    if (!written) {
        unlink(path);
        return "";
    }
    return path;
}

}  // namespace bench_images
