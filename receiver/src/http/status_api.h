// GET /api/status: the status board's latest snapshot as JSON, behind the read API's token
// (answered through answerRead, so that its rules are those of GET /api/reports).
#pragma once

#include <string>

#include "http/reply.h"
#include "http/server_state.h"
#include "status/board.h"

namespace receiver {

// The snapshot as the API gives it (fields in the administrators' guide). Never throws but
// std::bad_alloc.
std::string boardJson(const BoardSnapshot& b);

namespace httpd {

// The reply with the board's latest snapshot; before the first one, blocks while it is made
// (StoreUnavailable then comes through to the caller).
Reply answerStatus(ServerState& state);

}  // namespace httpd
}  // namespace receiver
