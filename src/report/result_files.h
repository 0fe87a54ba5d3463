// The two result files: the Transcript as .txt and the report as .json, in the program
// folder or, failing that, on the desktop.
#pragma once
#include <stdint.h>

#include "report/report.h"

bool saveResultFiles(const char16_t* programDir, const char16_t* baseName, const char* text,
                     uint32_t textLength, const char* report, uint32_t reportLength,
                     char16_t* savedFolder, int savedFolderCapacity);

// The driver's close-out step: base name, hand-in hint when not delivered, the save,
// and the saved or failed message.
void saveRunResults(const char16_t* programDir, const LocalTime* reportTime, bool delivered,
                    const char* text, uint32_t textLength, const char* report,
                    uint32_t reportLength);
