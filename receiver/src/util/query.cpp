// A request's query or form: its parameters percent-decoded, and the list pages' cursor.
#include "util/query.h"

#include <charconv>

namespace receiver {

// Pairs are appended to out in query order, repeated keys included. After a bad escape the pairs
// before it are already in out, so a caller must go by the result.
bool decodeQuery(const std::string& query, std::vector<QueryParam>& out) {
    auto decode = [](const std::string& s, std::string& to) {
        to.clear();
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '+') {
                to += ' ';
            } else if (c == '%') {
                // Two characters must follow the '%': in "a%4" i is 1 and the size 3, so 3 >= 3
                // refuses it before s[i + 2] is read.
                if (i + 2 >= s.size()) return false;
                auto hex = [](char h) {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
                if (hi < 0 || lo < 0) return false;
                // "%2F" gives 2 * 16 + 15 = 47, a slash.
                to += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                to += c;
            }
        }
        return true;
    };
    std::size_t start = 0;
    // With <=, a query ending in '&' gets one last pass with an empty item, which is skipped.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            QueryParam p;
            // Splitting comes before decoding, so an escaped '&' or '=' stays data. Without '='
            // the whole item is the key and the value stays empty.
            if (!decode(item.substr(0, eq), p.key)) return false;
            if (eq != std::string::npos && !decode(item.substr(eq + 1), p.value)) return false;
            out.push_back(std::move(p));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

bool parseCursor(const std::string& text, std::int64_t& ms, std::int64_t& id) {
    auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text.size() > 40) return false;
    auto number = [](const char* first, const char* last, std::int64_t& out) {
        // from_chars itself would take a leading minus.
        if (first == last || *first < '0' || *first > '9') return false;   // digits only, no sign
        auto [end, ec] = std::from_chars(first, last, out);
        return ec == std::errc() && end == last;   // out of range: refused
    };
    // ms may already be overwritten when id fails.
    return number(text.data(), text.data() + dot, ms) && number(text.data() + dot + 1, text.data() + text.size(), id);
}

}  // namespace receiver
