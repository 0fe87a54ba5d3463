/*
 * Serves scripted time from the global fakeClock: with no read hook, steady nanoseconds match the
 * default frequency of 1000000000, giving true seconds.
 */
#include "support/fake_clock.h"

#include <chrono>

FakeClock fakeClock;

int64_t clockCounter() {
    if (fakeClock.read) return fakeClock.read();
    return (int64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t clockFrequency() { return fakeClock.frequency; }

void sleepMs(uint32_t ms) {
    fakeClock.pauses++;
    if (fakeClock.onSleep) fakeClock.onSleep(ms);
}
