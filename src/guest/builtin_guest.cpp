// Placeholder until the image lands.
#include "builtin_guest.h"

const uint8_t builtin_guest_image[kBuiltinGuestSize] = {};
