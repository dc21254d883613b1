// Why no wake-up is lost.  The host consumes the descriptor, then drains
// stdout_rb until a read returns 0, then looks at the status and retries the
// input it still holds; only then does it wait.
// - Output: the read that finds the ring empty notes "drained" under the
//   ring's lock (ring_buffer_internal.h).  A byte the guest queues after
//   that lock section takes the same lock, so the worker's look after its
//   write sees the note and signals; a byte queued before it was in the ring
//   for the read to take.  Of a burst only the first byte signals.
// - Input room: the same, mirrored: a write that finds stdin_rb full notes
//   it under the lock, and the guest's next receive signals.
// - Status: every change the worker makes signals, unconditionally; the
//   host's look at the status comes after it consumed the descriptor.
// The count of an eventfd only adds up, so a host that never reads the
// descriptor costs one write per edge and nothing grows but that number.
#include "console_events.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ring_buffer_internal.h"
#include "vm_internal.h"

namespace {

struct machine_events {
    int32_t ready;           // 1 once `fd` holds the eventfd; never 0 again but in a fork child
    int32_t fd;
    int32_t output_drained;  // the host's last read left stdout_rb empty
    int32_t input_refused;   // a write found stdin_rb full
};

machine_events s_events[MAX_VMS];
pthread_mutex_t s_make_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_fork_once = PTHREAD_ONCE_INIT;

machine_events *events_of(const vm_instance *vm) {
    if (vm_instance_for_id(vm->vm_id) != vm) return nullptr;
    return &s_events[vm->vm_id - 1];
}

void signal_events(machine_events *e) {
    if (__atomic_load_n(&e->ready, __ATOMIC_ACQUIRE) == 0) return;
    const uint64_t one = 1;
    // Non-blocking: at the counter's limit the write is refused, and the
    // descriptor is readable anyway.
    ssize_t written = write(e->fd, &one, sizeof one);
    (void)written;
}

// A fork child keeps the parent's descriptor numbers, but an eventfd object
// shared with the parent would hand the parent's wake-ups to the child and
// the child's to the parent.  Each number is given a fresh eventfd of the
// child's own instead (readable, so a waiter in the child looks once).
void lock_before_fork() {
    pthread_mutex_lock(&s_make_lock);
}

void unlock_after_fork() {
    pthread_mutex_unlock(&s_make_lock);
}

void renew_in_child() {
    for (machine_events &e : s_events) {
        if (__atomic_load_n(&e.ready, __ATOMIC_ACQUIRE) == 0) continue;
        const int fresh = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fresh >= 0 && dup3(fresh, e.fd, O_CLOEXEC) == e.fd) {
            close(fresh);
            continue;
        }
        // Without a fresh one, none: the number is given up and a later
        // vm_event_fd in the child makes a new descriptor.
        if (fresh >= 0) close(fresh);
        __atomic_store_n(&e.ready, 0, __ATOMIC_RELEASE);
        close(e.fd);
    }
    pthread_mutex_unlock(&s_make_lock);
}

void register_fork_handlers() {
    pthread_atfork(lock_before_fork, unlock_after_fork, renew_in_child);
}

}  // namespace

int console_events_fd(vm_instance *vm) {
    machine_events *e = events_of(vm);
    if (e == nullptr) return -1;
    if (__atomic_load_n(&e->ready, __ATOMIC_ACQUIRE) != 0) return e->fd;
    pthread_once(&s_fork_once, register_fork_handlers);
    pthread_mutex_lock(&s_make_lock);
    if (__atomic_load_n(&e->ready, __ATOMIC_ACQUIRE) == 0) {
        const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) {
            e->fd = fd;
            __atomic_store_n(&e->ready, 1, __ATOMIC_RELEASE);
        }
    }
    const int fd = __atomic_load_n(&e->ready, __ATOMIC_ACQUIRE) != 0 ? e->fd : -1;
    pthread_mutex_unlock(&s_make_lock);
    return fd;
}

int console_events_read_output(vm_instance *vm, void *buf, int size) {
    machine_events *e = events_of(vm);
    return ring_buffer_read_noting_empty(&vm->stdout_rb, buf, size, e != nullptr ? &e->output_drained : nullptr);
}

int console_events_write_input(vm_instance *vm, const void *data, int len) {
    machine_events *e = events_of(vm);
    return ring_buffer_write_noting_full(&vm->stdin_rb, data, len, e != nullptr ? &e->input_refused : nullptr);
}

void console_events_output_queued(vm_instance *vm) {
    machine_events *e = events_of(vm);
    // Relaxed is enough for the look: the note was stored under the ring's
    // lock, which this thread's write took after it.
    if (e == nullptr || __atomic_load_n(&e->output_drained, __ATOMIC_RELAXED) == 0) return;
    if (__atomic_exchange_n(&e->output_drained, 0, __ATOMIC_SEQ_CST) != 0) signal_events(e);
}

void console_events_input_taken(vm_instance *vm) {
    machine_events *e = events_of(vm);
    if (e == nullptr || __atomic_load_n(&e->input_refused, __ATOMIC_RELAXED) == 0) return;
    if (__atomic_exchange_n(&e->input_refused, 0, __ATOMIC_SEQ_CST) != 0) signal_events(e);
}

void console_events_status_changed(vm_instance *vm) {
    machine_events *e = events_of(vm);
    if (e != nullptr) signal_events(e);
}
