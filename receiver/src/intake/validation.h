// Checks that a body is a version-1 report in one pass of a real JSON parser (simdjson's
// On-Demand API), and extracts its fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "intake/report.h"

namespace receiver {

// Bytes past a body's end that the parser may read (and never uses). A buffer allocated
// with this much room after its body spares the validator a copy.
inline constexpr std::size_t kBodyPadding = 64;

struct Validation {
    bool ok = false;
    // Why a body was refused, for tests and debugging only; never shown to a player or
    // logged. "syntax: ..." when the bytes are not one JSON document; "duplicate key K" and
    // "too deep" (nesting beyond 8) in the order the parser meets them; else the first
    // rule the document breaks, in the order of the report's fields.
    std::string problem;
    Report report;
};

// A body as it arrived: ok only for a version-1 report, with its fields. capacity: the bytes
// allocated from body.data() (at least body.size()); with kBodyPadding of them past the
// body it is read in place, else copied once. Any thread (each has its own parser); never
// throws.
Validation validateReport(std::string_view body, std::size_t capacity = 0);

// A stored body read back for display: its fields, or nothing when it cannot be read (a
// store written by another program). Any thread; never throws.
std::optional<Report> readStoredReport(std::string_view body);

}  // namespace receiver
