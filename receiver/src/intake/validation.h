// Checks that a body is a version-1 report, with a real JSON parser, and extracts its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "intake/report.h"

namespace receiver {

struct Validation {
    bool ok = false;
    std::string problem;   // for tests and debugging only; never shown to a player or logged
    Report report;
};

// A body as it arrived: ok only for a version-1 report, with its fields.
Validation validateReport(std::string_view body);

// A stored body read back for display: its fields, or nothing when it cannot be read (a
// store written by another program). Any thread; never throws.
std::optional<Report> readStoredReport(std::string_view body);

}  // namespace receiver
