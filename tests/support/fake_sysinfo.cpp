/*
 * Hands out the scripted version, time and zone, logging each reading before it copies the
 * structure into the caller's.
 */
#include "support/fake_sysinfo.h"

FakeSysinfo fakeSysinfo;

void readSystemVersion(SystemVersion* version) {
    fakeSysinfo.calls += "version ";
    *version = fakeSysinfo.version;
}

void readLocalTime(LocalTime* time) {
    fakeSysinfo.calls += "time ";
    *time = fakeSysinfo.time;
}

void readTimeZone(ZoneBias* zone) {
    fakeSysinfo.calls += "zone ";
    *zone = fakeSysinfo.zone;
}
