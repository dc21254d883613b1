// The CPU model.  It announces a baseline x86-64 (the features below and
// nothing else), so that neither a kernel nor a C library picks an
// instruction this interpreter lacks: no XSAVE, no AVX, no SSE3 or later, no
// local APIC (the 8259 pair is the interrupt controller), no MTRRs, no
// machine-check architecture.
//
// It also tells the truth about speculation: the interpreter executes
// nothing speculatively, so no transient-execution attack has anything to
// observe.  A kernel learns that in the two ways it looks: the processor
// signature is that of an in-order core the kernel knows never speculates,
// and IA32_ARCH_CAPABILITIES (announced in CPUID leaf 7) sets every "not
// affected" bit.  The kernel then leaves out PTI, buffer clearing with verw,
// retpolines and return-stack filling, which would only cost time here.
#include "cpu_model.h"

#include <string.h>

#include "clock.h"
#include "insn.h"
#include "mmu.h"

namespace {

constexpr uint32_t kMaxBasicLeaf = 7;
constexpr uint32_t kMaxExtendedLeaf = 0x80000008;

// "GenuineIntel", in EBX, EDX, ECX order: kernels and C libraries take
// their best-trodden paths for it, and every Intel-specific model-specific
// register they touch that this model lacks is read through a checked
// access (or is in the table below).
constexpr uint32_t kVendorEbx = 0x756E6547, kVendorEdx = 0x49656E69, kVendorEcx = 0x6C65746E;

// Family 6, model 0x1C, stepping 10: the in-order Atom core (Bonnell),
// which Linux's vulnerability tables list as speculating not at all.  It
// applies no errata workaround to it that this machine would need (its
// large-page erratum is for steppings up to 2), and its model-specific
// drivers all need features this model does not announce (MWAIT, the
// architectural performance counters).
constexpr uint32_t kSignature = 0x000106CA;
// The speculating model a test may ask for: family 6, model 0x0F, stepping
// 1, a plain Core 2, which a kernel mitigates in full.
constexpr uint32_t kSpeculatingSignature = 0x000006F1;
// CLFLUSH line size 8 x 8 bytes; one logical processor; APIC ID 0.
constexpr uint32_t kLeaf1Ebx = (1u << 16) | (8u << 8);

// Leaf 1 EDX: FPU, PSE, TSC, MSR, PAE, CX8, PGE, CMOV, PAT, CLFSH, FXSR,
// SSE, SSE2.  MMX is not announced until its instructions are implemented.
constexpr uint32_t kLeaf1Edx = (1u << 0) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) |
                               (1u << 13) | (1u << 15) | (1u << 16) | (1u << 19) | (1u << 24) | (1u << 25) |
                               (1u << 26);
// Leaf 1 ECX: CX16 (cmpxchg16b), POPCNT.
constexpr uint32_t kLeaf1Ecx = (1u << 13) | (1u << 23);
// 0x80000001 EDX: SYSCALL, NX, 1 GiB pages, RDTSCP, LM.  ECX: LAHF/SAHF.
constexpr uint32_t kExtendedEdx = (1u << 11) | (1u << 20) | (1u << 26) | (1u << 27) | (1u << 29);
constexpr uint32_t kExtendedEcx = 1u << 0;
// Leaf 7 EDX: IA32_ARCH_CAPABILITIES exists.
constexpr uint32_t kLeaf7Edx = 1u << 29;
// 0x80000007 EDX: the TSC is invariant (it follows the host's monotonic clock).
constexpr uint32_t kInvariantTsc = 1u << 8;
// 0x80000008 EAX: 40 physical and 48 linear address bits.
constexpr uint32_t kAddressSizes = 0x3028;

constexpr char kBrand[48] = "Nimbrava system interpreter";

uint32_t brand_word(unsigned index) {
    uint32_t word;
    memcpy(&word, kBrand + 4 * index, 4);
    return word;
}

// MSR numbers.
constexpr uint32_t kMsrTsc = 0x10;
constexpr uint32_t kMsrPlatformId = 0x17;
constexpr uint32_t kMsrUcodeRev = 0x8B;
constexpr uint32_t kMsrSysenterCs = 0x174;
constexpr uint32_t kMsrSysenterEsp = 0x175;
constexpr uint32_t kMsrSysenterEip = 0x176;
constexpr uint32_t kMsrArchCapabilities = 0x10A;
constexpr uint32_t kMsrMiscEnable = 0x1A0;
constexpr uint32_t kMsrPat = 0x277;
constexpr uint32_t kMsrEfer = 0xC0000080;
constexpr uint32_t kMsrStar = 0xC0000081;
constexpr uint32_t kMsrLstar = 0xC0000082;
constexpr uint32_t kMsrCstar = 0xC0000083;
constexpr uint32_t kMsrSfmask = 0xC0000084;
constexpr uint32_t kMsrFsBase = 0xC0000100;
constexpr uint32_t kMsrGsBase = 0xC0000101;
constexpr uint32_t kMsrKernelGsBase = 0xC0000102;
constexpr uint32_t kMsrTscAux = 0xC0000103;

// IA32_ARCH_CAPABILITIES: not affected by rogue data cache loads
// (Meltdown, bit 0), no L1D flush needed on VM entry (3), speculative store
// bypass (4), microarchitectural data sampling (5), machine checks on page
// size changes (6), TSX asynchronous aborts (8), MMIO stale data (13-15),
// branch history injection (20), post-barrier RSB predictions (24), gather
// data sampling (26), register file data sampling (27), indirect target
// selection (62).  No bit that announces a control MSR (TSX_CTRL,
// FB_CLEAR_CTRL, GDS_CTRL) or a mitigation to run (IBRS_ALL, RSBA, RRSBA,
// FB_CLEAR, RFDS_CLEAR).
constexpr uint64_t kArchCapabilities = (1ull << 0) | (1ull << 3) | (1ull << 4) | (1ull << 5) | (1ull << 6) |
                                       (1ull << 8) | (1ull << 13) | (1ull << 14) | (1ull << 15) | (1ull << 20) |
                                       (1ull << 24) | (1ull << 26) | (1ull << 27) | (1ull << 62);

// EFER bits software may set: SCE, LME, NXE (LMA is the processor's).
constexpr uint64_t kEferWritable = kEferSCE | kEferLME | kEferNXE;
// IA32_MISC_ENABLE: fast strings.
constexpr uint64_t kMiscEnableFastStrings = 1;

bool valid_pat(uint64_t pat) {
    for (int i = 0; i < 8; i++) {
        const uint64_t type = (pat >> (8 * i)) & 0xFF;
        if (type == 2 || type == 3 || type > 7) return false;
    }
    return true;
}

}  // namespace

x86_cpuid_result x86_cpuid(uint32_t leaf, uint32_t subleaf, bool speculating) {
    switch (leaf) {
        case 0: return {kMaxBasicLeaf, kVendorEbx, kVendorEcx, kVendorEdx};
        case 1: return {speculating ? kSpeculatingSignature : kSignature, kLeaf1Ebx, kLeaf1Ecx, kLeaf1Edx};
        case 7:
            // Subleaf 0 only (EAX: no further subleaves).
            if (subleaf != 0 || speculating) return {0, 0, 0, 0};
            return {0, 0, 0, kLeaf7Edx};
        case 0x80000000: return {kMaxExtendedLeaf, 0, 0, 0};
        case 0x80000001: return {0, 0, kExtendedEcx, kExtendedEdx};
        case 0x80000002:
        case 0x80000003:
        case 0x80000004: {
            const unsigned base = (leaf - 0x80000002) * 4;
            return {brand_word(base), brand_word(base + 1), brand_word(base + 2), brand_word(base + 3)};
        }
        case 0x80000007: return {0, 0, 0, kInvariantTsc};
        case 0x80000008: return {kAddressSizes, 0, 0, 0};
        default: break;
    }
    // Leaves 2-6 and the other extended leaves exist and announce nothing
    // (no cache or topology description); leaves beyond the maxima answer
    // zero too.
    return {0, 0, 0, 0};
}

uint64_t x86_read_tsc(x86_machine *m) {
    const uint64_t elapsed = m->tsc_frozen ? 0 : x86_now_ns() - m->tsc_epoch_ns;
    return elapsed + static_cast<uint64_t>(m->cpu.tsc_offset);
}

bool x86_read_msr(x86_machine *m, uint32_t msr, uint64_t *value) {
    const x86_cpu &cpu = m->cpu;
    switch (msr) {
        case kMsrTsc: *value = x86_read_tsc(m); return true;
        case kMsrPlatformId: *value = 0; return true;
        case kMsrUcodeRev: *value = 0; return true;
        case kMsrArchCapabilities:
            if (m->speculating_model) return x86_raise(&m->cpu, X86_GP, 0);
            *value = kArchCapabilities;
            return true;
        case kMsrSysenterCs: *value = cpu.sysenter_cs; return true;
        case kMsrSysenterEsp: *value = cpu.sysenter_esp; return true;
        case kMsrSysenterEip: *value = cpu.sysenter_eip; return true;
        case kMsrMiscEnable: *value = cpu.misc_enable; return true;
        case kMsrPat: *value = cpu.pat; return true;
        case kMsrEfer: *value = cpu.efer; return true;
        case kMsrStar: *value = cpu.star; return true;
        case kMsrLstar: *value = cpu.lstar; return true;
        case kMsrCstar: *value = cpu.cstar; return true;
        case kMsrSfmask: *value = cpu.sfmask; return true;
        case kMsrFsBase: *value = cpu.seg[X86_FS].base; return true;
        case kMsrGsBase: *value = cpu.seg[X86_GS].base; return true;
        case kMsrKernelGsBase: *value = cpu.kernel_gs_base; return true;
        case kMsrTscAux: *value = cpu.tsc_aux; return true;
        default: return x86_raise(&m->cpu, X86_GP, 0);
    }
}

bool x86_write_msr(x86_machine *m, uint32_t msr, uint64_t value) {
    x86_cpu *cpu = &m->cpu;
    const auto canonical = [&](uint64_t v) { return x86_canonical(v) || x86_raise(cpu, X86_GP, 0); };
    switch (msr) {
        case kMsrTsc: cpu->tsc_offset += static_cast<int64_t>(value - x86_read_tsc(m)); return true;
        case kMsrUcodeRev: return true;  // the microcode revision query writes 0 first
        case kMsrSysenterCs: cpu->sysenter_cs = value & 0xFFFF; return true;
        case kMsrSysenterEsp: if (!canonical(value)) return false; cpu->sysenter_esp = value; return true;
        case kMsrSysenterEip: if (!canonical(value)) return false; cpu->sysenter_eip = value; return true;
        case kMsrMiscEnable: cpu->misc_enable = value & kMiscEnableFastStrings; return true;
        case kMsrPat:
            if (!valid_pat(value)) return x86_raise(cpu, X86_GP, 0);
            cpu->pat = value;
            return true;
        case kMsrEfer: {
            if ((value & ~(kEferWritable | kEferLMA)) != 0) return x86_raise(cpu, X86_GP, 0);
            // Long mode stays on while paging is: LME cannot be cleared.
            if ((value & kEferLME) == 0 && (cpu->cr0 & kCr0PG) != 0) return x86_raise(cpu, X86_GP, 0);
            const uint64_t updated = (value & kEferWritable) | (cpu->efer & kEferLMA);
            if (((updated ^ cpu->efer) & kEferNXE) != 0) x86_tlb_flush(m);
            cpu->efer = updated;
            return true;
        }
        case kMsrStar: cpu->star = value; return true;
        case kMsrLstar: if (!canonical(value)) return false; cpu->lstar = value; return true;
        case kMsrCstar: if (!canonical(value)) return false; cpu->cstar = value; return true;
        case kMsrSfmask: cpu->sfmask = value & 0xFFFFFFFF; return true;
        case kMsrFsBase: if (!canonical(value)) return false; cpu->seg[X86_FS].base = value; return true;
        case kMsrGsBase: if (!canonical(value)) return false; cpu->seg[X86_GS].base = value; return true;
        case kMsrKernelGsBase: if (!canonical(value)) return false; cpu->kernel_gs_base = value; return true;
        case kMsrTscAux: cpu->tsc_aux = value & 0xFFFFFFFF; return true;
        default: return x86_raise(cpu, X86_GP, 0);
    }
}
