// Ring transfers that also note, under the ring's own lock, the state a
// waiting host needs to hear about (console_events.cpp): a read that left
// the ring empty, a write that found it full.  Noting it inside the lock is
// what makes the edge exact: a transfer at the other end either comes before
// and changes what is noted, or comes after and sees the note.
#pragma once

#include <stdint.h>

#include "nimbrava-vm.h"

// As ring_buffer_read; when the ring is empty after it (also when it was
// empty before), stores 1 into *emptied (atomically), before the unlock.
int ring_buffer_read_noting_empty(ring_buffer *rb, void *buf, int len, int32_t *emptied);

// As ring_buffer_write; when the ring could not take all `len` bytes,
// stores 1 into *refused (atomically), before the unlock.
int ring_buffer_write_noting_full(ring_buffer *rb, const void *data, int len, int32_t *refused);
