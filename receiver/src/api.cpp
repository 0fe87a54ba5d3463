/*
 * Turns the query string of a report listing into a ListQuery, and stored reports into JSON.
 * decodeQuery splits and unescapes the text, and listQueryFrom checks the resulting parameters and
 * fills the query. listJson writes a page of summaries and closes it with a cursor, which comes
 * back as the "after" parameter and is read by parseCursor to continue from that row. reportJson
 * stands apart and gives one report in full. Nothing is kept between calls, and malformed input is
 * answered with false, when the output arguments may already be partly filled.
 */
#include "api.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "log.h"
#include "web/text.h"

namespace receiver {

namespace {
// Gives a JSON string literal with its quotes. The replace handler puts U+FFFD in place of
// ill-formed UTF-8, where the default would throw.
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The row of a listing: it leaves out the body and the user agent, which reportJson gives.
nlohmann::json summaryJson(const Stored& r) {
    return {{"receipt", r.receipt}, {"received", isoTime(r.receivedMs)}, {"sender", r.sender},
            {"name", r.name},       {"note", r.note},                    {"os", r.os},
            {"localTime", r.localTime}, {"tzMinutes", r.tzMinutes},      {"durationSec", r.durationSec},
            {"hosts", r.hosts}};
}
}  // namespace

// Put together by hand so that the body need not be parsed and written again. r.body must be one
// complete JSON value, or the whole answer is malformed.
std::string reportJson(const Stored& r) {
    // The stored bytes are a validated report: they go out as they came in.
    return "{\"receipt\":" + quoted(r.receipt) + ",\"received\":" + quoted(isoTime(r.receivedMs)) +
           ",\"sender\":" + quoted(r.sender) + ",\"userAgent\":" + quoted(r.userAgent) + ",\"report\":" + r.body +
           "}";
}

// A row received at 1700000000000 with id 42 gives "1700000000000.42". The id tells apart rows
// received in the same millisecond.
std::string cursorOf(const Stored& r) { return std::to_string(r.receivedMs) + "." + std::to_string(r.id); }

bool parseCursor(const std::string& text, std::int64_t& ms, std::int64_t& id) {
    auto dot = text.find('.');
    // Two 64-bit numbers of up to 19 digits and the dot make 39 characters, so 40 refuses no real
    // cursor.
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text.size() > 40) return false;
    auto number = [](const char* first, const char* last, std::int64_t& out) {
        // from_chars would accept a minus sign, so the first character is checked here.
        if (first == last || *first < '0' || *first > '9') return false;   // digits only, no sign
        auto [end, ec] = std::from_chars(first, last, out);
        // end must reach last, which refuses trailing text such as "12x" or a second dot.
        return ec == std::errc() && end == last;   // out of range: refused
    };
    return number(text.data(), text.data() + dot, ms) && number(text.data() + dot + 1, text.data() + text.size(), id);
}

std::string listJson(const std::vector<Stored>& page, bool more) {
    nlohmann::json out;
    out["reports"] = nlohmann::json::array();
    for (const Stored& r : page) out["reports"].push_back(summaryJson(r));
    // A null next tells the client that this is the last page. The caller decides more, since the
    // page alone cannot show whether rows follow.
    out["next"] = more && !page.empty() ? nlohmann::json(cursorOf(page.back())) : nlohmann::json(nullptr);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to out without clearing it.
bool decodeQuery(const std::string& query, std::vector<QueryParam>& out) {
    auto decode = [](const std::string& s, std::string& to) {
        to.clear();
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '+') {
                to += ' ';
            } else if (c == '%') {
                // Both hex digits must be there: "%2" at the end of the text is refused.
                if (i + 2 >= s.size()) return false;
                auto hex = [](char h) {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
                if (hi < 0 || lo < 0) return false;
                to += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                to += c;
            }
        }
        return true;
    };
    std::size_t start = 0;
    // The bound includes the size itself because start stands there after a trailing "&"; substr
    // then gives an empty item, which is skipped.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty()) {
            // The item is split before it is decoded, so an escaped "=" or "&" stays part of its
            // text. "a=b=c" gives key "a" and value "b=c", and an item without "=" becomes a key
            // with an empty value.
            auto eq = item.find('=');
            QueryParam p;
            if (!decode(item.substr(0, eq), p.key)) return false;
            if (eq != std::string::npos && !decode(item.substr(eq + 1), p.value)) return false;
            out.push_back(std::move(p));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

// When a key is repeated, the last non-empty value wins. An unknown key is refused, unless its
// value is empty and it has been skipped before the key is looked at.
bool listQueryFrom(const std::vector<QueryParam>& params, int defaultLimit, int maxLimit, ListQuery& q) {
    q.limit = defaultLimit;
    for (const QueryParam& p : params) {
        std::int64_t v = 0;
        if (p.value.empty()) continue;   // an empty filter is no filter
        if (p.key == "from") {
            if (!parseTime(p.value, v)) return false;
            q.fromMs = v;
        } else if (p.key == "to") {
            if (!parseTime(p.value, v)) return false;
            q.toMs = v;
        } else if (p.key == "name") {
            if (!filterTextOk(p.value)) return false;
            q.name = p.value;
        } else if (p.key == "host") {
            if (!filterTextOk(p.value)) return false;
            q.host = p.value;
        } else if (p.key == "limit") {
            // At most six digits reach stoi, so it can neither throw nor overflow. With a maxLimit
            // of 200, "0" becomes 1 and "999999" becomes 200.
            if (p.value.size() > 6 || p.value.find_first_not_of("0123456789") != std::string::npos) return false;
            q.limit = std::max(1, std::min(maxLimit, std::stoi(p.value)));
        } else if (p.key == "after") {
            std::int64_t ms, id;
            if (!parseCursor(p.value, ms, id)) return false;
            // Both halves are set together, after the whole cursor has been read successfully.
            q.beforeMs = ms;
            q.beforeId = id;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace receiver
