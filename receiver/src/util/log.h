// One line per event on standard error, each starting with the UTC time. Callers pass no
// secret and no text a player typed. Lines of several threads never interleave.
#pragma once

namespace receiver {

void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace receiver
