// One line per event on standard error, each starting with the UTC time.
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace receiver {

void logEvent(const char* format, ...) {
    static std::mutex mu;
    char line[1024];
    std::string stamp = isoTime(nowMs());
    int n = std::snprintf(line, sizeof line, "%s ", stamp.c_str());
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace receiver
