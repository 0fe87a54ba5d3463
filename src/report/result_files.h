// The two result files: the Transcript as .txt and the report as .json, in the program
// folder or, failing that, on the desktop.
#pragma once
#include <stdint.h>

#include "console/console.h"
#include "report/report.h"

bool saveResultFiles(const char16_t* programDir, const char16_t* baseName, const char* text,
                     uint32_t textLength, const char* report, uint32_t reportLength,
                     char16_t* savedFolder, int savedFolderCapacity);

// The driver's close-out step: base name, hand-in hint when not delivered, the save,
// and the saved or failed message. The Transcript is read after the hint is said, so
// the saved text ends with it (and saying it may move the Transcript's storage).
void saveRunResults(const char16_t* programDir, const LocalTime* reportTime, bool delivered,
                    const Transcript* said, const char* report, uint32_t reportLength);
