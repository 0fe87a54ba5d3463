// The UTC wall clock, and times as the receiver writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace receiver {

std::int64_t nowMs();                      // UTC wall clock
std::string isoTime(std::int64_t ms);      // 2026-12-24T20:19:28.123Z
// The same into out (kIsoTimeBytes: its 24 characters and a NUL), without allocating.
constexpr std::size_t kIsoTimeBytes = 25;
void isoTimeInto(std::int64_t ms, char (&out)[kIsoTimeBytes]);

// "2026-12-24", "2026-12-24T20:19:28Z", "2026-12-24T20:19:28.5+08:00" or milliseconds
// since 1970; false when it is none of them or names no real time (2026-02-31, 24:00,
// a 60th second, a year before 1970).
bool parseTime(const std::string& text, std::int64_t& ms);

}  // namespace receiver
