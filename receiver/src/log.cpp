/*
 * Turns the wall clock into epoch milliseconds and UTC text, reads such text back, and writes
 * stamped lines to standard error. parseTime accepts the form isoTime writes, along with shorter
 * dates and bare milliseconds. logEvent takes its stamp from nowMs and isoTime, and its mutex is
 * the only state shared between calls.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <chrono>

namespace receiver {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whole seconds go through gmtime_r and the remainder becomes the milliseconds: 1500 gives
// 1970-01-01T00:00:01.500Z.
std::string isoTime(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// Without a zone the time is read as UTC. ms is written only on success.
bool parseTime(const std::string& text, std::int64_t& ms) {
    if (text.empty()) return false;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Fifteen digits fit in 64 bits, so stoll cannot overflow.
        if (text.size() > 15) return false;
        ms = std::stoll(text);
        return true;
    }
    int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
    // %n counts the characters consumed: 2024-1-02 consumes 9, not 10, and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
    std::size_t pos = 10;
    int offsetMin = 0;
    double frac = 0;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return false;
        int m = 0;
        if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &m) != 3 || m != 8) return false;
        pos += 9;
        if (pos < text.size() && text[pos] == '.') {
            std::size_t end = pos + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // The fraction keeps its dot: ".25" becomes "0.25", later 250 ms.
            frac = std::stod("0" + text.substr(pos, end - pos));
            pos = end;
        }
        if (pos < text.size()) {
            if (text[pos] == 'Z' && pos + 1 == text.size()) {
                pos++;
            } else if ((text[pos] == '+' || text[pos] == '-') && text.size() == pos + 6 && text[pos + 3] == ':') {
                int oh = std::stoi(text.substr(pos + 1, 2)), om = std::stoi(text.substr(pos + 4, 2));
                // +08:00 gives 480, subtracted below: 12:00:00+08:00 is 04:00:00 UTC.
                offsetMin = (text[pos] == '+' ? 1 : -1) * (oh * 60 + om);
                pos = text.size();
            } else {
                return false;
            }
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    ms = static_cast<std::int64_t>(timegm(&tm)) * 1000 + static_cast<std::int64_t>(frac * 1000) -
         offsetMin * 60000LL;
    return true;
}

void logEvent(const char* format, ...) {
    static std::mutex mu;
    char line[1024];
    std::string stamp = isoTime(nowMs());
    int n = std::snprintf(line, sizeof line, "%s ", stamp.c_str());
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    // Formatting needs no lock, as the buffer is the caller's own; only the write is serialized.
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace receiver
