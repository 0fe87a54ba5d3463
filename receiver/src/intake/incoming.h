// An accepted report on its way to the store: its bytes, their hash, who sent it and when.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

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

// The User-Agent header as kept with a report: UTF-8 text whatever bytes came (each byte that
// is not part of a UTF-8 character becomes U+FFFD), at most maxBytes, cut before a character
// that would not fit whole. Does not block or throw (beyond std::bad_alloc).
std::string keptUserAgent(std::string_view header, std::size_t maxBytes);

// The one way an Incoming is made: bodyHash is computed from body here. Does not block,
// does not throw (beyond std::bad_alloc).
Incoming makeIncoming(std::string body, Report report, std::string sender, std::string userAgent,
                      std::int64_t receivedMs);

}  // namespace receiver
