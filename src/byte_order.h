// Little-endian loads and stores at any alignment: guest memory and device
// registers hold x86's byte order, which is the host's.
#pragma once

#include <stdint.h>
#include <string.h>

inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, sizeof v);
}
