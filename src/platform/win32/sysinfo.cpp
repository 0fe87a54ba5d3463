// The system facts from Windows: RtlGetVersion, looked up in ntdll.dll at run time,
// IsWow64Process, GetLocalTime and GetTimeZoneInformation.
#include "platform/sysinfo.h"

#include <windows.h>

namespace {

typedef LONG(WINAPI* RtlGetVersionFunction)(OSVERSIONINFOEXW*);

void copyWide(char16_t* out, size_t capacity, const WCHAR* text) {
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++) out[i] = (char16_t)text[i];
    out[i] = 0;
}

void copyAscii(char16_t* out, size_t capacity, const char* text) {
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++) out[i] = (char16_t)(unsigned char)text[i];
    out[i] = 0;
}

}  // namespace

void readSystemVersion(SystemVersion* version) {
    *version = SystemVersion();
    OSVERSIONINFOEXW info;
    ZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    // GetVersionEx lies to programs without a compatibility manifest; the kernel's own
    // call does not. It is not in the import libraries, so it is looked up by name.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    RtlGetVersionFunction rtlGetVersion =
        ntdll != nullptr ? (RtlGetVersionFunction)(void*)GetProcAddress(ntdll, "RtlGetVersion")
                         : nullptr;
    if (rtlGetVersion != nullptr) rtlGetVersion(&info);
    version->major = info.dwMajorVersion;
    version->minor = info.dwMinorVersion;
    version->build = info.dwBuildNumber;
    copyWide(version->servicePack, sizeof version->servicePack / sizeof(char16_t),
             info.szCSDVersion);

    BOOL wow64 = FALSE;
#ifdef _WIN64
    wow64 = TRUE;  // a 64-bit program runs only on a 64-bit Windows
#else
    if (!IsWow64Process(GetCurrentProcess(), &wow64)) wow64 = FALSE;
#endif
    copyAscii(version->architecture, sizeof version->architecture / sizeof(char16_t),
              wow64 ? "x64" : "x86");
    version->systemName[0] = 0;
}

void readLocalTime(LocalTime* time) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    time->year = now.wYear;
    time->month = now.wMonth;
    time->dayOfWeek = now.wDayOfWeek;
    time->day = now.wDay;
    time->hour = now.wHour;
    time->minute = now.wMinute;
    time->second = now.wSecond;
    time->milliseconds = now.wMilliseconds;
}

void readTimeZone(ZoneBias* zone) {
    TIME_ZONE_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    DWORD result = GetTimeZoneInformation(&info);
    zone->bias = (int32_t)info.Bias;
    zone->standardBias = (int32_t)info.StandardBias;
    zone->daylightBias = (int32_t)info.DaylightBias;
    switch (result) {
    case TIME_ZONE_ID_UNKNOWN: zone->state = kZoneNoDaylight; break;
    case TIME_ZONE_ID_STANDARD: zone->state = kZoneStandard; break;
    case TIME_ZONE_ID_DAYLIGHT: zone->state = kZoneDaylight; break;
    default:
        // TIME_ZONE_ID_INVALID: the structure was not filled.
        zone->state = kZoneUnreadable;
        zone->bias = 0;
        zone->standardBias = 0;
        zone->daylightBias = 0;
        break;
    }
}
