// The system interpreter's x87 against the host's: one small program (set
// the control word and the status flags, push a stack of values, run the
// instruction, store the status flags, rax and the whole x87 state with
// fnsave) runs natively and on the interpreter from the same data; the saved
// states, the flags, rax and the memory operand must agree.  The stacks and
// operands are edge values: zeros of both signs, denormals, infinities,
// quiet and signalling NaNs, values that overflow a narrower format, an
// empty and a full stack; the control words mask or unmask every exception
// and change precision and rounding.  Then the faults no host run can show
// in a saved state: #MF on the next waiting instruction, #NM, #UD.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "vm_internal.h"
#include "x86/decode_cache.h"
#include "x86/machine.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

using bytes = std::vector<uint8_t>;

// The data block the program works on, through rdi.
constexpr int32_t kControlWord = 0x000;
constexpr int32_t kFlagsIn = 0x008;
constexpr int32_t kFlagsOut = 0x010;
constexpr int32_t kRaxOut = 0x018;
constexpr int32_t kOperand = 0x040;  // up to 108 bytes (fnsave)
constexpr int32_t kValues = 0x100;   // 80-bit values, 16 bytes apart
constexpr int32_t kSaved = 0x200;    // fnsave's 108 bytes
constexpr int32_t kFxSaves = 0x400;   // four fxsave areas, 0x200 apart
constexpr int32_t kFxLoad64 = 0xC00;  // what fxrstor64 loads
constexpr int32_t kFxLoad32 = 0xE00;  // what fxrstor (32-bit layout) loads
constexpr unsigned kDataSize = 0x1000;
constexpr uint64_t kGuestData = 0x200000;
constexpr uint64_t kGuestCode = 0x300000;

void put32(bytes *c, int32_t v) {
    for (int i = 0; i < 4; i++) c->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// op /reg [rdi + disp32]
void at_rdi(bytes *c, bytes op, unsigned reg, int32_t disp) {
    c->insert(c->end(), op.begin(), op.end());
    c->push_back(static_cast<uint8_t>(0x80 | (reg << 3) | 7));
    put32(c, disp);
}
// The instruction's memory operand: [rdi + kOperand].
bytes mem(uint8_t op, unsigned reg) {
    bytes c;
    at_rdi(&c, {op}, reg, kOperand);
    return c;
}
bytes cat_bytes(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes mem66(uint8_t op, unsigned reg) {
    bytes c = {0x66};
    at_rdi(&c, {op}, reg, kOperand);
    return c;
}

// The program; natively it returns, on the interpreter it ends where the
// ret would be.
bytes program(const bytes &insn, unsigned depth) {
    bytes c = {0xDB, 0xE3};              // fninit
    at_rdi(&c, {0xD9}, 5, kControlWord);  // fldcw
    for (unsigned i = depth; i-- > 0;) at_rdi(&c, {0xDB}, 5, kValues + 16 * static_cast<int32_t>(i));  // fld m80
    c.insert(c.end(), {0x48, 0xB8, 0x44, 0x44, 0x33, 0x33, 0x22, 0x22, 0x11, 0x11});  // mov rax, imm64
    at_rdi(&c, {0xFF}, 6, kFlagsIn);      // push [flags in]
    c.push_back(0x9D);                    // popfq
    c.insert(c.end(), insn.begin(), insn.end());
    c.push_back(0x9C);                    // pushfq
    at_rdi(&c, {0x8F}, 0, kFlagsOut);     // pop [flags out]
    at_rdi(&c, {0x48, 0x89}, 0, kRaxOut);  // mov [rax out], rax
    at_rdi(&c, {0xDD}, 6, kSaved);        // fnsave
    c.push_back(0xC3);
    return c;
}

// What the memory operand holds after the instruction, for the comparison.
enum operand_kind { kPlain, kEnv32, kEnv16, kSavedState };

struct x87_form {
    std::string name;
    bytes insn;
    unsigned operand_size;  // bytes of the memory operand to fill and compare
    operand_kind kind = kPlain;
};

struct stack_setup {
    const char *name;
    std::vector<long double> values;  // ST0 first
};

long double from_bits(uint64_t mantissa, uint16_t sign_exponent) {
    long double v = 0;
    memcpy(&v, &mantissa, 8);
    memcpy(reinterpret_cast<uint8_t *>(&v) + 8, &sign_exponent, 2);
    return v;
}

const long double kSignallingNan = from_bits(0xA000000000000000ull, 0x7FFF);
const long double kQuietNan = from_bits(0xC000000000000000ull, 0xFFFF);  // the default NaN

std::vector<stack_setup> stacks() {
    return {
        {"normal", {1.5L, -2.25L}},
        {"pi and a denormal", {3.14159265358979323846264338327950288L, LDBL_TRUE_MIN * 3}},
        {"infinity and -0", {INFINITY, -0.0L}},
        {"zeros", {0.0L, -0.0L}},
        {"quiet NaN", {kQuietNan, 3.0L}},
        {"signalling NaN", {kSignallingNan, 2.0L}},
        {"huge and tiny", {1e4000L, 1e-4000L}},
        {"large integer and fraction", {-1.0e18L - 7, 0.4999999999L}},
        {"empty", {}},
        {"full", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
}

// Memory operands by size: a few edge values each.
std::vector<bytes> operands(unsigned size) {
    auto raw = [](auto v) {
        bytes b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return b;
    };
    switch (size) {
        case 2: return {raw(int16_t{3}), raw(int16_t{-32768}), raw(int16_t{0})};
        case 4: return {raw(1.25f), raw(-0.0f), raw(FLT_TRUE_MIN), raw(INFINITY * 1.0f), raw(int32_t{-7})};
        case 8: return {raw(-3.5), raw(DBL_TRUE_MIN), raw(1e300), raw(NAN * 1.0), raw(int64_t{1} << 62)};
        case 10: {
            const bytes bcd = {0x21, 0x43, 0x65, 0x87, 0x09, 0, 0, 0, 0, 0x80};  // -987654321 in packed BCD
            return {raw(2.5L), raw(kSignallingNan), bcd};
        }
        default: return {bytes(size, 0)};
    }
}

const uint16_t kControlWords[] = {
    0x037F,  // all masked, 64-bit precision, to nearest (fninit's)
    0x027F,  // 53-bit precision
    0x0F7F,  // toward zero
    0x077F,  // down
    0x0340,  // every exception unmasked
};
const uint64_t kFlagSets[] = {kFlagFixed, kFlagFixed | kFlagCF | kFlagZF | kFlagPF};

std::vector<x87_form> forms() {
    std::vector<x87_form> f;
    const char *const arith[8] = {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"};
    for (unsigned r = 0; r < 8; r++) {
        f.push_back({std::string(arith[r]) + " m32fp", mem(0xD8, r), 4});
        f.push_back({std::string(arith[r]) + " m64fp", mem(0xDC, r), 8});
        f.push_back({std::string("fi") + (arith[r] + 1) + " m32int", mem(0xDA, r), 4});
        f.push_back({std::string("fi") + (arith[r] + 1) + " m16int", mem(0xDE, r), 2});
        f.push_back({std::string(arith[r]) + " st0, st2", {0xD8, uint8_t(0xC2 | (r << 3))}, 0});
        if (r != 2 && r != 3) {
            f.push_back({std::string(arith[r]) + " st1, st0 (DC)", {0xDC, uint8_t(0xC1 | (r << 3))}, 0});
            f.push_back({std::string(arith[r]) + "p st1, st0", {0xDE, uint8_t(0xC1 | (r << 3))}, 0});
        }
    }
    const std::vector<x87_form> moves = {
        {"fld m32", mem(0xD9, 0), 4},    {"fst m32", mem(0xD9, 2), 4},
        {"fstp m32", mem(0xD9, 3), 4},   {"fld m64", mem(0xDD, 0), 8},
        {"fst m64", mem(0xDD, 2), 8},    {"fstp m64", mem(0xDD, 3), 8},
        {"fld m80", mem(0xDB, 5), 10},   {"fstp m80", mem(0xDB, 7), 10},
        {"fild m16", mem(0xDF, 0), 2},   {"fist m16", mem(0xDF, 2), 2},
        {"fistp m16", mem(0xDF, 3), 2},  {"fild m32", mem(0xDB, 0), 4},
        {"fist m32", mem(0xDB, 2), 4},   {"fistp m32", mem(0xDB, 3), 4},
        {"fild m64", mem(0xDF, 5), 8},   {"fistp m64", mem(0xDF, 7), 8},
        {"fbld", mem(0xDF, 4), 10},      {"fbstp", mem(0xDF, 6), 10},
        {"fldcw", mem(0xD9, 5), 2},      {"fnstcw", mem(0xD9, 7), 2},
        {"fnstsw m16", mem(0xDD, 7), 2}, {"fnstenv", mem(0xD9, 6), 28, kEnv32},
        {"fnstenv (16-bit)", mem66(0xD9, 6), 14, kEnv16},
        {"fnsave", mem(0xDD, 6), 108, kSavedState},
    };
    f.insert(f.end(), moves.begin(), moves.end());
    const std::pair<const char *, bytes> registers[] = {
        {"fld st1", {0xD9, 0xC1}},     {"fld st7", {0xD9, 0xC7}},     {"fxch st1", {0xD9, 0xC9}},
        {"fnop", {0xD9, 0xD0}},        {"fchs", {0xD9, 0xE0}},        {"fabs", {0xD9, 0xE1}},
        {"ftst", {0xD9, 0xE4}},        {"fxam", {0xD9, 0xE5}},        {"fld1", {0xD9, 0xE8}},
        {"fldl2t", {0xD9, 0xE9}},      {"fldl2e", {0xD9, 0xEA}},      {"fldpi", {0xD9, 0xEB}},
        {"fldlg2", {0xD9, 0xEC}},      {"fldln2", {0xD9, 0xED}},      {"fldz", {0xD9, 0xEE}},
        {"f2xm1", {0xD9, 0xF0}},       {"fyl2x", {0xD9, 0xF1}},       {"fptan", {0xD9, 0xF2}},
        {"fpatan", {0xD9, 0xF3}},      {"fxtract", {0xD9, 0xF4}},     {"fprem1", {0xD9, 0xF5}},
        {"fdecstp", {0xD9, 0xF6}},     {"fincstp", {0xD9, 0xF7}},     {"fprem", {0xD9, 0xF8}},
        {"fyl2xp1", {0xD9, 0xF9}},     {"fsqrt", {0xD9, 0xFA}},       {"fsincos", {0xD9, 0xFB}},
        {"frndint", {0xD9, 0xFC}},     {"fscale", {0xD9, 0xFD}},      {"fsin", {0xD9, 0xFE}},
        {"fcos", {0xD9, 0xFF}},        {"fcmovb st1", {0xDA, 0xC1}},  {"fcmove st1", {0xDA, 0xC9}},
        {"fcmovbe st1", {0xDA, 0xD1}}, {"fcmovu st1", {0xDA, 0xD9}},  {"fucompp", {0xDA, 0xE9}},
        {"fcmovnb st1", {0xDB, 0xC1}}, {"fcmovne st1", {0xDB, 0xC9}}, {"fcmovnbe st1", {0xDB, 0xD1}},
        {"fcmovnu st1", {0xDB, 0xD9}}, {"fnclex", {0xDB, 0xE2}},      {"fninit", {0xDB, 0xE3}},
        {"fucomi st1", {0xDB, 0xE9}},  {"fcomi st1", {0xDB, 0xF1}},   {"ffree st1", {0xDD, 0xC1}},
        {"fst st1", {0xDD, 0xD1}},     {"fstp st1", {0xDD, 0xD9}},    {"fucom st1", {0xDD, 0xE1}},
        {"fucomp st1", {0xDD, 0xE9}},  {"fcompp", {0xDE, 0xD9}},      {"fnstsw ax", {0xDF, 0xE0}},
        {"fucomip st1", {0xDF, 0xE9}}, {"fcomip st1", {0xDF, 0xF1}},
    };
    for (const auto &[name, insn] : registers) f.push_back({name, insn, 0, kPlain});
    return f;
}

// ---- the two sides --------------------------------------------------------------

class X87Differential : public ::testing::Test {
protected:
    void SetUp() override {
        void *p = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        native_code_ = static_cast<uint8_t *>(p);
        native_data_ = native_code_ + 4096;
        vm_ = record_.vm();
        vm_->platform = VM_PLATFORM_PC;
        ASSERT_EQ(boot_setup_linux(vm_), 0) << vm_->error;
        ASSERT_EQ(system_cpu_init(vm_), 0) << vm_->error;
        m_ = vm_->system_cpu;
        boot_cpu_ = m_->cpu;
        // The selectors the x87 unit records (CS, and DS for the operands
        // through rdi) are this process's, so the stored pointers' selector
        // fields compare.
        uint16_t cs, ds;
        asm("mov %%cs, %0" : "=r"(cs));
        asm("mov %%ds, %0" : "=r"(ds));
        boot_cpu_.seg[X86_CS].selector = cs;
        boot_cpu_.seg[X86_DS].selector = ds;
    }
    void TearDown() override {
        if (vm_ != nullptr) {
            system_cpu_cleanup(vm_);
            if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
        }
        if (native_code_ != nullptr) munmap(native_code_, 2 * 4096);
    }

    void run_native(const bytes &code, uint8_t *data) {
        memcpy(native_code_, code.data(), code.size());
        memcpy(native_data_, data, kDataSize);
        auto *fn = reinterpret_cast<void (*)(uint8_t *)>(native_code_);
        // rdi is the first argument.
        fn(native_data_);
        memcpy(data, native_data_, kDataSize);
    }

    // False with the vector when the interpreter faulted before the end.
    bool run_guest(const bytes &code, uint8_t *data, uint8_t *vector) {
        m_->cpu = boot_cpu_;
        memcpy(vm_->guest_mem + kGuestCode, code.data(), code.size());
        memcpy(vm_->guest_mem + kGuestData, data, kDataSize);
        x86_decode_cache_flush(m_);
        m_->cpu.rip = kGuestCode;
        m_->cpu.gpr[X86_RDI] = kGuestData;
        m_->cpu.gpr[X86_RAX] = 0x1111222233334444;
        m_->cpu.fault_vector = 0xFF;
        const uint64_t end = kGuestCode + code.size() - 1;  // the ret
        for (int i = 0; i < 100 && m_->cpu.rip != end; i++) {
            x86_insn scratch;
            const x86_insn *in = x86_decode_cached(m_, &scratch);
            if (in == nullptr) {
                *vector = m_->cpu.fault_vector;
                return false;
            }
            const uint64_t start = m_->cpu.rip;
            m_->cpu.rip += in->length;
            if (in->handler(m_, in) != X86_NEXT) {
                m_->cpu.rip = start;
                *vector = m_->cpu.fault_vector;
                return false;
            }
        }
        memcpy(data, vm_->guest_mem + kGuestData, kDataSize);
        return m_->cpu.rip == end;
    }

    // run_native, answering the signal that ended it (0: none).
    int native_signal(const bytes &code, uint8_t *data);

    device_record record_;
    vm_instance *vm_ = nullptr;
    x86_machine *m_ = nullptr;
    x86_cpu boot_cpu_{};
    uint8_t *native_code_ = nullptr;
    uint8_t *native_data_ = nullptr;
};

std::string hex_bytes(const uint8_t *p, unsigned n) {
    std::string s;
    char b[4];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[n - 1 - i]);
        s += b;
    }
    return s;
}

// Where the two saved states differ, outside the instruction and data
// pointers (12-27: the host's addresses and selectors are not the guest's)
// and the contents of empty registers (whatever the unit held before).
std::string state_difference(const uint8_t *want, const uint8_t *got) {
    uint16_t fsw, ftw;
    memcpy(&fsw, want + 4, 2);
    memcpy(&ftw, want + 8, 2);
    const unsigned top = (fsw >> 11) & 7;
    std::string why;
    const char *const fields[3] = {"fcw", "fsw", "ftw"};
    for (int i = 0; i < 3; i++) {
        if (memcmp(want + 4 * i, got + 4 * i, 2) != 0)
            why += std::string(" ") + fields[i] + " " + hex_bytes(got + 4 * i, 2) + " want " + hex_bytes(want + 4 * i, 2);
    }
    for (unsigned r = 0; r < 8; r++) {
        if (((ftw >> (2 * ((top + r) & 7))) & 3) == 3) continue;
        const uint8_t *w = want + 28 + 10 * r, *g = got + 28 + 10 * r;
        if (memcmp(w, g, 10) != 0) why += " st" + std::to_string(r) + " " + hex_bytes(g, 10) + " want " + hex_bytes(w, 10);
    }
    return why;
}

TEST_F(X87Differential, EveryFormMatchesTheHost) {
    for (const x87_form &f : forms()) {
        int failures = 0;
        const std::vector<bytes> ops = f.operand_size != 0 ? operands(f.operand_size) : std::vector<bytes>{bytes{}};
        for (const stack_setup &s : stacks()) {
            const bytes code = program(f.insn, static_cast<unsigned>(s.values.size()));
            for (uint16_t cw : kControlWords) {
                for (const bytes &operand : ops) {
                    for (uint64_t flags : kFlagSets) {
                        uint8_t data[kDataSize];
                        memset(data, 0x5A, sizeof data);
                        memcpy(data + kControlWord, &cw, 2);
                        memcpy(data + kFlagsIn, &flags, 8);
                        if (!operand.empty()) memcpy(data + kOperand, operand.data(), operand.size());
                        for (size_t i = 0; i < s.values.size(); i++) memcpy(data + kValues + 16 * i, &s.values[i], 10);
                        uint8_t want[kDataSize], got[kDataSize];
                        memcpy(want, data, sizeof data);
                        memcpy(got, data, sizeof data);
                        run_native(code, want);
                        uint8_t vector = 0;
                        std::string why;
                        if (!run_guest(code, got, &vector)) {
                            why = " the interpreter raised vector " + std::to_string(vector);
                        } else {
                            why = state_difference(want + kSaved, got + kSaved);
                            uint64_t wf, gf;
                            memcpy(&wf, want + kFlagsOut, 8);
                            memcpy(&gf, got + kFlagsOut, 8);
                            if ((wf & kStatusFlags) != (gf & kStatusFlags))
                                why += " flags " + hex_bytes(got + kFlagsOut, 2) + " want " + hex_bytes(want + kFlagsOut, 2);
                            if (memcmp(want + kRaxOut, got + kRaxOut, 8) != 0)
                                why += " rax " + hex_bytes(got + kRaxOut, 8) + " want " + hex_bytes(want + kRaxOut, 8);
                            if (f.kind == kSavedState) why += state_difference(want + kOperand, got + kOperand);
                            for (unsigned i = 0; i < f.operand_size && f.kind != kSavedState; i++) {
                                // The offsets of an environment's pointers are the host's
                                // addresses; its selectors and opcode compare.
                                if (f.kind == kEnv32 && ((i >= 12 && i < 16) || (i >= 20 && i < 24))) continue;
                                if (f.kind == kEnv16 && ((i >= 6 && i < 8) || (i >= 10 && i < 12))) continue;
                                if (want[kOperand + i] != got[kOperand + i]) {
                                    why += " operand " + hex_bytes(got + kOperand, f.operand_size) + " want " +
                                           hex_bytes(want + kOperand, f.operand_size);
                                    break;
                                }
                            }
                        }
                        if (!why.empty() && ++failures <= 3) {
                            ADD_FAILURE() << f.name << " with the " << s.name << " stack, cw " << std::hex << cw
                                          << ", operand " << hex_bytes(operand.data(), unsigned(operand.size()))
                                          << ", flags " << flags << ":" << why;
                        }
                    }
                }
            }
        }
    }
}

// fldenv and frstor load what fnstenv and fnsave stored: a round trip
// through memory on the interpreter gives back the host's state, tags and
// all (the full tag word in memory, the abridged one inside).
TEST_F(X87Differential, EnvironmentAndStateRoundTripThroughMemory) {
    const std::pair<const char *, bytes> trips[] = {
        {"fnstenv, fldenv", cat_bytes(mem(0xD9, 6), mem(0xD9, 4))},
        {"fnstenv, fldenv (16-bit)", cat_bytes(mem66(0xD9, 6), mem66(0xD9, 4))},
        {"fnsave, frstor", cat_bytes(mem(0xDD, 6), mem(0xDD, 4))},
        {"fnsave, frstor (16-bit)", cat_bytes(mem66(0xDD, 6), mem66(0xDD, 4))},
    };
    for (const auto &[name, insns] : trips) {
        for (const stack_setup &s : stacks()) {
            const bytes code = program(insns, static_cast<unsigned>(s.values.size()));
            uint8_t data[kDataSize];
            memset(data, 0, sizeof data);
            const uint16_t cw = 0x0F7F;  // fnstenv masks exceptions: fldenv must bring this back
            memcpy(data + kControlWord, &cw, 2);
            memcpy(data + kFlagsIn, &kFlagFixed, 8);
            for (size_t i = 0; i < s.values.size(); i++) memcpy(data + kValues + 16 * i, &s.values[i], 10);
            uint8_t want[kDataSize], got[kDataSize];
            memcpy(want, data, sizeof data);
            memcpy(got, data, sizeof data);
            run_native(code, want);
            uint8_t vector = 0;
            ASSERT_TRUE(run_guest(code, got, &vector)) << name << ": vector " << int(vector);
            EXPECT_EQ(state_difference(want + kSaved, got + kSaved), "") << name << " with the " << s.name << " stack";
        }
    }
}

// fxsave and fxrstor in both layouts.  Without REX.W FIP and FDP are 32-bit
// offsets, each beside its 16-bit selector (FCS at 12, FDS at 20); with it
// they are 64-bit offsets and no selector is kept.  First the pointers an
// instruction left (an fld of a signalling NaN, unmasked, so that the
// exception is pending: AMD's processors store the pointers only then), as
// offsets from each side's code and data; then exact round trips of
// pointers made up, with reserved bits set, through each layout into both.
TEST_F(X87Differential, FxsaveLayoutsMatchTheHost) {
    auto fx = [](bytes *c, bool wide, unsigned reg, int32_t at) {
        at_rdi(c, wide ? bytes{0x48, 0x0F, 0xAE} : bytes{0x0F, 0xAE}, reg, at);
    };
    bytes pointers = {0xDB, 0xE3};  // fninit
    at_rdi(&pointers, {0xD9}, 5, kControlWord);  // fldcw
    const size_t fld_at = pointers.size();
    at_rdi(&pointers, {0xDD}, 0, kOperand);      // fld m64: the instruction whose pointers are kept
    fx(&pointers, false, 0, kFxSaves);
    fx(&pointers, true, 0, kFxSaves + 0x200);
    pointers.insert(pointers.end(), {0xDB, 0xE3, 0xC3});  // fninit (nothing left pending); ret

    uint8_t data[kDataSize];
    memset(data, 0, sizeof data);
    const uint16_t cw = 0x037E;  // invalid operation unmasked
    memcpy(data + kControlWord, &cw, 2);
    const uint64_t signalling = 0x7FF0000000000001;
    memcpy(data + kOperand, &signalling, 8);
    uint8_t want[kDataSize], got[kDataSize];
    memcpy(want, data, sizeof data);
    memcpy(got, data, sizeof data);
    run_native(pointers, want);
    uint8_t vector = 0;
    ASSERT_TRUE(run_guest(pointers, got, &vector)) << "vector " << int(vector);
    const uint64_t native_ip = reinterpret_cast<uint64_t>(native_code_) + fld_at;
    const uint64_t native_dp = reinterpret_cast<uint64_t>(native_data_) + kOperand;
    const uint64_t guest_ip = kGuestCode + fld_at, guest_dp = kGuestData + kOperand;
    for (int wide = 0; wide < 2; wide++) {
        SCOPED_TRACE(wide ? "fxsave64" : "fxsave");
        const uint8_t *w = want + kFxSaves + 0x200 * wide, *g = got + kFxSaves + 0x200 * wide;
        EXPECT_EQ(hex_bytes(g, 8), hex_bytes(w, 8)) << "fcw, fsw, ftw, fop";
        EXPECT_EQ(hex_bytes(g + 24, 4), hex_bytes(w + 24, 4)) << "mxcsr";
        uint64_t wip = 0, gip = 0, wdp = 0, gdp = 0;
        memcpy(&wip, w + 8, wide ? 8 : 4);
        memcpy(&gip, g + 8, wide ? 8 : 4);
        memcpy(&wdp, w + 16, wide ? 8 : 4);
        memcpy(&gdp, g + 16, wide ? 8 : 4);
        const uint64_t mask = wide ? ~uint64_t{0} : 0xFFFFFFFF;
        EXPECT_NE(wip, 0u) << "the host stored no instruction pointer";
        EXPECT_EQ((gip - guest_ip) & mask, (wip - native_ip) & mask) << "FIP";
        EXPECT_EQ((gdp - guest_dp) & mask, (wdp - native_dp) & mask) << "FDP";
        if (!wide) {
            EXPECT_EQ(hex_bytes(g + 12, 4), hex_bytes(w + 12, 4)) << "FCS and the reserved bytes after it";
            EXPECT_EQ(hex_bytes(g + 20, 4), hex_bytes(w + 20, 4)) << "FDS and the reserved bytes after it";
        }
    }

    // Round trips.  The offsets stay below 2^47 (AMD's processors keep 48
    // bits).  An exception stays pending (ES), for AMD's processors' sake.
    bytes trips;
    fx(&trips, true, 1, kFxLoad64);
    fx(&trips, false, 0, kFxSaves);
    fx(&trips, true, 0, kFxSaves + 0x200);
    fx(&trips, false, 1, kFxLoad32);
    fx(&trips, false, 0, kFxSaves + 0x400);
    fx(&trips, true, 0, kFxSaves + 0x600);
    at_rdi(&trips, {0xD9}, 6, kOperand);  // fnstenv: the 32-bit layout's pointers as the environment holds them
    trips.insert(trips.end(), {0xDB, 0xE3, 0xC3});
    memset(data, 0, sizeof data);
    for (int32_t area : {kFxLoad64, kFxLoad32}) {
        const uint16_t fcw = 0x037E, fsw = 0x8081, fop = 0xFFFF;  // B, ES, IE; every opcode bit
        const uint32_t mxcsr = 0x1F80;
        memcpy(data + area, &fcw, 2);
        memcpy(data + area + 2, &fsw, 2);
        memcpy(data + area + 6, &fop, 2);
        memcpy(data + area + 24, &mxcsr, 4);
    }
    const uint64_t ip64 = 0x0000123456789ABC, dp64 = 0x00007654FEDCBA98;
    memcpy(data + kFxLoad64 + 8, &ip64, 8);
    memcpy(data + kFxLoad64 + 16, &dp64, 8);
    // 32-bit layout: offset, selector, reserved bytes set.
    const uint8_t ip32[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x34, 0x12, 0xFF, 0xFF};
    const uint8_t dp32[8] = {0xDF, 0x9B, 0x57, 0x13, 0x78, 0x56, 0xFF, 0xFF};
    memcpy(data + kFxLoad32 + 8, ip32, 8);
    memcpy(data + kFxLoad32 + 16, dp32, 8);
    memcpy(want, data, sizeof data);
    memcpy(got, data, sizeof data);
    run_native(trips, want);
    ASSERT_TRUE(run_guest(trips, got, &vector)) << "vector " << int(vector);
    const char *const saves[4] = {"fxrstor64, fxsave", "fxrstor64, fxsave64", "fxrstor, fxsave", "fxrstor, fxsave64"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(hex_bytes(got + kFxSaves + 0x200 * i, 28), hex_bytes(want + kFxSaves + 0x200 * i, 28)) << saves[i];
    }
    EXPECT_EQ(hex_bytes(got + kOperand, 28), hex_bytes(want + kOperand, 28)) << "fnstenv after fxrstor";
}

// The data selector an x87 instruction records is that of its operand's
// segment: DS, SS for a base of rsp or rbp, an FS or GS override's; a
// register form keeps the last one.  (The host shows SS's for [rsp] too,
// but its stack is not the guest's: checked here on the interpreter.)
TEST_F(X87Differential, DataSelectorIsTheOperandsSegments) {
    struct selector_case {
        const char *name;
        bytes insn;
        uint16_t fds;
    };
    const selector_case cases[] = {
        {"fld m64 [rdi]", {0xDD, 0x07}, 0x1110},
        {"fld m64 [rsp]", {0xDD, 0x04, 0x24}, 0x2220},
        {"fld m64 [rbp+0]", {0xDD, 0x45, 0x00}, 0x2220},
        {"fld m64 fs:[rdi]", {0x64, 0xDD, 0x07}, 0x3330},
        {"fld m64 gs:[rbp+0]", {0x65, 0xDD, 0x45, 0x00}, 0x4440},
        {"fld1 keeps the last", {0xD9, 0xE8}, 0x5550},
    };
    for (const selector_case &t : cases) {
        m_->cpu = boot_cpu_;
        m_->cpu.seg[X86_DS].selector = 0x1110;
        m_->cpu.seg[X86_SS].selector = 0x2220;
        m_->cpu.seg[X86_FS].selector = 0x3330;
        m_->cpu.seg[X86_GS].selector = 0x4440;
        m_->cpu.fpu.fds = 0x5550;
        memcpy(vm_->guest_mem + kGuestCode, t.insn.data(), t.insn.size());
        x86_decode_cache_flush(m_);
        m_->cpu.rip = kGuestCode;
        m_->cpu.gpr[X86_RDI] = m_->cpu.gpr[X86_RSP] = m_->cpu.gpr[X86_RBP] = kGuestData;
        x86_insn in;
        ASSERT_TRUE(x86_decode(m_, &in)) << t.name;
        m_->cpu.rip += in.length;
        ASSERT_EQ(in.handler(m_, &in), X86_NEXT) << t.name;
        EXPECT_EQ(m_->cpu.fpu.fds, t.fds) << t.name;
        EXPECT_EQ(m_->cpu.fpu.fcs, boot_cpu_.seg[X86_CS].selector) << t.name;
    }
}

// An exception unmasked in the control word is reported by the next waiting
// x87 instruction (#MF, at that instruction), not by the one that caused it;
// the host's own run of the same pair ends in SIGFPE.  fnclex and fninit do
// not wait.
sigjmp_buf s_fpe_escape;
void escape_fpe(int signal) { siglongjmp(s_fpe_escape, signal); }

int X87Differential::native_signal(const bytes &code, uint8_t *data) {
    struct sigaction sa{}, old{};
    sa.sa_handler = escape_fpe;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGFPE, &sa, &old);
    const int signal = sigsetjmp(s_fpe_escape, 1);
    if (signal == 0) run_native(code, data);
    sigaction(SIGFPE, &old, nullptr);
    // A SIGFPE leaves the host's x87 with the exception pending.
    asm volatile("fninit");
    return signal;
}

TEST_F(X87Differential, UnmaskedExceptionsRaiseMathFaultOnTheNextWaitingInstruction) {
    const bytes fdiv_zero = {0xD9, 0xEE, 0xD9, 0xE8, 0xDE, 0xF1};  // fldz; fld1; fdivrp: 1/0
    struct follow {
        const char *name;
        bytes insn;
        bool faults;
    };
    const follow follows[] = {
        {"fwait", {0x9B}, true},
        {"fld1", {0xD9, 0xE8}, true},
        {"fst m64", mem(0xDD, 2), true},
        {"fnclex", {0xDB, 0xE2}, false},
        {"fnstsw ax", {0xDF, 0xE0}, false},
    };
    for (const follow &t : follows) {
        SCOPED_TRACE(t.name);
        bytes insns = fdiv_zero;
        insns.insert(insns.end(), t.insn.begin(), t.insn.end());
        const bytes code = program(insns, 0);
        uint8_t data[kDataSize];
        memset(data, 0, sizeof data);
        const uint16_t cw = 0x037B;  // zero-divide unmasked
        memcpy(data + kControlWord, &cw, 2);
        memcpy(data + kFlagsIn, &kFlagFixed, 8);

        uint8_t want[kDataSize];
        memcpy(want, data, sizeof data);
        EXPECT_EQ(native_signal(code, want) == SIGFPE, t.faults) << "the host's own run";

        uint8_t got[kDataSize];
        memcpy(got, data, sizeof data);
        uint8_t vector = 0;
        const bool completed = run_guest(code, got, &vector);
        EXPECT_EQ(!completed, t.faults);
        if (t.faults) {
            EXPECT_EQ(vector, X86_MF);
            // fninit, fldcw, mov rax, push, popfq, then the division's six bytes.
            EXPECT_EQ(m_->cpu.rip, kGuestCode + 2 + 6 + 10 + 6 + 1 + fdiv_zero.size())
                << "the fault points at the waiting instruction";
            EXPECT_EQ(m_->cpu.fpu.fsw & 0x80BF, 0x8084) << "ZE, ES and B stay set for the handler";
        }
    }
}

// #NM while CR0.TS or CR0.EM says the unit is not the program's; #UD for
// the reserved encodings and for fisttp (SSE3's, not announced).
TEST_F(X87Differential, UnavailableAndReservedFormsFault) {
    struct fault_case {
        const char *name;
        bytes insn;
        uint64_t cr0_set;
        uint8_t vector;
    };
    const fault_case cases[] = {
        {"fld1 with TS", {0xD9, 0xE8}, kCr0TS, X86_NM},
        {"fadd m32 with EM", mem(0xD8, 0), kCr0EM, X86_NM},
        {"fnstsw ax with TS", {0xDF, 0xE0}, kCr0TS, X86_NM},
        {"D9 D8 (fstp1)", {0xD9, 0xD8}, 0, X86_UD},
        {"D9 E2", {0xD9, 0xE2}, 0, X86_UD},
        {"D9 /1 m", mem(0xD9, 1), 0, X86_UD},
        {"DD C8 (fxch4)", {0xDD, 0xC8}, 0, X86_UD},
        {"DE D8", {0xDE, 0xD8}, 0, X86_UD},
        {"DF C0 (ffreep)", {0xDF, 0xC0}, 0, X86_UD},
        {"fisttp m32", mem(0xDB, 1), 0, X86_UD},
        {"fisttp m64", mem(0xDD, 1), 0, X86_UD},
    };
    for (const fault_case &t : cases) {
        m_->cpu = boot_cpu_;
        m_->cpu.cr0 |= t.cr0_set;
        memcpy(vm_->guest_mem + kGuestCode, t.insn.data(), t.insn.size());
        x86_decode_cache_flush(m_);
        m_->cpu.rip = kGuestCode;
        m_->cpu.gpr[X86_RDI] = kGuestData;
        const x86_fpu before = m_->cpu.fpu;
        x86_insn in;
        ASSERT_TRUE(x86_decode(m_, &in)) << t.name;
        m_->cpu.rip += in.length;
        EXPECT_EQ(in.handler(m_, &in), X86_FAULT) << t.name;
        EXPECT_EQ(m_->cpu.fault_vector, t.vector) << t.name;
        EXPECT_EQ(memcmp(&before, &m_->cpu.fpu, sizeof before), 0) << t.name << ": the state changed";
    }
}

// A store whose memory operand faults changes nothing: fstp does not pop,
// and the last-instruction pointers stay those of the instruction before.
TEST_F(X87Differential, AFaultingStoreLeavesTheStackAsItWas) {
    const bytes code = {0xD9, 0xE8,         // fld1
                        0xDD, 0x1F};        // fstp qword [rdi]
    m_->cpu = boot_cpu_;
    memcpy(vm_->guest_mem + kGuestCode, code.data(), code.size());
    x86_decode_cache_flush(m_);
    m_->cpu.rip = kGuestCode;
    m_->cpu.gpr[X86_RDI] = 0x8000000000000000;  // non-canonical: #GP
    for (int i = 0; i < 2; i++) {
        x86_insn in;
        ASSERT_TRUE(x86_decode(m_, &in));
        m_->cpu.rip += in.length;
        const x86_fpu before = m_->cpu.fpu;
        const x86_status status = in.handler(m_, &in);
        if (i == 0) {
            ASSERT_EQ(status, X86_NEXT);
            continue;
        }
        EXPECT_EQ(status, X86_FAULT);
        EXPECT_EQ(m_->cpu.fault_vector, X86_GP);
        EXPECT_EQ(memcmp(&before, &m_->cpu.fpu, sizeof before), 0) << "the failed fstp changed the unit";
        EXPECT_EQ((m_->cpu.fpu.fsw >> 11) & 7, 7u) << "fld1's push is still on the stack";
    }
}

// #AC(0) at CPL 3 with CR0.AM and RFLAGS.AC for an x87 operand off its
// alignment (8 for the 80-bit forms); aligned ones load.
TEST_F(X87Differential, MisalignedOperandsAtUserPrivilegeRaiseAlignmentChecks) {
    struct ac_case {
        const char *name;
        bytes insn;
        uint64_t offset;  // from an 8-aligned address
        bool faults;
    };
    const bytes fld_m64 = {0xDD, 0x07}, fld_m80 = {0xDB, 0x2F}, fldcw = {0xD9, 0x2F};
    const ac_case cases[] = {
        {"fld m64 at +4", fld_m64, 4, true},
        {"fld m80 at +2", fld_m80, 2, true},
        {"fldcw at +1", fldcw, 1, true},
        {"fld m64 at +8", fld_m64, 8, false},
        {"fldcw at +2", fldcw, 2, false},
    };
    // The boot map's first entries (the 2 MiB pages of code and data) are
    // made user pages.
    for (uint64_t entry : {uint64_t{GUEST_PML4}, uint64_t{GUEST_PDPT}, uint64_t{GUEST_PD + 8}}) {
        vm_->guest_mem[entry] |= 4;
    }
    for (const ac_case &t : cases) {
        m_->cpu = boot_cpu_;
        x86_tlb_flush(m_);
        m_->cpu.cpl = 3;
        m_->cpu.cr0 |= kCr0AM;
        m_->cpu.rflags |= kFlagAC;
        memcpy(vm_->guest_mem + kGuestCode, t.insn.data(), t.insn.size());
        memset(vm_->guest_mem + kGuestData, 0, 32);
        x86_decode_cache_flush(m_);
        m_->cpu.rip = kGuestCode;
        m_->cpu.gpr[X86_RDI] = kGuestData + t.offset;
        x86_insn in;
        ASSERT_TRUE(x86_decode(m_, &in)) << t.name;
        m_->cpu.rip += in.length;
        const x86_status status = in.handler(m_, &in);
        EXPECT_EQ(status, t.faults ? X86_FAULT : X86_NEXT) << t.name;
        if (t.faults) {
            EXPECT_EQ(m_->cpu.fault_vector, X86_AC) << t.name;
        }
    }
}

}  // namespace
