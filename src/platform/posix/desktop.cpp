// The desktop folder of the XDG user directories: XDG_DESKTOP_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (else $HOME/.config/user-dirs.dirs), "$HOME" expanded
// and quotes removed, else $HOME/Desktop; without HOME there is no desktop.
#include "platform/desktop.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/text.h"

namespace {

const int kPathBytes = 4096;

// The value of the last XDG_DESKTOP_DIR line of a user-dirs.dirs file, quotes removed
// and a leading "$HOME" replaced by `home`. False when there is none or it is not an
// absolute path (the file's format allows only those two forms).
bool readDesktopEntry(const char* file, const char* home, char* out, size_t capacity) {
    FILE* in = fopen(file, "r");
    if (in == nullptr) return false;
    const char kKey[] = "XDG_DESKTOP_DIR";
    bool found = false;
    bool lineStart = true;
    char line[kPathBytes];
    while (fgets(line, sizeof line, in) != nullptr) {
        size_t len = strlen(line);
        bool atStart = lineStart;
        lineStart = len > 0 && line[len - 1] == '\n';
        if (!atStart) continue;  // the rest of an over-long line
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;

        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (strncmp(p, kKey, sizeof kKey - 1) != 0) continue;
        p += sizeof kKey - 1;
        while (*p == ' ' || *p == '\t') p++;
        if (*p != '=') continue;
        p++;
        while (*p == ' ' || *p == '\t') p++;

        char value[kPathBytes];
        size_t n = 0;
        if (*p == '"') {
            p++;
            while (*p != 0 && *p != '"' && n + 1 < sizeof value) value[n++] = *p++;
        } else {
            while (*p != 0 && *p != ' ' && *p != '\t' && n + 1 < sizeof value) value[n++] = *p++;
        }
        value[n] = 0;

        int written;
        if (strncmp(value, "$HOME", 5) == 0) {
            written = snprintf(out, capacity, "%s%s", home, value + 5);
        } else {
            written = snprintf(out, capacity, "%s", value);
        }
        found = written > 0 && (size_t)written < capacity && out[0] == '/';
    }
    fclose(in);
    return found;
}

}  // namespace

bool desktopFolder(char16_t* out, int capacity) {
    if (capacity <= 0) return false;
    out[0] = 0;
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == 0) return false;

    char file[kPathBytes];
    const char* config = getenv("XDG_CONFIG_HOME");
    int n;
    if (config != nullptr && config[0] != 0) {
        n = snprintf(file, sizeof file, "%s/user-dirs.dirs", config);
    } else {
        n = snprintf(file, sizeof file, "%s/.config/user-dirs.dirs", home);
    }

    char folder[kPathBytes];
    bool found = n > 0 && (size_t)n < sizeof file &&
                 readDesktopEntry(file, home, folder, sizeof folder);
    if (!found) {
        n = snprintf(folder, sizeof folder, "%s/Desktop", home);
        if (n <= 0 || (size_t)n >= sizeof folder) return false;
    }
    return utf8ToUtf16(folder, out, (size_t)capacity) != 0;
}
