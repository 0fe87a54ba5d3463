// The UTC wall clock, and times as the receiver writes and reads them.
#include "util/clock.h"

#include <cstdio>
#include <ctime>
#include <chrono>

namespace receiver {

// Reads the system clock and converts between milliseconds since 1970 and ISO 8601 text. isoTime
// wraps isoTimeInto, which fills a caller's buffer; parseTime checks the fields with digitsAt and
// daysIn before it computes a time. The machine's time zone plays no part, as gmtime_r and timegm
// both work in UTC.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void isoTimeInto(std::int64_t ms, char (&out)[kIsoTimeBytes]) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Each field in its fixed width (a year beyond 9999 keeps its last four digits).
    auto put = [&out](std::size_t at, int value, int width) {
        // Fills from the right and pads with zeros: 7 in width 2 becomes 07.
        for (int i = width - 1; i >= 0; --i, value /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    const char shape[] = "0000-00-00T00:00:00.000Z";
    static_assert(sizeof shape == kIsoTimeBytes, "24 characters and a NUL");
    // Copies the separators, the Z and the NUL, so the calls below only overwrite digits.
    for (std::size_t i = 0; i < kIsoTimeBytes; ++i) out[i] = shape[i];
    put(0, (tm.tm_year + 1900) % 10000, 4);
    put(5, tm.tm_mon + 1, 2);
    put(8, tm.tm_mday, 2);
    put(11, tm.tm_hour, 2);
    put(14, tm.tm_min, 2);
    put(17, tm.tm_sec, 2);
    put(20, static_cast<int>(ms % 1000), 3);
}

std::string isoTime(std::int64_t ms) {
    char buf[kIsoTimeBytes];
    isoTimeInto(ms, buf);
    return buf;
}

namespace {
// The number of the digits text[at, at + n), or -1 when one of them is not a digit.
int digitsAt(const std::string& text, std::size_t at, std::size_t n) {
    // Too short a text also gives -1, so parseTime can ask for a field before it knows the length.
    if (at + n > text.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// month must be 1 to 12, which parseTime checks first. 2000 is a leap year, 1900 is not.
int daysIn(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}
}  // namespace

bool parseTime(const std::string& text, std::int64_t& ms) {
    if (text.empty()) return false;
    // Digits alone are milliseconds, so "2026" is 2026 ms and not a year. The limit of 15 digits
    // keeps stoll from overflowing.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 15) return false;
        ms = std::stoll(text);
        return true;
    }
    // YYYY-MM-DD, then optionally [T ]hh:mm:ss[.fraction][Z|+hh:mm|-hh:mm]
    const int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
    if (y < 1970 || d > daysIn(y, mo)) return false;
    int h = 0, mi = 0, s = 0, fracMs = 0, offsetMin = 0;
    std::size_t pos = 10;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return false;
        h = digitsAt(text, 11, 2);
        mi = digitsAt(text, 14, 2);
        s = digitsAt(text, 17, 2);
        // The order matters: s is not negative only when the text has 19 characters, which makes
        // text[13] and text[16] valid.
        if (h < 0 || mi < 0 || s < 0 || text[13] != ':' || text[16] != ':' || h > 23 || mi > 59 || s > 59) return false;
        pos = 19;
        if (pos < text.size() && text[pos] == '.') {
            std::size_t end = pos + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            if (end == pos + 1 || end - pos - 1 > 9) return false;
            // Pads or cuts to three digits without rounding: "5" gives 500, "1239" gives 123.
            const std::string frac = (text.substr(pos + 1, end - pos - 1) + "00").substr(0, 3);
            fracMs = digitsAt(frac, 0, 3);
            pos = end;
        }
        if (pos < text.size()) {
            if (text[pos] == 'Z' && pos + 1 == text.size()) {
                pos++;
            } else if ((text[pos] == '+' || text[pos] == '-') && text.size() == pos + 6 && text[pos + 3] == ':') {
                const int oh = digitsAt(text, pos + 1, 2), om = digitsAt(text, pos + 4, 2);
                if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
                offsetMin = (text[pos] == '+' ? 1 : -1) * (oh * 60 + om);
                pos = text.size();
            } else {
                return false;
            }
        }
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Local time minus its offset is UTC: 20:00+08:00 has offsetMin 480 and becomes 12:00. The day
    // was checked above because timegm would turn February 31 into a day in March.
    ms = static_cast<std::int64_t>(timegm(&tm)) * 1000 + fracMs - offsetMin * 60000LL;
    return true;
}

}  // namespace receiver
