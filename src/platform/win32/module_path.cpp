// The program's file name from GetModuleFileNameW.
#include "platform/module_path.h"

#include <windows.h>

int modulePath(char16_t* out, int capacity) {
    if (capacity <= 0) return 0;
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, (LPWSTR)out, (DWORD)capacity);
    // A name that does not fit comes back cut, as a full buffer (Windows XP does not
    // terminate it, later systems also set ERROR_INSUFFICIENT_BUFFER). Cut, it names a
    // parent folder or another file, so it counts as no name at all.
    if (n == 0 || n >= (DWORD)capacity || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return (int)n;
}

char16_t pathSeparator() { return u'\\'; }
