/*
 * Converts the platform counter to milliseconds, reading its frequency once and keeping it for
 * later calls.
 */
#include "common/clock.h"

#include <stdint.h>

#include "platform/clock.h"

namespace {
int64_t counterFrequency = 0;  // filled at the first reading
}

double millisecondClock() {
    if (counterFrequency == 0) counterFrequency = clockFrequency();
    // Converting before multiplying keeps a large counter from overflowing 64 bits.
    return (double)clockCounter() * 1000.0 / (double)counterFrequency;
}
