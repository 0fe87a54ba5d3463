// GET /healthz: whether the store takes reports, for load balancers and administrators.
#pragma once

#include "http/exchange.h"
#include "http/server_state.h"

namespace receiver::httpd {

// Replies on the connection's strand: 200 {"status":"ok"}, or 503 with the reason and
// Retry-After. Answered from the commit queue's health, never waiting on the readers' pool
// nor longer than healthProbeTimeoutMs (then: the store is slow). Does not block.
void health(ServerState& state, const ExchangePtr& exchange);

}  // namespace receiver::httpd
