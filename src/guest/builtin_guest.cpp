// The built-in console guest, byte for byte.  It programs the serial port,
// prints a banner and a prompt, echoes each received byte, answers a line
// starting with 'u' with a uname reply, powers off on 'q' or "ex", and
// repeats any other line after "cmd: ".
//
// One string literal per instruction, with its image offset and mnemonic;
// branch targets are image offsets.  The texts follow as literals at their
// offsets, each with its NUL.  The array is longer than the literal, so the
// line buffer at 0x194 is zero-filled.
#include "builtin_guest.h"

const uint8_t builtin_guest_image[kBuiltinGuestSize] =
    "\x48\xc7\xc4\x00\x00\x09\x00"  // 0x000 mov rsp, 0x90000
    // Serial port: 8N1, divisor 1, interrupts off.
    "\x66\xba\xfb\x03"              // 0x007 mov dx, 0x3fb
    "\xb0\x80"                      // 0x00b mov al, 0x80
    "\xee"                          // 0x00d out dx, al          ; LCR: divisor latch on
    "\x66\xba\xf8\x03"              // 0x00e mov dx, 0x3f8
    "\xb0\x01"                      // 0x012 mov al, 1
    "\xee"                          // 0x014 out dx, al          ; divisor low = 1
    "\x66\xba\xf9\x03"              // 0x015 mov dx, 0x3f9
    "\x30\xc0"                      // 0x019 xor al, al
    "\xee"                          // 0x01b out dx, al          ; divisor high = 0
    "\x66\xba\xfb\x03"              // 0x01c mov dx, 0x3fb
    "\xb0\x03"                      // 0x020 mov al, 3
    "\xee"                          // 0x022 out dx, al          ; LCR: 8N1, latch off
    "\x66\xba\xf9\x03"              // 0x023 mov dx, 0x3f9
    "\x30\xc0"                      // 0x027 xor al, al
    "\xee"                          // 0x029 out dx, al          ; IER = 0
    // Banner.
    "\x48\x8d\x35\xcc\x00\x00\x00"  // 0x02a lea rsi, [rip + 0xcc] ; banner 0x0fd
    "\xac"                          // 0x031 lodsb
    "\x84\xc0"                      // 0x032 test al, al
    "\x74\x07"                      // 0x034 je 0x03d
    "\x66\xba\xf8\x03"              // 0x036 mov dx, 0x3f8
    "\xee"                          // 0x03a out dx, al
    "\xeb\xf4"                      // 0x03b jmp 0x031
    // PROMPT.
    "\x48\x8d\x35\x09\x01\x00\x00"  // 0x03d lea rsi, [rip + 0x109] ; prompt 0x14d
    "\xac"                          // 0x044 lodsb
    "\x84\xc0"                      // 0x045 test al, al
    "\x74\x07"                      // 0x047 je 0x050
    "\x66\xba\xf8\x03"              // 0x049 mov dx, 0x3f8
    "\xee"                          // 0x04d out dx, al
    "\xeb\xf4"                      // 0x04e jmp 0x044
    // NEW LINE.
    "\x48\x8d\x3d\x3d\x01\x00\x00"  // 0x050 lea rdi, [rip + 0x13d] ; line buffer 0x194
    "\x48\x31\xc9"                  // 0x057 xor rcx, rcx         ; stored count
    // POLL.
    "\x66\xba\xfd\x03"              // 0x05a mov dx, 0x3fd
    "\xec"                          // 0x05e in al, dx            ; LSR
    "\xa8\x01"                      // 0x05f test al, 1           ; data ready?
    "\x75\x04"                      // 0x061 jne 0x067
    "\xf3\x90"                      // 0x063 pause
    "\xeb\xf3"                      // 0x065 jmp 0x05a
    "\x66\xba\xf8\x03"              // 0x067 mov dx, 0x3f8
    "\xec"                          // 0x06b in al, dx            ; received byte
    "\xee"                          // 0x06c out dx, al           ; echo
    "\x3c\x0a"                      // 0x06d cmp al, 0xa
    "\x74\x10"                      // 0x06f je 0x081
    "\x3c\x0d"                      // 0x071 cmp al, 0xd
    "\x74\x0c"                      // 0x073 je 0x081
    "\x48\x83\xf9\x3f"              // 0x075 cmp rcx, 0x3f
    "\x7d\xdf"                      // 0x079 jge 0x05a            ; buffer full: drop
    "\xaa"                          // 0x07b stosb
    "\x48\xff\xc1"                  // 0x07c inc rcx
    "\xeb\xd9"                      // 0x07f jmp 0x05a
    // END OF LINE.
    "\xc6\x07\x00"                  // 0x081 mov byte [rdi], 0
    "\x66\xba\xf8\x03"              // 0x084 mov dx, 0x3f8
    "\xb0\x0a"                      // 0x088 mov al, 0xa
    "\xee"                          // 0x08a out dx, al
    "\x48\x8d\x35\x02\x01\x00\x00"  // 0x08b lea rsi, [rip + 0x102] ; line buffer 0x194
    "\x80\x3e\x71"                  // 0x092 cmp byte [rsi], 'q'
    "\x74\x0b"                      // 0x095 je 0x0a2
    "\x80\x3e\x65"                  // 0x097 cmp byte [rsi], 'e'
    "\x75\x13"                      // 0x09a jne 0x0af
    "\x80\x7e\x01\x78"              // 0x09c cmp byte [rsi + 1], 'x'
    "\x75\x0d"                      // 0x0a0 jne 0x0af
    // POWER OFF.
    "\x66\xba\x04\x06"              // 0x0a2 mov dx, 0x604
    "\x66\xb8\x00\x20"              // 0x0a6 mov ax, 0x2000
    "\x66\xef"                      // 0x0aa out dx, ax
    "\xf4"                          // 0x0ac hlt
    "\xeb\xab"                      // 0x0ad jmp 0x05a            ; resumed: line kept
    "\x80\x3e\x75"                  // 0x0af cmp byte [rsi], 'u'
    "\x75\x17"                      // 0x0b2 jne 0x0cb
    "\x48\x8d\x35\x95\x00\x00\x00"  // 0x0b4 lea rsi, [rip + 0x95] ; uname reply 0x150
    "\xac"                          // 0x0bb lodsb
    "\x84\xc0"                      // 0x0bc test al, al
    "\x0f\x84\x79\xff\xff\xff"      // 0x0be je 0x03d
    "\x66\xba\xf8\x03"              // 0x0c4 mov dx, 0x3f8
    "\xee"                          // 0x0c8 out dx, al
    "\xeb\xf0"                      // 0x0c9 jmp 0x0bb
    // OTHER: "cmd: ", the stored line, LF.
    "\x48\x8d\x35\xbc\x00\x00\x00"  // 0x0cb lea rsi, [rip + 0xbc] ; "cmd: " 0x18e
    "\xac"                          // 0x0d2 lodsb
    "\x84\xc0"                      // 0x0d3 test al, al
    "\x74\x07"                      // 0x0d5 je 0x0de
    "\x66\xba\xf8\x03"              // 0x0d7 mov dx, 0x3f8
    "\xee"                          // 0x0db out dx, al
    "\xeb\xf4"                      // 0x0dc jmp 0x0d2
    "\x48\x8d\x35\xaf\x00\x00\x00"  // 0x0de lea rsi, [rip + 0xaf] ; line buffer 0x194
    "\xac"                          // 0x0e5 lodsb
    "\x84\xc0"                      // 0x0e6 test al, al
    "\x74\x07"                      // 0x0e8 je 0x0f1
    "\x66\xba\xf8\x03"              // 0x0ea mov dx, 0x3f8
    "\xee"                          // 0x0ee out dx, al
    "\xeb\xf4"                      // 0x0ef jmp 0x0e5
    "\x66\xba\xf8\x03"              // 0x0f1 mov dx, 0x3f8
    "\xb0\x0a"                      // 0x0f5 mov al, 0xa
    "\xee"                          // 0x0f7 out dx, al
    "\xe9\x40\xff\xff\xff"          // 0x0f8 jmp 0x03d
    // 0x0fd banner
    "Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\n"
    "nimbrava microvm online\r\n" "\0"
    // 0x14d prompt
    "# " "\0"
    // 0x150 uname reply
    "Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n" "\0"
    // 0x18e echo prefix
    "cmd: " "\0";
    // 0x194 line buffer: the 64 zero bytes that complete the array
