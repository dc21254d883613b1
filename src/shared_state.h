// Fields of vm_instance that threads share without a lock.  Every such access
// goes through these helpers, so the memory order is chosen once, here.
#pragma once

#include "nimbrava-vm.h"

inline int32_t load_status(const vm_instance *vm) {
    return __atomic_load_n(&vm->status, __ATOMIC_ACQUIRE);
}

// Release: a reader that sees "running" also sees the start time stamped
// before it.
inline void store_status(vm_instance *vm, int32_t status) {
    __atomic_store_n(&vm->status, status, __ATOMIC_RELEASE);
}

inline bool stop_is_requested(const vm_instance *vm) {
    return __atomic_load_n(&vm->stop_requested, __ATOMIC_ACQUIRE) != 0;
}

inline void request_stop(vm_instance *vm) {
    __atomic_store_n(&vm->stop_requested, 1, __ATOMIC_RELEASE);
}

// For a stop that is ordered against a second flag written the other way
// round (KVM's immediate_exit): each side stores then loads, which release and
// acquire alone do not order, so both accesses are sequentially consistent.
inline void request_stop_sequenced(vm_instance *vm) {
    __atomic_store_n(&vm->stop_requested, 1, __ATOMIC_SEQ_CST);
}

inline bool stop_is_requested_sequenced(const vm_instance *vm) {
    return __atomic_load_n(&vm->stop_requested, __ATOMIC_SEQ_CST) != 0;
}

inline void clear_stop_request(vm_instance *vm) {
    __atomic_store_n(&vm->stop_requested, 0, __ATOMIC_RELEASE);
}

inline uint64_t load_counter(const uint64_t *counter) {
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

inline void store_counter(uint64_t *counter, uint64_t value) {
    __atomic_store_n(counter, value, __ATOMIC_RELAXED);
}

// For counters with a single writer (the worker's transmit count): a plain
// atomic load and store, no locked read-modify-write on the hot path.
inline void bump_counter_single_writer(uint64_t *counter, uint64_t n) {
    store_counter(counter, load_counter(counter) + n);
}

// The KVM worker's idle wait (kvm_idle_parked).  The worker announces its
// wait, then looks for a reason to go on, then sleeps on the word; a waker
// makes its reason visible, then looks at the word.  Both sides store and
// then load, so these accesses are sequentially consistent: at least one side
// sees the other's store, either the worker finds the reason or the waker
// finds the worker (see idle_wait.cpp).
inline void announce_idle_wait(vm_instance *vm) {
    __atomic_store_n(&vm->kvm_idle_parked, 1, __ATOMIC_SEQ_CST);
}

inline void retract_idle_wait(vm_instance *vm) {
    __atomic_store_n(&vm->kvm_idle_parked, 0, __ATOMIC_SEQ_CST);
}

inline bool idle_wait_is_announced(const vm_instance *vm) {
    return __atomic_load_n(&vm->kvm_idle_parked, __ATOMIC_SEQ_CST) != 0;
}

// Clears the announcement; true when this call took it, so that of several
// wakers only one makes the wake-up system call.
inline bool take_idle_wait(vm_instance *vm) {
    return __atomic_exchange_n(&vm->kvm_idle_parked, 0, __ATOMIC_SEQ_CST) != 0;
}
