// The parameters of the list (with its exports) and of the overview: read from the query,
// checked, and turned into what the store is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/config.h"
#include "store/store.h"
#include "desk/desk_pages.h"
#include "desk/request_fields.h"

namespace receiver {

// The form's filter and the store's query from the same parameters (times in the desk's
// offset, deskUtcOffsetMin). False when one is malformed: problem then says which, in a
// sentence for the page, and the query is not to be asked. Never throws.
bool filterFrom(const Fields& q, const Config& config, DeskFilter& f, DeskQuery& dq, std::string& problem);

// The overview's range: "to" defaults to now, "from" to deskOverviewDefaultHours before "to".
struct OverviewRange {
    std::string from, to;                      // as the form shows them: as typed, or the defaults
    std::optional<std::int64_t> fromMs, toMs;  // none when unreadable
    std::string problem;                       // empty: the range may be asked of the store
};

// Checks that from is before to and the range at most deskOverviewMaxDays. Never throws.
OverviewRange overviewRange(const Fields& q, std::int64_t nowMs, const Config& config);
// The same with another default length (defaultMs before "to") and limit (maxDays).
OverviewRange timeRange(const Fields& q, std::int64_t nowMs, const Config& config, std::int64_t defaultMs, int maxDays);

}  // namespace receiver
