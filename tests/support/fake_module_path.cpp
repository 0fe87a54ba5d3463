/*
 * Gives the scripted program path; for example, 10 units into a capacity of 8 become 7 plus the
 * zero, returning 7.
 */
#include "support/fake_module_path.h"

FakeModulePath fakeModulePath;

int modulePath(char16_t* out, int capacity) {
    fakeModulePath.calls++;
    if (capacity <= 0) return 0;
    size_t n = fakeModulePath.path.size();
    if (n > (size_t)capacity - 1) n = (size_t)capacity - 1;
    for (size_t i = 0; i < n; i++) out[i] = fakeModulePath.path[i];
    out[n] = 0;
    return (int)n;
}

char16_t pathSeparator() { return fakeModulePath.separator; }
