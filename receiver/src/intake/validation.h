// Checks that a body is a version-1 report, with a real JSON parser, and extracts its fields.
#pragma once

#include <string>
#include <string_view>

#include "intake/report.h"

namespace receiver {

struct Validation {
    bool ok = false;
    std::string problem;   // for tests and debugging only; never shown to a player or logged
    Report report;
};

Validation validateReport(std::string_view body);

}  // namespace receiver
