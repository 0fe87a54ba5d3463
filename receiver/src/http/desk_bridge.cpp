// The desk's requests and replies, between an HTTP exchange and the desk's own types.
#include "http/desk_bridge.h"

namespace receiver::httpd {
namespace {

// Carries a request to the desk and its page back across two executors. The desk's request is
// filled on the calling thread, with the body moved out of the exchange, so nothing later may
// expect that body. The desk then works on a readers' thread from this copy alone, and the reply
// is posted to the connection's strand.
DeskRequest deskRequest(const ServerState& state, Exchange& exchange) {
    Request& req = exchange.request();
    DeskRequest d;
    d.method = std::string(req.method_string());
    d.target = std::string(req.target());
    d.path = exchange.path();
    d.cookie = std::string(req[http::field::cookie]);
    d.contentType = std::string(req[http::field::content_type]);
    d.body = std::move(req.body());
    d.sender = exchange.sender();
    // Tests the direct peer, not the sender: the header counts only when a trusted proxy delivered
    // it.
    const bool viaProxy = state.isTrusted(exchange.peer());
    d.https = exchange.tls() || (viaProxy && beast::iequals(req["X-Forwarded-Proto"], "https"));
    return d;
}

}  // namespace

void toDesk(ServerState& state, const ExchangePtr& exchange) {
    Desk* desk = state.desk.get();
    // The captured exchange keeps the connection object alive while the desk works; desk is a
    // plain pointer, so state must outlive the task.
    net::post(state.readers, [desk, exchange, d = deskRequest(state, *exchange)] {
        DeskResponse page = desk->handle(d);
        Reply r;
        r.status = static_cast<http::status>(page.status);
        r.contentType = std::move(page.contentType);
        r.body = std::move(page.body);
        r.headers = std::move(page.headers);
        net::post(exchange->strand(), [exchange, r = std::move(r), stream = std::move(page.stream)]() mutable {
            if (stream) return exchange->sendStream(std::move(r), std::move(stream));
            exchange->send(std::move(r));
        });
    });
}

}  // namespace receiver::httpd
