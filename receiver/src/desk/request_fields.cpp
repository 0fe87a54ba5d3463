// Cookies, form and query fields, and return paths of desk requests.
#include "desk/request_fields.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/query.h"

namespace receiver {
namespace {

// Takes apart the text a desk request carries and builds the text that goes back in headers.
// decodeFields turns an encoded form into a map, fields adds the length limit, and valueOf reads
// the map without inserting absent keys. Reading and setting a cookie must both go through
// cookieName with the same https flag, or the name sought is not the name sent. returnPath filters
// a path, and percentEncoded makes it fit for a query. The functions keep no state between calls.
constexpr const char* kHostPrefix = "__Host-";
constexpr std::size_t kMaxReturnBytes = 2048;   // the page to return to after sign-in

}  // namespace

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        auto end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? std::string() : part.substr(first);
        const auto eq = part.find('=');
        // The whole name before the first '=' must match: in "cvdesk_login=x" eq is 12, so a
        // search for "cvdesk" passes it by. Further '=' signs belong to the value.
        if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size())
            return part.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

bool decodeFields(const std::string& encoded, Fields& out) {
    std::vector<QueryParam> params;
    if (!decodeQuery(encoded, params)) return false;
    // A repeated name keeps its first value; later ones are dropped.
    for (auto& p : params)
        if (!out.count(p.key)) out[p.key] = std::move(p.value);
    return true;
}

Fields fields(const std::string& encoded) {
    Fields out;
    if (!decodeFields(encoded, out)) out.clear();
    // The cut counts bytes, so it may split a multi-byte character at the end of a long value.
    for (auto& [key, value] : out) value.resize(std::min(value.size(), kMaxFieldBytes));
    return out;
}

std::string valueOf(const Fields& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string cookieName(const char* name, bool https) { return (https ? kHostPrefix : "") + std::string(name); }

std::string cookie(const char* name, const std::string& value, const std::string& path, int maxAgeSec, bool https) {
    // Browsers refuse a __Host- cookie whose path is not "/", so path is ignored over HTTPS.
    std::string c = cookieName(name, https) + "=" + value + "; Path=" + (https ? std::string("/") : path) +
                    "; HttpOnly; SameSite=Strict";
    if (maxAgeSec >= 0) c += "; Max-Age=" + std::to_string(maxAgeSec);
    if (https) c += "; Secure";
    return c;
}

std::string returnPath(const std::string& asked) {
    // Refusing the sign-in as a target, with or without a query, keeps a successful sign-in from
    // leading back to the form.
    if (asked.size() > kMaxReturnBytes || asked.rfind("/desk/", 0) != 0 || asked.rfind("/desk/login", 0) == 0 ||
        asked.find("//") != std::string::npos)
        return {};
    // Refuses spaces, control characters, non-ASCII bytes and the backslash, which browsers may
    // read as a slash. A line break would otherwise end up in a Location header.
    for (unsigned char c : asked)
        if (c <= 0x20 || c >= 0x7F || c == '\\') return {};
    return asked;
}

std::string percentEncoded(const std::string& s, bool keepSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            // Works byte by byte: 0xE5 gives "%E5", its high half 14 picking 'E' and its low half
            // 5 picking '5'. The unsigned type keeps the index within the table.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace receiver
