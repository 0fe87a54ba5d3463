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
    if (n <= 0) return 0;
    bytes[n] = 0;
    // Every UTF-8 byte gives at most one UTF-16 unit, so the whole name fits here;
    // it is then cut to the caller's capacity.
    char16_t units[PATH_MAX + 1];
    if (utf8ToUtf16(bytes, units, PATH_MAX + 1) == 0) return 0;
    copyText16(out, (size_t)capacity, units);
    return (int)textLength16(out);
}

char16_t pathSeparator() { return u'/'; }
