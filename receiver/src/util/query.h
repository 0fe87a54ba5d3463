// A request's query or form: its parameters percent-decoded, and the list pages' cursor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

struct QueryParam {
    std::string key, value;
};

// Splits and percent-decodes "a=1&b=x%20y"; false on a malformed escape.
bool decodeQuery(const std::string& query, std::vector<QueryParam>& out);

// A list page's cursor, "<received ms>.<id>"; false when it is not two numbers that fit.
bool parseCursor(const std::string& text, std::int64_t& ms, std::int64_t& id);

}  // namespace receiver
