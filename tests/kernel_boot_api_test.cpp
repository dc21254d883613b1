// Booting a kernel through the public interface: a tiny bzImage, built here,
// whose 64-bit entry prints a greeting and the command line it was given to
// the serial port and powers the machine off.  Its code uses only
// instruction forms the interpreter executes, so it runs on both backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"
#include "support/bzimage_builder.h"

namespace {

const std::string kGreeting = "tiny kernel, command line: ";
const std::string kClosing = "\r\n";

// Byte by byte: GCC 12 at -O3 warns falsely (stringop-overflow) about the
// copy inside vector::insert into a vector that has just grown.
void emit(std::vector<uint8_t> &code, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) code.push_back(b);
}

// lea rsi, [rip + disp32]; returns where disp32 goes.
size_t emit_lea_rsi(std::vector<uint8_t> &code) {
    emit(code, {0x48, 0x8d, 0x35, 0, 0, 0, 0});
    return code.size() - 4;
}

// Sends the NUL-terminated text at rsi to the serial port.
void emit_print_rsi(std::vector<uint8_t> &code) {
    emit(code, {
                   0xac,                    // lodsb
                   0x84, 0xc0,              // test al, al
                   0x74, 0x07,              // je past the loop
                   0x66, 0xba, 0xf8, 0x03,  // mov dx, 0x3f8
                   0xee,                    // out dx, al
                   0xeb, 0xf4,              // jmp lodsb
               });
}

// Appends a NUL-terminated text and points the lea at `fixup` to it.
void place_text(std::vector<uint8_t> &code, size_t fixup, const std::string &text) {
    const int32_t disp = static_cast<int32_t>(code.size() - (fixup + 4));
    for (int i = 0; i < 4; i++) code[fixup + i] = static_cast<uint8_t>(static_cast<uint32_t>(disp) >> (8 * i));
    code.insert(code.end(), text.begin(), text.end());
    code.push_back(0);
}

std::vector<uint8_t> tiny_kernel_entry() {
    std::vector<uint8_t> code;
    const size_t greeting = emit_lea_rsi(code);
    emit_print_rsi(code);
    // The loader puts the command line at 0x20000 (cmd_line_ptr); rsi holds
    // the boot parameters at entry, so the address is loaded whole.
    emit(code, {0x48, 0xbe, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});  // mov rsi, 0x20000
    emit_print_rsi(code);
    const size_t closing = emit_lea_rsi(code);
    emit_print_rsi(code);
    emit(code, {
                   0x66, 0xba, 0x04, 0x06,  // mov dx, 0x604
                   0x66, 0xb8, 0x00, 0x20,  // mov ax, 0x2000
                   0x66, 0xef,              // out dx, ax: power off
                   0xf4,                    // hlt
                   0xeb, 0xfd,              // jmp hlt
               });
    place_text(code, greeting, kGreeting);
    place_text(code, closing, kClosing);
    return code;
}

TEST(KernelBoot, KernelEntryRunsWithItsCommandLineAndPowersOff) {
    struct row {
        std::string cmdline;
        std::string seen_by_kernel;
        const char *why;
    };
    const row rows[] = {
        {"hello from the host", "hello from the host", "the configured command line"},
        {"", "console=ttyS0 quiet", "none configured: the default"},
    };
    bzimage::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("tiny-bzImage");
    ASSERT_TRUE(bzimage::write_file(path, bzimage::make_bzimage({.entry_code = tiny_kernel_entry()})));
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const std::string config = "{\"memory_mb\": 32, \"kernel_path\": \"" + path + "\", \"cmdline\": \"" + r.cmdline + "\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        ASSERT_EQ(vm_start(id), 0) << vm_last_error();
        const std::string expected = kGreeting + r.seen_by_kernel + kClosing;
        std::string out;
        EXPECT_TRUE(console::read_until(id, out, expected, console::kDefaultDeadlineMs, true)) << "got: " << out;
        EXPECT_EQ(out, expected) << "nothing else was printed (no built-in banner)";
        EXPECT_TRUE(console::wait_for_status(id, VM_STATUS_STOPPED)) << "the power-off write stops the machine";
        EXPECT_EQ(vm_stop(id), 0);
    }
}

// Some 200 KiB of prose.  Its bytes at 0x1f1 and 0x206 happen to pass as a
// setup size within the file and a protocol version of at least 0x0200.
std::vector<uint8_t> plain_text() {
    const std::string line = "This is a plain text file and no kernel; a loader must not take it as one.\n";
    std::vector<uint8_t> text;
    while (text.size() < 200 * 1024) text.insert(text.end(), line.begin(), line.end());
    return text;
}

TEST(KernelBoot, UnusableKernelStartsTheBuiltinGuestInstead) {
    const std::vector<uint8_t> text = plain_text();
    ASSERT_GE(text[0x206] | text[0x207] << 8, 0x0200) << "the text must pass the protocol version test";
    ASSERT_LT((text[0x1f1] + 1) * 512u, text.size()) << "the text must pass the setup size test";
    const struct {
        const char *why;
        std::vector<uint8_t> file;
    } rows[] = {
        {"protocol 0x01ff", bzimage::make_bzimage({.version = 0x01ff, .entry_code = tiny_kernel_entry()})},
        {"signature hdrS", bzimage::make_bzimage({.signature = "hdrS", .entry_code = tiny_kernel_entry()})},
        {"a plain text file", text},
    };
    bzimage::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        const std::string path = dir.file("unusable-" + std::to_string(n++));
        ASSERT_TRUE(bzimage::write_file(path, row.file));
        const std::string config = "{\"kernel_path\": \"" + path + "\"}";
        const int id = vm_create(config.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        ASSERT_EQ(vm_start(id), 0);
        std::string out;
        EXPECT_TRUE(console::read_until(id, out, console::kBanner + console::kPrompt)) << "got: " << out;
        EXPECT_EQ(vm_stop(id), 0);
    }
}

}  // namespace
