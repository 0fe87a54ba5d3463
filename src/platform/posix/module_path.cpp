// The program's file name from the link /proc/self/exe.
#include "platform/module_path.h"

#include <limits.h>
#include <unistd.h>

#include "common/text.h"

int modulePath(char16_t* out, int capacity) {
    if (capacity <= 0) return 0;
    out[0] = 0;
    char bytes[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", bytes, PATH_MAX);
    // A full buffer may hold a cut name.
    if (n <= 0 || n >= PATH_MAX) return 0;
    bytes[n] = 0;
    // Every UTF-8 byte gives at most one UTF-16 unit, so the whole name fits here.
    char16_t units[PATH_MAX + 1];
    if (utf8ToUtf16(bytes, units, PATH_MAX + 1) == 0) return 0;
    // A name cut to the caller's area would name a parent folder (or another file):
    // such a name is no name at all.
    size_t length = textLength16(units);
    if (length + 1 > (size_t)capacity) return 0;
    copyText16(out, (size_t)capacity, units);
    return (int)length;
}

char16_t pathSeparator() { return u'/'; }
