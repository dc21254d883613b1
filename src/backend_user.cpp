// The instruction interpreter: runs guest code on the worker thread without a
// hypervisor.  It decodes exactly the x86-64 forms the built-in console guest
// uses and a few more; every other opcode is a slow one-byte no-op.  There is
// no paging, stack, interrupt or exception: addresses held in registers are
// guest physical, that is offsets into guest RAM, which is read and written
// in place.  Nothing is allocated and nothing is cached between instructions.
//
// The guest controls every byte it executes and every register it loads, so
// each guest address is tested against the end of RAM before it is used, in
// unsigned 64-bit arithmetic: an address that wrapped below zero is outside.
#include <string.h>

#include "boot_cpu_state.h"
#include "byte_order.h"
#include "exit_reason.h"
#include "idle_poll.h"
#include "idle_sleep.h"
#include "idle_wait.h"
#include "nimbrava-vm.h"
#include "shared_state.h"

namespace {

constexpr unsigned kPauseSleepUs = 500;
constexpr unsigned kHaltSleepUs = 1000;
constexpr unsigned kUnsupportedSleepUs = 1000;

// The guest picks the address freely: a byte outside RAM is neither read nor
// written, and the caller skips the access.
bool guest_byte(const vm_instance *vm, uint64_t addr, uint8_t *out) {
    if (addr >= vm->guest_mem_size) return false;
    *out = vm->guest_mem[addr];
    return true;
}

bool guest_store_byte(vm_instance *vm, uint64_t addr, uint8_t value) {
    if (addr >= vm->guest_mem_size) return false;
    vm->guest_mem[addr] = value;
    return true;
}

// Instruction bytes after the opcode are fetched only once the whole
// instruction is known to lie inside RAM.  `room` counts the bytes from the
// opcode to the end of RAM and is at least 1 (the opcode itself is inside).
// An instruction that does not fit is not executed: the run ends as for one
// that starts outside RAM, with rip still on its first prefix.
bool fits(uint64_t room, uint64_t length) {
    return length <= room;
}

// Displacements, sign-extended to 64 bits; adding them wraps modulo 2^64.
uint64_t sext8(uint8_t byte) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte)));
}

uint64_t sext32(const uint8_t *bytes) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(load32(bytes))));
}

void set_low8(uint64_t &reg, uint8_t value) {
    reg = (reg & ~uint64_t{0xFF}) | value;
}

void set_low16(uint64_t &reg, uint16_t value) {
    reg = (reg & ~uint64_t{0xFFFF}) | value;
}

void set_low32(uint64_t &reg, uint32_t value) {
    reg = (reg & ~uint64_t{0xFFFFFFFF}) | value;
}

// The register that x86 numbers 0..7 (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi)
// in the low three bits of B8+r; the record keeps another order.
uint64_t &gpr(vcpu_regs &r, unsigned x86_number) {
    switch (x86_number & 7) {
        case 0: return r.rax;
        case 1: return r.rcx;
        case 2: return r.rdx;
        case 3: return r.rbx;
        case 4: return r.rsp;
        case 5: return r.rbp;
        case 6: return r.rsi;
        default: return r.rdi;
    }
}

// The two condition flags: equal stands for the zero flag, less for "sign
// differs from overflow".  Between runs they are kept in rflags (ZF, and SF
// with OF clear), so a stop that falls between a compare and its branch does
// not change where the guest goes after the restart.
constexpr uint64_t kZeroFlag = 1u << 6;
constexpr uint64_t kSignFlag = 1u << 7;
constexpr uint64_t kOverflowFlag = 1u << 11;

struct conditions {
    bool equal = false;
    bool less = false;

    static conditions from_rflags(uint64_t rflags) {
        conditions c;
        c.equal = (rflags & kZeroFlag) != 0;
        c.less = ((rflags & kSignFlag) != 0) != ((rflags & kOverflowFlag) != 0);
        return c;
    }

    uint64_t into_rflags(uint64_t rflags) const {
        rflags &= ~(kZeroFlag | kSignFlag | kOverflowFlag);
        return rflags | (equal ? kZeroFlag : 0) | (less ? kSignFlag : 0);
    }

    // cmp a, b with both operands taken as signed values of their width.
    void compare(int64_t a, int64_t b) {
        equal = a == b;
        less = a < b;
    }

    // test: the flags of a AND b, sign taken from bit 7.
    void test8(uint8_t result) {
        equal = result == 0;
        less = (result & 0x80) != 0;
    }
};

uint8_t modrm_mod(uint8_t modrm) {
    return modrm >> 6;
}

uint8_t modrm_reg(uint8_t modrm) {
    return (modrm >> 3) & 7;
}

uint8_t modrm_rm(uint8_t modrm) {
    return modrm & 7;
}

}  // namespace

int backend_user_init(vm_instance *vm) {
    // Registers only: this interpreter has no segments and no cr4 or efer.
    const boot_cpu_state boot = boot_cpu_state_of(vm);
    vm->regs = vcpu_regs{};
    vm->regs.rsp = boot.rsp;
    vm->regs.rflags = boot.rflags;
    vm->regs.rsi = boot.rsi;
    vm->regs.cr3 = boot.cr3;
    vm->regs.cr0 = boot.cr0;
    vm->regs.rip = boot.rip;
    return 0;
}

namespace {

// A guest IN; a guest that only polls an empty console has its read held
// (idle_poll.h), as under KVM.
uint32_t port_in(vm_instance *vm, uint16_t port, int size, uint32_t *empty_reads) {
    uint32_t value = devices_handle_in(vm, port, size);
    if (idle_poll_note(empty_reads, true, port, value)) idle_poll_hold(vm, size, value, kIdleHoldUs, &value);
    return value;
}

// The run loop proper.  Every way out without a stop request is the guest
// leaving RAM: running or jumping past its end, or an instruction that does
// not fit below it.
int interpret(vm_instance *vm) {
    if (stop_is_requested(vm)) return 0;

    vcpu_regs &r = vm->regs;
    uint8_t *const mem = vm->guest_mem;
    const uint64_t mem_size = vm->guest_mem_size;
    conditions flags = conditions::from_rflags(r.rflags);
    // Every way out of the run, early returns included, keeps the flags.
    struct keep_flags {
        vcpu_regs &r;
        const conditions &flags;
        ~keep_flags() { r.rflags = flags.into_rflags(r.rflags); }
    } keep{r, flags};
    // The run of empty line-status reads of a guest polling an idle console.
    uint32_t empty_reads = 0;
    // p is the byte being decoded; at each instruction start it equals rip,
    // so every early return below leaves rip on the instruction's first
    // prefix and the next run begins there again.
    uint64_t p = r.rip;

    for (;;) {
        // The guest picks rip freely (a jump target may be anything): running
        // or jumping outside RAM ends the run.
        if (p >= mem_size) return 0;

        bool operand_size = false;
        bool repeat = false;
        bool rex_w = false;
        for (;;) {
            const uint8_t b = mem[p];
            if (b == 0x66) {
                operand_size = true;
            } else if (b == 0xF3) {
                repeat = true;
            } else if ((b & 0xF0) == 0x40) {
                rex_w = rex_w || (b & 0x08) != 0;
            } else {
                break;
            }
            if (p + 1 >= mem_size) return 0;  // a prefix as the last byte of RAM
            ++p;
            // Prefixes may come in any number, so one instruction can span
            // all of guest RAM: a stop is honoured here too, or a guest could
            // hold vm_stop for as long as a scan of gigabytes takes.
            if (stop_is_requested(vm)) return 0;
        }

        const uint8_t op = mem[p];
        const uint8_t *const ins = mem + p;  // the opcode, inside RAM
        const uint64_t room = mem_size - p;
        uint64_t next;  // end of the instruction, or a jump target

        switch (op) {
            case 0x0F: {
                if (!fits(room, 2)) return 0;
                const uint8_t op2 = ins[1];
                if (op2 != 0x84 && op2 != 0x85) {
                    next = p + 2;  // any other two-byte opcode: nothing
                    break;
                }
                if (!fits(room, 6)) return 0;
                // je rel32 (0F 84) / jne rel32 (0F 85)
                const uint64_t end = p + 6;
                next = flags.equal == (op2 == 0x84) ? end + sext32(ins + 2) : end;
                break;
            }
            case 0x30:
                if (!fits(room, 2)) return 0;
                if (ins[1] == 0xC0) {  // xor al, al: al = 0
                    set_low8(r.rax, 0);
                    flags.equal = true;
                    flags.less = false;
                }
                next = p + 2;
                break;
            case 0x31:
                if (!fits(room, 2)) return 0;
                if (ins[1] == 0xC0 || ins[1] == 0xC9) {  // xor eax, eax / xor ecx, ecx: all 64 bits = 0
                    (ins[1] == 0xC0 ? r.rax : r.rcx) = 0;
                    flags.equal = true;
                    flags.less = false;
                }
                next = p + 2;
                break;
            case 0x3C:  // cmp al, imm8
                if (!fits(room, 2)) return 0;
                flags.compare(static_cast<int8_t>(r.rax), static_cast<int8_t>(ins[1]));
                next = p + 2;
                break;
            case 0x3D:  // cmp eax, imm32 (REX.W ignored)
                if (!fits(room, 5)) return 0;
                flags.compare(static_cast<int32_t>(r.rax), static_cast<int32_t>(load32(ins + 1)));
                next = p + 5;
                break;
            case 0x74:  // je rel8
            case 0x75:  // jne rel8
            case 0x7D:  // jge rel8: taken when not less
            {
                if (!fits(room, 2)) return 0;
                const bool taken = op == 0x74 ? flags.equal : op == 0x75 ? !flags.equal : !flags.less;
                next = taken ? p + 2 + sext8(ins[1]) : p + 2;
                break;
            }
            case 0x80: {
                // cmp byte [rsi], imm8 (mod 00) / cmp byte [rsi+disp8], imm8
                // (mod 01); only the mod field changes the length.
                if (!fits(room, 2)) return 0;
                const uint8_t modrm = ins[1];
                const uint64_t length = modrm_mod(modrm) == 1 ? 4 : 3;
                if (!fits(room, length)) return 0;
                if (modrm_rm(modrm) == 6 && modrm_mod(modrm) <= 1 && modrm_reg(modrm) == 7) {
                    // The guest picks rsi and disp8 freely: a byte outside
                    // RAM, also after a wrap below zero, is not compared.
                    const uint64_t addr = modrm_mod(modrm) == 0 ? r.rsi : r.rsi + sext8(ins[2]);
                    uint8_t byte;
                    if (guest_byte(vm, addr, &byte)) {
                        flags.compare(static_cast<int8_t>(byte), static_cast<int8_t>(ins[length - 1]));
                    }
                }
                next = p + length;
                break;
            }
            case 0x83:  // cmp rcx, imm8 sign-extended (reg 7, rm 1, any mod)
                if (!fits(room, 3)) return 0;
                if (modrm_reg(ins[1]) == 7 && modrm_rm(ins[1]) == 1) {
                    flags.compare(static_cast<int64_t>(r.rcx), static_cast<int8_t>(ins[2]));
                }
                next = p + 3;
                break;
            case 0x84:  // test al, al
                if (!fits(room, 2)) return 0;
                if (ins[1] == 0xC0) flags.test8(static_cast<uint8_t>(r.rax));
                next = p + 2;
                break;
            case 0x85:  // test r/m, r: only clears equal, reads nothing
                if (!fits(room, 2)) return 0;
                flags.equal = false;
                next = p + 2;
                break;
            case 0x8D: {
                // lea reg, [rip+disp32]: mod and rm are not examined
                if (!fits(room, 6)) return 0;
                const uint64_t addr = p + 6 + sext32(ins + 2);
                switch (modrm_reg(ins[1])) {
                    case 0: r.rax = addr; break;
                    case 6: r.rsi = addr; break;
                    case 7: r.rdi = addr; break;
                    default: break;
                }
                next = p + 6;
                break;
            }
            case 0x90:  // pause (F3 90): wait a little; nop without the repeat mark
                if (repeat) idle_sleep_us(kPauseSleepUs);
                next = p + 1;
                break;
            case 0xA8:  // test al, imm8
                if (!fits(room, 2)) return 0;
                flags.test8(static_cast<uint8_t>(r.rax) & ins[1]);
                next = p + 2;
                break;
            case 0xAA:  // stosb: [rdi] = al, rdi += 1; one byte even with rep
                // The guest picks rdi freely: outside RAM nothing is stored.
                if (guest_store_byte(vm, r.rdi, static_cast<uint8_t>(r.rax))) r.rdi += 1;
                next = p + 1;
                break;
            case 0xAC: {  // lodsb: al = [rsi], rsi += 1; one byte even with rep
                // The guest picks rsi freely: outside RAM nothing is loaded.
                uint8_t byte;
                if (guest_byte(vm, r.rsi, &byte)) {
                    set_low8(r.rax, byte);
                    r.rsi += 1;
                }
                next = p + 1;
                break;
            }
            case 0xB0:  // mov al, imm8
            case 0xB1:
            case 0xB2:  // mov dl, imm8
            case 0xB3:
            case 0xB4:
            case 0xB5:
            case 0xB6:
            case 0xB7:
                if (!fits(room, 2)) return 0;
                if (op == 0xB0) set_low8(r.rax, ins[1]);
                if (op == 0xB2) set_low8(r.rdx, ins[1]);
                next = p + 2;
                break;
            case 0xB8:
            case 0xB9:
            case 0xBA:
            case 0xBB:
            case 0xBC:
            case 0xBD:
            case 0xBE:
            case 0xBF:
                if (operand_size) {  // mov ax, imm16 / mov dx, imm16; decides even with REX.W
                    if (!fits(room, 3)) return 0;
                    if (op == 0xB8) set_low16(r.rax, load16(ins + 1));
                    if (op == 0xBA) set_low16(r.rdx, load16(ins + 1));
                    next = p + 3;
                } else if (rex_w) {  // mov r64, imm64
                    if (!fits(room, 9)) return 0;
                    gpr(r, op) = load64(ins + 1);
                    next = p + 9;
                } else {  // mov eax/ecx/edx/esp, imm32, zero-extended
                    if (!fits(room, 5)) return 0;
                    if (op == 0xB8 || op == 0xB9 || op == 0xBA || op == 0xBC) gpr(r, op) = load32(ins + 1);
                    next = p + 5;
                }
                break;
            case 0xC6:  // mov byte [rdi], imm8 (C6 07); other ModRM forms store nothing
                if (!fits(room, 3)) return 0;
                // The guest picks rdi freely: outside RAM nothing is stored.
                if (ins[1] == 0x07) guest_store_byte(vm, r.rdi, ins[2]);
                next = p + 3;
                break;
            case 0xC7:  // mov rsp, imm32 (C7 C4), zero-extended; REX.W not examined
                if (!fits(room, 6)) return 0;
                if (ins[1] == 0xC4) r.rsp = load32(ins + 2);
                next = p + 6;
                break;
            case 0xE9:  // jmp rel32
                if (!fits(room, 5)) return 0;
                next = p + 5 + sext32(ins + 1);
                break;
            case 0xEB:  // jmp rel8
                if (!fits(room, 2)) return 0;
                next = p + 2 + sext8(ins[1]);
                break;
            // The guest picks dx freely: every 16-bit port number has a
            // meaning in the port map (unclaimed ones read as all ones).
            case 0xEC:  // in al, dx
                set_low8(r.rax, static_cast<uint8_t>(port_in(vm, static_cast<uint16_t>(r.rdx), 1, &empty_reads)));
                next = p + 1;
                break;
            case 0xED:  // in ax, dx (66 ED) / in eax, dx, bits 32..63 kept
                if (operand_size) {
                    set_low16(r.rax, static_cast<uint16_t>(port_in(vm, static_cast<uint16_t>(r.rdx), 2, &empty_reads)));
                } else {
                    set_low32(r.rax, port_in(vm, static_cast<uint16_t>(r.rdx), 4, &empty_reads));
                }
                next = p + 1;
                break;
            case 0xEE:  // out dx, al
                empty_reads = 0;
                devices_handle_out(vm, static_cast<uint16_t>(r.rdx), static_cast<uint8_t>(r.rax), 1);
                next = p + 1;
                break;
            case 0xEF:  // out dx, ax (66 EF) / out dx, eax
                empty_reads = 0;
                if (operand_size) {
                    devices_handle_out(vm, static_cast<uint16_t>(r.rdx), static_cast<uint16_t>(r.rax), 2);
                } else {
                    devices_handle_out(vm, static_cast<uint16_t>(r.rdx), static_cast<uint32_t>(r.rax), 4);
                }
                next = p + 1;
                break;
            case 0xF4:  // hlt: wait; a stop that came meanwhile ends the run on the hlt itself
                if (!idle_halt(vm, kHaltSleepUs, nullptr, nullptr)) return 0;
                next = p + 1;
                break;
            case 0xFF:  // inc rcx (FF C1), all 64 bits, wrapping; REX.W not examined
                if (!fits(room, 2)) return 0;
                if (ins[1] == 0xC1) r.rcx += 1;
                next = p + 2;
                break;
            default:  // unsupported: a one-byte no-op that costs a sleep
                idle_sleep_us(kUnsupportedSleepUs);
                next = p + 1;
                break;
        }

        r.rip = next;
        p = next;
        if (stop_is_requested(vm)) return 0;
    }
}

}  // namespace

int backend_user_run(vm_instance *vm) {
    interpret(vm);
    if (!stop_is_requested(vm)) exit_reason_note(vm, kExitLeftRam);
    return 0;
}

// Sequenced, then the wake: a worker in an idle hold or a hlt (which
// announce their wait first) either sees the stop or is woken.
void backend_user_stop(vm_instance *vm) {
    request_stop_sequenced(vm);
    idle_wait_wake(vm);
}

// The interpreter holds no resource of its own.
void backend_user_cleanup(vm_instance *) {}
