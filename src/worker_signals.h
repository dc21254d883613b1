// The signal mask a machine's worker runs with.  A worker blocks every
// asynchronous signal except the stop signal (SIGRTMAX-2), so a host's
// timers, children, resizes and handlers reach the host's own threads and
// never interrupt a KVM_RUN or cut an idle sleep short.
#pragma once

#include <pthread.h>

// pthread_create with default attributes, the new thread starting with the
// worker's mask from its first instruction.  The calling thread's mask is
// the same afterwards as before.  Returns pthread_create's result.
int create_worker_thread(pthread_t *thread, void *(*body)(void *), void *arg);
