// GET /api/networks?from=&to=&host=: the networks report (status/networks.h) as JSON, behind
// the read API's token.
#pragma once

#include <string>

#include "http/reply.h"
#include "http/server_state.h"
#include "status/networks.h"

namespace receiver {

// The report as JSON (times as ISO 8601 in UTC, shares 0..1, milliseconds; none as null).
std::string networksJson(const NetworksReport& report, std::int64_t madeMs);

namespace httpd {

// The reply to GET /api/networks (target with its query), the token already checked: 400 with
// a zh-TW error for a bad or unknown parameter; throws StoreUnavailable from the store.
// Blocks on the store (readers' pool).
Reply answerNetworks(ServerState& state, const std::string& target);

}  // namespace httpd
}  // namespace receiver
