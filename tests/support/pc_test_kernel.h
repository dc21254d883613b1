// A small test kernel for the PC platform, assembled with the test: its
// 64-bit entry reads the first letter of the command line and runs one
// program, then powers the machine off.
//   c  CPUID: "vendor " + leaf 0's 12 bytes, "\r\nhypervisor " + leaf
//      0x40000000's 12 bytes, "\r\n".
//   t  timer: PIC and PIT programmed, "T" from each of 10 timer interrupts,
//      then "\r\ntimer interrupts: 10\r\n".
//   e  echo: serial receive interrupt on, "echo ready\r\n", then the main
//      loop only halts; the interrupt handler echoes every byte received.
//   x  transmit: FIFO on, the transmitter-empty interrupt sends the text
//      one byte per interrupt, then "\r\nTHRE interrupts: N, first IIR: V\r\n".
//   i  initrd: "initrd ADDR SIZE: " + the initrd's bytes + "\r\n", both
//      numbers decimal, from ramdisk_image and ramdisk_size.
//   f  fault: ud2 with no IDT, which ends in a triple fault.
//   m  memory map: "e820 START LENGTH TYPE" for each boot-parameter entry,
//      "ioapic V" (I/O APIC version register), "lapic ID V" (local APIC ID
//      and version registers), "window V" (read back after 0x5a5a5a5a was
//      written at 0xFEC00040, where the I/O APIC decodes no register), then,
//      when the map has RAM at 4 GiB, "high V": a marker written at 4 GiB
//      and read back.  Numbers in hex, one item per line.
//   p  probe: with IRQ 4 masked at the PIC, the serial port probed as
//      Linux's 8250 driver does (IER saved, 0, 0x0F, restored; MCR left at
//      its reset value), then IRQ 4 and the timer unmasked for three ticks:
//      "MCR at reset: M, IRQ 4 after unmask: N\r\n", in decimal.
//   w  write 1 MiB, polled: before each byte it waits for THRE in the line
//      status, then powers off.  Byte i is the top byte of i * 0x9E3779B1.
//   b  write 1 MiB by interrupt, as Linux's 8250 driver does with a FIFO:
//      each transmitter-empty interrupt that finds THRE set in the line
//      status sends the next 16 bytes (the same bytes as w), then powers off.
//   o  topology: "leaf 1 ebx V", "leaf b.0 EBX ECX EDX", "leaf b.1 EBX ECX
//      EDX" (CPUID leaf 0xB, subleaves 0 and 1), "lapic V" (the local APIC's
//      ID register), in hex.
// The code is position-independent (rip-relative only), so its bytes can be
// copied to the bzImage's entry.  Include this header in one file of an
// executable only: it defines the symbols of the code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

asm(R"(
    .pushsection .rodata.pc_test_kernel, "a"
    .intel_syntax noprefix
    .globl pc_test_kernel_start
    .globl pc_test_kernel_end

# Points vector `vector` of the IDT at 0x40000 to `handler`: a 64-bit
# interrupt gate in the code segment 0x08.
.macro PTK_GATE vector, handler
    lea rax, [rip + \handler]
    mov rdi, 0x40000 + \vector * 16
    mov word ptr [rdi], ax
    mov word ptr [rdi + 2], 0x08
    mov word ptr [rdi + 4], 0x8e00
    shr rax, 16
    mov word ptr [rdi + 6], ax
    shr rax, 16
    mov dword ptr [rdi + 8], eax
    mov dword ptr [rdi + 12], 0
.endm

pc_test_kernel_start:
    mov r15, rsi                        # the boot parameters page
    mov eax, dword ptr [r15 + 0x228]    # cmd_line_ptr
    movzx eax, byte ptr [rax]
    cmp al, 'c'
    je ptk_cpuid
    cmp al, 't'
    je ptk_timer
    cmp al, 'e'
    je ptk_echo
    cmp al, 'x'
    je ptk_transmit
    cmp al, 'i'
    je ptk_initrd
    cmp al, 'f'
    je ptk_fault
    cmp al, 'm'
    je ptk_memory
    cmp al, 'o'
    je ptk_topology
    cmp al, 'p'
    je ptk_probe
    cmp al, 'w'
    je ptk_write_polled
    cmp al, 'b'
    je ptk_write_bursts
    lea rsi, [rip + ptk_unknown_text]
    call ptk_print
    jmp ptk_power_off

ptk_cpuid:
    xor eax, eax
    xor ecx, ecx
    cpuid                               # vendor: ebx, edx, ecx
    mov dword ptr [rip + ptk_vendor], ebx
    mov dword ptr [rip + ptk_vendor + 4], edx
    mov dword ptr [rip + ptk_vendor + 8], ecx
    mov eax, 0x40000000
    xor ecx, ecx
    cpuid                               # hypervisor signature: ebx, ecx, edx
    mov dword ptr [rip + ptk_hypervisor], ebx
    mov dword ptr [rip + ptk_hypervisor + 4], ecx
    mov dword ptr [rip + ptk_hypervisor + 8], edx
    lea rsi, [rip + ptk_vendor_text]
    call ptk_print
    lea rsi, [rip + ptk_vendor]
    mov ecx, 12
    call ptk_print_n
    lea rsi, [rip + ptk_hypervisor_text]
    call ptk_print
    lea rsi, [rip + ptk_hypervisor]
    mov ecx, 12
    call ptk_print_n
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    jmp ptk_power_off

ptk_timer:
    PTK_GATE 0x20, ptk_timer_isr        # IRQ 0
    mov bl, 0xfe                        # only IRQ 0 unmasked
    call ptk_pic_init
    mov al, 0x34                        # PIT channel 0, low then high byte, mode 2
    out 0x43, al
    mov ax, 11932                       # 1193182 Hz / 11932: 100 Hz
    out 0x40, al
    mov al, ah
    out 0x40, al
    sti
1:  hlt                                 # woken by each tick
    cmp dword ptr [rip + ptk_ticks], 10
    jb 1b
    cli
    lea rsi, [rip + ptk_timer_text]
    call ptk_print
    mov eax, dword ptr [rip + ptk_ticks]
    call ptk_print_u32
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    jmp ptk_power_off

ptk_timer_isr:
    push rax
    push rdx
    mov dx, 0x3f8
    mov al, 'T'
    out dx, al
    inc dword ptr [rip + ptk_ticks]
    cmp dword ptr [rip + ptk_ticks], 10
    jb 1f
    mov al, 0xff                        # the tenth tick masks the timer
    out 0x21, al
1:  mov al, 0x20                        # end of interrupt
    out 0x20, al
    pop rdx
    pop rax
    iretq

ptk_echo:
    PTK_GATE 0x24, ptk_echo_isr         # IRQ 4
    mov bl, 0xef                        # only IRQ 4 unmasked
    call ptk_pic_init
    call ptk_uart_init
    mov dx, 0x3f9
    mov al, 0x01                        # IER: received data available
    out dx, al
    lea rsi, [rip + ptk_echo_text]
    call ptk_print
    sti
1:  hlt                                 # nothing here reads the port
    jmp 1b

# Serves the port until IIR reports nothing pending, as an 8250 driver does.
ptk_echo_isr:
    push rax
    push rdx
1:  mov dx, 0x3fa
    in al, dx                           # IIR
    test al, 0x01
    jnz 2f                              # no interrupt pending
    and al, 0x0e
    cmp al, 0x04
    jne 1b
    mov dx, 0x3f8
    in al, dx                           # the received byte
    out dx, al                          # echoed
    jmp 1b
2:  mov al, 0x20
    out 0x20, al
    pop rdx
    pop rax
    iretq

ptk_transmit:
    PTK_GATE 0x24, ptk_transmit_isr
    mov bl, 0xef
    call ptk_pic_init
    call ptk_uart_init
    mov dx, 0x3fa
    mov al, 0x07                        # FCR: FIFO on, both FIFOs cleared
    out dx, al
    lea rax, [rip + ptk_transmit_text]
    mov qword ptr [rip + ptk_next], rax
    mov dx, 0x3f9
    mov al, 0x02                        # IER: transmitter holding register empty
    out dx, al
    sti
1:  hlt                                 # the handler does all the sending
    cmp byte ptr [rip + ptk_sent_all], 0
    je 1b
    cli
    lea rsi, [rip + ptk_thre_text]
    call ptk_print
    mov eax, dword ptr [rip + ptk_thre_count]
    call ptk_print_u32
    lea rsi, [rip + ptk_first_iir_text]
    call ptk_print
    movzx eax, byte ptr [rip + ptk_first_iir]
    call ptk_print_u32
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    jmp ptk_power_off

# One byte per interrupt: the IIR read that reports THRE clears it, the
# THR write makes it pending again.
ptk_transmit_isr:
    push rax
    push rdx
    push rsi
    mov dx, 0x3fa
    in al, dx                           # IIR
    cmp byte ptr [rip + ptk_first_iir], 0
    jne 1f
    mov byte ptr [rip + ptk_first_iir], al
1:  and al, 0x0f
    cmp al, 0x02
    jne 3f
    inc dword ptr [rip + ptk_thre_count]
    mov rsi, qword ptr [rip + ptk_next]
    lodsb
    test al, al
    jz 2f
    mov dx, 0x3f8
    out dx, al
    mov qword ptr [rip + ptk_next], rsi
    jmp 3f
2:  mov dx, 0x3f9
    xor eax, eax
    out dx, al                          # all sent: IER 0
    mov byte ptr [rip + ptk_sent_all], 1
3:  mov al, 0x20
    out 0x20, al
    pop rsi
    pop rdx
    pop rax
    iretq

ptk_initrd:
    lea rsi, [rip + ptk_initrd_text]
    call ptk_print
    mov eax, dword ptr [r15 + 0x218]    # ramdisk_image
    call ptk_print_u32
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov eax, dword ptr [r15 + 0x21c]    # ramdisk_size
    call ptk_print_u32
    lea rsi, [rip + ptk_colon]
    call ptk_print
    mov esi, dword ptr [r15 + 0x218]
    mov ecx, dword ptr [r15 + 0x21c]
    call ptk_print_n
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    jmp ptk_power_off

ptk_fault:
    ud2                                 # no IDT: #UD, #GP, double fault, reset

ptk_memory:
    movzx ebx, byte ptr [r15 + 0x1e8]   # e820_entries
    lea r12, [r15 + 0x2d0]              # e820_table
    xor r13d, r13d                      # 1 once RAM at 4 GiB is listed
1:  test ebx, ebx
    jz 3f
    lea rsi, [rip + ptk_e820_text]
    call ptk_print
    mov rax, qword ptr [r12]
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov rax, qword ptr [r12 + 8]
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov eax, dword ptr [r12 + 16]
    call ptk_print_hex
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    mov rax, 0x100000000
    cmp qword ptr [r12], rax
    jne 2f
    cmp dword ptr [r12 + 16], 1
    jne 2f
    mov r13d, 1
2:  add r12, 20
    dec ebx
    jmp 1b
3:  mov rdi, 0xfec00000                 # I/O APIC: select register 1, read it
    mov dword ptr [rdi], 1
    mov eax, dword ptr [rdi + 0x10]
    lea rsi, [rip + ptk_ioapic_text]
    call ptk_print_hex_line
    mov rdi, 0xfee00000
    mov eax, dword ptr [rdi + 0x20]     # local APIC ID
    push rax
    lea rsi, [rip + ptk_lapic_text]
    call ptk_print
    pop rax
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov rdi, 0xfee00000
    mov eax, dword ptr [rdi + 0x30]     # local APIC version
    call ptk_print_hex
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    mov rdi, 0xfec00040
    mov dword ptr [rdi], 0x5a5a5a5a
    mov eax, dword ptr [rdi]
    lea rsi, [rip + ptk_window_text]
    call ptk_print_hex_line
    test r13d, r13d
    jz ptk_power_off
    # 4 GiB to 5 GiB mapped 1:1 by a page directory of 2 MiB pages at 0x50000.
    mov rdi, 0x50000
    mov rax, 0x100000083
    mov ecx, 512
4:  mov qword ptr [rdi], rax
    add rdi, 8
    add rax, 0x200000
    dec ecx
    jnz 4b
    mov qword ptr [0x71020], 0x50003    # PDPT entry 4
    mov rax, cr3
    mov cr3, rax
    mov rdi, 0x100000000
    mov rax, 0x4e494d4252415641         # the marker
    mov qword ptr [rdi], rax
    mov rax, qword ptr [rdi]
    lea rsi, [rip + ptk_high_text]
    call ptk_print_hex_line
    jmp ptk_power_off

# Both PICs initialised with vectors 0x20..0x2f; bl is the master's mask.
ptk_pic_init:
    mov al, 0x11                        # ICW1: edge, cascade, ICW4 follows
    out 0x20, al
    out 0xa0, al
    mov al, 0x20                        # ICW2: vector bases
    out 0x21, al
    mov al, 0x28
    out 0xa1, al
    mov al, 0x04                        # ICW3: slave on IRQ 2
    out 0x21, al
    mov al, 0x02
    out 0xa1, al
    mov al, 0x01                        # ICW4: 8086 mode
    out 0x21, al
    out 0xa1, al
    mov al, bl
    out 0x21, al
    mov al, 0xff
    out 0xa1, al
    lidt [rip + ptk_idtr]
    ret

ptk_uart_init:
    mov dx, 0x3fb
    mov al, 0x03                        # LCR: 8 bits, no parity, DLAB off
    out dx, al
    mov dx, 0x3fc
    mov al, 0x0b                        # MCR: DTR, RTS, OUT2 (gates the interrupt)
    out dx, al
    ret

# Sends the NUL-terminated text at rsi.
ptk_print:
    mov dx, 0x3f8
1:  lodsb
    test al, al
    jz 2f
    out dx, al
    jmp 1b
2:  ret

# Sends rcx bytes from rsi.
ptk_print_n:
    mov dx, 0x3f8
1:  test rcx, rcx
    jz 2f
    lodsb
    out dx, al
    dec rcx
    jmp 1b
2:  ret

# Sends eax in decimal.
ptk_print_u32:
    lea rdi, [rip + ptk_digits_end]
    mov ecx, 10
1:  xor edx, edx
    div ecx
    add dl, '0'
    dec rdi
    mov byte ptr [rdi], dl
    test eax, eax
    jnz 1b
    mov rsi, rdi
    jmp ptk_print

ptk_probe:
    PTK_GATE 0x20, ptk_tick_isr
    PTK_GATE 0x24, ptk_irq4_isr
    mov bl, 0xff                        # everything masked
    call ptk_pic_init
    mov dx, 0x3fc
    in al, dx
    mov byte ptr [rip + ptk_reset_mcr], al
    mov dx, 0x3f9                       # the driver's IER test
    in al, dx
    xor eax, eax
    out dx, al
    in al, dx
    mov al, 0x0f
    out dx, al
    in al, dx
    xor eax, eax
    out dx, al
    mov al, 0x34                        # PIT channel 0 at 100 Hz, as for program t
    out 0x43, al
    mov ax, 11932
    out 0x40, al
    mov al, ah
    out 0x40, al
    mov al, 0xee                        # IRQ 0 and IRQ 4 unmasked
    out 0x21, al
    sti
1:  hlt
    cmp dword ptr [rip + ptk_ticks], 3
    jb 1b
    cli
    lea rsi, [rip + ptk_reset_mcr_text]
    call ptk_print
    movzx eax, byte ptr [rip + ptk_reset_mcr]
    call ptk_print_u32
    lea rsi, [rip + ptk_irq4_text]
    call ptk_print
    mov eax, dword ptr [rip + ptk_irq4_count]
    call ptk_print_u32
    lea rsi, [rip + ptk_crlf]
    call ptk_print
    jmp ptk_power_off

ptk_tick_isr:
    push rax
    inc dword ptr [rip + ptk_ticks]
    mov al, 0x20
    out 0x20, al
    pop rax
    iretq

ptk_irq4_isr:
    push rax
    push rdx
    inc dword ptr [rip + ptk_irq4_count]
    mov dx, 0x3fa
    in al, dx                           # IIR, as a handler reads it
    mov al, 0x20
    out 0x20, al
    pop rdx
    pop rax
    iretq

ptk_write_polled:
    xor ecx, ecx                        # index of the next byte
1:  mov dx, 0x3fd
2:  in al, dx                           # line status
    test al, 0x20                       # THRE
    jz 2b
    call ptk_stream_byte
    mov dx, 0x3f8
    out dx, al
    inc ecx
    cmp ecx, 0x100000
    jb 1b
    jmp ptk_power_off

# al = byte ecx of the stream programs w and b send.
ptk_stream_byte:
    mov eax, ecx
    mov r8d, 0x9e3779b1
    imul eax, r8d
    shr eax, 24
    ret

ptk_write_bursts:
    PTK_GATE 0x24, ptk_burst_isr
    mov bl, 0xef                        # only IRQ 4 unmasked
    call ptk_pic_init
    call ptk_uart_init
    mov dx, 0x3fa
    mov al, 0x07                        # FCR: FIFO on, both FIFOs cleared
    out dx, al
    mov dx, 0x3f9
    mov al, 0x02                        # IER: transmitter holding register empty
    out dx, al
    sti
1:  hlt                                 # the handler does all the sending
    cmp byte ptr [rip + ptk_sent_all], 0
    je 1b
    cli
    jmp ptk_power_off

ptk_burst_isr:
    push rax
    push rcx
    push rdx
    push r8
    push r9
    mov dx, 0x3fa
    in al, dx                           # IIR
    and al, 0x0f
    cmp al, 0x02
    jne 3f
    mov dx, 0x3fd
    in al, dx                           # the driver sends only with THRE set
    test al, 0x20
    jz 3f
    mov ecx, dword ptr [rip + ptk_burst_next]
    mov r9d, 16                         # the FIFO's load
1:  cmp ecx, 0x100000
    jae 2f
    call ptk_stream_byte
    mov dx, 0x3f8
    out dx, al
    inc ecx
    dec r9d
    jnz 1b
    mov dword ptr [rip + ptk_burst_next], ecx
    jmp 3f
2:  mov dx, 0x3f9
    xor eax, eax
    out dx, al                          # all sent: IER 0
    mov byte ptr [rip + ptk_sent_all], 1
3:  mov al, 0x20
    out 0x20, al
    pop r9
    pop r8
    pop rdx
    pop rcx
    pop rax
    iretq

ptk_topology:
    mov eax, 1
    xor ecx, ecx
    cpuid
    mov eax, ebx
    lea rsi, [rip + ptk_leaf1_text]
    call ptk_print_hex_line
    xor ebp, ebp                        # subleaf
1:  mov eax, 0xb
    mov ecx, ebp
    cpuid
    mov r12d, ebx
    mov r13d, ecx
    mov r14d, edx
    lea rsi, [rip + ptk_leafb_text]
    call ptk_print
    mov eax, ebp
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    call ptk_print_three
    inc ebp
    cmp ebp, 2
    jb 1b
    mov rdi, 0xfee00000
    mov eax, dword ptr [rdi + 0x20]
    lea rsi, [rip + ptk_lapic_text]
    call ptk_print_hex_line
    jmp ptk_power_off

# Sends r12, r13 and r14 in hex, a space between them, and a line end.
ptk_print_three:
    mov rax, r12
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov rax, r13
    call ptk_print_hex
    lea rsi, [rip + ptk_space]
    call ptk_print
    mov rax, r14
    call ptk_print_hex
    lea rsi, [rip + ptk_crlf]
    jmp ptk_print

# Sends rax in hex, without leading zeros.
ptk_print_hex:
    lea rdi, [rip + ptk_digits_end]
    lea r8, [rip + ptk_hex_digits]
1:  mov edx, eax
    and edx, 0x0f
    movzx edx, byte ptr [r8 + rdx]
    dec rdi
    mov byte ptr [rdi], dl
    shr rax, 4
    jnz 1b
    mov rsi, rdi
    jmp ptk_print

# Sends the text at rsi, then rax in hex and a line end.
ptk_print_hex_line:
    push rax
    call ptk_print
    pop rax
    call ptk_print_hex
    lea rsi, [rip + ptk_crlf]
    jmp ptk_print

ptk_power_off:
    mov dx, 0x604
    mov ax, 0x2000
    out dx, ax
1:  hlt
    jmp 1b

    .p2align 3
ptk_idtr:           .word 0xfff
                    .quad 0x40000
ptk_next:           .quad 0
ptk_ticks:          .long 0
ptk_thre_count:     .long 0
ptk_first_iir:      .byte 0
ptk_reset_mcr:      .byte 0
ptk_irq4_count:     .long 0
ptk_burst_next:     .long 0
ptk_sent_all:       .byte 0
ptk_vendor:         .skip 12
ptk_hypervisor:     .skip 12
ptk_digits:         .skip 16
ptk_digits_end:     .byte 0
ptk_unknown_text:   .asciz "unknown program\r\n"
ptk_vendor_text:    .asciz "vendor "
ptk_hypervisor_text: .asciz "\r\nhypervisor "
ptk_timer_text:     .asciz "\r\ntimer interrupts: "
ptk_echo_text:      .asciz "echo ready\r\n"
ptk_transmit_text:  .asciz "sent by the transmitter-empty interrupt"
ptk_thre_text:      .asciz "\r\nTHRE interrupts: "
ptk_first_iir_text: .asciz ", first IIR: "
ptk_initrd_text:    .asciz "initrd "
ptk_space:          .asciz " "
ptk_colon:          .asciz ": "
ptk_crlf:           .asciz "\r\n"
ptk_hex_digits:     .ascii "0123456789abcdef"
ptk_e820_text:      .asciz "e820 "
ptk_ioapic_text:    .asciz "ioapic "
ptk_lapic_text:     .asciz "lapic "
ptk_window_text:    .asciz "window "
ptk_high_text:      .asciz "high "
ptk_reset_mcr_text: .asciz "MCR at reset: "
ptk_irq4_text:      .asciz ", IRQ 4 after unmask: "
ptk_leaf1_text:     .asciz "leaf 1 ebx "
ptk_leafb_text:     .asciz "leaf b."
pc_test_kernel_end:
    .att_syntax prefix
    .popsection
)");

extern "C" const uint8_t pc_test_kernel_start[];
extern "C" const uint8_t pc_test_kernel_end[];

namespace pc_test_kernel {

// Byte `i` of what programs w and b send.
inline uint8_t stream_byte(uint32_t i) {
    return static_cast<uint8_t>((i * 0x9e3779b1u) >> 24);
}
constexpr size_t kStreamSize = 1u << 20;

// The text program x sends, without its report line.
inline const std::string kTransmitText = "sent by the transmitter-empty interrupt";

inline std::vector<uint8_t> entry_code() {
    return std::vector<uint8_t>(pc_test_kernel_start, pc_test_kernel_end);
}

}  // namespace pc_test_kernel
