// The system interpreter's SSE and SSE2 forms against the host CPU: each
// instruction's bytes run natively in an executable page, between a
// generated prologue that loads xmm0-xmm15, the general registers, the
// status flags and MXCSR from a record and an epilogue that stores them back,
// and on the interpreter from the same record; registers, flags, MXCSR and
// the memory operand's buffer must come out the same.  Memory operands are
// always addressed through rdi, which points into a buffer on each side.
// Then the faults no host run can show: #NM, #UD, #GP for misalignment, #XM
// and a page-crossing store.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "nimbrava-vm.h"
#include "support/device_record.h"
#include "vm_internal.h"
#include "x86/cpu_model.h"
#include "x86/decode_cache.h"
#include "x86/insn.h"
#include "x86/machine.h"
#include "x86/mmu.h"
#include "x86/run.h"
#include "x86/system_cpu.h"

namespace {

using bytes = std::vector<uint8_t>;

// What both sides load before the instruction and store after it.
struct alignas(16) cpu_image {
    uint8_t xmm[16][16];
    uint64_t gpr[16];
    uint64_t rflags;
    uint32_t mxcsr;
    uint32_t host_mxcsr;  // the native run's own, put back by its epilogue
};
constexpr int32_t kImageGpr = offsetof(cpu_image, gpr);
constexpr int32_t kImageFlags = offsetof(cpu_image, rflags);
constexpr int32_t kImageMxcsr = offsetof(cpu_image, mxcsr);
constexpr int32_t kImageHostMxcsr = offsetof(cpu_image, host_mxcsr);

constexpr unsigned kBufferSize = 64;
constexpr unsigned kOperandOffset = 16;  // rdi points here: 16-byte aligned
constexpr uint64_t kGuestBuffer = 0x200000;

// ---- The native side ------------------------------------------------------

void put32(bytes *code, int32_t v) {
    for (int i = 0; i < 4; i++) code->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// op with a ModRM of mod 10, rm rdi, and a disp32: `reg` is 0-15.
void rdi_disp32(bytes *code, bytes prefix, uint8_t rex, bytes opcode, unsigned reg, int32_t disp) {
    code->insert(code->end(), prefix.begin(), prefix.end());
    if (reg >= 8) rex |= 0x44;
    if (rex != 0) code->push_back(rex);
    code->insert(code->end(), opcode.begin(), opcode.end());
    code->push_back(static_cast<uint8_t>(0x80 | ((reg & 7) << 3) | 7));
    put32(code, disp);
}

// void run(cpu_image *image, with the buffer address in image->gpr[rdi]).
bytes native_program(const bytes &insn) {
    bytes c = {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, 0x57};  // push rbx..r15, rdi
    rdi_disp32(&c, {}, 0, {0x0F, 0xAE}, 3, kImageHostMxcsr);                        // stmxcsr
    rdi_disp32(&c, {}, 0, {0x0F, 0xAE}, 2, kImageMxcsr);                            // ldmxcsr
    for (unsigned i = 0; i < 16; i++) rdi_disp32(&c, {0xF3}, 0, {0x0F, 0x6F}, i, 16 * i);  // movdqu
    rdi_disp32(&c, {}, 0, {0xFF}, 6, kImageFlags);                                  // push [flags]
    c.push_back(0x9D);                                                              // popfq
    for (unsigned r = 0; r < 16; r++) {
        if (r == X86_RSP || r == X86_RDI) continue;
        rdi_disp32(&c, {}, r >= 8 ? 0x4C : 0x48, {0x8B}, r & 7, kImageGpr + 8 * r);  // mov r, [..]
    }
    rdi_disp32(&c, {}, 0x48, {0x8B}, X86_RDI, kImageGpr + 8 * X86_RDI);
    c.insert(c.end(), insn.begin(), insn.end());
    c.push_back(0x57);                                      // push rdi
    c.insert(c.end(), {0x48, 0x8B, 0x7C, 0x24, 0x08});      // mov rdi, [rsp+8]
    c.push_back(0x9C);                                      // pushfq
    rdi_disp32(&c, {}, 0, {0x8F}, 0, kImageFlags);          // pop [flags]
    for (unsigned r = 0; r < 16; r++) {
        if (r == X86_RSP || r == X86_RDI) continue;
        rdi_disp32(&c, {}, r >= 8 ? 0x4C : 0x48, {0x89}, r & 7, kImageGpr + 8 * r);
    }
    rdi_disp32(&c, {}, 0, {0x8F}, 0, kImageGpr + 8 * X86_RDI);  // pop [rdi slot]
    for (unsigned i = 0; i < 16; i++) rdi_disp32(&c, {0xF3}, 0, {0x0F, 0x7F}, i, 16 * i);
    rdi_disp32(&c, {}, 0, {0x0F, 0xAE}, 3, kImageMxcsr);
    rdi_disp32(&c, {}, 0, {0x0F, 0xAE}, 2, kImageHostMxcsr);
    c.insert(c.end(), {0x5F, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    return c;
}

class native_page {
public:
    native_page() {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~native_page() {
        if (page_ != nullptr) munmap(page_, 4096);
    }
    native_page(const native_page &) = delete;
    native_page &operator=(const native_page &) = delete;
    bool ok() const { return page_ != nullptr; }

    void run(const bytes &insn, cpu_image *image, uint8_t *buffer) {
        const bytes program = native_program(insn);
        memcpy(page_, program.data(), program.size());
        image->gpr[X86_RDI] = reinterpret_cast<uint64_t>(buffer + kOperandOffset);
        reinterpret_cast<void (*)(cpu_image *)>(page_)(image);
        image->gpr[X86_RDI] -= reinterpret_cast<uint64_t>(buffer);
    }

private:
    uint8_t *page_;
};

// ---- The interpreter side -------------------------------------------------

// A PC record with boot set-up done and the system interpreter's CPU in its
// boot state: long mode, identity-mapped, CPL 0, CR4.OSFXSR set.
class interpreter {
public:
    interpreter() : vm_(record_.vm()) {
        ok_ = boot_setup_linux(vm_) == 0;
        vm_->platform = VM_PLATFORM_PC;
        ok_ = ok_ && system_cpu_init(vm_) == 0;
    }
    ~interpreter() {
        system_cpu_cleanup(vm_);
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
    }
    interpreter(const interpreter &) = delete;
    interpreter &operator=(const interpreter &) = delete;

    bool ok() const { return ok_; }
    x86_machine *machine() { return vm_->system_cpu; }
    x86_cpu *cpu() { return &vm_->system_cpu->cpu; }
    uint8_t *guest(uint64_t addr) { return vm_->guest_mem + addr; }

    void load(const bytes &insn, const cpu_image &image, const uint8_t *buffer) {
        memcpy(guest(vm_->entry_point), insn.data(), insn.size());
        x86_decode_cache_flush(vm_->system_cpu);  // new code behind the processor's back
        memcpy(guest(kGuestBuffer), buffer, kBufferSize);
        x86_cpu *c = cpu();
        c->rip = vm_->entry_point;
        memcpy(c->gpr, image.gpr, sizeof c->gpr);
        c->gpr[X86_RSP] = GUEST_STACK_TOP;
        c->gpr[X86_RDI] = kGuestBuffer + kOperandOffset;
        c->rflags = (image.rflags & kStatusFlags) | kFlagFixed;
        c->fpu.mxcsr = image.mxcsr;
        memcpy(c->fpu.xmm, image.xmm, sizeof image.xmm);
    }

    // One x86_step; false when the instruction did not complete (a fault
    // was delivered, or the machine shut down).
    bool step(size_t length) {
        const uint64_t after = vm_->entry_point + length;
        return x86_step(machine()) == X86_STEP_DONE && cpu()->rip == after && !machine()->shutdown;
    }

    void store(cpu_image *image, uint8_t *buffer) {
        const x86_cpu *c = cpu();
        memcpy(image->gpr, c->gpr, sizeof image->gpr);
        image->gpr[X86_RDI] -= kGuestBuffer;
        image->rflags = c->rflags;
        image->mxcsr = c->fpu.mxcsr;
        memcpy(image->xmm, c->fpu.xmm, sizeof image->xmm);
        memcpy(buffer, guest(kGuestBuffer), kBufferSize);
    }

    // Decodes and runs the instruction at rip without delivering what it
    // raises: the vector, or -1 when it completed.
    int raised(const bytes &insn) {
        memcpy(guest(vm_->entry_point), insn.data(), insn.size());
        x86_decode_cache_flush(vm_->system_cpu);  // new code behind the processor's back
        x86_cpu *c = cpu();
        c->rip = vm_->entry_point;
        x86_insn in;
        if (!x86_decode(machine(), &in)) return c->fault_vector;
        c->rip += in.length;
        if (in.handler(machine(), &in) == X86_FAULT) {
            c->rip = vm_->entry_point;
            return c->fault_vector;
        }
        return -1;
    }

private:
    device_record record_;
    vm_instance *vm_;
    bool ok_;
};

// ---- Operand values -------------------------------------------------------

struct rng {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    uint64_t pick(const std::vector<uint64_t> &from) { return from[next() % from.size()]; }
};

// What the lanes of the registers and the buffer hold.
enum class lanes { integer, f32, f64 };

const std::vector<uint64_t> kIntegerEdges = {
    0, ~uint64_t{0}, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0x8080808080808080, 0x7F7F7F7F7F7F7F7F,
    0x00FF00FF00FF00FF, 0xFFFF00008000FFFF, 0x0000000080000000, 1, 3, 7, 15, 16, 31, 32, 63, 64, 0x4142434400004546,
};
const std::vector<uint64_t> kDoubleEdges = {
    0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000,  // 0, -0, 1, -1
    0x3FF8000000000000, 0x4004000000000000, 0xC004000000000000,                      // 1.5, 2.5, -2.5
    0x7FF0000000000000, 0xFFF0000000000000,                                          // inf, -inf
    0x7FF8000000000000, 0xFFF8000000000123, 0x7FF0000000000001, 0x7FF4000000000abc,  // qNaN, sNaN
    0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF,  // denormals, min, max
    0x43E0000000000000, 0xC3E0000000000000, 0x41E0000000000000, 0xC1E0000000100000,  // +-2^63, 2^31, -2^31-
    0x41F0000000080000, 0x3FB999999999999A, 0x4059000000000000, 0x3E112E0BE826D695,  // 2^32+.5, 0.1, 100
};
const std::vector<uint64_t> kFloatEdges = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3FC00000, 0x40200000, 0xC0200000,
    0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00123, 0x7F800001, 0x7FA00abc,
    0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0x5F000000, 0xDF000000, 0x4F000000, 0xCF000001,
    0x3DCCCCCD, 0x42C80000, 0x4B800001,
};
const std::vector<uint64_t> kGprEdges = {
    0, 1, ~uint64_t{0}, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF80000000, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF,
    12345, 0xFFFFFFFFFFFFCFC7, 0x0020000000000001, 0x0000000100000001,
};

uint64_t qword(rng *r, lanes kind) {
    switch (kind) {
        case lanes::integer: return r->next() % 3 == 0 ? r->next() : r->pick(kIntegerEdges);
        case lanes::f64: return r->next() % 5 == 0 ? r->next() : r->pick(kDoubleEdges);
        case lanes::f32: {
            const uint64_t lo = r->next() % 5 == 0 ? r->next() & 0xFFFFFFFF : r->pick(kFloatEdges);
            const uint64_t hi = r->next() % 5 == 0 ? r->next() & 0xFFFFFFFF : r->pick(kFloatEdges);
            return lo | hi << 32;
        }
    }
    return 0;
}

// Iteration `i`'s inputs: every rounding mode in turn, FTZ and DAZ on some,
// every exception masked (an unmasked one would fault the host).
void make_inputs(rng *r, lanes kind, unsigned i, cpu_image *image, uint8_t *buffer) {
    memset(image, 0, sizeof *image);
    for (auto &x : image->xmm) {
        const uint64_t q[2] = {qword(r, kind), qword(r, kind)};
        memcpy(x, q, 16);
    }
    for (auto &g : image->gpr) g = r->next() % 2 == 0 ? r->next() : r->pick(kGprEdges);
    image->gpr[X86_RSP] = 0;
    image->rflags = (r->next() & kStatusFlags) | kFlagFixed;
    image->mxcsr = 0x1F80 | ((i % 4) << 13) | (i % 5 == 4 ? 0x8040 : 0);
    for (unsigned at = 0; at < kBufferSize; at += 8) {
        const uint64_t q = qword(r, kind);
        memcpy(buffer + at, &q, 8);
    }
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = n; i-- > 0;) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

struct sse_case {
    std::string name;
    bytes insn;
    lanes kind;
};

constexpr unsigned kIterations = 48;

class SseDifferential : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(native_.ok()) << "no executable page";
        ASSERT_TRUE(interp_.ok());
    }

    // Every case over kIterations inputs from a fixed seed; a case stops at
    // its first mismatch.
    void run_table(const std::vector<sse_case> &cases) {
        rng r{0x9E3779B97F4A7C15};
        for (const sse_case &c : cases) {
            for (unsigned i = 0; i < kIterations; i++) {
                if (!matches(c, &r, i)) break;
            }
        }
    }

    bool matches(const sse_case &c, rng *r, unsigned i) {
        cpu_image input, native, emulated;
        alignas(16) uint8_t input_buffer[kBufferSize], native_buffer[kBufferSize], emulated_buffer[kBufferSize];
        make_inputs(r, c.kind, i, &input, input_buffer);
        native = input;
        memcpy(native_buffer, input_buffer, kBufferSize);
        native_.run(c.insn, &native, native_buffer);

        interp_.load(c.insn, input, input_buffer);
        const bool completed = interp_.step(c.insn.size());
        interp_.store(&emulated, emulated_buffer);

        const std::string where = c.name + " input " + std::to_string(i);
        bool same = true;
        auto expect = [&](bool ok, const std::string &what, const std::string &host, const std::string &ours) {
            if (ok) return;
            ADD_FAILURE() << where << ": " << what << " host " << host << " interpreter " << ours;
            same = false;
        };
        expect(completed, "completion", "done", "faulted");
        if (!completed) return false;
        for (unsigned x = 0; x < 16; x++) {
            expect(memcmp(native.xmm[x], emulated.xmm[x], 16) == 0, "xmm" + std::to_string(x), hex(native.xmm[x], 16),
                   hex(emulated.xmm[x], 16));
        }
        for (unsigned g = 0; g < 16; g++) {
            if (g == X86_RSP) continue;
            expect(native.gpr[g] == emulated.gpr[g], "gpr " + std::to_string(g),
                   hex(reinterpret_cast<uint8_t *>(&native.gpr[g]), 8),
                   hex(reinterpret_cast<uint8_t *>(&emulated.gpr[g]), 8));
        }
        expect((native.rflags & kStatusFlags) == (emulated.rflags & kStatusFlags), "status flags",
               std::to_string(native.rflags & kStatusFlags), std::to_string(emulated.rflags & kStatusFlags));
        expect(native.mxcsr == emulated.mxcsr, "mxcsr", std::to_string(native.mxcsr), std::to_string(emulated.mxcsr));
        expect(memcmp(native_buffer, emulated_buffer, kBufferSize) == 0, "memory", hex(native_buffer, kBufferSize),
               hex(emulated_buffer, kBufferSize));
        return same;
    }

    native_page native_;
    interpreter interp_;
};

// ModRM bytes: register-direct, [rdi], [rdi+disp8].
constexpr uint8_t rr(unsigned reg, unsigned rm) { return static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)); }
constexpr uint8_t at_rdi(unsigned reg) { return static_cast<uint8_t>((reg & 7) << 3 | 7); }
constexpr uint8_t at_rdi8(unsigned reg) { return static_cast<uint8_t>(0x40 | (reg & 7) << 3 | 7); }

TEST_F(SseDifferential, MovesBetweenRegistersAndMemory) {
    const lanes I = lanes::integer;
    run_table({
        {"movdqa xmm1, xmm2", {0x66, 0x0F, 0x6F, rr(1, 2)}, I},
        {"movdqa xmm1, [rdi]", {0x66, 0x0F, 0x6F, at_rdi(1)}, I},
        {"movdqa [rdi], xmm3", {0x66, 0x0F, 0x7F, at_rdi(3)}, I},
        {"movdqa xmm12, xmm3", {0x66, 0x44, 0x0F, 0x6F, rr(4, 3)}, I},
        {"movdqa xmm1, xmm2 (REX.W)", {0x66, 0x48, 0x0F, 0x6F, rr(1, 2)}, I},
        {"movss xmm1, [rdi] (REX.W)", {0xF3, 0x48, 0x0F, 0x10, at_rdi(1)}, I},
        {"pxor xmm1, xmm2 (REX.W)", {0x66, 0x48, 0x0F, 0xEF, rr(1, 2)}, I},
        {"movdqu xmm1, [rdi+1]", {0xF3, 0x0F, 0x6F, at_rdi8(1), 1}, I},
        {"movdqu [rdi+3], xmm2", {0xF3, 0x0F, 0x7F, at_rdi8(2), 3}, I},
        {"movdqu xmm2, xmm13", {0xF3, 0x41, 0x0F, 0x6F, rr(2, 5)}, I},
        {"movaps xmm9, xmm2", {0x44, 0x0F, 0x28, rr(1, 2)}, I},
        {"movaps [rdi], xmm1", {0x0F, 0x29, at_rdi(1)}, I},
        {"movapd xmm1, [rdi]", {0x66, 0x0F, 0x28, at_rdi(1)}, I},
        {"movups xmm3, [rdi+5]", {0x0F, 0x10, at_rdi8(3), 5}, I},
        {"movups [rdi+7], xmm4", {0x0F, 0x11, at_rdi8(4), 7}, I},
        {"movupd xmm1, [rdi+2]", {0x66, 0x0F, 0x10, at_rdi8(1), 2}, I},
        {"movntdq [rdi], xmm5", {0x66, 0x0F, 0xE7, at_rdi(5)}, I},
        {"movntps [rdi], xmm6", {0x0F, 0x2B, at_rdi(6)}, I},
        {"movntpd [rdi], xmm7", {0x66, 0x0F, 0x2B, at_rdi(7)}, I},
        {"movd xmm1, eax", {0x66, 0x0F, 0x6E, rr(1, 0)}, I},
        {"movd xmm3, [rdi+4]", {0x66, 0x0F, 0x6E, at_rdi8(3), 4}, I},
        {"movd ecx, xmm2", {0x66, 0x0F, 0x7E, rr(2, 1)}, I},
        {"movd [rdi+2], xmm3", {0x66, 0x0F, 0x7E, at_rdi8(3), 2}, I},
        {"movq xmm1, rax", {0x66, 0x48, 0x0F, 0x6E, rr(1, 0)}, I},
        {"movq xmm11, r14", {0x66, 0x4D, 0x0F, 0x6E, rr(3, 6)}, I},
        {"movq rcx, xmm2", {0x66, 0x48, 0x0F, 0x7E, rr(2, 1)}, I},
        {"movq r9, xmm10", {0x66, 0x4D, 0x0F, 0x7E, rr(2, 1)}, I},
        {"movq xmm1, [rdi]", {0xF3, 0x0F, 0x7E, at_rdi(1)}, I},
        {"movq xmm1, xmm2", {0xF3, 0x0F, 0x7E, rr(1, 2)}, I},
        {"movq [rdi+8], xmm2", {0x66, 0x0F, 0xD6, at_rdi8(2), 8}, I},
        {"movq xmm1, xmm2 (D6)", {0x66, 0x0F, 0xD6, rr(2, 1)}, I},
        {"movss xmm1, xmm2", {0xF3, 0x0F, 0x10, rr(1, 2)}, I},
        {"movss xmm1, [rdi]", {0xF3, 0x0F, 0x10, at_rdi(1)}, I},
        {"movss [rdi+4], xmm1", {0xF3, 0x0F, 0x11, at_rdi8(1), 4}, I},
        {"movss xmm2, xmm1 (11)", {0xF3, 0x0F, 0x11, rr(1, 2)}, I},
        {"movss xmm5, xmm5", {0xF3, 0x0F, 0x10, rr(5, 5)}, I},
        {"movsd xmm1, xmm2", {0xF2, 0x0F, 0x10, rr(1, 2)}, I},
        {"movsd xmm1, [rdi]", {0xF2, 0x0F, 0x10, at_rdi(1)}, I},
        {"movsd [rdi+8], xmm1", {0xF2, 0x0F, 0x11, at_rdi8(1), 8}, I},
        {"movsd xmm2, xmm1 (11)", {0xF2, 0x0F, 0x11, rr(1, 2)}, I},
        {"movlps xmm1, [rdi]", {0x0F, 0x12, at_rdi(1)}, I},
        {"movhlps xmm1, xmm2", {0x0F, 0x12, rr(1, 2)}, I},
        {"movlps [rdi], xmm1", {0x0F, 0x13, at_rdi(1)}, I},
        {"movhps xmm1, [rdi+8]", {0x0F, 0x16, at_rdi8(1), 8}, I},
        {"movlhps xmm1, xmm2", {0x0F, 0x16, rr(1, 2)}, I},
        {"movhps [rdi], xmm1", {0x0F, 0x17, at_rdi(1)}, I},
        {"movlpd xmm1, [rdi]", {0x66, 0x0F, 0x12, at_rdi(1)}, I},
        {"movlpd [rdi], xmm1", {0x66, 0x0F, 0x13, at_rdi(1)}, I},
        {"movhpd xmm1, [rdi]", {0x66, 0x0F, 0x16, at_rdi(1)}, I},
        {"movhpd [rdi], xmm1", {0x66, 0x0F, 0x17, at_rdi(1)}, I},
        {"movmskps eax, xmm2", {0x0F, 0x50, rr(0, 2)}, I},
        {"movmskpd rax, xmm2", {0x48, 0x0F, 0x50, rr(0, 2)}, I},
        {"pmovmskb eax, xmm2", {0x66, 0x0F, 0xD7, rr(0, 2)}, I},
        {"pmovmskb r10d, xmm11", {0x66, 0x45, 0x0F, 0xD7, rr(2, 3)}, I},
        {"pinsrw xmm1, eax, 3", {0x66, 0x0F, 0xC4, rr(1, 0), 3}, I},
        {"pinsrw xmm1, [rdi], 7", {0x66, 0x0F, 0xC4, at_rdi(1), 7}, I},
        {"pextrw eax, xmm2, 5", {0x66, 0x0F, 0xC5, rr(0, 2), 5}, I},
        {"pextrw r8d, xmm2, 0", {0x66, 0x44, 0x0F, 0xC5, rr(0, 2), 0}, I},
    });
}

// Every two-operand packed integer form after 66 0F, register to register
// (with the destination also as the source, the zeroing idioms), and a few
// from memory; then the bitwise and unpack ps/pd forms.
TEST_F(SseDifferential, PackedIntegerAndBitwiseForms) {
    const lanes I = lanes::integer;
    std::vector<sse_case> cases;
    const uint8_t ops[] = {
        0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x74, 0x75, 0x76,
        0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3,
        0xE4, 0xE5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8,
        0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE,
    };
    for (uint8_t op : ops) {
        char name[64];
        snprintf(name, sizeof name, "66 0F %02X xmm1, xmm2", op);
        cases.push_back({name, {0x66, 0x0F, op, rr(1, 2)}, I});
        snprintf(name, sizeof name, "66 0F %02X xmm1, [rdi]", op);
        cases.push_back({name, {0x66, 0x0F, op, at_rdi(1)}, I});
        snprintf(name, sizeof name, "66 0F %02X xmm3, xmm3", op);
        cases.push_back({name, {0x66, 0x0F, op, rr(3, 3)}, I});
        snprintf(name, sizeof name, "66 45 0F %02X xmm9, xmm15", op);
        cases.push_back({name, {0x66, 0x45, 0x0F, op, rr(1, 7)}, I});
    }
    for (uint8_t op : {0x14, 0x15, 0x54, 0x55, 0x56, 0x57}) {
        char name[64];
        snprintf(name, sizeof name, "0F %02X xmm1, xmm2", op);
        cases.push_back({name, {0x0F, op, rr(1, 2)}, I});
        snprintf(name, sizeof name, "66 0F %02X xmm1, [rdi]", op);
        cases.push_back({name, {0x66, 0x0F, op, at_rdi(1)}, I});
    }
    run_table(cases);
}

TEST_F(SseDifferential, ShiftsByImmediateAndShuffles) {
    const lanes I = lanes::integer;
    std::vector<sse_case> cases;
    // 71-73 /reg ib on xmm1 and (REX.B) xmm9.
    const struct { uint8_t op, reg; } shifts[] = {
        {0x71, 2}, {0x71, 4}, {0x71, 6}, {0x72, 2}, {0x72, 4}, {0x72, 6}, {0x73, 2}, {0x73, 3}, {0x73, 6}, {0x73, 7},
    };
    for (const auto &s : shifts) {
        for (uint8_t count : {0, 1, 5, 8, 15, 16, 31, 33, 63, 64, 200}) {
            char name[64];
            snprintf(name, sizeof name, "66 0F %02X /%u xmm1, %u", s.op, s.reg, count);
            cases.push_back({name, {0x66, 0x0F, s.op, rr(s.reg, 1), count}, I});
        }
        char name[64];
        snprintf(name, sizeof name, "66 41 0F %02X /%u xmm9, 3", s.op, s.reg);
        cases.push_back({name, {0x66, 0x41, 0x0F, s.op, rr(s.reg, 1), 3}, I});
    }
    for (uint8_t imm : {0x00, 0x1B, 0x4E, 0xB1, 0xE4, 0xFF}) {
        char name[64];
        for (const auto &form : {std::pair<uint8_t, const char *>{0x66, "pshufd"}, {0xF3, "pshufhw"},
                                 {0xF2, "pshuflw"}}) {
            snprintf(name, sizeof name, "%s xmm1, xmm2, %#x", form.second, imm);
            cases.push_back({name, {form.first, 0x0F, 0x70, rr(1, 2), imm}, I});
        }
        snprintf(name, sizeof name, "shufps xmm1, xmm2, %#x", imm);
        cases.push_back({name, {0x0F, 0xC6, rr(1, 2), imm}, I});
        snprintf(name, sizeof name, "shufpd xmm1, xmm2, %#x", imm);
        cases.push_back({name, {0x66, 0x0F, 0xC6, rr(1, 2), imm}, I});
    }
    cases.push_back({"pshufd xmm1, [rdi], 0x55", {0x66, 0x0F, 0x70, at_rdi(1), 0x55}, I});
    cases.push_back({"shufps xmm1, [rdi], 0x93", {0x0F, 0xC6, at_rdi(1), 0x93}, I});
    run_table(cases);
}

// The float forms in their four kinds: packed single (none), packed double
// (66), scalar single (F3), scalar double (F2), on NaNs, infinities,
// denormals and halfway cases under every rounding mode and FTZ/DAZ.
TEST_F(SseDifferential, FloatArithmetic) {
    std::vector<sse_case> cases;
    const struct { uint8_t prefix; lanes kind; const char *suffix; } kinds[] = {
        {0x00, lanes::f32, "ps"}, {0x66, lanes::f64, "pd"}, {0xF3, lanes::f32, "ss"}, {0xF2, lanes::f64, "sd"},
    };
    const struct { uint8_t op; const char *name; } ops[] = {
        {0x51, "sqrt"}, {0x58, "add"}, {0x59, "mul"}, {0x5C, "sub"}, {0x5D, "min"}, {0x5E, "div"}, {0x5F, "max"},
    };
    for (const auto &k : kinds) {
        for (const auto &o : ops) {
            bytes reg = {0x0F, o.op, rr(1, 2)}, mem = {0x0F, o.op, at_rdi(3)};
            if (k.prefix != 0) {
                reg.insert(reg.begin(), k.prefix);
                mem.insert(mem.begin(), k.prefix);
            }
            cases.push_back({std::string(o.name) + k.suffix + " xmm1, xmm2", reg, k.kind});
            cases.push_back({std::string(o.name) + k.suffix + " xmm3, [rdi]", mem, k.kind});
        }
        for (uint8_t p = 0; p < 8; p++) {
            bytes insn = {0x0F, 0xC2, rr(1, 2), p};
            if (k.prefix != 0) insn.insert(insn.begin(), k.prefix);
            cases.push_back({std::string("cmp") + k.suffix + " xmm1, xmm2, " + std::to_string(p), insn, k.kind});
        }
    }
    cases.push_back({"addsd xmm14, xmm9", {0xF2, 0x45, 0x0F, 0x58, rr(6, 1)}, lanes::f64});
    cases.push_back({"cmpsd xmm1, [rdi], 1", {0xF2, 0x0F, 0xC2, at_rdi(1), 1}, lanes::f64});
    run_table(cases);
}

TEST_F(SseDifferential, ConversionsAndCompares) {
    const lanes S = lanes::f32, D = lanes::f64, I = lanes::integer;
    run_table({
        {"cvtsi2sd xmm1, eax", {0xF2, 0x0F, 0x2A, rr(1, 0)}, D},
        {"cvtsi2sd xmm1, rax", {0xF2, 0x48, 0x0F, 0x2A, rr(1, 0)}, D},
        {"cvtsi2sd xmm1, dword [rdi]", {0xF2, 0x0F, 0x2A, at_rdi(1)}, I},
        {"cvtsi2sd xmm10, qword [rdi]", {0xF2, 0x4C, 0x0F, 0x2A, at_rdi(2)}, I},
        {"cvtsi2ss xmm1, ecx", {0xF3, 0x0F, 0x2A, rr(1, 1)}, S},
        {"cvtsi2ss xmm1, r11", {0xF3, 0x49, 0x0F, 0x2A, rr(1, 3)}, S},
        {"cvttsd2si eax, xmm2", {0xF2, 0x0F, 0x2C, rr(0, 2)}, D},
        {"cvttsd2si rax, xmm2", {0xF2, 0x48, 0x0F, 0x2C, rr(0, 2)}, D},
        {"cvttsd2si r12, [rdi]", {0xF2, 0x4C, 0x0F, 0x2C, at_rdi(4)}, D},
        {"cvtsd2si eax, xmm2", {0xF2, 0x0F, 0x2D, rr(0, 2)}, D},
        {"cvtsd2si rdx, xmm2", {0xF2, 0x48, 0x0F, 0x2D, rr(2, 2)}, D},
        {"cvttss2si eax, xmm2", {0xF3, 0x0F, 0x2C, rr(0, 2)}, S},
        {"cvttss2si rax, [rdi]", {0xF3, 0x48, 0x0F, 0x2C, at_rdi(0)}, S},
        {"cvtss2si ebx, xmm2", {0xF3, 0x0F, 0x2D, rr(3, 2)}, S},
        {"cvtss2si rbx, xmm2", {0xF3, 0x48, 0x0F, 0x2D, rr(3, 2)}, S},
        {"cvtss2sd xmm1, xmm2", {0xF3, 0x0F, 0x5A, rr(1, 2)}, S},
        {"cvtss2sd xmm1, [rdi]", {0xF3, 0x0F, 0x5A, at_rdi(1)}, S},
        {"cvtsd2ss xmm1, xmm2", {0xF2, 0x0F, 0x5A, rr(1, 2)}, D},
        {"cvtsd2ss xmm1, [rdi]", {0xF2, 0x0F, 0x5A, at_rdi(1)}, D},
        {"cvtps2pd xmm1, xmm2", {0x0F, 0x5A, rr(1, 2)}, S},
        {"cvtps2pd xmm1, [rdi]", {0x0F, 0x5A, at_rdi(1)}, S},
        {"cvtpd2ps xmm1, xmm2", {0x66, 0x0F, 0x5A, rr(1, 2)}, D},
        {"cvtdq2ps xmm1, xmm2", {0x0F, 0x5B, rr(1, 2)}, I},
        {"cvtps2dq xmm1, xmm2", {0x66, 0x0F, 0x5B, rr(1, 2)}, S},
        {"cvttps2dq xmm1, xmm2", {0xF3, 0x0F, 0x5B, rr(1, 2)}, S},
        {"cvttpd2dq xmm1, xmm2", {0x66, 0x0F, 0xE6, rr(1, 2)}, D},
        {"cvtpd2dq xmm1, xmm2", {0xF2, 0x0F, 0xE6, rr(1, 2)}, D},
        {"cvtdq2pd xmm1, xmm2", {0xF3, 0x0F, 0xE6, rr(1, 2)}, I},
        {"cvtdq2pd xmm1, [rdi]", {0xF3, 0x0F, 0xE6, at_rdi(1)}, I},
        {"comisd xmm1, xmm2", {0x66, 0x0F, 0x2F, rr(1, 2)}, D},
        {"ucomisd xmm1, xmm2", {0x66, 0x0F, 0x2E, rr(1, 2)}, D},
        {"ucomisd xmm1, [rdi]", {0x66, 0x0F, 0x2E, at_rdi(1)}, D},
        {"comiss xmm1, xmm2", {0x0F, 0x2F, rr(1, 2)}, S},
        {"ucomiss xmm1, xmm2", {0x0F, 0x2E, rr(1, 2)}, S},
        {"comiss xmm3, [rdi]", {0x0F, 0x2F, at_rdi(3)}, S},
        {"ucomisd xmm3, xmm3", {0x66, 0x0F, 0x2E, rr(3, 3)}, D},
    });
}

// ---- What the host cannot show --------------------------------------------

class SseFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(interp_.ok());
        cpu_ = interp_.cpu();
        cpu_->gpr[X86_RDI] = kGuestBuffer;
        for (unsigned i = 0; i < 16; i++) memset(cpu_->fpu.xmm[i], 0x10 + i, 16);
        memset(interp_.guest(kGuestBuffer), 0xA5, 64);
    }
    interpreter interp_;
    x86_cpu *cpu_ = nullptr;
};

// CR0.TS gives #NM (the kernel's lazy switch); CR0.EM and a clear
// CR4.OSFXSR give #UD; nothing changes in either case.
TEST_F(SseFaults, ControlRegistersGateEveryForm) {
    const bytes forms[] = {
        {0x66, 0x0F, 0x6F, rr(1, 2)},        // movdqa
        {0x66, 0x0F, 0xEF, rr(1, 2)},        // pxor
        {0xF2, 0x0F, 0x58, rr(1, 2)},        // addsd
        {0x66, 0x0F, 0x2E, rr(1, 2)},        // ucomisd
        {0xF2, 0x48, 0x0F, 0x2A, rr(1, 0)},  // cvtsi2sd
        {0x66, 0x0F, 0x73, rr(3, 1), 4},     // psrldq
        {0x0F, 0x11, at_rdi(1)},             // movups store
    };
    const uint64_t cr0 = cpu_->cr0, cr4 = cpu_->cr4;
    const struct { uint64_t cr0, cr4; int vector; } gates[] = {
        {cr0 | kCr0TS, cr4, X86_NM},
        {cr0 | kCr0EM, cr4, X86_UD},
        {cr0 | kCr0EM | kCr0TS, cr4, X86_UD},
        {cr0, cr4 & ~kCr4OSFXSR, X86_UD},
    };
    uint8_t xmm_before[16][16];
    memcpy(xmm_before, cpu_->fpu.xmm, sizeof xmm_before);
    const uint64_t rflags = cpu_->rflags;
    for (const auto &gate : gates) {
        for (const bytes &insn : forms) {
            cpu_->cr0 = gate.cr0;
            cpu_->cr4 = gate.cr4;
            EXPECT_EQ(interp_.raised(insn), gate.vector) << "cr0 " << gate.cr0 << " cr4 " << gate.cr4 << " form "
                                                         << hex(insn.data(), insn.size());
            EXPECT_EQ(memcmp(xmm_before, cpu_->fpu.xmm, sizeof xmm_before), 0);
            EXPECT_EQ(cpu_->rflags, rflags);
            EXPECT_EQ(interp_.guest(kGuestBuffer)[0], 0xA5);
        }
    }
    cpu_->cr0 = cr0;
    cpu_->cr4 = cr4;
    for (const bytes &insn : forms) EXPECT_EQ(interp_.raised(insn), -1) << hex(insn.data(), insn.size());
}

// The aligned forms #GP(0) on a misaligned operand and leave memory and
// registers alone; the unaligned forms and the scalar ones do not care.
TEST_F(SseFaults, MisalignedOperandsOfAlignedForms) {
    const bytes aligned_forms[] = {
        {0x66, 0x0F, 0x6F, at_rdi8(1), 8},  // movdqa xmm1, [rdi+8]
        {0x66, 0x0F, 0x7F, at_rdi8(1), 1},  // movdqa [rdi+1], xmm1
        {0x0F, 0x29, at_rdi8(1), 4},        // movaps [rdi+4], xmm1
        {0x66, 0x0F, 0xE7, at_rdi8(1), 2},  // movntdq
        {0x66, 0x0F, 0xFC, at_rdi8(1), 8},  // paddb xmm1, [rdi+8]
        {0x66, 0x0F, 0x74, at_rdi8(1), 1},  // pcmpeqb
        {0x66, 0x0F, 0x58, at_rdi8(1), 8},  // addpd
        {0x66, 0x0F, 0x70, at_rdi8(1), 4, 0x1B},  // pshufd
    };
    for (const bytes &insn : aligned_forms) {
        EXPECT_EQ(interp_.raised(insn), X86_GP) << hex(insn.data(), insn.size());
        EXPECT_TRUE(cpu_->fault_has_error);
        EXPECT_EQ(cpu_->fault_error, 0u);
        EXPECT_EQ(cpu_->fpu.xmm[1][0], 0x11);
        EXPECT_EQ(interp_.guest(kGuestBuffer)[1], 0xA5);
    }
    const bytes unaligned_forms[] = {
        {0xF3, 0x0F, 0x6F, at_rdi8(1), 1},  // movdqu
        {0x0F, 0x11, at_rdi8(1), 3},        // movups store
        {0xF2, 0x0F, 0x58, at_rdi8(1), 1},  // addsd m64
        {0x66, 0x0F, 0x2E, at_rdi8(1), 5},  // ucomisd m64
        {0x0F, 0x16, at_rdi8(1), 1},        // movhps
    };
    for (const bytes &insn : unaligned_forms) EXPECT_EQ(interp_.raised(insn), -1) << hex(insn.data(), insn.size());
}

// A 16-byte store across into a page that is not present faults with
// nothing written, not even on the present page.
TEST_F(SseFaults, PageCrossingStoreIsCheckedOnBothPages) {
    const uint64_t hole = 0x400000;  // the third 2 MiB page
    uint8_t *pde = interp_.guest(GUEST_PD + 8 * (hole >> 21));
    memset(pde, 0, 8);
    x86_tlb_flush(interp_.machine());
    memset(interp_.guest(hole - 16), 0x5A, 16);
    cpu_->gpr[X86_RDI] = hole - 8;
    EXPECT_EQ(interp_.raised({0xF3, 0x0F, 0x7F, at_rdi(1)}), X86_PF);  // movdqu [rdi], xmm1
    EXPECT_EQ(cpu_->cr2, hole);
    for (unsigned i = 0; i < 16; i++) EXPECT_EQ(interp_.guest(hole - 16)[i], 0x5A) << i;
    EXPECT_EQ(interp_.raised({0xF3, 0x0F, 0x6F, at_rdi(2)}), X86_PF);  // movdqu xmm2, [rdi]
    EXPECT_EQ(cpu_->fpu.xmm[2][0], 0x12);
}

// An exception the guest unmasked faults (#XM, or #UD without
// CR4.OSXMMEXCPT) without writing the result, its flag set in MXCSR; masked,
// the same operation gives the default result.
TEST_F(SseFaults, UnmaskedFloatExceptions) {
    const double one = 1.0, zero = 0.0;
    memcpy(cpu_->fpu.xmm[1], &one, 8);
    memcpy(cpu_->fpu.xmm[2], &zero, 8);
    const bytes divsd = {0xF2, 0x0F, 0x5E, rr(1, 2)};
    const bytes cvtsi2sd = {0xF2, 0x48, 0x0F, 0x2A, rr(1, 0)};
    cpu_->fpu.mxcsr = 0x1F80 & ~(1u << 9);  // divide-by-zero unmasked
    EXPECT_EQ(interp_.raised(divsd), X86_XM);
    EXPECT_EQ(memcmp(cpu_->fpu.xmm[1], &one, 8), 0);
    EXPECT_EQ(cpu_->fpu.mxcsr & 0x3F, 1u << 2);
    cpu_->cr4 &= ~kCr4OSXMMEXCPT;
    EXPECT_EQ(interp_.raised(divsd), X86_UD);
    cpu_->cr4 |= kCr4OSXMMEXCPT;
    // An unmasked precision exception: 2^63 - 1 is not a double.
    cpu_->fpu.mxcsr = 0x1F80 & ~(1u << 12);
    cpu_->gpr[X86_RAX] = 0x7FFFFFFFFFFFFFFF;
    EXPECT_EQ(interp_.raised(cvtsi2sd), X86_XM);
    EXPECT_EQ(cpu_->fpu.mxcsr & 0x3F, 1u << 5);
    EXPECT_EQ(memcmp(cpu_->fpu.xmm[1], &one, 8), 0);
    cpu_->fpu.mxcsr = 0x1F80;
    EXPECT_EQ(interp_.raised(divsd), -1);
    double result;
    memcpy(&result, cpu_->fpu.xmm[1], 8);
    EXPECT_EQ(result, __builtin_inf());
    EXPECT_EQ(cpu_->fpu.mxcsr, 0x1F80u | (1u << 2));
}

// MMX is not announced, and its forms (the integer opcodes without 66, emms)
// are #UD, as are the SSE3 forms behind bits the model leaves clear.
TEST_F(SseFaults, UnannouncedFormsAreUndefined) {
    EXPECT_EQ(x86_cpuid(1, 0).edx & (1u << 23), 0u) << "MMX announced";
    EXPECT_EQ(x86_cpuid(1, 0).ecx & 1u, 0u) << "SSE3 announced";
    const bytes forms[] = {
        {0x0F, 0xFC, rr(1, 2)},             // paddb mm1, mm2
        {0x0F, 0x6F, rr(1, 2)},             // movq mm1, mm2
        {0x0F, 0xEF, rr(1, 1)},             // pxor mm1, mm1
        {0x0F, 0x77},                       // emms
        {0x0F, 0x71, rr(2, 1), 3},          // psrlw mm1, 3
        {0xF2, 0x0F, 0x12, rr(1, 2)},       // movddup
        {0x66, 0x0F, 0x7C, rr(1, 2)},       // haddpd
        {0xF0, 0x66, 0x0F, 0xEF, rr(1, 2)}, // lock pxor
        {0x66, 0x0F, 0x71, at_rdi(2), 3},   // psrlw with a memory operand
        {0x66, 0x0F, 0xD7, at_rdi(0)},      // pmovmskb from memory
        {0x0F, 0x50, at_rdi(0)},            // movmskps from memory
        {0x66, 0x0F, 0xC5, at_rdi(0), 1},   // pextrw from memory
        {0x0F, 0x13, rr(1, 2)},             // movlps to a register
        {0x66, 0x0F, 0x12, rr(1, 2)},       // movlpd from a register
        {0x66, 0x0F, 0xE7, rr(1, 2)},       // movntdq to a register
        {0x0F, 0xC2, rr(1, 2), 8},          // cmpps predicate 8 (AVX's)
    };
    // An encoding that does not exist is #UD even while CR0.TS would give #NM.
    for (const uint64_t cr0 : {cpu_->cr0, cpu_->cr0 | kCr0TS}) {
        cpu_->cr0 = cr0;
        for (const bytes &insn : forms) EXPECT_EQ(interp_.raised(insn), X86_UD) << hex(insn.data(), insn.size());
    }
}

}  // namespace
