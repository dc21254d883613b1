// The built-in console guest: 468 bytes of 64-bit code, its texts and a line
// buffer, placed at GUEST_ENTRY whenever no Linux kernel is loaded.  Every
// reference to its own data is relative to rip, so guest address =
// GUEST_ENTRY + image offset.
//
// Image offsets: 0x000 code, 0x0fd banner, 0x14d prompt "# ", 0x150 uname
// reply, 0x18e echo prefix "cmd: " (each text followed by a NUL), 0x194 the
// 64-byte line buffer, zero in the image.
#pragma once

#include <stdint.h>

constexpr unsigned kBuiltinGuestSize = 468;
extern const uint8_t builtin_guest_image[kBuiltinGuestSize];
