// Clock and sleep.
//
// clockCounter: a monotonic counter (QueryPerformanceCounter on Windows,
// CLOCK_MONOTONIC in nanoseconds on POSIX). clockFrequency: its ticks per second,
// constant for the process. Neither fails. sleepMs blocks the thread for at least
// `ms` milliseconds (POSIX resumes an interrupted sleep for the time left).
#pragma once
#include <stdint.h>

int64_t clockCounter();
int64_t clockFrequency();
void sleepMs(uint32_t ms);
