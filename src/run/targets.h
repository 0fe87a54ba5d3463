// The run's configuration and the one store of measurements.
#pragma once
#include <stdint.h>

const int kMaxTargets = 4;
const int kMaxPorts = 8;
const int kMaxSamples = 200;

// One timed series of attempts against one destination.
// 0 <= ok <= sent <= 200; samplesMs[0..ok) hold the successes in order.
struct SeriesRecord {
    int32_t sent;
    int32_t ok;
    double samplesMs[kMaxSamples];
    char error[64];  // UTF-8, the first failure's text; empty when none
};

// One configured host and everything measured for it.
struct TargetRecord {
    char16_t host[65];     // as configured, cut to 64 units
    char hostUtf8[200];    // host in UTF-8; empty if the conversion failed
    int32_t dnsOk;         // 1 when the name resolved to an IPv4 address
    double dnsMs;          // duration of the lookup, also when it failed
    char ipText[46];       // dotted text of address; empty unless dnsOk
    char dnsError[64];     // UTF-8, why the lookup failed; empty unless it failed
    uint32_t address;      // IPv4, network byte order
    SeriesRecord ping;
    int32_t portCount;     // copy of Settings::portCount
    int32_t ports[kMaxPorts];
    SeriesRecord tcp[kMaxPorts];  // tcp[k] is the series to ports[k]
};

struct TargetTable {
    TargetRecord targets[kMaxTargets];
    int32_t count;
};

struct Settings {
    char16_t programDir[260];
    char16_t settingsPath[260];
    char16_t targetsText[512];
    char16_t portsText[256];
    char16_t UploadUrl[512];
    int32_t PingCount;   // 0..200
    int32_t TcpCount;    // 0..200
    int32_t IntervalMs;  // 50..2000
    int32_t portCount;   // 0..8
    int32_t ports[kMaxPorts];
};

// The process-wide table, in static storage, all zero at start.
extern TargetTable targetTable;

// Locates quillop.ini beside the program and fills every field; never fails.
void loadSettings(Settings* settings);
// The same for a given program file name: its folder, the settings file in it, the keys.
// An empty name (the program's own could not be obtained) leaves programDir and
// settingsPath empty and gives every default.
void loadSettingsForProgram(Settings* settings, const char16_t* programPath);
// Splits a port text at commas and spaces; returns the number accepted (0..8).
int parsePortList(const char16_t* text, int32_t ports[kMaxPorts]);
// Splits targetsText into the (zeroed) table.
void fillTargetTable(const Settings* settings, TargetTable* table);
