// The POSIX backend's one reader of the monotonic clock, in nanoseconds, for the clock
// (clockCounter) and for the deadlines of the ICMP and TCP waits. Internal to this
// folder; the Windows files each call the system's counter they need.
#pragma once
#include <stdint.h>
#include <time.h>

inline int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}
