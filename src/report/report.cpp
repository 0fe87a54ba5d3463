/*
 * Collects the run-level values into a header and writes the whole report as one JSON object.
 * fillReportHeader must run first, since writeReport only reads the header and the target table.
 * The text is produced strictly front to back: each helper adds its own piece with the commas and
 * brackets it needs, so the order of the calls is the structure of the document. Free text goes
 * through jsonAppendString for escaping, while fixed JSON syntax goes through appendRaw.
 */
#include "report/report.h"

#include "build_config.h"
#include "common/text.h"
#include "measure/measure.h"
#include "platform/sysinfo.h"

namespace {

const int kDescriptionUnits = 160;

// The product name for a version; server editions share their desktop twin's name.
const char16_t* windowsName(uint32_t major, uint32_t minor, uint32_t build) {
    if (major == 6) {
        if (minor == 1) return u"Windows 7";
        if (minor == 2) return u"Windows 8";
        if (minor == 3) return u"Windows 8.1";
        return u"Windows";
    }
    // Both products report major version 10, so the build decides: 19045 gives Windows 10, 22631
    // gives Windows 11.
    if (major == 10) return build < 22000 ? u"Windows 10" : u"Windows 11";
    return u"Windows";
}

// Minutes east of UTC from the Windows biases, which count UTC minus local time.
int32_t zoneMinutes(const ZoneBias* zone) {
    int32_t extra = 0;
    switch (zone->state) {
    case kZoneStandard: extra = zone->standardBias; break;
    case kZoneDaylight: extra = zone->daylightBias; break;
    case kZoneNoDaylight: extra = 0; break;
    default: return 0;  // the zone could not be read: reported as UTC
    }
    // With a bias of -480 and no extra the result is 480 (UTC+8); with a bias of 300 and a
    // daylight bias of -60 it is -240 (UTC-4).
    return -(zone->bias + extra);
}

// Adds text without quotes or escapes, so it is only for pieces that are already valid JSON
// syntax.
void appendRaw(JsonBuffer* buffer, const char* text) {
    uint32_t count = 0;
    while (text[count] != 0) count++;
    jsonAppend(buffer, text, count);
}

// Null keeps "no measurement" apart from a real 0.0; a present 12.34 is written as 12.3.
void appendNumberOrNull(JsonBuffer* buffer, bool present, double value) {
    if (present) {
        jsonAppendFormat(buffer, "%.1f", value);
    } else {
        appendRaw(buffer, "null");
    }
}

// position 0 is the ping series; position j >= 1 is the TCP series to `port`.
void appendSeries(JsonBuffer* buffer, int position, int32_t port, const SeriesRecord* series) {
    SeriesStats stats = computeSeriesStats(series);
    if (position == 0) {
        appendRaw(buffer, ",\"ping\":{");
    } else {
        // The first TCP series also opens the array and later ones only add a comma. The closing
        // bracket is left to appendTarget, which knows when the last port is done.
        appendRaw(buffer, position == 1 ? ",\"tcp\":[{" : ",{");
        jsonAppendFormat(buffer, "\"port\":%d,", (int)port);
    }
    jsonAppendFormat(buffer, "\"sent\":%d,\"ok\":%d,\"min\":", (int)series->sent,
                     (int)series->ok);
    // Without a successful probe there is no minimum, average or maximum to show, whatever stats
    // holds.
    appendNumberOrNull(buffer, series->ok >= 1, stats.min);
    appendRaw(buffer, ",\"avg\":");
    appendNumberOrNull(buffer, series->ok >= 1, stats.avg);
    appendRaw(buffer, ",\"max\":");
    appendNumberOrNull(buffer, series->ok >= 1, stats.max);
    appendRaw(buffer, ",\"jitter\":");
    // Jitter needs two successes, so a series with ok = 1 has a minimum but a null jitter.
    appendNumberOrNull(buffer, series->ok >= 2, stats.jitter);
    appendRaw(buffer, ",\"err\":");
    jsonAppendString(buffer, series->error);
    appendRaw(buffer, "}");
}

void appendTarget(JsonBuffer* buffer, const TargetRecord* target) {
    appendRaw(buffer, "{\"host\":");
    jsonAppendString(buffer, target->hostUtf8);
    jsonAppendFormat(buffer, ",\"dns\":{\"ok\":%s,\"ms\":%.1f,\"ip\":",
                     target->dnsOk != 0 ? "true" : "false", target->dnsMs);
    jsonAppendString(buffer, target->ipText);
    appendRaw(buffer, ",\"err\":");
    jsonAppendString(buffer, target->dnsError);
    appendRaw(buffer, "}");
    appendSeries(buffer, 0, 0, &target->ping);
    // Bounds the loop by the array size, so a larger count in the record cannot index past ports
    // and tcp.
    int portCount = target->portCount < kMaxPorts ? target->portCount : kMaxPorts;
    for (int k = 0; k < portCount; k++) {
        appendSeries(buffer, k + 1, target->ports[k], &target->tcp[k]);
    }
    // With no ports the loop never opened the array; opening it here gives "tcp":[] and keeps the
    // shared closing below valid.
    if (portCount <= 0) appendRaw(buffer, ",\"tcp\":[");
    appendRaw(buffer, "]}");
}

}  // namespace

void describeWindows(char* out, int outSize) {
    // Must come first: the failure path at the end writes out[0], which needs room for one byte.
    if (outSize <= 0) return;
    SystemVersion version;
    readSystemVersion(&version);
    // The name reported by the system wins; the version table is only the fallback when that name
    // is empty.
    const char16_t* name = version.systemName[0] != 0
                               ? version.systemName
                               : windowsName(version.major, version.minor, version.build);
    char16_t text[kDescriptionUnits];
    formatText16(text, kDescriptionUnits, u"%s %s(%lu.%lu.%lu) %s", name, version.servicePack,
                 (unsigned long)version.major, (unsigned long)version.minor,
                 (unsigned long)version.build, version.architecture);
    // A result of 0 counts as failure and leaves an empty string, so the report still has a
    // terminated value.
    if (utf16ToUtf8(text, out, (size_t)outSize) == 0) out[0] = 0;
}

void fillReportHeader(ReportHeader* header, const char16_t* nickname, const char16_t* note,
                      double durationSec) {
    if (utf16ToUtf8(nickname, header->nameUtf8, sizeof header->nameUtf8) == 0) {
        header->nameUtf8[0] = 0;
    }
    if (utf16ToUtf8(note, header->noteUtf8, sizeof header->noteUtf8) == 0) {
        header->noteUtf8[0] = 0;
    }
    describeWindows(header->osUtf8, (int)sizeof header->osUtf8);

    // The text below is formatted from this same reading, so it agrees with the file names made
    // from reportTime.
    readLocalTime(&header->reportTime);
    const LocalTime* t = &header->reportTime;
    formatText8(header->localTimeText, sizeof header->localTimeText,
                "%04d-%02d-%02d %02d:%02d:%02d", (int)t->year, (int)t->month, (int)t->day,
                (int)t->hour, (int)t->minute, (int)t->second);

    ZoneBias zone;
    readTimeZone(&zone);
    header->tzMinutes = zoneMinutes(&zone);
    header->durationSec = durationSec;
}

void writeReport(JsonBuffer* buffer, const ReportHeader* header, const TargetTable* table) {
    appendRaw(buffer, "{\"v\":1,\"tool\":");
    jsonAppendString(buffer, "Corvantis " CORVANTIS_VERSION);
    appendRaw(buffer, ",\"name\":");
    jsonAppendString(buffer, header->nameUtf8);
    appendRaw(buffer, ",\"note\":");
    jsonAppendString(buffer, header->noteUtf8);
    appendRaw(buffer, ",\"os\":");
    jsonAppendString(buffer, header->osUtf8);
    appendRaw(buffer, ",\"localTime\":");
    jsonAppendString(buffer, header->localTimeText);
    // The numbers need no escaping, so they share one format call, which also opens the targets
    // array closed at the end.
    jsonAppendFormat(buffer, ",\"tzMinutes\":%ld,\"durationSec\":%.1f,\"targets\":[",
                     (long)header->tzMinutes, header->durationSec);
    int count = table->count < kMaxTargets ? table->count : kMaxTargets;
    for (int i = 0; i < count; i++) {
        // The comma goes before every target but the first, so one target or none leaves no stray
        // comma.
        if (i > 0) appendRaw(buffer, ",");
        appendTarget(buffer, &table->targets[i]);
    }
    appendRaw(buffer, "]}");
}
