// The report document and its run-level values.
#pragma once
#include <stdint.h>

#include "platform/sysinfo.h"  // LocalTime
#include "report/json_buffer.h"
#include "run/targets.h"

struct ReportHeader {
    char nameUtf8[128];
    char noteUtf8[400];
    char osUtf8[200];
    LocalTime reportTime;  // taken once; also names the result files
    char localTimeText[64];
    int32_t tzMinutes;     // positive east of UTC
    double durationSec;
};

void fillReportHeader(ReportHeader* header, const char16_t* nickname, const char16_t* note,
                      double durationSec);
void describeWindows(char* out, int outSize);  // outSize is 200
void writeReport(JsonBuffer* buffer, const ReportHeader* header, const TargetTable* table);
