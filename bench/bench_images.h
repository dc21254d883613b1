// Tiny bzImage files for the benchmark's own guests.  The library loads the
// protected-mode part at 1 MiB and enters it at offset 0x200, so a file of a
// boot sector, one setup sector and that part is enough to run a few bytes
// of code on either backend.  The code uses only instruction forms that the
// interpreter executes, so the same image runs on both.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bench_images {

// jmp $: spins for ever without a port access.
std::vector<uint8_t> spinning_guest();

// Transmits `count` bytes 'x' the way Linux's serial driver does, reading the
// line status before each byte and waiting for "transmitter empty" (bit 5),
// then powers the machine off (16-bit write of 0x2000 to port 0x604).
// Per byte: 10 instructions, 2 port exits (one IN of 0x3FD, one OUT of 0x3F8).
std::vector<uint8_t> transmitting_guest(uint32_t count);

// Writes a bzImage around `code` to a new temporary file; returns its path
// ("" on failure).  The caller removes it.
std::string write_bzimage(const std::vector<uint8_t> &code);

}  // namespace bench_images
