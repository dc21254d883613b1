// The benchmark's own minimal KVM harness: what a machine costs with no
// library code at all.  It sets up the same long-mode environment as the
// library (identity page tables of 2 MiB pages, flat GDT, the same control
// registers) and serves port-I/O exits with nothing behind them, so its
// timings are the floors against which the library's figures are read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct kvm_run;

namespace raw_kvm {

constexpr uint64_t kEntry = 0x100200;

// Writes PML4 (0x70000), PDPT (0x71000), four page directories (0x72000..)
// and the GDT (0x76000) into guest memory that is already zero.
void write_long_mode_tables(uint8_t *mem);

struct machine {
    int kvm_fd = -1;
    int vm_fd = -1;
    int vcpu_fd = -1;
    kvm_run *run = nullptr;
    size_t run_size = 0;
    uint8_t *mem = nullptr;
    uint64_t mem_size = 0;
};

// Opens /dev/kvm and creates the VM and its vCPU over `mem`, in long mode at
// kEntry: KVM_CREATE_VM, SET_TSS_ADDR, SET_USER_MEMORY_REGION, CREATE_VCPU,
// the run-area mapping, GET/SET_SREGS, SET_REGS.  False on any failure.
bool create(machine *m, uint8_t *mem, uint64_t mem_size);

// Copies guest code to kEntry and points the vCPU at it (rip = kEntry).
// Only once the previous program has halted: an exit's I/O is completed by
// the next KVM_RUN, which must not meet reset registers.
bool load_code(machine *m, const std::vector<uint8_t> &code);

enum class exit_kind { io, hlt, shutdown, interrupted, failed, other };

// One KVM_RUN, serving a port-I/O exit (an IN reads `in_value` in every
// byte; an OUT's byte is read and dropped).
exit_kind step(machine *m, uint8_t in_value);

// Runs the vCPU, serving port I/O (an IN reads `in_value` in every byte),
// until `max_exits` port-I/O exits have been served, the guest halts or
// shuts down, KVM_RUN fails, or *stop becomes nonzero.  `served`, when not
// null, is bumped (release) after each exit so another thread can watch.
// Returns the number of port-I/O exits served.
uint64_t run(machine *m, uint64_t max_exits, uint8_t in_value, const int *stop, uint64_t *served);

// Guest programs (x86-64 machine code placed at kEntry).
// `count` times `out dx, al` to port 0x3F8, then hlt.
std::vector<uint8_t> out_loop(uint32_t count);
// `count` times `in al, dx` from port 0x3FD, then hlt.
std::vector<uint8_t> in_loop(uint32_t count);
// `count` iterations of dec ecx / jnz (two instructions each) without an
// exit, then one `out dx, al` to mark the end, then hlt.
std::vector<uint8_t> instruction_loop(uint32_t count);
// The built-in guest's text loop (lodsb, test, je, mov dx, out, jmp) over
// `count` letters and a NUL, then hlt: 6 instructions and one OUT per byte.
std::vector<uint8_t> text_loop(uint32_t count);
// The built-in guest's POLL, echo and store path, byte for byte the same
// code, with the line counter started far below its limit: while every IN
// answers 'a' (0x61, which also reads as "data ready"), each byte costs 16
// instructions and three exits (line status IN, data IN, echo OUT).  An
// answer of CR (0x0D) ends the line: the guest halts.
std::vector<uint8_t> receive_loop();
// The built-in guest's start: its serial set-up (mov rsp, then five
// mov dx / mov al / out), then text_loop(81) for banner and prompt, then
// hlt: 86 OUT exits.
std::vector<uint8_t> banner_like();
// jmp $: spins for ever without an exit.
std::vector<uint8_t> spin();
// The built-in guest's idle loop (mov dx, in, test, jne, pause, jmp) for
// ever: one line-status exit per poll.
std::vector<uint8_t> idle_poll();

// Sets the run area's immediate_exit, so that the next (or a signalled
// current) KVM_RUN returns at once.
void set_immediate_exit(machine *m, bool on);

}  // namespace raw_kvm
