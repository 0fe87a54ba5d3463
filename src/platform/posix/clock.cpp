// The clock on CLOCK_MONOTONIC in nanoseconds (frequency 10^9); nanosleep for the pause,
// resumed for the time left after a signal.
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

#include "monotonic.h"

int64_t clockCounter() { return monotonicNs(); }

int64_t clockFrequency() { return 1000000000; }

void sleepMs(uint32_t ms) {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = (long)(ms % 1000) * 1000000;
    // A signal cuts the sleep short; the rest of it is slept again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
