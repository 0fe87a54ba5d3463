// An accepted report on its way to the store: its bytes, their hash, who sent it and when.
#pragma once

#include <cstdint>
#include <string>

#include "intake/report.h"

namespace receiver {

struct Incoming {
    std::string body;             // exactly as received
    std::string bodyHash;         // SHA-256 hex of body: with sender, the key of a retry
    std::string sender;
    std::string userAgent;
    std::int64_t receivedMs = 0;  // UTC, milliseconds since 1970
    Report report;                // the fields validateReport() took from body
};

// The one way an Incoming is made: bodyHash is computed from body here. Does not block,
// does not throw (beyond std::bad_alloc).
Incoming makeIncoming(std::string body, Report report, std::string sender, std::string userAgent,
                      std::int64_t receivedMs);

}  // namespace receiver
