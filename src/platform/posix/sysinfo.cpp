// The system facts from uname, clock_gettime with localtime_r, and the tm_gmtoff of the
// local time now.
#include "platform/sysinfo.h"

#include <string.h>
#include <sys/utsname.h>
#include <time.h>

namespace {

// Capacity counts UTF-16 units with the terminator and must be at least 1, as the closing 0 is
// written in every case; longer text is cut. The cast through unsigned char keeps a byte above
// 0x7F from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
void copyAscii(char16_t* out, size_t capacity, const char* text) {
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++) out[i] = (char16_t)(unsigned char)text[i];
    out[i] = 0;
}

// The leading "a.b.c" of a release text such as "6.1.0-13-amd64"; missing numbers are 0.
void parseRelease(const char* text, uint32_t numbers[3]) {
    numbers[0] = numbers[1] = numbers[2] = 0;
    const char* p = text;
    for (int k = 0; k < 3 && *p >= '0' && *p <= '9'; k++) {
        uint32_t value = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // Digits past the ninth are consumed but dropped, so the total cannot wrap: the
            // largest is 99999999 * 10 + 9 = 999999999.
            if (value < 100000000u) value = value * 10 + (uint32_t)(*p - '0');
        }
        numbers[k] = value;
        if (*p != '.') return;
        p++;
    }
}

// Matches i386 to i686. The checks run left to right, so a short name fails before machine + 2
// could pass its terminator.
bool isIntel32(const char* machine) {
    return machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
           strcmp(machine + 2, "86") == 0;
}

}  // namespace

void readSystemVersion(SystemVersion* version) {
    *version = SystemVersion();
    struct utsname names;
    if (uname(&names) != 0) {
        copyAscii(version->systemName, sizeof version->systemName / sizeof(char16_t), "POSIX");
        copyAscii(version->architecture, sizeof version->architecture / sizeof(char16_t), "");
        return;
    }
    copyAscii(version->systemName, sizeof version->systemName / sizeof(char16_t),
              names.sysname[0] != 0 ? names.sysname : "POSIX");
    uint32_t numbers[3];
    parseRelease(names.release, numbers);
    version->major = numbers[0];
    version->minor = numbers[1];
    version->build = numbers[2];
    version->servicePack[0] = 0;
    // Names other than the two families below go through as uname gives them, such as "aarch64".
    const char* architecture = names.machine;
    if (strcmp(names.machine, "x86_64") == 0 || strcmp(names.machine, "amd64") == 0) {
        architecture = "x64";
    } else if (isIntel32(names.machine)) {
        architecture = "x86";
    }
    copyAscii(version->architecture, sizeof version->architecture / sizeof(char16_t),
              architecture);
}

// On failure the caller gets the value-initialised structure. Seconds and milliseconds come from
// one clock reading, so they cannot straddle a second's change.
void readLocalTime(LocalTime* time) {
    *time = LocalTime();
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    time_t seconds = now.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give January 2024.
    time->year = (uint16_t)(local.tm_year + 1900);
    time->month = (uint16_t)(local.tm_mon + 1);
    time->dayOfWeek = (uint16_t)local.tm_wday;
    time->day = (uint16_t)local.tm_mday;
    time->hour = (uint16_t)local.tm_hour;
    time->minute = (uint16_t)local.tm_min;
    time->second = (uint16_t)local.tm_sec;
    time->milliseconds = (uint16_t)(now.tv_nsec / 1000000);
}

// The state stays kZoneUnreadable until the offset is known. The bias is UTC minus local time in
// minutes: two hours east of UTC, tm_gmtoff is 7200 and the bias -120.
void readTimeZone(ZoneBias* zone) {
    zone->state = kZoneUnreadable;
    zone->bias = 0;
    zone->standardBias = 0;
    zone->daylightBias = 0;
    time_t now = time(nullptr);
    struct tm local;
    if (now == (time_t)-1 || localtime_r(&now, &local) == nullptr) return;
    // tm_gmtoff is local time minus UTC in seconds, daylight saving already included, so
    // no extra bias applies.
    zone->bias = (int32_t)(-(local.tm_gmtoff / 60));
    zone->state = kZoneNoDaylight;
}
