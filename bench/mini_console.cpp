/*
 * Plays a console dialogue, or a plain run of 'x' bytes, on a host thread. Input travels from
 * write_input through the `in` ring to receive, and output from transmit through the `out` ring to
 * read_output; no ring call waits for data or room. The order is create, start, then stop, which
 * joins the thread.
 */
#include "mini_console.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "bench_texts.h"

namespace mini_console {

namespace {

void ring_init(locked_ring *r) {
    // count tells a full ring from an empty one, since head equals tail in both.
    r->head = r->tail = r->count = 0;
    pthread_mutex_init(&r->lock, nullptr);
}

// Stores what fits and returns that number: with 65535 bytes held, a put of 3 stores 1.
int ring_put(locked_ring *r, const uint8_t *src, int len) {
    pthread_mutex_lock(&r->lock);
    int n = 0;
    while (n < len && r->count < sizeof r->data) {
        r->data[r->head] = src[n++];
        r->head = (r->head + 1) % sizeof r->data;
        r->count++;
    }
    pthread_mutex_unlock(&r->lock);
    return n;
}

int ring_take(locked_ring *r, uint8_t *dst, int len) {
    pthread_mutex_lock(&r->lock);
    int n = 0;
    while (n < len && r->count > 0) {
        dst[n++] = r->data[r->tail];
        r->tail = (r->tail + 1) % sizeof r->data;
        r->count--;
    }
    pthread_mutex_unlock(&r->lock);
    return n;
}

uint32_t ring_count(locked_ring *r) {
    pthread_mutex_lock(&r->lock);
    const uint32_t n = r->count;
    pthread_mutex_unlock(&r->lock);
    return n;
}

bool stopping(console *c) {
    return __atomic_load_n(&c->stop, __ATOMIC_ACQUIRE) != 0;
}

// One transmitted byte: one lock of the output ring, like a guest OUT.
void transmit(console *c, uint8_t byte) {
    // The result is not looked at: a byte that meets a full ring is dropped.
    ring_put(&c->out, &byte, 1);
}

void transmit_text(console *c, const char *text) {
    for (const char *p = text; *p != '\0'; p++) transmit(c, static_cast<uint8_t>(*p));
}

// Line status then receive register, as the guest's POLL loop reads them.
bool receive(console *c, uint8_t *byte) {
    while (ring_count(&c->in) == 0) {
        // Stop is tested only while the ring is empty, so queued input is handled first.
        if (stopping(c)) return false;
        sched_yield();
    }
    // Only this thread takes from `in`, so the byte counted above is still there.
    return ring_take(&c->in, byte, 1) == 1;
}

void run_console(console *c) {
    transmit_text(c, bench_texts::kBanner);
    for (;;) {
        transmit_text(c, bench_texts::kPrompt);
        char line[64];
        int stored = 0;
        uint8_t byte = 0;
        for (;;) {
            if (!receive(c, &byte)) return;
            transmit(c, byte);
            if (byte == '\r' || byte == '\n') break;
            // Keeps one place for the terminating NUL; bytes past 63 are echoed but not stored.
            if (stored < 63) line[stored++] = static_cast<char>(byte);
        }
        line[stored] = '\0';
        transmit(c, '\n');
        // The first letter alone decides; an empty line gets the "cmd: " reply with no text.
        if (line[0] == 'u') {
            transmit_text(c, bench_texts::kUnameReply);
        } else {
            transmit_text(c, "cmd: ");
            transmit_text(c, line);
            transmit(c, '\n');
        }
    }
}

void run_transmitter(console *c) {
    for (uint64_t i = 0; i < c->transmit_count && !stopping(c); i++) {
        (void)ring_count(&c->in);  // the line status read before each byte
        transmit(c, 'x');
    }
}

void *thread_main(void *arg) {
    console *c = static_cast<console *>(arg);
    if (c->prog == program::console) {
        run_console(c);
    } else {
        run_transmitter(c);
    }
    return nullptr;
}

}  // namespace

console *create(program prog, uint64_t transmit_count) {
    console *c = static_cast<console *>(calloc(1, sizeof(console)));
    if (c == nullptr) abort();
    ring_init(&c->in);
    ring_init(&c->out);
    c->prog = prog;
    c->transmit_count = transmit_count;
    return c;
}

void start(console *c) {
    // Cleared before the thread exists, as a 1 left by an earlier stop would end it early; the
    // rings keep their bytes.
    __atomic_store_n(&c->stop, 0, __ATOMIC_RELEASE);
    pthread_create(&c->thread, nullptr, thread_main, c);
}

void stop(console *c) {
    __atomic_store_n(&c->stop, 1, __ATOMIC_RELEASE);
    pthread_join(c->thread, nullptr);
}

int write_input(console *c, const void *data, int len) {
    return ring_put(&c->in, static_cast<const uint8_t *>(data), len);
}

int read_output(console *c, void *buf, int size) {
    return ring_take(&c->out, static_cast<uint8_t *>(buf), size);
}

}  // namespace mini_console
