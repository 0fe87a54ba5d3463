// The desktop folder from the shell: SHGetFolderPathW with CSIDL_DESKTOPDIRECTORY and
// SHGFP_TYPE_CURRENT (the folder as it is now, not its default).
#include "platform/desktop.h"

#include <windows.h>
#include <shlobj.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the wide Windows API takes UTF-16");

bool desktopFolder(char16_t* out, int capacity) {
    if (capacity <= 0) return false;
    out[0] = 0;
    if (capacity < MAX_PATH) return false;  // the shell writes up to MAX_PATH units
    wchar_t folder[MAX_PATH] = {0};
    HRESULT rc = SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT,
                                  folder);
    // An empty answer is no folder: joined with a file name it would name the drive's root.
    if (FAILED(rc) || folder[0] == 0) return false;
    folder[MAX_PATH - 1] = 0;
    for (int i = 0; i < MAX_PATH; i++) {
        out[i] = (char16_t)folder[i];
        if (folder[i] == 0) break;
    }
    return true;
}
