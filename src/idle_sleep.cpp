/*
 * Blocks the calling thread through usleep.
 */
#include "idle_sleep.h"

#include <unistd.h>

void idle_sleep_us(unsigned microseconds) {
    // A handled signal may end this early, unreported.
    usleep(microseconds);
}
