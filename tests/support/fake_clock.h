// The scripted stand-in of platform/clock.h (fake_clock.cpp). clockCounter gives
// `read()` when the test set it, else the test machine's steady clock in nanoseconds;
// clockFrequency gives `frequency`. sleepMs sleeps nothing: it counts the pause in
// `pauses`, then calls `onSleep` when set (a test may act there, or let scripted time
// pass).
#pragma once
#include <stdint.h>

#include <functional>

#include "platform/clock.h"

struct FakeClock {
    std::function<int64_t()> read;
    int64_t frequency = 1000000000;
    int pauses = 0;
    std::function<void(uint32_t ms)> onSleep;
};

extern FakeClock fakeClock;
