// Clock and sleep.
//
// clockCounter: a monotonic counter, never going back, unaffected by changes of the
// calendar time. clockFrequency: its ticks per second, constant for the process.
// Neither fails nor blocks. sleepMs blocks the thread for at least `ms` milliseconds,
// signals or not.
#pragma once
#include <stdint.h>

int64_t clockCounter();
int64_t clockFrequency();
void sleepMs(uint32_t ms);
