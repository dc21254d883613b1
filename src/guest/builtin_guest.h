// The 468-byte built-in console guest, placed at GUEST_ENTRY.
#pragma once

#include <stdint.h>

constexpr unsigned kBuiltinGuestSize = 468;
extern const uint8_t builtin_guest_image[kBuiltinGuestSize];
