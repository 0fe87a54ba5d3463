// The administrators' reading side: GET /api/reports (a page of reports), /api/reports/<id>
// (one report), /api/status (the status board, http/status_api.h), /api/networks
// (networks_api.h), /metrics, and the JSON they answer with.
#pragma once

#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/server_state.h"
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

namespace httpd {

// Reads the store on the readers' pool and replies on the connection's strand (answerRead).
// Does not block.
void readApi(ServerState& state, const ExchangePtr& exchange);

// The reply to one read: /metrics for loopback or the token, the rest for the token only
// (401 otherwise); 400 for a malformed query, 404 for an unknown receipt, 503 when the store
// cannot be reached, 500 (logged) when the read fails otherwise. Blocks on the store.
Reply answerRead(ServerState& state, const std::string& target, const std::string& token, bool loopback,
                 const std::string& path);

}  // namespace httpd
}  // namespace receiver
