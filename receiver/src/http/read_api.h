// The administrators' reading side: JSON for one stored report and for a page of them.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"
#include "util/query.h"

namespace receiver {

std::string reportJson(const Stored& r);
std::string listJson(const std::vector<Stored>& page, bool more);

// The cursor of a page's last row ("<received ms>.<id>"; parseCursor reads it back).
std::string cursorOf(const Stored& r);

// Fills a query from the decoded parameters of GET /api/reports; false when one is malformed
// (a time that is none, a cursor out of range, a name or host with a control character or
// ill-formed UTF-8).
bool listQueryFrom(const std::vector<QueryParam>& params, int defaultLimit, int maxLimit, ListQuery& q);


}  // namespace receiver
