// The x87 unit.  Its arithmetic (80-bit extended precision, rounding and
// precision control, the tag and condition codes, the transcendentals) runs
// on the host's own x87, which is the same architecture: each instruction
// the guest executes is executed once on the host from a copy of the guest's
// state, under the guest's control word, and the state is read back.  The
// host's own x87 and SSE state are saved around it and put back.
//
// What this file decides itself: which encodings exist (the host never sees
// another), the memory operand (read from the guest before, written to it
// after, so a fault changes nothing), the pending-exception check that
// makes a waiting instruction raise #MF, and the instruction and data
// pointers the guest's state records.
#include <string.h>

#include <array>
#include <utility>

#include "handlers.h"
#include "operands.h"

void x86_fninit(x86_fpu *fpu);

namespace {

constexpr uint16_t kFswExceptions = 0x3F;
constexpr uint16_t kFswPrecision = 0x20;
constexpr uint16_t kFswErrorSummary = 0x0080;
constexpr uint16_t kFswBusy = 0x8000;
constexpr unsigned kImageSize = 512;
constexpr unsigned kOperandBytes = 128;  // the largest operand is fnsave's 108 bytes

// ---- the host side -----------------------------------------------------------

// One x87 instruction on the host: `image` (an fxsave64 area) is loaded,
// the instruction runs with its memory operand at `mem` and the status
// flags `*flags`, and `image` and `*flags` receive what it left.  The
// encoding is a constant: the host runs only what the tables below chose.
using host_op = void (*)(uint8_t *image, uint8_t *mem, uint64_t *flags);

template <uint8_t Prefix, uint8_t Op, uint8_t Modrm>
void run_on_host(uint8_t *image, uint8_t *mem, uint64_t *flags) {
    alignas(16) uint8_t host[kImageSize];
    // The red zone below rsp may hold the compiler's data: the flag moves
    // push and pop below it.
    asm volatile(
        "fxsave64 (%[host])\n\t"
        "fxrstor64 (%[image])\n\t"
        "sub $128, %%rsp\n\t"
        "pushq (%[flags])\n\t"
        "popfq\n\t"
        ".if %c[prefix]\n\t.byte %c[prefix]\n\t.endif\n\t"
        ".byte %c[op], %c[modrm]\n\t"
        "pushfq\n\t"
        "popq (%[flags])\n\t"
        "add $128, %%rsp\n\t"
        "fxsave64 (%[image])\n\t"
        "fxrstor64 (%[host])\n\t"
        :
        : [host] "r"(host), [image] "r"(image), [flags] "r"(flags), "D"(mem), [prefix] "i"(Prefix), [op] "i"(Op),
          [modrm] "i"(Modrm)
        : "memory", "cc");
}

// Memory forms address [rdi] (mod 0, rm 7); register forms are ModRM C0-FF.
template <uint8_t Op, size_t... Reg>
constexpr std::array<host_op, 8> memory_forms(std::index_sequence<Reg...>) {
    return {&run_on_host<0, Op, static_cast<uint8_t>((Reg << 3) | 7)>...};
}
template <uint8_t Op, size_t... Form>
constexpr std::array<host_op, 64> register_forms(std::index_sequence<Form...>) {
    return {&run_on_host<0, Op, static_cast<uint8_t>(0xC0 + Form)>...};
}

template <size_t... Op>
constexpr std::array<std::array<host_op, 8>, 8> all_memory_forms(std::index_sequence<Op...>) {
    return {memory_forms<static_cast<uint8_t>(0xD8 + Op)>(std::make_index_sequence<8>())...};
}
template <size_t... Op>
constexpr std::array<std::array<host_op, 64>, 8> all_register_forms(std::index_sequence<Op...>) {
    return {register_forms<static_cast<uint8_t>(0xD8 + Op)>(std::make_index_sequence<64>())...};
}

constexpr auto kMemoryForms = all_memory_forms(std::make_index_sequence<8>());
constexpr auto kRegisterForms = all_register_forms(std::make_index_sequence<8>());
// With 66: the 16-bit layouts of the environment and the saved state.
constexpr host_op kFldenv16 = &run_on_host<0x66, 0xD9, 0x27>;
constexpr host_op kFnstenv16 = &run_on_host<0x66, 0xD9, 0x37>;
constexpr host_op kFrstor16 = &run_on_host<0x66, 0xDD, 0x27>;
constexpr host_op kFnsave16 = &run_on_host<0x66, 0xDD, 0x37>;

// ---- the encodings -------------------------------------------------------------

// What a memory form does with its operand.
enum operand_use : uint8_t { kInvalid, kLoad, kStore };
struct memory_form {
    operand_use use;
    uint8_t size;  // bytes; 0: the environment (14 or 28) or the whole state (94 or 108)
};
constexpr memory_form L(uint8_t size) { return {kLoad, size}; }
constexpr memory_form S(uint8_t size) { return {kStore, size}; }
constexpr memory_form kNo = {kInvalid, 0};

// By opcode (D8-DF) and ModRM.reg.  fisttp (DB /1, DD /1, DF /1) is SSE3's,
// which the CPU model does not announce.
constexpr memory_form kMemory[8][8] = {
    {L(4), L(4), L(4), L(4), L(4), L(4), L(4), L(4)},          // D8: arithmetic, m32fp
    {L(4), kNo, S(4), S(4), L(0), L(2), S(0), S(2)},           // D9: fld, fst, fstp, fldenv, fldcw, fnstenv, fnstcw
    {L(4), L(4), L(4), L(4), L(4), L(4), L(4), L(4)},          // DA: arithmetic, m32int
    {L(4), kNo, S(4), S(4), kNo, L(10), kNo, S(10)},           // DB: fild, fist, fistp, fld m80, fstp m80
    {L(8), L(8), L(8), L(8), L(8), L(8), L(8), L(8)},          // DC: arithmetic, m64fp
    {L(8), kNo, S(8), S(8), L(0), kNo, S(0), S(2)},            // DD: fld, fst, fstp, frstor, fnsave, fnstsw
    {L(2), L(2), L(2), L(2), L(2), L(2), L(2), L(2)},          // DE: arithmetic, m16int
    {L(2), kNo, S(2), S(2), L(10), L(8), S(10), S(8)},         // DF: fild, fist, fistp, fbld, fild m64, fbstp, fistp m64
};

// Register forms (mod 3) that exist, by opcode and ModRM.  The reserved
// aliases (fstp1, fxch4, fcom2 and the like) are not executed.
bool register_form_exists(unsigned op, unsigned modrm) {
    const unsigned reg = (modrm >> 3) & 7, rm = modrm & 7;
    switch (op) {
        case 0xD8: return true;
        case 0xD9:
            if (reg <= 1) return true;                      // fld st(i), fxch
            if (reg == 2) return rm == 0;                   // fnop
            if (reg == 3) return false;                     // fstp1
            if (reg == 4) return rm != 2 && rm != 3 && rm != 6 && rm != 7;  // fchs fabs ftst fxam
            if (reg == 5) return rm != 7;                   // the constants
            return true;                                    // F0-FF
        case 0xDA: return reg <= 3 || modrm == 0xE9;        // fcmovcc, fucompp
        case 0xDB:
            if (reg <= 3) return true;                      // fcmovncc
            if (reg == 4) return rm <= 4;                   // fneni, fndisi, fnclex, fninit, fnsetpm
            return reg == 5 || reg == 6;                    // fucomi, fcomi
        case 0xDC: return reg != 2 && reg != 3;
        case 0xDD: return reg == 0 || (reg >= 2 && reg <= 5);  // ffree, fst, fstp, fucom, fucomp
        case 0xDE: return reg != 2 && (reg != 3 || rm == 1);    // the popping forms, fcompp
        default: return modrm == 0xE0 || reg == 5 || reg == 6;  // DF: fnstsw ax, fucomip, fcomip
    }
}

// Instructions that do not first raise a pending unmasked exception.
bool is_no_wait(unsigned op, bool memory, unsigned reg, unsigned modrm) {
    if (memory) return (op == 0xD9 && (reg == 6 || reg == 7)) || (op == 0xDD && (reg == 6 || reg == 7));
    return (op == 0xDB && modrm >= 0xE0 && modrm <= 0xE4) || (op == 0xDF && modrm == 0xE0);
}

// The control instructions, which leave the last-instruction pointers alone.
bool is_control(unsigned op, bool memory, unsigned reg, unsigned modrm) {
    if (memory) return (op == 0xD9 && reg >= 4) || (op == 0xDD && (reg == 4 || reg == 6 || reg == 7));
    return (op == 0xDB && modrm >= 0xE0 && modrm <= 0xE4) || (op == 0xDF && modrm == 0xE0);
}

// fcomi, fucomi and their popping forms set ZF, PF and CF (and clear OF,
// SF and AF).
bool sets_status_flags(unsigned op, unsigned modrm) {
    return (op == 0xDB || op == 0xDF) && modrm >= 0xE8 && modrm <= 0xF7;
}

// ---- the guest's state in and out of the host's image ---------------------------

uint16_t pending_exceptions(const x86_fpu *fpu) {
    return static_cast<uint16_t>(fpu->fsw & kFswExceptions & ~fpu->fcw);
}

void to_image(const x86_fpu *fpu, uint8_t *image) {
    memset(image, 0, kImageSize);
    // The summary and busy bits follow the unmasked flags, as the unit
    // keeps them: an image that claims a pending exception with none would
    // make the host's instruction fault.
    uint16_t fsw = static_cast<uint16_t>(fpu->fsw & ~(kFswErrorSummary | kFswBusy));
    if (pending_exceptions(fpu) != 0) fsw |= kFswErrorSummary | kFswBusy;
    const uint32_t mxcsr = 0x1F80;  // the x87 forms never read it
    memcpy(image + 0, &fpu->fcw, 2);
    memcpy(image + 2, &fsw, 2);
    image[4] = fpu->ftw;
    memcpy(image + 24, &mxcsr, 4);
    for (int i = 0; i < 8; i++) memcpy(image + 32 + 16 * i, fpu->st[i], 10);
}

void from_image(const uint8_t *image, x86_fpu *fpu) {
    memcpy(&fpu->fcw, image + 0, 2);
    memcpy(&fpu->fsw, image + 2, 2);
    fpu->ftw = image[4];
    for (int i = 0; i < 8; i++) {
        memset(fpu->st[i], 0, 16);
        memcpy(fpu->st[i], image + 32 + 16 * i, 10);
    }
}

uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t read_u16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The pointers of a stored environment (fnstenv, fnsave) are the guest's,
// not the host's: the 28-byte layout at 12 (ip), 16 (cs, opcode), 20 (data
// offset), 24 (ds; its reserved upper half stays as the host's store left
// it); the 16-bit one at 6, 8, 10, 12 (no opcode).
void put_env_pointers(const x86_fpu *fpu, uint8_t *env, bool small) {
    if (small) {
        const uint16_t ip = static_cast<uint16_t>(fpu->fip), dp = static_cast<uint16_t>(fpu->fdp);
        memcpy(env + 6, &ip, 2);
        memcpy(env + 8, &fpu->fcs, 2);
        memcpy(env + 10, &dp, 2);
        memcpy(env + 12, &fpu->fds, 2);
        return;
    }
    const uint32_t ip = static_cast<uint32_t>(fpu->fip), dp = static_cast<uint32_t>(fpu->fdp);
    const uint32_t cs_op = static_cast<uint32_t>(fpu->fop & 0x7FF) << 16 | fpu->fcs;
    memcpy(env + 12, &ip, 4);
    memcpy(env + 16, &cs_op, 4);
    memcpy(env + 20, &dp, 4);
    memcpy(env + 24, &fpu->fds, 2);
}

void take_env_pointers(const uint8_t *env, bool small, x86_fpu *fpu) {
    if (small) {
        fpu->fip = read_u16(env + 6);
        fpu->fcs = read_u16(env + 8);
        fpu->fdp = read_u16(env + 10);
        fpu->fds = read_u16(env + 12);
        fpu->fop = 0;
        return;
    }
    fpu->fip = read_u32(env + 12);
    fpu->fcs = read_u16(env + 16);
    fpu->fop = static_cast<uint16_t>(read_u16(env + 18) & 0x7FF);
    fpu->fdp = read_u32(env + 20);
    fpu->fds = read_u16(env + 24);
}

// The selector an operand's segment holds: an FS or GS override's, else
// SS's for a base of rsp or rbp, else DS's (the segments 64-bit mode does
// not use for addressing still give their selectors).
uint16_t operand_selector(const x86_cpu *cpu, const x86_insn *in) {
    if (in->segment != kX86NoSegment) return cpu->seg[in->segment].selector;
    return cpu->seg[in->stack_operand ? X86_SS : X86_DS].selector;
}

}  // namespace

// D8-DF.
X86_HANDLER(x87_escape) {
    x86_cpu *cpu = &m->cpu;
    if ((cpu->cr0 & (kCr0TS | kCr0EM)) != 0) return x86_fault(cpu, X86_NM);
    x86_fpu *fpu = &cpu->fpu;
    const unsigned op = in->opcode;
    const bool memory = in->mod != 3;
    const unsigned reg = in->reg & 7;
    const unsigned modrm = in->modrm;
    memory_form form = {kInvalid, 0};
    if (memory) {
        form = kMemory[op - 0xD8][reg];
        if (form.use == kInvalid) return x86_fault(cpu, X86_UD);
    } else if (!register_form_exists(op, modrm)) {
        return x86_fault(cpu, X86_UD);
    }
    // A waiting instruction first raises what an earlier one left unmasked.
    if (!is_no_wait(op, memory, reg, modrm) && pending_exceptions(fpu) != 0) return x86_fault(cpu, X86_MF);

    // The forms that need no arithmetic.
    if (!memory && op == 0xDB && modrm == 0xE3) {  // fninit
        x86_fninit(fpu);
        return X86_NEXT;
    }
    if (!memory && op == 0xDB && modrm == 0xE2) {  // fnclex
        fpu->fsw &= 0x7F00;
        return X86_NEXT;
    }
    if (!memory && op == 0xDB && (modrm == 0xE0 || modrm == 0xE1 || modrm == 0xE4)) {
        return X86_NEXT;  // fneni, fndisi, fnsetpm: no-ops since the 80387
    }
    if (!memory && op == 0xDF) {
        if (modrm == 0xE0) {  // fnstsw ax
            x86_set_reg(cpu, X86_RAX, 2, fpu->fsw, 1);
            return X86_NEXT;
        }
    }
    const uint64_t linear = memory ? x86_linear(cpu, in) : 0;
    if (memory && op == 0xD9 && reg == 7) return x86_write(m, linear, 2, fpu->fcw) ? X86_NEXT : X86_FAULT;
    if (memory && op == 0xDD && reg == 7) return x86_write(m, linear, 2, fpu->fsw) ? X86_NEXT : X86_FAULT;

    // The rest runs on the host.
    const bool env_or_state = memory && form.size == 0;
    const bool small = in->prefix66 != 0;
    const bool whole_state = env_or_state && op == 0xDD;
    const unsigned size = !env_or_state ? form.size : whole_state ? (small ? 94 : 108) : (small ? 14 : 28);
    // #AC at CPL 3 (when enabled) by the operand's own alignment: 8 for the
    // 80-bit forms, the operand size's word for environments and states;
    // a fault of the operand's pages comes first.
    const unsigned alignment = size == 10 ? 8 : env_or_state ? (small ? 2 : 4) : size;
    if (memory && (linear & (alignment - 1)) != 0 && x86_alignment_checked(m, false)) {
        x86_alignment_fault(m, linear, size, form.use == kStore ? X86_WRITE : X86_READ);
        return X86_FAULT;
    }
    alignas(16) uint8_t operand[kOperandBytes];
    memset(operand, 0, sizeof operand);
    if (form.use == kLoad && !x86_read_bytes(m, linear, operand, size)) return X86_FAULT;

    host_op run;
    if (env_or_state && small) {
        run = op == 0xD9 ? (reg == 4 ? kFldenv16 : kFnstenv16) : (reg == 4 ? kFrstor16 : kFnsave16);
    } else if (memory) {
        run = kMemoryForms[op - 0xD8][reg];
    } else {
        run = kRegisterForms[op - 0xD8][modrm - 0xC0];
    }
    alignas(16) uint8_t image[kImageSize];
    to_image(fpu, image);
    uint64_t flags = (cpu->rflags & kStatusFlags) | kFlagFixed;
    run(image, operand, &flags);

    x86_fpu after = *fpu;
    from_image(image, &after);
    if (env_or_state && form.use == kLoad) take_env_pointers(operand, small, &after);
    if (whole_state && form.use == kStore) {
        // fnsave ends with fninit's pointers.
        after.fip = 0;
        after.fdp = 0;
        after.fop = 0;
        after.fcs = 0;
        after.fds = 0;
    }
    if (!is_control(op, memory, reg, modrm)) {
        after.fip = cpu->rip - in->length;
        after.fcs = cpu->seg[X86_CS].selector;
        after.fop = static_cast<uint16_t>(((op & 7) << 8) | modrm);
        if (memory) {
            after.fdp = linear;
            after.fds = operand_selector(cpu, in);
        }
    }
    if (form.use == kStore) {
        if (env_or_state) put_env_pointers(fpu, operand, small);
        // An unmasked exception other than precision stores nothing: the
        // instruction stopped before its result.
        const uint16_t unmasked = static_cast<uint16_t>(after.fsw & kFswExceptions & ~after.fcw & ~kFswPrecision);
        const bool stored = env_or_state || unmasked == 0;
        if (stored && !x86_write_bytes(m, linear, operand, size)) return X86_FAULT;
    }
    *fpu = after;
    if (sets_status_flags(op, modrm)) x86_take_flags(cpu, flags, kStatusFlags);
    return X86_NEXT;
}
