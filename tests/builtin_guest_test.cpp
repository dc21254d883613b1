// The built-in guest image, re-encoded here from its instruction list: each
// row gives the opcode bytes, an immediate and a branch or rip-relative
// target as an image offset, and the displacement is computed from the
// target, so a wrong byte, a wrong jump or a shifted text shows.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "builtin_guest.h"

namespace {

// Holds a second, readable description of the built-in guest and checks the image bytes against
// it. The encoder turns each row into bytes, working out displacements from target offsets, and
// the code test walks the rows in order while tracking the position, so that gaps, overlaps and
// wrong bytes show. The remaining tests cover what follows the code: the NUL-terminated texts and
// the zeroed line buffer that fills the image to its end. Offsets in all of them count from the
// start of the image, so a change in the length of one part moves everything behind it.
struct instruction {
    unsigned offset;
    std::vector<uint8_t> opcode;  // prefixes, opcode, ModRM and any disp8
    uint64_t imm;
    int imm_width;   // bytes of the immediate, 0 for none
    // Stored as a destination and not as a distance, so a row can be checked against the offset
    // column by eye.
    int target;      // image offset the displacement reaches, -1 for none
    int disp_width;  // 1 or 4 when there is a target
    const char *mnemonic;
};

constexpr int kNone = -1;

// The guest prints the banner and a prompt, then polls port 0x3fd until bit 0 is set and reads a
// byte from 0x3f8. It echoes each byte but stores at most 0x3f = 63 of them, which leaves room for
// the NUL in the 64-byte buffer at 0x194. CR or LF ends the line. A line starting with q or ex
// writes 0x2000 to port 0x604 and halts, one starting with u prints the uname reply, and anything
// else comes back behind the echo prefix. Adding or resizing a row shifts the offsets and targets
// after it.
const std::vector<instruction> kProgram = {
    {0x000, {0x48, 0xc7, 0xc4}, 0x90000, 4, kNone, 0, "mov rsp, 0x90000"},
    {0x007, {0x66, 0xba}, 0x3fb, 2, kNone, 0, "mov dx, 0x3fb"},
    {0x00b, {0xb0}, 0x80, 1, kNone, 0, "mov al, 0x80"},
    {0x00d, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x00e, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x012, {0xb0}, 0x01, 1, kNone, 0, "mov al, 1"},
    {0x014, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x015, {0x66, 0xba}, 0x3f9, 2, kNone, 0, "mov dx, 0x3f9"},
    {0x019, {0x30, 0xc0}, 0, 0, kNone, 0, "xor al, al"},
    {0x01b, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x01c, {0x66, 0xba}, 0x3fb, 2, kNone, 0, "mov dx, 0x3fb"},
    {0x020, {0xb0}, 0x03, 1, kNone, 0, "mov al, 3"},
    {0x022, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x023, {0x66, 0xba}, 0x3f9, 2, kNone, 0, "mov dx, 0x3f9"},
    {0x027, {0x30, 0xc0}, 0, 0, kNone, 0, "xor al, al"},
    {0x029, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x02a, {0x48, 0x8d, 0x35}, 0, 0, 0x0fd, 4, "lea rsi, [banner]"},
    {0x031, {0xac}, 0, 0, kNone, 0, "lodsb"},
    {0x032, {0x84, 0xc0}, 0, 0, kNone, 0, "test al, al"},
    {0x034, {0x74}, 0, 0, 0x03d, 1, "je prompt"},
    {0x036, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x03a, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x03b, {0xeb}, 0, 0, 0x031, 1, "jmp banner loop"},
    {0x03d, {0x48, 0x8d, 0x35}, 0, 0, 0x14d, 4, "lea rsi, [prompt text]"},
    {0x044, {0xac}, 0, 0, kNone, 0, "lodsb"},
    {0x045, {0x84, 0xc0}, 0, 0, kNone, 0, "test al, al"},
    {0x047, {0x74}, 0, 0, 0x050, 1, "je new line"},
    {0x049, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x04d, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x04e, {0xeb}, 0, 0, 0x044, 1, "jmp prompt loop"},
    {0x050, {0x48, 0x8d, 0x3d}, 0, 0, 0x194, 4, "lea rdi, [line buffer]"},
    {0x057, {0x48, 0x31, 0xc9}, 0, 0, kNone, 0, "xor rcx, rcx"},
    {0x05a, {0x66, 0xba}, 0x3fd, 2, kNone, 0, "mov dx, 0x3fd"},
    {0x05e, {0xec}, 0, 0, kNone, 0, "in al, dx"},
    {0x05f, {0xa8}, 0x01, 1, kNone, 0, "test al, 1"},
    {0x061, {0x75}, 0, 0, 0x067, 1, "jne read byte"},
    {0x063, {0xf3, 0x90}, 0, 0, kNone, 0, "pause"},
    {0x065, {0xeb}, 0, 0, 0x05a, 1, "jmp poll"},
    {0x067, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x06b, {0xec}, 0, 0, kNone, 0, "in al, dx"},
    {0x06c, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x06d, {0x3c}, 0x0a, 1, kNone, 0, "cmp al, 0xa"},
    {0x06f, {0x74}, 0, 0, 0x081, 1, "je end of line"},
    {0x071, {0x3c}, 0x0d, 1, kNone, 0, "cmp al, 0xd"},
    {0x073, {0x74}, 0, 0, 0x081, 1, "je end of line"},
    {0x075, {0x48, 0x83, 0xf9}, 0x3f, 1, kNone, 0, "cmp rcx, 0x3f"},
    {0x079, {0x7d}, 0, 0, 0x05a, 1, "jge poll"},
    {0x07b, {0xaa}, 0, 0, kNone, 0, "stosb"},
    {0x07c, {0x48, 0xff, 0xc1}, 0, 0, kNone, 0, "inc rcx"},
    {0x07f, {0xeb}, 0, 0, 0x05a, 1, "jmp poll"},
    {0x081, {0xc6, 0x07}, 0x00, 1, kNone, 0, "mov byte [rdi], 0"},
    {0x084, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x088, {0xb0}, 0x0a, 1, kNone, 0, "mov al, 0xa"},
    {0x08a, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x08b, {0x48, 0x8d, 0x35}, 0, 0, 0x194, 4, "lea rsi, [line buffer]"},
    {0x092, {0x80, 0x3e}, 'q', 1, kNone, 0, "cmp byte [rsi], 'q'"},
    {0x095, {0x74}, 0, 0, 0x0a2, 1, "je power off"},
    {0x097, {0x80, 0x3e}, 'e', 1, kNone, 0, "cmp byte [rsi], 'e'"},
    {0x09a, {0x75}, 0, 0, 0x0af, 1, "jne not exit"},
    {0x09c, {0x80, 0x7e, 0x01}, 'x', 1, kNone, 0, "cmp byte [rsi + 1], 'x'"},
    {0x0a0, {0x75}, 0, 0, 0x0af, 1, "jne not exit"},
    {0x0a2, {0x66, 0xba}, 0x604, 2, kNone, 0, "mov dx, 0x604"},
    {0x0a6, {0x66, 0xb8}, 0x2000, 2, kNone, 0, "mov ax, 0x2000"},
    {0x0aa, {0x66, 0xef}, 0, 0, kNone, 0, "out dx, ax"},
    {0x0ac, {0xf4}, 0, 0, kNone, 0, "hlt"},
    {0x0ad, {0xeb}, 0, 0, 0x05a, 1, "jmp poll"},
    {0x0af, {0x80, 0x3e}, 'u', 1, kNone, 0, "cmp byte [rsi], 'u'"},
    {0x0b2, {0x75}, 0, 0, 0x0cb, 1, "jne other"},
    {0x0b4, {0x48, 0x8d, 0x35}, 0, 0, 0x150, 4, "lea rsi, [uname reply]"},
    {0x0bb, {0xac}, 0, 0, kNone, 0, "lodsb"},
    {0x0bc, {0x84, 0xc0}, 0, 0, kNone, 0, "test al, al"},
    {0x0be, {0x0f, 0x84}, 0, 0, 0x03d, 4, "je prompt"},
    {0x0c4, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x0c8, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x0c9, {0xeb}, 0, 0, 0x0bb, 1, "jmp uname loop"},
    {0x0cb, {0x48, 0x8d, 0x35}, 0, 0, 0x18e, 4, "lea rsi, [echo prefix]"},
    {0x0d2, {0xac}, 0, 0, kNone, 0, "lodsb"},
    {0x0d3, {0x84, 0xc0}, 0, 0, kNone, 0, "test al, al"},
    {0x0d5, {0x74}, 0, 0, 0x0de, 1, "je echo line"},
    {0x0d7, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x0db, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x0dc, {0xeb}, 0, 0, 0x0d2, 1, "jmp prefix loop"},
    {0x0de, {0x48, 0x8d, 0x35}, 0, 0, 0x194, 4, "lea rsi, [line buffer]"},
    {0x0e5, {0xac}, 0, 0, kNone, 0, "lodsb"},
    {0x0e6, {0x84, 0xc0}, 0, 0, kNone, 0, "test al, al"},
    {0x0e8, {0x74}, 0, 0, 0x0f1, 1, "je line feed"},
    {0x0ea, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x0ee, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x0ef, {0xeb}, 0, 0, 0x0e5, 1, "jmp line loop"},
    {0x0f1, {0x66, 0xba}, 0x3f8, 2, kNone, 0, "mov dx, 0x3f8"},
    {0x0f5, {0xb0}, 0x0a, 1, kNone, 0, "mov al, 0xa"},
    {0x0f7, {0xee}, 0, 0, kNone, 0, "out dx, al"},
    {0x0f8, {0xe9}, 0, 0, 0x03d, 4, "jmp prompt"},
};

// The last row is a 5-byte jmp at 0x0f8, so the code ends at 0x0fd, which is also where the banner
// starts.
constexpr unsigned kCodeEnd = 0x0fd;

// Appends the lowest width bytes, least significant first: 0x90000 with width 4 becomes 00 00 09
// 00. A width of 0 appends nothing, which lets rows without an immediate pass through the same
// call.
void append_le(std::vector<uint8_t> &out, uint64_t value, int width) {
    for (int i = 0; i < width; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Adds opcode bytes, immediate and displacement. The first row has 3 + 4 = 7 bytes, so the second
// must start at 0x007. disp_width counts only when there is a target.
int instruction_length(const instruction &in) {
    return static_cast<int>(in.opcode.size()) + in.imm_width + (in.target == kNone ? 0 : in.disp_width);
}

std::vector<uint8_t> encode(const instruction &in) {
    std::vector<uint8_t> out(in.opcode);
    // No row has both an immediate and a target, so the order of the two appends does not matter
    // for this program.
    append_le(out, in.imm, in.imm_width);
    if (in.target != kNone) {
        // Displacements count from the end of the instruction.
        const int64_t disp = static_cast<int64_t>(in.target) - (in.offset + instruction_length(in));
        // The cast keeps the two's complement bits of a backward jump. The jmp at 0x03b ends at
        // 0x03d and goes to 0x031, a distance of -12, so its single displacement byte is 0xf4.
        append_le(out, static_cast<uint64_t>(disp), in.disp_width);
    }
    return out;
}

TEST(BuiltinGuest, CodeMatchesTheInstructionListByteForByte) {
    unsigned position = 0;
    for (const instruction &in : kProgram) {
        SCOPED_TRACE(in.mnemonic);
        // Stops at the first misplaced row, since each later comparison would then look at the
        // wrong bytes.
        ASSERT_EQ(in.offset, position) << "instructions follow each other without gaps";
        if (in.target != kNone && in.disp_width == 1) {
            const int64_t disp = static_cast<int64_t>(in.target) - (in.offset + instruction_length(in));
            // One displacement byte is sign-extended, so a farther target would be cut off without
            // notice. That is why the je at 0x0be uses the 4-byte form: from its end at 0x0c4 back
            // to 0x03d is -135.
            ASSERT_TRUE(disp >= -128 && disp <= 127) << "short branch out of reach";
        }
        const std::vector<uint8_t> bytes = encode(in);
        for (size_t i = 0; i < bytes.size(); i++) {
            EXPECT_EQ(builtin_guest_image[in.offset + i], bytes[i]) << "byte " << i << " at offset 0x" << std::hex << in.offset;
        }
        position += static_cast<unsigned>(bytes.size());
    }
    EXPECT_EQ(position, kCodeEnd) << "the banner follows the code directly";
}

TEST(BuiltinGuest, TextsSitAtTheirOffsetsWithTheirTerminators) {
    struct text_case {
        unsigned offset;
        std::string text;
        const char *why;
    };
    // Each text starts right after the NUL of the one before: 0x0fd + 79 + 1 = 0x14d, then 3 bytes
    // to 0x150, 62 to 0x18e and 6 to 0x194, where the line buffer starts.
    const text_case cases[] = {
        {0x0fd, "Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\nnimbrava microvm online\r\n", "banner, 79 bytes"},
        {0x14d, "# ", "prompt"},
        {0x150, "Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n", "uname reply, 61 bytes"},
        {0x18e, "cmd: ", "echo prefix"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.why);
        // Compare including the NUL that ends each text.
        const std::string actual(reinterpret_cast<const char *>(builtin_guest_image) + c.offset, c.text.size() + 1);
        EXPECT_EQ(actual, c.text + std::string(1, '\0'));
    }
    // The lengths are written out as numbers here, so a changed text is noticed even if the table
    // above is changed along with the image.
    EXPECT_EQ(strlen(reinterpret_cast<const char *>(builtin_guest_image) + 0x0fd), 79u);
    EXPECT_EQ(strlen(reinterpret_cast<const char *>(builtin_guest_image) + 0x150), 61u);
}

TEST(BuiltinGuest, IsFourHundredSixtyEightBytesEndingInAZeroLineBuffer) {
    EXPECT_EQ(sizeof builtin_guest_image, 468u);
    EXPECT_EQ(kBuiltinGuestSize, 468u);
    // From 0x194 to 468 (0x1d4) there are 64 bytes, the room that the guest's limit of 63 stored
    // characters plus a NUL relies on.
    for (unsigned i = 0x194; i < kBuiltinGuestSize; i++) EXPECT_EQ(builtin_guest_image[i], 0) << "offset 0x" << std::hex << i;
}

}  // namespace
