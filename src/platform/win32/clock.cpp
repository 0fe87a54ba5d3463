// The clock on QueryPerformanceCounter and its frequency; Sleep for the pause.
#include "platform/clock.h"

#include <windows.h>

int64_t clockCounter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

int64_t clockFrequency() {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

void sleepMs(uint32_t ms) { Sleep(ms); }
