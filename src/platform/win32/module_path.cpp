// The program's file name from GetModuleFileNameW.
#include "platform/module_path.h"

#include <windows.h>

int modulePath(char16_t* out, int capacity) {
    if (capacity <= 0) return 0;
    DWORD n = GetModuleFileNameW(nullptr, (LPWSTR)out, (DWORD)capacity);
    if (n == 0) {
        out[0] = 0;
        return 0;
    }
    // A name that does not fit comes back cut to capacity units; keep it terminated.
    if (n >= (DWORD)capacity) n = (DWORD)capacity - 1;
    out[n] = 0;
    return (int)n;
}

char16_t pathSeparator() { return u'\\'; }
