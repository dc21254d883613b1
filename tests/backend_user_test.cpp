// The instruction interpreter, driven through the building blocks: a record
// of our own with a small guest RAM, a snippet of guest code, and after it a
// power-off OUT (port 0x501) whose tail ends the run.  Condition flags live
// only inside one run, so they are observed through a conditional jump that
// skips or executes a marker instruction.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbrava-vm.h"
#include "shared_state.h"
#include "support/device_record.h"

namespace {

constexpr uint64_t kRamSize = 64 * 1024;
constexpr uint64_t kCodeAt = 0x1000;
constexpr uint64_t kData = 0x2000;  // scratch bytes for the memory forms

// mov dx, 0x501; out dx, al: the power-off port, so the run ends at the tail
// of this OUT with rip just past it.
constexpr std::string_view kPowerOff = "66 BA 01 05 EE";
// jmp rel32 to far below zero: reached only when the power-off did not end
// the run, which then ends outside RAM (and the rip check fails) instead of
// crawling through the zero bytes that follow.
constexpr std::string_view kEscape = "E9 00 00 00 80";
// mov al, '!'; mov dx, 0x3f8; out dx, al: the guest tells the host it runs.
constexpr std::string_view kAnnounce = "B0 21 66 BA F8 03 EE";

// Turns hex text into bytes, two digits at a time. high holds the first digit of a pair, or -1
// when no pair is open, so spaces may stand anywhere. For "E9", high becomes 0xE and the 9 then
// completes 0xE9. Only digits and capital A to F are accepted; anything else, or a digit left over
// at the end, is reported as a test failure.
std::vector<uint8_t> hex_bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        EXPECT_GE(nibble, 0) << "bad hex digit in " << hex;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits in " << hex;
    return out;
}

// Joins snippets with a space after each part. The trailing space and the lone space from an empty
// part do no harm, because hex_bytes skips spaces.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        out += part;
        out += ' ';
    }
    return out;
}

using reg_field = uint64_t vcpu_regs::*;

// A register picked by member pointer together with a value, so one list type can describe both
// the starting state and the expected result of a row.
struct reg_value {
    reg_field reg;
    uint64_t value;
};
using reg_values = std::vector<reg_value>;

struct named_field {
    const char *name;
    reg_field reg;
};

// Drives both pattern_regs and expect_regs: a register missing here gets no pattern and is not
// compared. The order matters as well, since the pattern values follow it. rax must stay first for
// kRax to be right.
const named_field kFields[] = {
    {"rax", &vcpu_regs::rax},       {"rbx", &vcpu_regs::rbx}, {"rcx", &vcpu_regs::rcx}, {"rdx", &vcpu_regs::rdx},
    {"rsi", &vcpu_regs::rsi},       {"rdi", &vcpu_regs::rdi}, {"rsp", &vcpu_regs::rsp}, {"rbp", &vcpu_regs::rbp},
    {"r8", &vcpu_regs::r8},         {"r9", &vcpu_regs::r9},   {"r10", &vcpu_regs::r10}, {"r11", &vcpu_regs::r11},
    {"r12", &vcpu_regs::r12},       {"r13", &vcpu_regs::r13}, {"r14", &vcpu_regs::r14}, {"r15", &vcpu_regs::r15},
    {"rip", &vcpu_regs::rip},       {"rflags", &vcpu_regs::rflags}, {"cr0", &vcpu_regs::cr0},
    {"cr3", &vcpu_regs::cr3},       {"cr4", &vcpu_regs::cr4}, {"efer", &vcpu_regs::efer},
};

// Distinct values in every register, so a write to the wrong register or to
// the wrong bits shows.  rsi and rdi start outside guest RAM.
vcpu_regs pattern_regs() {
    vcpu_regs r{};
    uint64_t v = 0x1111111111111111;
    // Each field is one step above the previous in every byte: rax is 0x1111111111111111, rbx
    // 0x1212121212121212, and rflags, eighteenth in the table, 0x2222222222222222. That last value
    // has bits 6, 7 and 11 clear, which is what the rows saying "flags start clear" rely on. Check
    // it again after reordering kFields or changing the step.
    for (const named_field &f : kFields) {
        r.*f.reg = v;
        v += 0x0101010101010101;
    }
    return r;
}

// Overwrites the listed registers and leaves the rest alone. Entries go in list order, so the last
// one wins if a register is named twice.
void apply(vcpu_regs &r, const reg_values &values) {
    for (const reg_value &rv : values) r.*rv.reg = rv.value;
}

// ZF, SF and OF carry the condition flags from one run to the next; the
// tables observe them through branches, so register comparisons leave them out.
constexpr uint64_t kConditionBits = (1u << 6) | (1u << 7) | (1u << 11);

void expect_regs(const vcpu_regs &want, const vcpu_regs &got, std::string_view why) {
    for (const named_field &f : kFields) {
        // For rflags the three condition bits are masked out on both sides; the other bits of
        // rflags, and all 64 bits of the other registers, must match exactly.
        const uint64_t mask = f.reg == &vcpu_regs::rflags ? ~kConditionBits : ~uint64_t{0};
        EXPECT_EQ(got.*f.reg & mask, want.*f.reg & mask) << std::hex << f.name << ": " << why;
    }
}

class Interpreter : public ::testing::Test {
public:
    // The record and its RAM live for one test, while reset() prepares the machine again for each
    // row. guest_mem and guest_mem_size are set here because reset() leaves them as they are.
    void SetUp() override {
        // Exactly the guest RAM and no more: ASan reports any access past it.
        ram_ = static_cast<uint8_t *>(malloc(kRamSize));
        ASSERT_NE(ram_, nullptr);
        vm_->guest_mem = ram_;
        vm_->guest_mem_size = kRamSize;
        reset();
    }

    void TearDown() override { free(ram_); }

    // A fresh machine state between the rows of one table.
    void reset() {
        memset(ram_, 0, kRamSize);
        devices_init(vm_);
        // The result is dropped on purpose: this takes out serial output left by an earlier row,
        // so what a later host_reads() returns belongs to the current row.
        host_reads();
        // A row normally ends with a power-off, which leaves a stop request pending. Without
        // clearing it the next run would return before its first instruction.
        clear_stop_request(vm_);
        vm_->regs = pattern_regs();
    }

    // Writes raw bytes at `at` and returns the address just past them.
    uint64_t place(std::string_view hex, uint64_t at) {
        // Callers must keep the address plus the byte count within kRamSize. Bytes already there
        // are overwritten, which the tests use to lay new code over an earlier kEscape.
        const std::vector<uint8_t> bytes = hex_bytes(hex);
        EXPECT_LE(at + bytes.size(), kRamSize);
        memcpy(ram_ + at, bytes.data(), bytes.size());
        return at + bytes.size();
    }

    // Places `hex` and the power-off OUT after it, points rip at the code and
    // returns where a run ended by that OUT leaves rip.
    uint64_t snippet(std::string_view hex, uint64_t at = kCodeAt) {
        // With the default address and "B0 5A", the code takes two bytes and the power-off five,
        // so end is 0x1007 and the escape jump begins there. A run that leaves rip at end has
        // therefore decoded the snippet with the right length and stopped at the appended OUT.
        const uint64_t end = place(cat({hex, kPowerOff}), at);
        place(kEscape, end);
        // This replaces rip in the live registers, so it has to come after reset(), which loads
        // the whole register pattern.
        vm_->regs.rip = at;
        return end;
    }

    // A return value of 0 is expected both when the run was stopped and when it ended because rip
    // left RAM. Tests tell the two apart with stopped() and rip.
    void run() { EXPECT_EQ(backend_user_run(vm_), 0); }

    bool stopped() { return stop_is_requested(vm_); }

    std::string host_reads() {
        // The string is first made as large as the ring buffer so the read has room, then cut down
        // to the number of bytes delivered. With nothing waiting it comes back empty.
        std::string out(RING_BUFFER_SIZE, '\0');
        out.resize(static_cast<size_t>(ring_buffer_read(&vm_->stdout_rb, out.data(), RING_BUFFER_SIZE)));
        return out;
    }

    // Runs on a thread of its own, waits until the guest has announced itself
    // on the serial port, then stops the run from this thread.
    void run_and_stop_from_outside() {
        // The worker runs on vm_ and ram_ directly, so registers may be looked at only after the
        // join. Until then this thread touches just the output ring and the stop call.
        std::thread worker([this] { backend_user_run(vm_); });
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls until the first output arrives or 20 seconds pass. The deadline keeps a guest that
        // prints nothing from hanging the test.
        while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
            seen = host_reads();
            if (seen.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // An EXPECT rather than an ASSERT: returning early here would destroy a thread that is
        // still joinable, which terminates the program. The stop and the join must follow even
        // when the announcement failed.
        EXPECT_EQ(seen, "!") << "the guest never announced itself";
        backend_user_stop(vm_);
        worker.join();
    }

    device_record record_;
    // Initialised from record_, so record_ has to be declared before it.
    vm_instance *vm_ = record_.vm();
    uint8_t *ram_ = nullptr;
};

// Rows whose effect is on registers; every register not named keeps its
// starting value, and the length of each form is checked by the power-off OUT
// that must be decoded right after it.  Immediates that are themselves
// instructions (B0 5A: mov al, 0x5A) show a length that is too short.
struct register_case {
    const char *code;
    reg_values before;
    reg_values after;
    const char *why;
};

// Builds the expected state next to the real one. The copy is taken after the row's before values,
// then rip, the after values and dx are laid on top in that order. Registers a row doesn't mention
// are thus compared with their starting values.
void check_register_rows(Interpreter &fx, const std::vector<register_case> &rows) {
    for (const register_case &row : rows) {
        fx.reset();
        apply(fx.vm_->regs, row.before);
        vcpu_regs want = fx.vm_->regs;
        want.rip = fx.snippet(row.code);
        apply(want, row.after);
        // Done last because the appended power-off overwrites dx after the row's own code. Bits
        // 16-63 of rdx survive it: after mov edx, 0x12345678 the expected value is 0x12340501.
        // Rows naming rdx only settle its upper bits.
        want.rdx = (want.rdx & ~uint64_t{0xFFFF}) | 0x0501;  // the power-off's mov dx
        fx.run();
        // Shows that the run ended by a stop and not by leaving RAM through the escape jump.
        EXPECT_TRUE(fx.stopped()) << row.code << ": " << row.why;
        expect_regs(want, fx.vm_->regs, std::string(row.code) + ": " + row.why);
    }
}

constexpr uint64_t kRax = 0x1111111111111111;  // pattern_regs().rax

// Replaces bits 0-7 and keeps the rest, as a write to al does: with_al(kRax, 0x5A) is
// 0x111111111111115A.
constexpr uint64_t with_al(uint64_t reg, uint8_t al) {
    return (reg & ~uint64_t{0xFF}) | al;
}

TEST(BackendUserInit, LoadsBootRegisterState) {
    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    ASSERT_NE(vm, nullptr);
    vm->entry_point = GUEST_ENTRY;
    // Fills the registers with nonzero values first, so that init has to clear those it doesn't
    // set. The wanted state starts from zero, which makes cr4, efer and r8 to r15 part of the
    // check.
    vm->regs = pattern_regs();
    EXPECT_EQ(backend_user_init(vm), 0);
    vcpu_regs want{};
    want.rsp = 0x90000;
    want.rflags = 0x202;
    want.rsi = 0x10000;
    want.cr3 = 0x70000;
    want.cr0 = 0x80050033;
    // Written as a number and not as GUEST_ENTRY, so moving the entry point makes this test fail
    // until the value here is changed too.
    want.rip = 0x100200;
    expect_regs(want, vm->regs, "boot state");
    free(vm);
}

// The rows fix this interpreter's own rules, including where they are simpler than a processor's:
// FF C1 without REX.W adds one to all of rcx, so 0xFFFFFFFF becomes 0x100000000. Many rows mainly
// check instruction length. In "83 C0 B0 B0 5A", a length of three leaves B0 5A to set al to 0x5A;
// a length of two would run B0 B0 and give 0xB0, and a length of four would skip the mov.
TEST_F(Interpreter, MovesAndArithmetic) {
    using r = vcpu_regs;
    check_register_rows(*this, {
        {"66 B8 34 12", {}, {{&r::rax, 0x1111111111111234}}, "mov ax keeps bits 16-63"},
        {"B8 78 56 34 12", {}, {{&r::rax, 0x12345678}}, "mov eax zero-extends"},
        {"B9 78 56 34 12", {}, {{&r::rcx, 0x12345678}}, "mov ecx zero-extends"},
        {"BA 78 56 34 12", {}, {{&r::rdx, 0x12340501}}, "mov edx zero-extends"},
        {"BC 78 56 34 12", {}, {{&r::rsp, 0x12345678}}, "mov esp zero-extends"},
        {"BB B0 5A B0 5A", {}, {}, "mov ebx: five bytes, no effect"},
        {"BD B0 5A B0 5A BE B0 5A B0 5A BF B0 5A B0 5A", {}, {}, "mov ebp/esi/edi: five bytes, no effect"},
        {"48 BB 88 77 66 55 44 33 22 11", {}, {{&r::rbx, 0x1122334455667788}}, "mov rbx, imm64"},
        {"48 B8 88 77 66 55 44 33 22 11", {}, {{&r::rax, 0x1122334455667788}}, "mov rax, imm64"},
        {"48 B9 01 00 00 00 00 00 00 80", {}, {{&r::rcx, 0x8000000000000001}}, "mov rcx, imm64"},
        {"48 BA 01 00 00 00 00 00 00 80", {}, {{&r::rdx, 0x8000000000000501}}, "mov rdx, imm64"},
        {"48 BC 01 00 00 00 00 00 00 80", {}, {{&r::rsp, 0x8000000000000001}}, "mov rsp, imm64"},
        {"48 BD 01 00 00 00 00 00 00 80", {}, {{&r::rbp, 0x8000000000000001}}, "mov rbp, imm64"},
        {"48 BE 01 00 00 00 00 00 00 80", {}, {{&r::rsi, 0x8000000000000001}}, "mov rsi, imm64"},
        {"48 BF 01 00 00 00 00 00 00 80", {}, {{&r::rdi, 0x8000000000000001}}, "mov rdi, imm64"},
        {"4F BF 01 00 00 00 00 00 00 80", {}, {{&r::rdi, 0x8000000000000001}}, "other REX bits ignored"},
        {"40 48 B8 88 77 66 55 44 33 22 11", {}, {{&r::rax, 0x1122334455667788}}, "REX.W in the second REX"},
        {"48 40 B8 88 77 66 55 44 33 22 11", {}, {{&r::rax, 0x1122334455667788}}, "REX.W in the first REX"},
        {"66 48 B8 34 12 B0 77", {}, {{&r::rax, 0x1111111111111277}}, "operand size beats REX.W: 3 bytes"},
        {"48 66 B8 34 12 B0 77", {}, {{&r::rax, 0x1111111111111277}}, "prefix order does not matter"},
        {"66 BB B0 5A", {}, {}, "mov bx: three bytes, no effect"},
        {"B0 5A", {}, {{&r::rax, 0x111111111111115A}}, "mov al"},
        {"B1 B0 B3 00 B7 B0", {}, {}, "mov cl/bl/bh: two bytes, no effect"},
        {"30 C0", {}, {{&r::rax, 0x1111111111111100}}, "xor al, al keeps bits 8-63"},
        {"31 C0", {}, {{&r::rax, 0}}, "xor eax, eax clears all 64 bits"},
        {"48 31 C0", {}, {{&r::rax, 0}}, "xor rax, rax"},
        {"48 31 C9", {}, {{&r::rcx, 0}}, "xor rcx, rcx"},
        {"31 D2 30 C9", {}, {}, "other xor forms: no effect"},
        {"48 FF C1", {}, {{&r::rcx, pattern_regs().rcx + 1}}, "inc rcx"},
        {"48 FF C1", {{&r::rcx, ~uint64_t{0}}}, {{&r::rcx, 0}}, "inc rcx wraps over 64 bits"},
        {"FF C1", {{&r::rcx, 0xFFFFFFFF}}, {{&r::rcx, 0x100000000}}, "inc rcx without REX.W is still 64-bit"},
        {"FF C0 FF B0", {}, {}, "other FF forms: two bytes, no effect"},
        {"48 C7 C4 00 00 09 00", {}, {{&r::rsp, 0x90000}}, "mov rsp, imm32"},
        {"48 C7 C4 FF FF FF FF", {}, {{&r::rsp, 0xFFFFFFFF}}, "mov rsp, imm32 zero-extends"},
        {"C7 C0 B0 5A B0 5A", {}, {}, "other C7 forms: six bytes, no effect"},
        {"8D 00 10 00 00 00", {}, {{&r::rax, kCodeAt + 6 + 0x10}}, "lea rax: mod and rm not examined"},
        {"48 8D 35 F0 FF FF FF", {}, {{&r::rsi, kCodeAt + 7 - 0x10}}, "lea rsi, negative displacement"},
        {"48 8D 3D 00 01 00 00", {}, {{&r::rdi, kCodeAt + 7 + 0x100}}, "lea rdi"},
        {"8D 0D B0 5A B0 5A", {}, {}, "lea into another register: no effect"},
        {"66 BA 80 00 EC", {}, {{&r::rax, 0x11111111111111FF}}, "in al from an unclaimed port"},
        {"66 BA 80 00 ED", {}, {{&r::rax, 0x11111111FFFFFFFF}}, "in eax keeps bits 32-63"},
        {"66 BA 80 00 66 ED", {}, {{&r::rax, 0x111111111111FFFF}}, "in ax keeps bits 16-63"},
        {"90 F3 90 B0 5A", {}, {{&r::rax, 0x111111111111115A}}, "nop and pause continue"},
        {"F4 B0 5A", {}, {{&r::rax, 0x111111111111115A}}, "hlt without a stop continues"},
        {"00 B0 5A", {}, {{&r::rax, 0x111111111111115A}}, "00 is a one-byte no-op"},
        {"0F 05 0F B0 5A", {}, {}, "other 0F pairs: two bytes, no effect"},
        {"3D B0 5A B0 5A 3C B0 A8 B0", {}, {}, "cmp/test immediates: 5 and 2 bytes"},
        {"80 BE B0 5A", {}, {}, "80 mod 10: three bytes, no displacement skipped"},
        {"80 46 00 B0 B0 5A", {}, {{&r::rax, with_al(kRax, 0x5A)}}, "80 mod 01: four bytes"},
        {"83 C0 B0 B0 5A", {}, {{&r::rax, with_al(kRax, 0x5A)}}, "83 other reg: three bytes"},
        {"C6 C0 B0 B0 5A", {}, {{&r::rax, with_al(kRax, 0x5A)}}, "C6 other ModRM: three bytes"},
        {"84 C9 85 B0", {}, {}, "84 and 85: two bytes"},
    });
}

// Displacements count from the end of the jump. In "EB 02 EB 04 EB FC B0 5A" the first jump goes
// from offset 2 to 4, the one there goes from 6 back to 2, and the one at 2 goes from 4 to 8, past
// the marker. The rel32 row follows the same path with longer instructions: 0 to 9, back to 2,
// then to 14.
TEST_F(Interpreter, Jumps) {
    using r = vcpu_regs;
    const uint64_t marked = with_al(kRax, 0x5A);
    // B0 5A is the marker: al = 0x5A only where a jump is not taken.
    check_register_rows(*this, {
        {"EB 02 B0 5A", {}, {}, "jmp rel8"},
        {"E9 02 00 00 00 B0 5A", {}, {}, "jmp rel32"},
        {"EB 02 EB 04 EB FC B0 5A", {}, {}, "jmp rel8 backwards"},
        {"EB 07 E9 07 00 00 00 B0 5A E9 F4 FF FF FF", {}, {}, "jmp rel32 backwards"},
        {"75 02 B0 5A", {}, {}, "jne taken: flags start clear"},
        {"74 02 B0 5A", {}, {{&r::rax, marked}}, "je not taken: flags start clear"},
        {"7D 02 B0 5A", {}, {}, "jge taken: flags start clear"},
        {"0F 85 02 00 00 00 B0 5A", {}, {}, "jne rel32 taken"},
        {"0F 84 02 00 00 00 B0 5A", {}, {{&r::rax, marked}}, "je rel32 not taken"},
        {"B0 00 3C 00 74 02 B0 5A", {}, {{&r::rax, with_al(kRax, 0)}}, "je taken after equal"},
        {"B0 00 3C 00 0F 84 02 00 00 00 B0 5A", {}, {{&r::rax, with_al(kRax, 0)}}, "je rel32 taken"},
        {"B0 00 3C 00 75 02 B0 5A", {}, {{&r::rax, marked}}, "jne not taken after equal"},
        {"B0 00 3C 00 0F 85 02 00 00 00 B0 5A", {}, {{&r::rax, marked}}, "jne rel32 not taken"},
        {"B0 00 3C 01 7D 02 B0 5A", {}, {{&r::rax, marked}}, "jge not taken after less"},
        {"31 C0 85 C0 74 02 B0 5A", {}, {{&r::rax, 0x5A}}, "85 C0 clears equal whatever rax holds"},
    });
}

// Flags through a probe: rbx = 1 when equal, rbp = 1 when less.
constexpr std::string_view kFlagProbe =
    "75 0A 48 BB 01 00 00 00 00 00 00 00"   // jne over mov rbx, 1
    " 7D 0A 48 BD 01 00 00 00 00 00 00 00";  // jge over mov rbp, 1

// One byte at a guest address. The tables use it both for bytes put into RAM before a run and for
// bytes expected there afterwards.
struct poke {
    uint64_t addr;
    uint8_t value;
};

// One instruction sequence and the two conditions the probe should see after it. code is a
// std::string because many rows are built by cat(), whose result would be gone by the time the row
// is used if only a pointer were kept.
struct flag_case {
    std::string code;
    reg_values before;
    std::vector<poke> pokes;
    bool equal;
    bool less;
    const char *why;
};

// Compares are signed at the width of the form: al = 0x80 is -128 and so less than 1, while al =
// 0x7F is greater than 0x80. For the test forms, equal means a zero result and less means its top
// bit is set, as with 0x80 and 0x80. Rows that expect no compare begin by setting a known state,
// so a compare that took place by mistake would change it.
TEST_F(Interpreter, ConditionFlags) {
    using r = vcpu_regs;
    const char *kSetEqual = "B0 80 3C 80";  // cmp al, imm8 with al = imm8: equal 1, less 0
    const char *kSetLess = "B0 80 3C 01";   // -128 < 1: equal 0, less 1
    std::vector<flag_case> rows = {
        {"", {}, {}, false, false, "both flags start at 0"},
        {"48 83 F9 FF", {{&r::rcx, ~uint64_t{0}}}, {}, true, false, "cmp rcx, -1 with rcx = -1"},
        {"48 83 F9 FF", {{&r::rcx, 0}}, {}, false, false, "cmp rcx, -1 with rcx = 0"},
        {"48 83 F9 FF", {{&r::rcx, 0xFF}}, {}, false, false, "cmp rcx, -1 with rcx = 0xFF"},
        {"48 83 F9 3F", {{&r::rcx, 0x8000000000000000}}, {}, false, true, "cmp rcx: signed 64-bit"},
        {"83 F9 3F", {{&r::rcx, 0x3F}}, {}, true, false, "cmp rcx without REX.W is 64-bit"},
        {"83 39 3F", {{&r::rcx, 0x3F}}, {}, true, false, "cmp rcx whatever mod says"},
        {"3C 80", {{&r::rax, 0x7F}}, {}, false, false, "cmp al, 0x80 with al = 0x7F"},
        {"3C 80", {{&r::rax, 0x80}}, {}, true, false, "cmp al, 0x80 with al = 0x80"},
        {"3C 01", {{&r::rax, 0xFF80}}, {}, false, true, "cmp al: signed bytes, al only"},
        {"A8 80", {{&r::rax, 0x80}}, {}, false, true, "test al, 0x80 with al = 0x80"},
        {"A8 80", {{&r::rax, 0x7F}}, {}, true, false, "test al, 0x80 with al = 0x7F"},
        {"84 C0", {{&r::rax, 0x100}}, {}, true, false, "test al, al looks at al only"},
        {"84 C0", {{&r::rax, 0x81}}, {}, false, true, "test al, al: less is bit 7"},
        {"3D 05 00 00 00", {{&r::rax, 0xFFFFFFFF00000005}}, {}, true, false, "cmp eax: low 32 bits"},
        {"48 3D 05 00 00 00", {{&r::rax, 0x80000000}}, {}, false, true, "cmp eax: signed, REX.W ignored"},
        {"31 C0 85 C0", {}, {}, false, false, "85 clears equal"},
        {cat({kSetLess, "85 C0"}), {}, {}, false, true, "85 keeps less"},
        {cat({kSetLess, "30 C0"}), {}, {}, true, false, "xor al, al"},
        {cat({kSetLess, "31 C9"}), {}, {}, true, false, "xor ecx, ecx"},
        {"80 3E 41", {{&r::rsi, kData}}, {{kData, 0x41}}, true, false, "cmp byte [rsi]"},
        {"80 3E 01", {{&r::rsi, kData}}, {{kData, 0x80}}, false, true, "cmp byte [rsi]: signed bytes"},
        {"80 7E FF 41", {{&r::rsi, kData + 1}}, {{kData, 0x41}}, true, false, "cmp byte [rsi-1]"},
        {"80 7E 01 41", {{&r::rsi, kData}}, {{kData + 1, 0x41}}, true, false, "cmp byte [rsi+1]"},
        {"80 7E 01 41", {{&r::rsi, ~uint64_t{0}}}, {{0, 0x41}}, true, false, "rsi+disp8 wraps up to 0"},
        {cat({kSetLess, "80 3E 41"}), {{&r::rsi, kRamSize}}, {}, false, true, "[rsi] outside RAM: no compare"},
        {cat({kSetEqual, "80 7E FF 41"}), {{&r::rsi, 0}}, {}, true, false, "rsi-1 wraps below 0: outside"},
        {cat({kSetEqual, "80 3E 42"}), {{&r::rsi, kData}}, {{kData, 0x41}}, false, true, "a compare replaces both"},
        {cat({kSetLess, "80 3F 41"}), {{&r::rsi, kData}}, {{kData, 0x41}}, false, true, "rm 7: no compare"},
        {cat({kSetLess, "80 36 00"}), {{&r::rsi, kData}}, {}, false, true, "reg 6: no compare"},
        {cat({kSetLess, "83 F8 00"}), {{&r::rax, 0}}, {}, false, true, "83 rm 0: no compare"},
    };
    // Forms with no effect keep both flags, in either state.
    for (const char *nothing : {"30 C9", "31 D2", "84 C9", "0F 05", "90", "F3 90", "00", "FF C0", "C6 C0 00",
                                "C7 C0 00 00 00 00", "B1 00", "8D 00 00 00 00 00", "AC", "AA", "F4", "EB 00",
                                "66 BA 80 00 EC"}) {
        // Each form is tried from both states. Equal starts as 1 in one row and 0 in the other,
        // and less the opposite way round, so a form that sets or clears either flag fails at
        // least one of the two.
        rows.push_back({cat({kSetEqual, nothing}), {}, {}, true, false, "no effect keeps equal"});
        rows.push_back({cat({kSetLess, nothing}), {}, {}, false, true, "no effect keeps less"});
    }
    // The probe's markers.
    const reg_values markers_clear = {{&r::rbx, 0}, {&r::rbp, 0}};
    // The markers are cleared after the row's own registers because the pattern leaves rbx and rbp
    // nonzero. The pokes come after reset(), which wipes RAM, and lie outside the code area at
    // kCodeAt.
    for (const flag_case &row : rows) {
        const std::string &code = row.code;
        reset();
        apply(vm_->regs, row.before);
        apply(vm_->regs, markers_clear);
        for (const poke &pk : row.pokes) ram_[pk.addr] = pk.value;
        // The probe turns flags into registers. Each conditional jump skips ten bytes, exactly one
        // mov r64, imm64, so rbx becomes 1 when jne is not taken and rbp becomes 1 when jge is not
        // taken. The movs leave the flags alone, so the second jump still sees the result of the
        // code under test.
        const uint64_t end = snippet(cat({code, kFlagProbe}));
        run();
        EXPECT_EQ(vm_->regs.rip, end) << code << ": " << row.why;
        EXPECT_EQ(vm_->regs.rbx, row.equal ? 1u : 0u) << "equal after " << code << ": " << row.why;
        EXPECT_EQ(vm_->regs.rbp, row.less ? 1u : 0u) << "less after " << code << ": " << row.why;
    }
}

// Like register_case, with RAM contents added. An empty stores list means that RAM must come out
// of the run unchanged.
struct memory_case {
    const char *code;
    reg_values before;
    std::vector<poke> pokes;
    reg_values after;
    std::vector<poke> stores;  // the bytes that must differ from before the run
    const char *why;
};

// The string forms move rsi or rdi on by one, and only if the byte was inside RAM. stosb writes
// 0x11 because that is al in the register pattern. The rep rows handle a single byte and leave rcx
// at 5, which is checked by not listing rcx among the changed registers.
TEST_F(Interpreter, MemoryForms) {
    using r = vcpu_regs;
    // The first address past RAM, 0x10000. The last valid byte is one below it, and both sides of
    // that edge have rows.
    const uint64_t outside = kRamSize;
    const std::vector<memory_case> rows = {
        {"AC", {{&r::rsi, kData}}, {{kData, 0x5A}}, {{&r::rax, with_al(kRax, 0x5A)}, {&r::rsi, kData + 1}},
         {}, "lodsb"},
        {"AC", {{&r::rsi, kRamSize - 1}}, {{kRamSize - 1, 0x5A}},
         {{&r::rax, with_al(kRax, 0x5A)}, {&r::rsi, kRamSize}}, {}, "lodsb of the last byte"},
        {"AC", {{&r::rsi, outside}}, {}, {}, {}, "lodsb at the end of RAM: nothing"},
        {"AC", {{&r::rsi, ~uint64_t{0}}}, {}, {}, {}, "lodsb far outside: nothing"},
        {"F3 AC", {{&r::rsi, kData}, {&r::rcx, 5}}, {{kData, 0x5A}, {kData + 1, 0x5B}},
         {{&r::rax, with_al(kRax, 0x5A)}, {&r::rsi, kData + 1}}, {}, "rep lodsb: one byte"},
        {"AA", {{&r::rdi, kData}}, {}, {{&r::rdi, kData + 1}}, {{kData, 0x11}}, "stosb"},
        {"F3 AA", {{&r::rdi, kData}, {&r::rcx, 5}}, {}, {{&r::rdi, kData + 1}}, {{kData, 0x11}}, "rep stosb: one byte"},
        {"AA", {{&r::rdi, kRamSize - 1}}, {}, {{&r::rdi, kRamSize}}, {{kRamSize - 1, 0x11}}, "stosb, last byte"},
        {"AA", {{&r::rdi, outside}}, {}, {}, {}, "stosb at the end of RAM: nothing"},
        {"C6 07 5A", {{&r::rdi, kData}}, {}, {}, {{kData, 0x5A}}, "mov byte [rdi], imm8"},
        {"C6 07 5A", {{&r::rdi, outside}}, {}, {}, {}, "mov byte [rdi] outside RAM: nothing"},
        {"C6 00 5A C6 47 01 5A C6 06 5A", {{&r::rax, kData}, {&r::rdi, kData}, {&r::rsi, kData}}, {}, {}, {},
         "other C6 forms store nothing"},
    };
    for (const memory_case &row : rows) {
        reset();
        apply(vm_->regs, row.before);
        for (const poke &pk : row.pokes) ram_[pk.addr] = pk.value;
        vcpu_regs want = vm_->regs;
        want.rip = snippet(row.code);
        apply(want, row.after);
        want.rdx = (want.rdx & ~uint64_t{0xFFFF}) | 0x0501;
        // Copied after the pokes and after snippet() so that it already holds the data and the
        // code. Taken earlier, the placed instructions would count as unexpected stores.
        std::vector<uint8_t> want_ram(ram_, ram_ + kRamSize);
        for (const poke &st : row.stores) want_ram[st.addr] = st.value;
        run();
        expect_regs(want, vm_->regs, std::string(row.code) + ": " + row.why);
        // All of RAM is compared, not just the listed addresses, so a store to a wrong place shows
        // too. Only the first difference is reported, which keeps one bad row from printing
        // thousands of lines.
        for (uint64_t a = 0; a < kRamSize; ++a) {
            if (ram_[a] != want_ram[a]) {
                // The bytes are converted to int because a uint8_t would be printed as a
                // character.
                ADD_FAILURE() << row.code << ": " << row.why << ": byte at 0x" << std::hex << a << " is 0x"
                              << int(ram_[a]) << ", want 0x" << int(want_ram[a]);
                break;
            }
        }
    }
}

// Runs that end by themselves, without a stop: rip is left where the table
// says and every other register is untouched.
struct run_end_case {
    uint64_t at;       // where the code is placed
    const char *code;  // raw bytes, nothing appended
    // Kept apart from at because some rows start outside RAM, where no code can be placed.
    uint64_t rip;      // where the run starts
    reg_values after;
    uint64_t end_rip;
    const char *why;
};

// An instruction takes effect only if all its bytes, prefixes included, lie inside RAM; otherwise
// rip stays on its first byte. "66 B8 01" at 0xFFFD needs a fourth byte, so rip remains 0xFFFD, on
// the prefix. "B0 5A" at 0xFFFE just fits, sets al and leaves rip at 0x10000. A jump out of RAM
// completes first: "EB 80" at 0x10 goes to 0x12 - 0x80, which wraps to 0xFFFFFFFFFFFFFF92.
TEST_F(Interpreter, RunEndsOutsideRam) {
    using r = vcpu_regs;
    const uint64_t top = kRamSize;
    const uint64_t marked = with_al(kRax, 0x5A);
    const std::vector<run_end_case> rows = {
        {0, "", top, {}, top, "rip at the end of RAM"},
        {0, "", top + 100, {}, top + 100, "rip past the end"},
        {0, "", ~uint64_t{0}, {}, ~uint64_t{0}, "rip at the top of the address space"},
        {top - 1, "66", top - 1, {}, top - 1, "a prefix as the last byte"},
        {top - 3, "48 66 F3", top - 3, {}, top - 3, "prefixes up to the last byte"},
        {top - 2, "B0 5A", top - 2, {{&r::rax, marked}}, top, "running off the end"},
        {top - 1, "AC", top - 1, {}, top, "a one-byte form as the last byte"},
        {top - 2, "0F 05", top - 2, {}, top, "a two-byte 0F form fits"},
        {top - 1, "0F", top - 1, {}, top - 1, "0F without its second byte"},
        {top - 5, "0F 84 00 00 00", top - 5, {}, top - 5, "je rel32 missing a byte"},
        {top - 4, "B8 01 02 03", top - 4, {}, top - 4, "mov eax missing a byte"},
        {top - 9, "48 B8 01 02 03 04 05 06 07", top - 9, {}, top - 9, "mov rax, imm64 missing a byte"},
        {top - 3, "66 B8 01", top - 3, {}, top - 3, "mov ax missing a byte: rip on the prefix"},
        {top - 3, "80 7E 00", top - 3, {}, top - 3, "cmp [rsi+disp8] missing its immediate"},
        {top - 3, "80 3E 00", top - 3, {}, top, "cmp [rsi] fits in three bytes"},
        {top - 1, "80", top - 1, {}, top - 1, "80 without its ModRM"},
        {top - 2, "C6 07", top - 2, {}, top - 2, "mov byte [rdi] missing its immediate"},
        {top - 5, "48 C7 C4 00 00", top - 5, {}, top - 5, "mov rsp missing bytes"},
        {top - 5, "8D 05 00 00 00", top - 5, {}, top - 5, "lea missing a byte"},
        {top - 4, "E9 00 00 00", top - 4, {}, top - 4, "jmp rel32 missing a byte"},
        {top - 1, "EB", top - 1, {}, top - 1, "jmp rel8 missing its displacement"},
        {top - 1, "3C", top - 1, {}, top - 1, "cmp al missing its immediate"},
        {top - 1, "F2", top - 1, {}, top, "F2 is an opcode, not a prefix"},
        {top - 5, "E9 00 01 00 00", top - 5, {}, top + 0x100, "jump outside RAM: rip is the target"},
        {0x10, "EB 80", 0x10, {}, uint64_t{0x12} - 0x80, "jump target wraps below zero: outside"},
        {kCodeAt, "E9 00 00 00 80", kCodeAt, {}, kCodeAt + 5 - 0x80000000, "rel32 wraps below zero"},
    };
    for (const run_end_case &row : rows) {
        reset();
        // Rows without code begin with rip outside RAM and have nothing to place.
        if (*row.code != '\0') place(row.code, row.at);
        vm_->regs.rip = row.rip;
        vcpu_regs want = vm_->regs;
        apply(want, row.after);
        // Set after the after values, so end_rip decides the expected rip whatever that list
        // holds.
        want.rip = row.end_rip;
        run();
        // Leaving RAM ends the run but must not leave a stop request behind, which is what
        // separates it from a power-off.
        EXPECT_FALSE(stopped()) << row.why;
        expect_regs(want, vm_->regs, row.why);
    }
}

// The operand width decides how much of rax the device sees. With rax = 0x4142, out dx, al sends
// 0x42, the letter B. With 0x10000, the 16-bit form hands over 0, while the 32-bit form hands over
// 0x10000 and the run goes on to the appended power-off.
TEST_F(Interpreter, PortAccessWidthsReachTheDevices) {
    struct Row {
        const char *code;
        uint64_t rax;
        const char *output;
        bool powers_off_itself;  // the snippet's own OUT ends the run, before the appended one
        const char *why;
    };
    const Row rows[] = {
        {"66 BA F8 03 EE", 0x4142, "B", false, "out dx, al sends al"},
        {"66 BA 04 06 66 EF", 0x2000, "", true, "out dx, ax: 0x2000 powers off"},
        {"66 BA 04 06 66 EF", 0x10000, "", true, "out dx, ax hands over ax only (0 powers off too)"},
        {"66 BA 04 06 EF", 0x10000, "", false, "out dx, eax hands over 32 bits (0x10000 is ignored)"},
        {"66 BA 04 06 EF", 0x100002000, "", true, "out dx, eax: bits 32-63 are not part of it"},
        {"66 BA 00 05 B2 01 EE", 0, "", true, "mov dl sets the port's low byte"},
        {"66 BA 01 04 EE", 0, "", false, "port 0x401 is not the power-off port"},
    };
    for (const Row &row : rows) {
        reset();
        vm_->regs.rax = row.rax;
        const uint64_t end = snippet(row.code);
        run();
        EXPECT_TRUE(stopped()) << row.why;
        // When the snippet's own OUT stops the run, rip is at the start of the appended power-off,
        // five bytes before end. For the seven-byte row that builds port 0x501 through dl, end is
        // 0x100C and the expected rip 0x1007.
        const uint64_t want_rip = row.powers_off_itself ? end - hex_bytes(kPowerOff).size() : end;
        EXPECT_EQ(vm_->regs.rip, want_rip) << row.why;
        EXPECT_EQ(host_reads(), row.output) << row.why;
    }
}

TEST_F(Interpreter, PowerOffStopsBeforeTheHaltAndARestartGoesOn) {
    // The built-in guest's power-off sequence, then a marker after its hlt.
    const uint64_t hlt = place("66 BA 04 06 66 B8 00 20 66 EF", kCodeAt);
    // The first sequence is ten bytes long, so the hlt sits at 0x100A. The hlt, the marker and the
    // second power-off take eight more, which puts end at 0x1012.
    const uint64_t end = place(cat({"F4 B0 5A", kPowerOff}), hlt);
    vm_->regs.rip = kCodeAt;
    run();
    EXPECT_TRUE(stopped());
    EXPECT_EQ(vm_->regs.rip, hlt) << "the OUT's tail stores rip at the hlt";
    EXPECT_EQ(vm_->regs.rax & 0xFF, 0x00u);

    // Registers are left as the first run stored them, so the second run resumes at the hlt. With
    // the old request still pending it would return without executing anything.
    clear_stop_request(vm_);  // as a new start does
    run();
    EXPECT_TRUE(stopped());
    EXPECT_EQ(vm_->regs.rip, end);
    EXPECT_EQ(vm_->regs.rax & 0xFF, 0x5Au) << "the restart executed the hlt and went on";
}

// A stop may fall between a compare and its branch: the restart must take the
// branch the compare decided, as a real processor would.
TEST_F(Interpreter, ConditionFlagsSurviveAStopAndRestart) {
    const struct {
        const char *compare;
        bool equal;
        bool less;
        const char *why;
    } rows[] = {
        {"B0 00 3C 00", true, false, "cmp al, 0 with al 0: equal"},
        {"B0 01 3C 05", false, true, "cmp al, 5 with al 1: less"},
        {"B0 09 3C 05", false, false, "cmp al, 5 with al 9: neither"},
        {"B0 80 A8 80", false, true, "test al, 0x80: sign set"},
    };
    for (const auto &row : rows) {
        reset();
        // First run: the compare, then the power-off.
        const uint64_t second = snippet(row.compare);
        run();
        // Needed before going on: the second snippet is written at this address and continues from
        // the state the first run left.
        ASSERT_EQ(vm_->regs.rip, second) << row.why;
        // Second run: je over a mov rbx, then jge over a mov rbp.
        vm_->regs.rbx = 0;
        // Clears the markers but leaves rflags untouched. A reset() here would load the pattern
        // again and lose the condition bits the test is about.
        vm_->regs.rbp = 0;
        // Lays the branches over the first run's escape jump and points rip at them. The first
        // jump is je, so rbx becomes 1 when the compare was not equal, the reverse of kFlagProbe.
        // For al = 1 against 5, neither jump is taken and both markers become 1.
        snippet(
            "74 0A 48 BB 01 00 00 00 00 00 00 00"
            " 7D 0A 48 BD 01 00 00 00 00 00 00 00",
            second);
        clear_stop_request(vm_);
        run();
        EXPECT_EQ(vm_->regs.rbx, row.equal ? 0u : 1u) << row.why << ": je after the restart";
        EXPECT_EQ(vm_->regs.rbp, row.less ? 1u : 0u) << row.why << ": jge after the restart";
    }
}

// The stop is requested before the run starts, so even the first instruction must not execute. The
// mov al, 0x5A would show in rax, and rip must still be at kCodeAt.
TEST_F(Interpreter, RunDoesNothingWhenAStopIsPending) {
    const vcpu_regs before = vm_->regs;
    snippet("B0 5A");
    vm_->regs.rip = kCodeAt;
    request_stop(vm_);
    run();
    vcpu_regs want = before;
    want.rip = kCodeAt;
    expect_regs(want, vm_->regs, "stop pending at entry");
}

TEST_F(Interpreter, StopFromAnotherThreadLeavesRipOnTheInstruction) {
    struct Row {
        std::string loop;  // placed after the announcement; spins until the stop
        const char *why;
    };
    std::string prefixes;
    for (int i = 0; i < 4000; ++i) prefixes += "66 ";
    // Each loop jumps back to its own first byte, prefixes included: "F4 EB FD" goes from offset 3
    // to 0, and 0xFFFFF05B is -4005, the 4000 prefixes plus the five-byte jump. That makes a
    // single address, loop, the expected rip. In the hlt rows a stop during the sleep must
    // therefore leave rip on the hlt and not on the jmp after it.
    const Row rows[] = {
        {"EB FE", "spinning jmp"},
        {"F4 EB FD", "hlt loop: the stop comes during the sleep"},
        {"66 F4 EB FC", "hlt with a prefix: rip on the prefix"},
        {prefixes + "E9 " + "5B F0 FF FF", "a long run of prefixes before each jump"},
    };
    for (const Row &row : rows) {
        reset();
        const uint64_t loop = place(kAnnounce, kCodeAt);
        place(row.loop, loop);
        vm_->regs.rip = kCodeAt;
        run_and_stop_from_outside();
        EXPECT_EQ(vm_->regs.rip, loop) << row.why;
    }
}

// Random guest code and registers in a small RAM, each run ended by a stop
// from this thread: the run must keep to guest RAM (ASan watches the exact
// allocation) and to the registers the interpreter owns.
TEST(InterpreterRandomCode, StaysInsideRamAndItsRegisters) {
    constexpr uint64_t kSmallRam = 4096;
    // Opcodes with an effect, so that many runs do more than sleep.
    const uint8_t kUseful[] = {0x0F, 0x30, 0x31, 0x3C, 0x3D, 0x74, 0x75, 0x7D, 0x80, 0x83, 0x84, 0x85, 0x8D,
                               0x90, 0xA8, 0xAA, 0xAC, 0xB0, 0xB2, 0xB8, 0xBA, 0xBE, 0xBF, 0xC6, 0xC7, 0xE9,
                               0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFF, 0x66, 0xF3, 0x48, 0x40, 0x07, 0xC0, 0xC1};
    // Built by hand instead of through the fixture, so the ring buffers need their own init here
    // and destroy at the end. The record is shared by all iterations; the RAM is allocated anew
    // for each.
    vm_instance *vm = static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)));
    ASSERT_NE(vm, nullptr);
    ring_buffer_init(&vm->stdin_rb);
    ring_buffer_init(&vm->stdout_rb);
    vm->memory_mb = 16;
    // A fixed seed gives the same guest code and registers on each execution of the test, so a
    // failing iteration can be looked up by its number. The moment the stop lands still varies
    // with thread timing.
    std::mt19937_64 rng(20240611);
    for (int iteration = 0; iteration < 150; ++iteration) {
        devices_init(vm);
        clear_stop_request(vm);
        uint8_t *ram = static_cast<uint8_t *>(malloc(kSmallRam));
        ASSERT_NE(ram, nullptr);
        const bool useful = iteration % 2 == 0;
        for (uint64_t i = 0; i < kSmallRam; ++i) {
            const uint64_t x = rng();
            // Odd iterations use plain random bytes. In even ones, bit 0 of x chooses between the
            // table and a random byte, and higher bits supply the index or the byte itself, so the
            // choice doesn't fix the value.
            ram[i] = useful && (x & 1) ? kUseful[(x >> 8) % sizeof kUseful] : static_cast<uint8_t>(x >> 16);
        }
        vm->guest_mem = ram;
        vm->guest_mem_size = kSmallRam;
        vcpu_regs start{};
        for (const named_field &f : kFields) start.*f.reg = rng();
        start.rip = rng() % kSmallRam;
        // The remainder is 0 to 8191 and 2048 is taken off, giving -2048 to 6143 around a RAM of
        // 4096 bytes. Below zero the value wraps to the top of the address space: 0 becomes
        // 0xFFFFFFFFFFFFF800. rip, in contrast, starts inside RAM so that there is something to
        // execute.
        start.rsi = rng() % (2 * kSmallRam) - kSmallRam / 2;  // inside, below zero, or past the end
        start.rdi = rng() % (2 * kSmallRam) - kSmallRam / 2;
        vm->regs = start;
        const char input[] = "uname\r";
        // Six bytes of waiting input; the terminating zero is left out.
        ring_buffer_write(&vm->stdin_rb, input, sizeof input - 1);

        std::thread worker([vm] { backend_user_run(vm); });
        // Waits 500 to 2499 microseconds. The guest may have powered off or left RAM by then; the
        // stop and the join are the same either way.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2000));
        backend_user_stop(vm);
        worker.join();

        // Takes over the eight registers and rip that guest code may change, so they compare equal
        // to themselves. What is left to check against the starting values is r8 to r15, the
        // control registers, efer and the bits of rflags outside kConditionBits.
        vcpu_regs untouched = start;
        untouched.rax = vm->regs.rax;
        untouched.rbx = vm->regs.rbx;
        untouched.rcx = vm->regs.rcx;
        untouched.rdx = vm->regs.rdx;
        untouched.rsi = vm->regs.rsi;
        untouched.rdi = vm->regs.rdi;
        untouched.rsp = vm->regs.rsp;
        untouched.rbp = vm->regs.rbp;
        untouched.rip = vm->regs.rip;
        expect_regs(untouched, vm->regs, "iteration " + std::to_string(iteration));
        char sink[4096];
        // Both rings are emptied so that leftover output or unread input does not carry over into
        // the next iteration.
        while (ring_buffer_read(&vm->stdout_rb, sink, sizeof sink) > 0) {
        }
        while (ring_buffer_read(&vm->stdin_rb, sink, sizeof sink) > 0) {
        }
        // Must follow the join, because the worker uses this memory for as long as it runs.
        free(ram);
    }
    ring_buffer_destroy(&vm->stdin_rb);
    ring_buffer_destroy(&vm->stdout_rb);
    free(vm);
}

}  // namespace
