// The decoder: prefixes, REX, the opcode through the encoding maps, ModRM,
// SIB, displacement and immediates, into an x86_insn.  Only 64-bit mode is
// decoded: the machine never leaves it.
#include <string.h>

#include "insn.h"
#include "mmu.h"

namespace {

constexpr unsigned kMaxLength = 15;

// The instruction's bytes, fetched once up to 15; a byte beyond what could
// be fetched raises the fault of its page when the decoder needs it.
struct byte_source {
    x86_machine *m;
    uint64_t rip;
    uint8_t bytes[kMaxLength];
    unsigned fetched;
    unsigned at;
    bool failed;

    // The cursor `at` never passes `fetched`, and neither exceeds 15, so `bytes` cannot overrun.
    // The length check comes first: a sixteenth byte raises #GP even when its page is absent. Past
    // the prefetched bytes, each call fetches a single byte, so an instruction that ends just
    // before an unmapped page decodes without a fault.
    bool next(uint8_t *out) {
        if (at >= kMaxLength) {
            failed = true;
            x86_raise(&m->cpu, X86_GP, 0);  // longer than 15 bytes
            return false;
        }
        if (at >= fetched) {
            // Raises the fault of the page the missing byte is on.
            if (x86_fetch(m, rip + at, &bytes[at], 1) == 0) {
                failed = true;
                return false;
            }
            fetched = at + 1;
        }
        *out = bytes[at++];
        return true;
    }

    // Builds the value low byte first: 34 12 gives 0x1234. It is zero-extended, so callers that
    // need a sign add it themselves. On a fault `out` is left unwritten.
    bool little_endian(unsigned size, uint64_t *out) {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; i++) {
            uint8_t b;
            if (!next(&b)) return false;
            v |= static_cast<uint64_t>(b) << (8 * i);
        }
        *out = v;
        return true;
    }
};

// `reg_only`: the rm field names a register whatever mod says, and no SIB
// or displacement follows (mov to and from control and debug registers).
bool read_modrm(byte_source *src, x86_insn *in, bool reg_only) {
    uint8_t modrm;
    if (!src->next(&modrm)) return false;
    const uint8_t rex = in->rex;
    in->modrm = modrm;
    in->mod = reg_only ? 3 : modrm >> 6;
    in->reg = static_cast<uint8_t>(((modrm >> 3) & 7) | ((rex & 4) << 1));
    const uint8_t rm = modrm & 7;
    in->base = kNoRegister;
    in->index = kNoRegister;
    in->scale = 0;
    in->disp = 0;
    if (in->mod == 3) {
        in->rm = static_cast<uint8_t>(rm | ((rex & 1) << 3));
        return true;
    }
    in->rm = 0;
    unsigned disp_size = in->mod == 1 ? 1 : in->mod == 2 ? 4 : 0;
    if (rm == 4) {
        uint8_t sib;
        if (!src->next(&sib)) return false;
        in->scale = sib >> 6;
        const uint8_t index = static_cast<uint8_t>(((sib >> 3) & 7) | ((rex & 2) << 2));
        if (index != X86_RSP) in->index = index;
        const uint8_t base = sib & 7;
        if (base == 5 && in->mod == 0) {
            disp_size = 4;  // no base, disp32
        } else {
            in->base = static_cast<uint8_t>(base | ((rex & 1) << 3));
        }
    } else if (rm == 5 && in->mod == 0) {
        in->base = kRipBase;
        disp_size = 4;
    } else {
        in->base = static_cast<uint8_t>(rm | ((rex & 1) << 3));
    }
    if (disp_size != 0) {
        uint64_t d;
        if (!src->little_endian(disp_size, &d)) return false;
        in->disp = disp_size == 1 ? static_cast<int8_t>(d) : static_cast<int32_t>(d);
    }
    return true;
}

// The order of the tests is the precedence: with both 66 and REX.W the operand is 8 bytes, not 2.
unsigned operand_size(uint32_t form, const x86_insn *in) {
    if (form & kByteOp) return 1;
    if (form & kForce64) return 8;
    if (in->rex & 8) return 8;
    if (in->prefix66) return 2;
    return (form & kDefault64) ? 8 : 4;
}

bool read_immediates(byte_source *src, uint32_t form, x86_insn *in) {
    uint64_t v = 0;
    if (form & kImm8) {
        if (!src->little_endian(1, &v)) return false;
        in->imm = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v)));
    } else if (form & kImm8U) {
        if (!src->little_endian(1, &v)) return false;
        in->imm = v;
    } else if (form & kImm16) {
        if (!src->little_endian(2, &v)) return false;
        in->imm = v;
    } else if (form & kImmZ) {
        if (in->opsize == 2) {
            if (!src->little_endian(2, &v)) return false;
            in->imm = v;
        } else {
            // An 8-byte operand also takes only four immediate bytes, sign-extended: FF FF FF FF
            // becomes all 64 bits set.
            if (!src->little_endian(4, &v)) return false;
            in->imm = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
        }
    } else if (form & kImmV) {
        if (!src->little_endian(in->opsize, &v)) return false;
        in->imm = v;
    } else if (form & kMoffs) {
        // The offset is as wide as the address, so prefix 67 shortens it from 8 bytes to 4.
        if (!src->little_endian(in->addrsize, &v)) return false;
        in->imm = v;
    } else if (form & kImm16Imm8) {
        if (!src->little_endian(2, &v)) return false;
        in->imm = v;
        if (!src->little_endian(1, &v)) return false;
        in->imm2 = static_cast<uint16_t>(v);
    }
    return true;
}

}  // namespace

bool x86_decode(x86_machine *m, x86_insn *in) {
    byte_source src;
    src.m = m;
    src.rip = m->cpu.rip;
    src.at = 0;
    src.failed = false;
    src.fetched = x86_fetch(m, src.rip, src.bytes, kMaxLength);
    if (src.fetched == 0) return false;

    memset(in, 0, sizeof *in);
    in->segment = kX86NoSegment;
    in->addrsize = 8;
    uint8_t b;
    // Legacy prefixes in any order; a REX counts only right before the opcode.
    for (;;) {
        if (!src.next(&b)) return false;
        switch (b) {
            case 0x66: in->prefix66 = 1; in->rex = 0; continue;
            case 0x67: in->addrsize = 4; in->rex = 0; continue;
            case 0xF0: in->lock = 1; in->rex = 0; continue;
            case 0xF2: case 0xF3: in->rep = b; in->rex = 0; continue;
            case 0x64: in->segment = X86_FS; in->rex = 0; continue;
            case 0x65: in->segment = X86_GS; in->rex = 0; continue;
            // ES, CS, SS and DS overrides have no effect in 64-bit mode.
            case 0x26: case 0x2E: case 0x36: case 0x3E: in->rex = 0; continue;
            default: break;
        }
        if ((b & 0xF0) == 0x40) {
            in->rex = b;
            continue;
        }
        break;
    }
    const x86_encoding *enc = &kOneByteMap[b];
    if (b == 0x0F) {
        if (!src.next(&b)) return false;
        enc = &kTwoByteMap[b];
    }
    in->opcode = b;
    uint32_t form = enc->form;
    if ((form & kSsePrefix) != 0) {
        // The last of 66, F3 and F2 selects; F3/F2 take precedence over 66.
        const unsigned which = in->rep == 0xF3 ? 2 : in->rep == 0xF2 ? 3 : in->prefix66 ? 1 : 0;
        enc = &enc->group[which];
        form = enc->form | (form & ~kSsePrefix);
    }
    if (form & (kModrm | kGroup | kGroupMem)) {
        if (!read_modrm(&src, in, (form & kRegOnly) != 0)) return false;
        in->stack_operand = in->mod != 3 && (in->base == X86_RSP || in->base == X86_RBP) &&
                            in->segment == kX86NoSegment;
        if (form & kGroupMem) {
            const unsigned reg = in->reg & 7;
            const x86_encoding *chosen = in->mod == 3 && enc->group_reg != nullptr
                                             ? &enc->group_reg[reg * 8 + (in->rm & 7)]
                                             : &enc->group[reg];
            enc = chosen;
            form = enc->form | kModrm;
        } else if (form & kGroup) {
            enc = &enc->group[in->reg & 7];
            form = enc->form | (form & ~kGroup) | kModrm;
        }
    }
    if (enc->handler == nullptr) return x86_raise(&m->cpu, X86_UD);
    // LOCK makes sense only where memory is read, changed and written back.
    if (in->lock && ((form & kLockable) == 0 || (form & kModrm) == 0 || in->mod == 3)) {
        return x86_raise(&m->cpu, X86_UD);
    }
    if (form & kRegInOpcode) in->reg = static_cast<uint8_t>((b & 7) | ((in->rex & 1) << 3));
    in->opsize = static_cast<uint8_t>(operand_size(form, in));
    if (!read_immediates(&src, form, in)) return false;
    in->handler = enc->handler;
    in->mnemonic = enc->mnemonic;
    in->length = static_cast<uint8_t>(src.at);
    return true;
}
