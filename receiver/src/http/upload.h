// The upload route (POST to config.uploadPath): a player's report validated, handed to the
// commit queue, and answered with its receipt once it is stored.
#pragma once

#include <cstdint>
#include <optional>

#include "http/exchange.h"
#include "http/server_state.h"

namespace receiver::httpd {

// Before the body is read: 413 (close) when the declared length is over maxBodyBytes, 429
// (close, with Retry-After) when the sender is over its rate; else nothing (a token taken).
std::optional<Reply> refuseUploadEarly(ServerState& state, const Exchange& exchange,
                                       std::optional<std::uint64_t> contentLength);

// Validates the body (400 when it is not a report), submits it to the commit queue (503 at
// once when the queue is full) and, from the commit thread's answer, replies on the
// connection's strand: the receipt for a report stored now or before, 503 with Retry-After
// when the store did not take it. Takes the request's body. Does not block.
void upload(ServerState& state, const ExchangePtr& exchange);

}  // namespace receiver::httpd
