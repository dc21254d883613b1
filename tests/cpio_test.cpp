// The initramfs builder: archive layout byte for byte, refused inputs, and a
// round trip through the system's own cpio tool.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nimbrava-vm.h"

namespace {

// Owns one built archive. The bytes are released with free, matching how the builder's result is
// freed when used directly below, and the unique_ptr makes the struct movable but not copyable.
struct archive {
    std::unique_ptr<uint8_t, decltype(&free)> bytes{nullptr, &free};
    uint64_t len = 0;

    // The count is explicit, so NUL bytes stay in the result. There is no bounds check: the caller
    // must keep offset + n within len.
    std::string text(size_t offset, size_t n) const {
        return std::string(reinterpret_cast<const char *>(bytes.get()) + offset, n);
    }
};

archive build(const std::vector<uint8_t> &data) {
    archive a;
    // A marker value, so that a builder which forgets to store the length does not pass by luck.
    a.len = 0xdead;
    a.bytes.reset(cpio_create_initramfs(data.data(), data.size(), &a.len));
    return a;
}

// Bytes that are never zero, so a stray pad or a short copy shows.  Appended
// rather than stored by index, which GCC 12 at -O3 mistakes for an overflow.
std::vector<uint8_t> file_of(size_t n) {
    std::vector<uint8_t> v;
    // The top bit is set in each byte, so none is zero, while the step of 7 makes neighbours
    // differ: 0x80, 0x87, 0x8e.
    for (size_t i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(0x80 | (i * 7)));
    return v;
}

size_t padded(size_t n) {
    // The outer remainder turns a pad of 4 into 0: 5 gives 5 + 3 = 8, while 4 gives 4 + 0 = 4.
    return n + (4 - n % 4) % 4;
}

// The fixed part is 240 bytes. The file entry is a 110-byte header and the 5-byte name, padded to
// 116; the trailer is 110 + 11, padded to 124. A 5-byte file adds 8, hence 248. The last row
// totals 2988, not a multiple of 512, so padding to whole blocks would be noticed.
TEST(Cpio, TotalLengthIsEntriesPlusPaddedFile) {
    const struct {
        size_t file_len;
        uint64_t total;
        const char *why;
    } rows[] = {
        {1, 244, "three pad bytes"},
        {2, 244, "two pad bytes"},
        {3, 244, "one pad byte"},
        {4, 244, "already a multiple of 4"},
        {5, 248, "the next multiple of 4"},
        {2748, 240 + 2748, "no block padding at the end"},
    };
    for (const auto &row : rows) {
        const archive a = build(file_of(row.file_len));
        ASSERT_NE(a.bytes, nullptr) << row.why;
        EXPECT_EQ(a.len, row.total) << row.file_len << " bytes: " << row.why;
    }
}

TEST(Cpio, HeaderFieldsOfFileAndTrailer) {
    const archive a = build(file_of(3));
    ASSERT_NE(a.bytes, nullptr);
    ASSERT_EQ(a.len, 244u);
    // Header and name end at 116, and 3 data bytes with one pad byte bring the trailer to 120.
    const size_t trailer = 120;
    // Offsets count from the start of an entry: 6 characters of magic, then 13 fields of 8 hex
    // digits, 110 in all. The mode 0x81ed is octal 100755, a regular file with permissions 755.
    // The name sizes include the NUL, 5 for init and 11 for the trailer.
    const struct {
        size_t offset;
        const char *field;
        const char *file_value;
        const char *trailer_value;
    } rows[] = {
        {0, "c_magic", "070701", "070701"},
        {6, "c_ino", "00000001", "00000000"},
        {14, "c_mode", "000081ed", "00000000"},
        {22, "c_uid", "00000000", "00000000"},
        {30, "c_gid", "00000000", "00000000"},
        {38, "c_nlink", "00000001", "00000000"},
        {46, "c_mtime", "00000000", "00000000"},
        {54, "c_filesize", "00000003", "00000000"},
        {62, "c_devmajor", "00000000", "00000000"},
        {70, "c_devminor", "00000000", "00000000"},
        {78, "c_rdevmajor", "00000000", "00000000"},
        {86, "c_rdevminor", "00000000", "00000000"},
        {94, "c_namesize", "00000005", "0000000b"},
        {102, "c_check", "00000000", "00000000"},
    };
    for (const auto &row : rows) {
        const size_t n = std::string(row.file_value).size();
        EXPECT_EQ(a.text(row.offset, n), row.file_value) << "file entry " << row.field;
        EXPECT_EQ(a.text(trailer + row.offset, n), row.trailer_value) << "trailer " << row.field;
    }
    // The length is given because a string built from the literal alone would end at its first
    // NUL.
    EXPECT_EQ(a.text(110, 6), std::string("init\0\0", 6)) << "name, its NUL and one pad byte";
    EXPECT_EQ(a.text(trailer + 110, 14), std::string("TRAILER!!!\0\0\0\0", 14))
        << "trailer name, its NUL and three pad bytes";
}

TEST(Cpio, FileSizeIsWrittenInLowerCaseHex) {
    // 0xabc is 2748 bytes, a size whose hex form contains letters, so upper-case digits would
    // fail.
    const archive a = build(file_of(0xabc));
    ASSERT_NE(a.bytes, nullptr);
    EXPECT_EQ(a.text(54, 8), "00000abc");
}

TEST(Cpio, DataFollowsNameAndIsPaddedWithZeros) {
    // Sizes 1 to 9 cover each remainder modulo 4 at least twice. For 4 and 8 the pad loop has
    // nothing to check, and the trailer must follow the data at once.
    for (size_t n = 1; n <= 9; n++) {
        const std::vector<uint8_t> data = file_of(n);
        const archive a = build(data);
        ASSERT_NE(a.bytes, nullptr) << n;
        EXPECT_EQ(a.text(116, n), std::string(data.begin(), data.end())) << n << " bytes start at 116";
        for (size_t i = 116 + n; i < 116 + padded(n); i++) EXPECT_EQ(a.bytes.get()[i], 0) << "pad byte " << i;
        EXPECT_EQ(a.text(116 + padded(n), 6), "070701") << "trailer right after the padded data";
    }
}

// A refusal must return null and also overwrite the caller's length with 0. The limits come from
// the format and the sum: c_filesize has 32 bits, so 2^32 + 3 would be stored as 3, and UINT64_MAX
// - 239 plus the fixed 240 bytes wraps round to 0.
TEST(Cpio, RefusedInputsGiveNullAndZeroLength) {
    const uint8_t small[3] = {1, 2, 3};
    // The oversized rows pass a 3-byte buffer: reading past it, or trying to
    // allocate for it, would be the fault.
    const struct {
        const void *data;
        uint64_t len;
        const char *why;
    } rows[] = {
        {nullptr, 3, "null data"},
        {nullptr, 0, "null data and zero length"},
        {small, 0, "zero length"},
        {small, uint64_t{1} << 32, "4 GiB does not fit c_filesize"},
        {small, (uint64_t{1} << 32) + 3, "would be recorded as 3 bytes"},
        {small, UINT64_MAX - 239, "total would overflow"},
        {small, UINT64_MAX, "largest length"},
    };
    for (const auto &row : rows) {
        uint64_t len = 0xdead;
        EXPECT_EQ(cpio_create_initramfs(row.data, row.len, &len), nullptr) << row.why;
        EXPECT_EQ(len, 0u) << row.why;
        // The refusal path must also cope with having no place to store the length.
        EXPECT_EQ(cpio_create_initramfs(row.data, row.len, nullptr), nullptr) << row.why << ", no length pointer";
    }
}

TEST(Cpio, LengthPointerIsOptionalOnSuccess) {
    const std::vector<uint8_t> data = file_of(5);
    uint8_t *bytes = cpio_create_initramfs(data.data(), data.size(), nullptr);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes) + 116, 5), std::string(data.begin(), data.end()));
    free(bytes);
}

int run_shell(const std::string &command) {
    const int status = system(command.c_str());
    // system returns a wait status, not the exit code itself. A shell that did not exit normally
    // gives -1, which no expected code here equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, so a missing listing fails the
    // comparison instead of crashing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Cpio, SystemCpioExtractsTheSameInit) {
    if (run_shell("command -v cpio >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the cpio tool is not installed (Debian package cpio)";
    }
    // The sizes need 3, 0 and 3 pad bytes, the last with a file much longer than a header.
    for (size_t n : {size_t{1}, size_t{4}, size_t{1001}}) {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir_template[] = "/tmp/nimbrava-cpio-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        const std::string dir = dir_template;
        const std::vector<uint8_t> data = file_of(n);
        const archive a = build(data);
        ASSERT_NE(a.bytes, nullptr);
        {
            // The inner block closes the stream, which flushes the archive to disk before the
            // shell commands read it.
            std::ofstream out(dir + "/initramfs.cpio", std::ios::binary);
            out.write(reinterpret_cast<const char *>(a.bytes.get()), static_cast<std::streamsize>(a.len));
        }
        EXPECT_EQ(run_shell("cd '" + dir + "' && cpio -it --quiet < initramfs.cpio > listing"), 0);
        EXPECT_EQ(read_file(dir + "/listing"), "init\n") << "one entry only";
        // Extracts into its own subdirectory, apart from the archive and the listing.
        EXPECT_EQ(run_shell("mkdir '" + dir + "/root' && cd '" + dir + "/root' && cpio -idm --quiet < ../initramfs.cpio"), 0);
        struct stat st;
        ASSERT_EQ(stat((dir + "/root/init").c_str(), &st), 0) << n << " bytes";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type bits and leaves the permissions together with setuid,
        // setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(read_file(dir + "/root/init"), std::string(data.begin(), data.end())) << n << " bytes";
        run_shell("rm -rf '" + dir + "'");
    }
}

}  // namespace
