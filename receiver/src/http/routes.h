// Which path goes where: the upload route, health, the read API and metrics, the desk, and
// the 404 and 405 answers for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/beast.h"
#include "http/exchange.h"
#include "http/server_state.h"

namespace receiver::httpd {

enum class Route { Upload, Health, ReadApi, Desk, WrongMethod, NotFound };

struct RouteChoice {
    Route route;
    const char* allow = nullptr;   // WrongMethod: the methods the path takes
};

// The route of a path (without its query) and method. Pure.
RouteChoice chooseRoute(const Config& config, std::string_view path, http::verb method);

// Once the header is in, before the body is read: the reply that refuses the request
// already (more than one Host, none in HTTP/1.1; for the upload route a declared length over
// the limit, or a sender over its rate), counted in the metrics, with close set; else
// nothing. On the connection's strand; does not block.
std::optional<Reply> screenHeader(ServerState& state, Exchange& exchange, std::optional<std::uint64_t> contentLength);

// Answers a whole request through its route. On the connection's strand; what reads the
// store runs on the readers' pool and answers later.
void route(ServerState& state, const ExchangePtr& exchange);

}  // namespace receiver::httpd
