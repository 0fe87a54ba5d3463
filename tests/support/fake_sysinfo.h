// The scripted stand-in of platform/sysinfo.h (fake_sysinfo.cpp): each call gives the
// structure the test set (`version`, `time`, `zone`) and notes itself in `calls`
// ("version ", "time ", "zone "), so that the order of the readings shows.
#pragma once
#include <string>

#include "platform/sysinfo.h"

struct FakeSysinfo {
    SystemVersion version;
    LocalTime time;
    ZoneBias zone;
    std::string calls;
};

extern FakeSysinfo fakeSysinfo;
