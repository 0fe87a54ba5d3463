// The bridge to the administrators' desk: a request under the desk's paths handed to the desk
// as a DeskRequest, and its DeskResponse (a page, or an export streamed in pieces) sent back.
#pragma once

#include "http/exchange.h"
#include "http/server_state.h"

namespace receiver::httpd {

// Hands the request (its body taken) to the desk on the readers' pool and replies on the
// connection's strand; https is set for TLS and for a trusted proxy's
// "X-Forwarded-Proto: https". Does not block.
void toDesk(ServerState& state, const ExchangePtr& exchange);

}  // namespace receiver::httpd
