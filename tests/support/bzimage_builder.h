// Synthetic Linux bzImage files for loader tests: a boot sector and setup
// area carrying the header fields a loader reads, then the protected-mode
// part.  Bytes that no field sets carry a position-dependent pattern, so a
// copy from a wrong offset or of a wrong length shows.  Header-only and
// standard C++ only, so public-interface tests can use it too.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bzimage {

struct layout {
    unsigned setup_sects = 4;  // stored as one byte; 0 means 4 to a loader
    const char *signature = "HdrS";  // four bytes at 0x202
    uint16_t version = 0x020f;
    uint64_t kernel_size = 0x1000;         // bytes of the protected-mode part
    uint8_t loadflags = 0x01;              // LOADED_HIGH, as real images carry
    std::vector<uint8_t> entry_code = {};  // at byte 0x200 of the protected-mode part
    // Fields an initrd's placement reads; left to the pattern when unset.
    std::optional<uint32_t> initrd_addr_max = {};  // 0x22c, protocol 2.03 on
    std::optional<uint64_t> pref_address = {};     // 0x258, protocol 2.10 on
    std::optional<uint32_t> init_size = {};        // 0x260, protocol 2.10 on
};

inline void put_le(std::vector<uint8_t> &image, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t setup_size(const layout &s) { return ((s.setup_sects == 0 ? 4 : s.setup_sects) + 1) * 512ull; }

inline uint8_t pattern_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + (offset >> 8) + 1); }

// The image bytes.  kernel_size grows to hold entry_code when it is too small.
inline std::vector<uint8_t> make_bzimage(const layout &s) {
    uint64_t kernel_size = s.kernel_size;
    if (!s.entry_code.empty() && kernel_size < 0x200 + s.entry_code.size()) kernel_size = 0x200 + s.entry_code.size();
    const uint64_t setup = setup_size(s);
    std::vector<uint8_t> image(setup + kernel_size);
    for (uint64_t i = 0; i < image.size(); i++) image[i] = pattern_byte(i);
    image[0x1f1] = static_cast<uint8_t>(s.setup_sects);
    image[0x1fe] = 0x55;
    image[0x1ff] = 0xaa;
    for (int i = 0; i < 4; i++) image[0x202 + i] = static_cast<uint8_t>(s.signature[i]);
    image[0x206] = static_cast<uint8_t>(s.version);
    image[0x207] = static_cast<uint8_t>(s.version >> 8);
    image[0x211] = s.loadflags;
    if (s.initrd_addr_max) put_le(image, 0x22c, *s.initrd_addr_max, 4);
    if (s.pref_address) put_le(image, 0x258, *s.pref_address, 8);
    if (s.init_size) put_le(image, 0x260, *s.init_size, 4);
    for (size_t i = 0; i < s.entry_code.size(); i++) image[setup + 0x200 + i] = s.entry_code[i];
    return image;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == bytes.size();
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct temp_dir {
    std::string path;
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbrava-boot-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

}  // namespace bzimage
