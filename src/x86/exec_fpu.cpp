// The x87 and SSE state as a kernel manages it: the save area of fxsave and
// fxrstor, MXCSR, fwait, the reset state.  The x87 instructions themselves
// are in exec_x87.cpp.
#include <string.h>

#include "handlers.h"
#include "operands.h"

namespace {

constexpr uint16_t kFcwReset = 0x037F;
constexpr uint32_t kMxcsrReset = 0x1F80;
// MXCSR bits this model implements (DAZ included); others #GP on a load.
constexpr uint32_t kMxcsrMask = 0xFFFF;

// #NM while CR0.TS (or EM) says the state belongs to someone else.
bool fpu_usable(x86_cpu *cpu) {
    if ((cpu->cr0 & (kCr0TS | kCr0EM)) != 0) return x86_raise(cpu, X86_NM);
    return true;
}

// The 64-bit layout of fxsave and fxrstor (REX.W) holds FIP and FDP as
// 64-bit offsets at 8 and 16; the 32-bit one as 32-bit offsets, each
// followed by its 16-bit selector (FCS at 12, FDS at 20) and two reserved
// bytes.
bool wide_format(const x86_insn *in) { return (in->rex & 8) != 0; }

}  // namespace

void x86_fninit(x86_fpu *fpu) {
    fpu->fcw = kFcwReset;
    fpu->fsw = 0;
    fpu->ftw = 0;
    fpu->fop = 0;
    fpu->fip = 0;
    fpu->fdp = 0;
    fpu->fcs = 0;
    fpu->fds = 0;
}

void x86_fpu_reset(x86_fpu *fpu) {
    memset(fpu, 0, sizeof *fpu);
    x86_fninit(fpu);
    fpu->fcw = 0x0040;  // the power-on word; fninit gives 0x037F
    fpu->mxcsr = kMxcsrReset;
}

// fwait: #NM only when both MP and TS are set; then #MF for an exception an
// x87 instruction left unmasked.
X86_HANDLER(fwait) {
    (void)in;
    x86_cpu *cpu = &m->cpu;
    if ((cpu->cr0 & (kCr0MP | kCr0TS)) == (kCr0MP | kCr0TS)) return x86_fault(cpu, X86_NM);
    if ((cpu->fpu.fsw & 0x3F & ~cpu->fpu.fcw) != 0) return x86_fault(cpu, X86_MF);
    return X86_NEXT;
}

// fxsave m512 in either layout.
X86_HANDLER(fxsave) {
    x86_cpu *cpu = &m->cpu;
    if (!fpu_usable(cpu)) return X86_FAULT;
    const uint64_t linear = x86_linear(cpu, in);
    if ((linear & 15) != 0) return x86_fault(cpu, X86_GP, 0);
    const x86_fpu *fpu = &cpu->fpu;
    uint8_t area[512];
    memset(area, 0, sizeof area);
    memcpy(area + 0, &fpu->fcw, 2);
    memcpy(area + 2, &fpu->fsw, 2);
    area[4] = fpu->ftw;
    memcpy(area + 6, &fpu->fop, 2);
    if (wide_format(in)) {
        memcpy(area + 8, &fpu->fip, 8);
        memcpy(area + 16, &fpu->fdp, 8);
    } else {
        const uint32_t ip = static_cast<uint32_t>(fpu->fip), dp = static_cast<uint32_t>(fpu->fdp);
        memcpy(area + 8, &ip, 4);
        memcpy(area + 12, &fpu->fcs, 2);
        memcpy(area + 16, &dp, 4);
        memcpy(area + 20, &fpu->fds, 2);
    }
    memcpy(area + 24, &fpu->mxcsr, 4);
    const uint32_t mask = kMxcsrMask;
    memcpy(area + 28, &mask, 4);
    for (int i = 0; i < 8; i++) memcpy(area + 32 + 16 * i, fpu->st[i], 10);
    memcpy(area + 160, fpu->xmm, sizeof fpu->xmm);
    // The whole area must be writable, but bytes 416-511 are left to
    // software: a processor does not write them.  The area is 16-aligned,
    // so it spans two pages at most; a fault names the absent page's first
    // byte, as a write there would.
    uint64_t unused;
    const uint64_t last_page = (linear + 511) & ~uint64_t{4095};
    if (!x86_translate(m, linear, X86_WRITE, false, &unused)) return X86_FAULT;
    if (last_page != (linear & ~uint64_t{4095}) && !x86_translate(m, last_page, X86_WRITE, false, &unused)) {
        return X86_FAULT;
    }
    return x86_write_bytes(m, linear, area, 416) ? X86_NEXT : X86_FAULT;
}

X86_HANDLER(fxrstor) {
    x86_cpu *cpu = &m->cpu;
    if (!fpu_usable(cpu)) return X86_FAULT;
    const uint64_t linear = x86_linear(cpu, in);
    if ((linear & 15) != 0) return x86_fault(cpu, X86_GP, 0);
    uint8_t area[416];
    if (!x86_read_bytes(m, linear, area, sizeof area)) return X86_FAULT;
    uint32_t mxcsr;
    memcpy(&mxcsr, area + 24, 4);
    if ((mxcsr & ~kMxcsrMask) != 0) return x86_fault(cpu, X86_GP, 0);
    x86_fpu *fpu = &cpu->fpu;
    memcpy(&fpu->fcw, area + 0, 2);
    memcpy(&fpu->fsw, area + 2, 2);
    fpu->ftw = area[4];
    memcpy(&fpu->fop, area + 6, 2);
    fpu->fop &= 0x7FF;  // an opcode's 11 bits; the rest are reserved
    if (wide_format(in)) {
        memcpy(&fpu->fip, area + 8, 8);
        memcpy(&fpu->fdp, area + 16, 8);
        fpu->fcs = 0;
        fpu->fds = 0;
    } else {
        uint32_t ip, dp;
        memcpy(&ip, area + 8, 4);
        memcpy(&fpu->fcs, area + 12, 2);
        memcpy(&dp, area + 16, 4);
        memcpy(&fpu->fds, area + 20, 2);
        fpu->fip = ip;
        fpu->fdp = dp;
    }
    fpu->mxcsr = mxcsr;
    for (int i = 0; i < 8; i++) {
        memset(fpu->st[i], 0, 16);
        memcpy(fpu->st[i], area + 32 + 16 * i, 10);
    }
    memcpy(fpu->xmm, area + 160, sizeof fpu->xmm);
    return X86_NEXT;
}

X86_HANDLER(ldmxcsr) {
    x86_cpu *cpu = &m->cpu;
    if (!fpu_usable(cpu)) return X86_FAULT;
    uint64_t v;
    if (!x86_read(m, x86_linear(cpu, in), 4, &v)) return X86_FAULT;
    if ((v & ~static_cast<uint64_t>(kMxcsrMask)) != 0) return x86_fault(cpu, X86_GP, 0);
    cpu->fpu.mxcsr = static_cast<uint32_t>(v);
    return X86_NEXT;
}

X86_HANDLER(stmxcsr) {
    x86_cpu *cpu = &m->cpu;
    if (!fpu_usable(cpu)) return X86_FAULT;
    return x86_write(m, x86_linear(cpu, in), 4, cpu->fpu.mxcsr) ? X86_NEXT : X86_FAULT;
}
