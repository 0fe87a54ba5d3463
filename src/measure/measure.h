// The timed probe series against one target and their statistics.
#pragma once
#include <stddef.h>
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

// One attempt of a series: true with its time in *ms when it succeeded, else false with
// the reason in errorText (UTF-8, terminated, at most errorTextSize bytes).
typedef bool (*SeriesAttempt)(void* context, double* ms, char* errorText, size_t errorTextSize);

// The attempts of one series, the same for every kind: `count` times the progress
// counter, the attempt counted as sent, made, and recorded (its time as a sample while
// fewer than 200 are kept, or its reason when it is the series' first failure), with a
// pause of intervalMs between two attempts; then the counter at its end.
void runSeriesAttempts(SeriesRecord* series, int count, int intervalMs, SeriesAttempt attempt,
                       void* context);

void runIcmpSeries(TargetRecord* target, const Settings* settings);
// The wait for each echo answer, in milliseconds (2000). Only tests change it, so that a
// target that never answers costs them a fraction of a second per request.
void setEchoTimeout(uint32_t ms);

// One timed non-blocking connect (3 s at most). address: IPv4 in network byte order;
// port in host order. Returns the connect time in ms, or -1.0 with the reason in
// errorText (UTF-8, terminated, cut to errorTextSize).
double probeTcpConnect(uint32_t address, int port, char* errorText, int errorTextSize);
void runTcpSeries(TargetRecord* target, const Settings* settings);
