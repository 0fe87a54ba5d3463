// The routing table and the checks made on a request's header before its body is read.
#include "http/routes.h"

#include "http/desk_bridge.h"
#include "http/health.h"
#include "http/read_api.h"
#include "http/replies.h"
#include "http/upload.h"

namespace receiver::httpd {

// Judges a request at two points: screenHeader can refuse it on its header alone, and route
// answers it once it is whole. route asks chooseRoute for the target, then hands the exchange to
// the upload, health, read or desk code, or sends the 404 or 405 itself. The order of tests in
// chooseRoute matters: the configured upload path comes first and would hide a fixed path of the
// same name.
RouteChoice chooseRoute(const Config& config, std::string_view path, http::verb method) {
    if (path == config.uploadPath)
        return method == http::verb::post ? RouteChoice{Route::Upload} : RouteChoice{Route::WrongMethod, "POST"};
    const bool get = method == http::verb::get || method == http::verb::head;
    if (path == "/healthz" && get) return {Route::Health};
    // GET and HEAD of /healthz have returned above, so here that path can only end in a 405. The
    // rfind at position 0 is a prefix test.
    if (path == "/healthz" || path == "/metrics" || path == "/api/reports" || path.rfind("/api/reports/", 0) == 0 ||
        path == "/api/status" || path == "/api/networks")
        return get ? RouteChoice{Route::ReadApi} : RouteChoice{Route::WrongMethod, "GET, HEAD"};
    // The method is not looked at for desk paths.
    if (isDeskPath(path)) return {Route::Desk};
    return {Route::NotFound};
}

std::optional<Reply> screenHeader(ServerState& state, Exchange& exchange, std::optional<std::uint64_t> contentLength) {
    const Request& req = exchange.request();
    const std::size_t hosts = req.count(http::field::host);
    // Two Host fields are refused in every version, a missing one only from HTTP/1.1 on.
    if (hosts > 1 || (req.version() >= 11 && hosts == 0)) {
        state.metrics.refuse(Refusal::Malformed);
        Reply r = errorReply(http::status::bad_request, replies::kMalformed);
        // The body is still unread; on a connection kept open its bytes would be taken for the
        // next request.
        r.close = true;
        return r;
    }
    if (exchange.path() == state.config.uploadPath && req.method() == http::verb::post)
        return refuseUploadEarly(state, exchange, contentLength);
    return std::nullopt;
}

void route(ServerState& state, const ExchangePtr& exchange) {
    const RouteChoice choice = chooseRoute(state.config, exchange->path(), exchange->request().method());
    switch (choice.route) {
        case Route::Upload: return upload(state, exchange);
        case Route::Health: return health(state, exchange);
        case Route::ReadApi: return readApi(state, exchange);
        case Route::Desk: return toDesk(state, exchange);
        case Route::WrongMethod: {
            Reply r = errorReply(http::status::method_not_allowed, replies::kWrongMethod);
            r.allow = choice.allow;
            return exchange->send(std::move(r));
        }
        case Route::NotFound: break;
    }
    exchange->send(errorReply(http::status::not_found, replies::kNoSuchPath));
}

}  // namespace receiver::httpd
