// The profile reader of Windows itself: GetPrivateProfileStringW and
// GetPrivateProfileIntW, whose rules the header states.
#include "platform/profile.h"

#include <windows.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");

int profileReadString(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                      char16_t* out, int capacity, const char16_t* path) {
    if (capacity <= 0) return 0;
    DWORD n = GetPrivateProfileStringW((LPCWSTR)section, (LPCWSTR)key,
                                       defaultText != nullptr ? (LPCWSTR)defaultText : L"",
                                       (LPWSTR)out, (DWORD)capacity, (LPCWSTR)path);
    out[capacity - 1] = 0;
    return (int)n;
}

int32_t profileReadInt(const char16_t* section, const char16_t* key, int32_t defaultValue,
                       const char16_t* path) {
    // The UINT result carries a negative value in two's complement.
    return (int32_t)GetPrivateProfileIntW((LPCWSTR)section, (LPCWSTR)key, defaultValue,
                                          (LPCWSTR)path);
}
