// The system's version, the local calendar time and the time zone, for the report.
//
// readSystemVersion fills every field and never fails nor blocks. Windows: the true
// major, minor and build numbers (all 0 and no service pack when they cannot be read),
// the service-pack text, "x64" when the 32-bit program runs on a 64-bit Windows, else
// "x86"; systemName stays empty (the caller names the system from the numbers). POSIX:
// the system's name, the first three numbers of its release (missing ones 0), no
// service pack, "x64" on x86_64, "x86" on i?86, else the machine's own name. Texts are
// terminated and cut to their fields.
//
// readLocalTime: the local calendar time now, milliseconds included. Never fails; a
// clock that cannot be read gives all zeros.
//
// readTimeZone: the biases of the zone as Windows states them (UTC minus local time, in
// minutes) and which of them applies now. Windows: the system's zone as it is. POSIX:
// `bias` is minus the local time's UTC offset now (daylight saving included) and the
// state is kZoneNoDaylight; an offset that cannot be read gives kZoneUnreadable. Never
// blocks.
#pragma once
#include <stdint.h>

// Local calendar time, laid out like the Windows SYSTEMTIME.
struct LocalTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

struct SystemVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    char16_t servicePack[128];  // empty when there is none
    char16_t architecture[24];
    char16_t systemName[66];    // empty: the caller names the system from the numbers
};

// Which bias applies now: the values of GetTimeZoneInformation's result.
const int32_t kZoneUnreadable = -1;  // TIME_ZONE_ID_INVALID: the biases are not filled
const int32_t kZoneNoDaylight = 0;   // TIME_ZONE_ID_UNKNOWN: `bias` alone
const int32_t kZoneStandard = 1;     // `bias` + `standardBias`
const int32_t kZoneDaylight = 2;     // `bias` + `daylightBias`

struct ZoneBias {
    int32_t state;
    int32_t bias;
    int32_t standardBias;
    int32_t daylightBias;
};

void readSystemVersion(SystemVersion* version);
void readLocalTime(LocalTime* time);
void readTimeZone(ZoneBias* zone);
