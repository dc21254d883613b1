/*
 * Builds a long-mode guest directly on the KVM ioctls and generates the small machine-code
 * programs it runs. The caller fills zeroed guest memory with write_long_mode_tables, since create
 * points CR3 and the GDT register at fixed addresses in it, and then places a program with
 * load_code. From there run drives step, which enters the guest once and answers its port I/O
 * through the kvm_run area shared with the kernel. The generators return position-independent code
 * that relies on the register state set_boot_registers leaves, such as a clear direction flag.
 */
#include "raw_kvm.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace raw_kvm {

namespace {

void put64(uint8_t *mem, uint64_t addr, uint64_t value) {
    memcpy(mem + addr, &value, sizeof value);
}

// Appends the value lowest byte first, the order x86 immediates use: 0x12345678 becomes 78 56 34
// 12.
void put32(std::vector<uint8_t> &code, uint32_t value) {
    for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void flat_segment(kvm_segment *s, uint16_t selector, uint8_t type, bool code) {
    s->base = 0;
    s->limit = 0xFFFFFFFF;
    s->selector = selector;
    s->type = type;
    s->present = 1;
    s->dpl = 0;
    // A 64-bit code segment needs l set and db clear; both set together is a reserved combination.
    s->db = code ? 0 : 1;
    s->s = 1;
    s->l = code ? 1 : 0;
    s->g = 1;
    s->avl = 0;
    s->unusable = 0;
}

bool set_boot_registers(machine *m) {
    kvm_regs regs{};
    // Bit 1 of RFLAGS is fixed at one. The rest stay clear, so interrupts are off and lodsb and
    // stosb move upwards.
    regs.rflags = 0x2;
    regs.rip = kEntry;
    regs.rsp = 0x90000;
    regs.rsi = 0x10000;
    return ioctl(m->vcpu_fd, KVM_SET_REGS, &regs) == 0;
}

}  // namespace

void write_long_mode_tables(uint8_t *mem) {
    put64(mem, 0x70000, 0x71003);
    // The low bits 3 mark an entry present and writable. Each of the four entries covers 1 GiB, so
    // together they map the first 4 GiB.
    for (uint64_t k = 0; k < 4; k++) put64(mem, 0x71000 + 8 * k, (0x72000 + 0x1000 * k) | 3);
    for (uint64_t k = 0; k < 4; k++) {
        // 0x83 is present, writable and large page, so the walk ends here with 2 MiB pages. For k
        // = 1, j = 0 the entry is 512 << 21 = 0x40000000, the start of the second GiB, mapped to
        // itself.
        for (uint64_t j = 0; j < 512; j++) put64(mem, 0x72000 + 0x1000 * k + 8 * j, ((k * 512 + j) << 21) | 0x83);
    }
    put64(mem, 0x76000, 0);
    // Selector 0x08 is the 64-bit code segment and 0x10 the writable data segment. They must agree
    // with the hidden segment state that create loads through flat_segment.
    put64(mem, 0x76008, 0x00209a0000000000ull);
    put64(mem, 0x76010, 0x0000920000000000ull);
}

// KVM takes the memory slot only if mem and mem_size are page-aligned. The kernel uses the buffer
// in place, so it must stay mapped for as long as the guest runs.
bool create(machine *m, uint8_t *mem, uint64_t mem_size) {
    m->mem = mem;
    m->mem_size = mem_size;
    m->kvm_fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (m->kvm_fd < 0) return false;
    m->vm_fd = ioctl(m->kvm_fd, KVM_CREATE_VM, 0);
    if (m->vm_fd < 0) return false;
    ioctl(m->vm_fd, KVM_SET_TSS_ADDR, 0xFFFBD000ul);
    kvm_userspace_memory_region region{};
    region.slot = 0;
    region.guest_phys_addr = 0;
    region.memory_size = mem_size;
    region.userspace_addr = reinterpret_cast<uint64_t>(mem);
    if (ioctl(m->vm_fd, KVM_SET_USER_MEMORY_REGION, &region) < 0) return false;
    m->vcpu_fd = ioctl(m->vm_fd, KVM_CREATE_VCPU, 0);
    if (m->vcpu_fd < 0) return false;
    int size = ioctl(m->kvm_fd, KVM_GET_VCPU_MMAP_SIZE, 0);
    m->run_size = size > 0 ? static_cast<size_t>(size) : 4096;
    void *run = mmap(nullptr, m->run_size, PROT_READ | PROT_WRITE, MAP_SHARED, m->vcpu_fd, 0);
    if (run == MAP_FAILED) return false;
    m->run = static_cast<kvm_run *>(run);

    kvm_sregs sregs;
    // Reading the state first keeps valid values in the fields not set below, such as the task
    // register and APIC base.
    if (ioctl(m->vcpu_fd, KVM_GET_SREGS, &sregs) < 0) return false;
    flat_segment(&sregs.cs, 0x08, 0xA, true);
    flat_segment(&sregs.ds, 0x10, 0x2, false);
    sregs.es = sregs.fs = sregs.gs = sregs.ss = sregs.ds;
    sregs.gdt.base = 0x76000;
    // The limit is the last valid byte: three 8-byte descriptors give 24 - 1 = 0x17.
    sregs.gdt.limit = 0x17;
    sregs.idt.base = 0;
    // With an empty IDT no exception can be delivered, so a guest fault escalates to a triple
    // fault and step reports shutdown.
    sregs.idt.limit = 0;
    sregs.cr0 = 0x80050033;
    sregs.cr3 = 0x70000;
    sregs.cr4 = 0x620;
    // Long mode enable and long mode active are both set, matching the paging bit in CR0 and PAE
    // in CR4; KVM needs these to be consistent.
    sregs.efer = 0x500;
    if (ioctl(m->vcpu_fd, KVM_SET_SREGS, &sregs) < 0) return false;
    return set_boot_registers(m);
}

// The size is not checked here: the code must fit between kEntry and the end of guest memory.
bool load_code(machine *m, const std::vector<uint8_t> &code) {
    memcpy(m->mem + kEntry, code.data(), code.size());
    return set_boot_registers(m);
}

exit_kind step(machine *m, uint8_t in_value) {
    if (ioctl(m->vcpu_fd, KVM_RUN, 0) < 0) return errno == EINTR ? exit_kind::interrupted : exit_kind::failed;
    kvm_run *r = m->run;
    switch (r->exit_reason) {
        case KVM_EXIT_IO: {
            uint8_t *data = reinterpret_cast<uint8_t *>(r) + r->io.data_offset;
            if (r->io.direction == KVM_EXIT_IO_OUT) {
                // The volatile read keeps the compiler from dropping the load, so an OUT costs a
                // real access to the shared page.
                volatile uint8_t sink = data[0];
                (void)sink;
            } else {
                // The guest sees these bytes in al only when the next KVM_RUN completes the
                // instruction.
                memset(data, in_value, r->io.size);
            }
            return exit_kind::io;
        }
        case KVM_EXIT_HLT: return exit_kind::hlt;
        case KVM_EXIT_SHUTDOWN: return exit_kind::shutdown;
        default: return exit_kind::other;
    }
}

// The stop flag is tested only between calls to step, so a guest that makes no exits must also be
// forced out of KVM_RUN. Interrupted and other exits are retried without counting towards
// max_exits. The value stored in served is this call's own count, starting again from 1 each time.
uint64_t run(machine *m, uint64_t max_exits, uint8_t in_value, const int *stop, uint64_t *served) {
    uint64_t exits = 0;
    while (exits < max_exits) {
        if (stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE)) break;
        const exit_kind kind = step(m, in_value);
        if (kind == exit_kind::io) {
            exits++;
            if (served != nullptr) __atomic_store_n(served, exits, __ATOMIC_RELEASE);
        } else if (kind == exit_kind::interrupted || kind == exit_kind::other) {
            continue;
        } else {
            break;
        }
    }
    return exits;
}

// A count of 0 is not an empty loop: dec ecx wraps to 0xFFFFFFFF and the body runs 2^32 times. The
// same holds for in_loop and instruction_loop. The jump of 0xFB is -5, back over out (1 byte), dec
// (2) and jnz (2).
std::vector<uint8_t> out_loop(uint32_t count) {
    std::vector<uint8_t> c = {0x66, 0xBA, 0xF8, 0x03, 0xB9};  // mov dx, 0x3f8; mov ecx, count
    put32(c, count);
    c.insert(c.end(), {0xEE, 0xFF, 0xC9, 0x75, 0xFB, 0xF4});  // out dx, al; dec ecx; jnz; hlt
    return c;
}

std::vector<uint8_t> in_loop(uint32_t count) {
    std::vector<uint8_t> c = {0x66, 0xBA, 0xFD, 0x03, 0xB9};  // mov dx, 0x3fd; mov ecx, count
    put32(c, count);
    c.insert(c.end(), {0xEC, 0xFF, 0xC9, 0x75, 0xFB, 0xF4});  // in al, dx; dec ecx; jnz; hlt
    return c;
}

std::vector<uint8_t> instruction_loop(uint32_t count) {
    std::vector<uint8_t> c = {0x66, 0xBA, 0xF8, 0x03, 0xB9};  // mov dx, 0x3f8; mov ecx, count
    put32(c, count);
    c.insert(c.end(), {0xFF, 0xC9, 0x75, 0xFC, 0xEE, 0xF4});  // dec ecx; jnz; out dx, al; hlt
    return c;
}

// The lea displacement counts from the end of that 7-byte instruction: 7 + 13 = 20, the length of
// the code and so the first text byte. With a count of 0 the guest reads the NUL at once and halts
// without an OUT.
std::vector<uint8_t> text_loop(uint32_t count) {
    std::vector<uint8_t> c = {
        0x48, 0x8D, 0x35, 0x0D, 0x00, 0x00, 0x00,  // lea rsi, [rip + 13]: the text after the hlt
        0xAC,                                      // next: lodsb
        0x84, 0xC0,                                //       test al, al
        0x74, 0x07,                                //       je done
        0x66, 0xBA, 0xF8, 0x03,                    //       mov dx, 0x3f8
        0xEE,                                      //       out dx, al
        0xEB, 0xF4,                                //       jmp next
        0xF4,                                      // done: hlt
    };
    c.insert(c.end(), count, 'a');
    c.push_back(0);
    return c;
}

std::vector<uint8_t> banner_like() {
    std::vector<uint8_t> c = {
        0x48, 0xC7, 0xC4, 0x00, 0x00, 0x09, 0x00,  // mov rsp, 0x90000
        0x66, 0xBA, 0xFB, 0x03, 0xB0, 0x80, 0xEE,  // LCR = 0x80
        0x66, 0xBA, 0xF8, 0x03, 0xB0, 0x01, 0xEE,  // divisor low = 1
        0x66, 0xBA, 0xF9, 0x03, 0x30, 0xC0, 0xEE,  // divisor high = 0
        0x66, 0xBA, 0xFB, 0x03, 0xB0, 0x03, 0xEE,  // LCR = 0x03
        0x66, 0xBA, 0xF9, 0x03, 0x30, 0xC0, 0xEE,  // IER = 0
    };
    // Appending works because text_loop finds its text relative to rip. Its 81 OUTs and the 5
    // above make 86.
    const std::vector<uint8_t> text = text_loop(81);
    c.insert(c.end(), text.begin(), text.end());
    return c;
}

// Bit 0 of the IN answer decides whether poll goes on to data: 0x61 and 0x0D have it set, while
// 0x0A does not, so that answer polls for ever. Otherwise each byte is stored one address higher,
// and guest memory above the buffer must have room for as many bytes as are served.
std::vector<uint8_t> receive_loop() {
    std::vector<uint8_t> c = {0x48, 0xB9};  // mov rcx, -2^40
    put32(c, 0);
    // The high half makes rcx 0xFFFFFF0000000000. As jge compares signed values, the 0x3f limit is
    // reached only after 2^40 + 63 stores.
    put32(c, 0xFFFFFF00);
    c.insert(c.end(), {
        0x48, 0x8D, 0x3D, 0x00, 0x10, 0x00, 0x00,  // lea rdi, [rip + 0x1000]: a free buffer
        0x66, 0xBA, 0xFD, 0x03,                    // poll: mov dx, 0x3fd
        0xEC,                                      //       in al, dx
        0xA8, 0x01,                                //       test al, 1
        0x75, 0x04,                                //       jne data
        0xF3, 0x90,                                //       pause
        0xEB, 0xF3,                                //       jmp poll
        0x66, 0xBA, 0xF8, 0x03,                    // data: mov dx, 0x3f8
        0xEC,                                      //       in al, dx
        0xEE,                                      //       out dx, al
        0x3C, 0x0A,                                //       cmp al, 0xa
        0x74, 0x10,                                //       je end
        0x3C, 0x0D,                                //       cmp al, 0xd
        0x74, 0x0C,                                //       je end
        0x48, 0x83, 0xF9, 0x3F,                    //       cmp rcx, 0x3f
        0x7D, 0xDF,                                //       jge poll
        0xAA,                                      //       stosb
        0x48, 0xFF, 0xC1,                          //       inc rcx
        0xEB, 0xD9,                                //       jmp poll
        0xF4,                                      // end:  hlt
    });
    return c;
}

// The offset 0xFE is -2, the length of the jump itself. As nothing is counted, max_exits cannot
// end a run of this program.
std::vector<uint8_t> spin() {
    return {0xEB, 0xFE};
}

// The jne has offset 0, so both outcomes reach pause and no IN answer leaves the loop.
std::vector<uint8_t> idle_poll() {
    return {
        0x66, 0xBA, 0xFD, 0x03,  // poll: mov dx, 0x3fd
        0xEC,                    //       in al, dx
        0xA8, 0x01,              //       test al, 1
        0x75, 0x00,              //       jne (next)
        0xF3, 0x90,              //       pause
        0xEB, 0xF3,              //       jmp poll
    };
}

// KVM does not clear the flag, so it must be switched off before the guest can run again. Until
// then each step returns interrupted and run keeps retrying unless its stop flag is set. The run
// area must already be mapped by create.
void set_immediate_exit(machine *m, bool on) {
    __atomic_store_n(&m->run->immediate_exit, on ? 1 : 0, __ATOMIC_RELEASE);
}

}  // namespace raw_kvm
