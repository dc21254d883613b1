// The interpreter's floor: the built-in guest's console dialogue produced by
// a plain host thread, byte by byte, through two mutex-guarded 64 KiB rings,
// with one lock per device access as the serial port model takes them (a
// line-status read locks the input ring, a received byte locks it again, a
// transmitted byte locks the output ring).  No instruction is decoded and it
// never sleeps: an empty line status is answered by sched_yield.  What the
// interpreter adds on top of this is the cost of interpreting the guest and
// of its idle sleeps.
#pragma once

#include <pthread.h>
#include <stdint.h>

namespace mini_console {

struct locked_ring {
    uint8_t data[65536];
    uint32_t head;
    uint32_t tail;
    uint32_t count;
    pthread_mutex_t lock;
};

enum class program {
    console,      // banner, prompt, echo, uname reply or "cmd: " line, prompt
    transmitter,  // reads the line status before each of `transmit_count` bytes
};

struct console {
    locked_ring in;
    locked_ring out;
    program prog;
    uint64_t transmit_count;
    int stop;  // atomic
    pthread_t thread;
};

// Allocates a console (large: keep it on the heap).
console *create(program prog, uint64_t transmit_count);
// Starts its thread.
void start(console *c);
// Ends its thread and waits for it.
void stop(console *c);

// The host's side, as vm_write_stdin and vm_read_stdout.
int write_input(console *c, const void *data, int len);
int read_output(console *c, void *buf, int size);

}  // namespace mini_console
