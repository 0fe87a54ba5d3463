// The administrators' reading side: JSON for one stored report and for a page of them.
#pragma once

#include <string>
#include <vector>

#include "store.h"

namespace receiver {

std::string reportJson(const Stored& r);
std::string listJson(const std::vector<Stored>& page, bool more);

// The cursor of a page's last row ("<received ms>.<id>") and back; false when it is not two
// numbers that fit.
std::string cursorOf(const Stored& r);
bool parseCursor(const std::string& text, std::int64_t& ms, std::int64_t& id);

// Fills a query from the decoded parameters of GET /api/reports; false when one is malformed
// (a time that is none, a cursor out of range, a name or host with a control character or
// ill-formed UTF-8).
struct QueryParam {
    std::string key, value;
};
bool listQueryFrom(const std::vector<QueryParam>& params, int defaultLimit, int maxLimit, ListQuery& q);

// Splits and percent-decodes "a=1&b=x%20y"; false on a malformed escape.
bool decodeQuery(const std::string& query, std::vector<QueryParam>& out);

}  // namespace receiver
