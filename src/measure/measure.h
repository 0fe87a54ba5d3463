// The timed probe series against one target and their statistics.
#pragma once
#include <stdint.h>

#include "run/targets.h"

struct SeriesStats {
    double min;
    double avg;
    double max;
    double jitter;
};

SeriesStats computeSeriesStats(const SeriesRecord* series);
void printSeriesSummary(const char16_t* label, const SeriesRecord* series);

void runIcmpSeries(TargetRecord* target, const Settings* settings);
// The wait for each echo answer, in milliseconds (2000). Only tests change it, so that a
// target that never answers costs them a fraction of a second per request.
void setEchoTimeout(uint32_t ms);

// One timed non-blocking connect (3 s at most). address: IPv4 in network byte order;
// port in host order. Returns the connect time in ms, or -1.0 with the reason in
// errorText (UTF-8, terminated, cut to errorTextSize).
double probeTcpConnect(uint32_t address, int port, char* errorText, int errorTextSize);
void runTcpSeries(TargetRecord* target, const Settings* settings);
