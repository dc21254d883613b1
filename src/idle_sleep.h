// The backends' idle waits.  Kept in a unit of its own so that a fuzzing
// binary can link its own definition and run guest code without sleeping.
#pragma once

void idle_sleep_us(unsigned microseconds);
