// Replies into HTTP responses: the fields every reply carries, and the body's length.
#include "http/reply.h"

#include "http/replies.h"

namespace receiver::httpd {

// Makes replies and turns them into Beast messages. errorReply and unauthorized set a few fields
// of a Reply and leave the rest at their defaults; makeResponse then builds a full response with
// its length from one. makeStreamHeader writes just the header of a chunked response and adds no
// caching, sniffing or HSTS fields, so a caller who wants them puts them into r.headers.
Reply errorReply(http::status status, const char* text) {
    Reply r;
    r.status = status;
    r.body = replies::error(text);
    return r;
}

Reply unauthorized() {
    Reply r = errorReply(http::status::unauthorized, replies::kNeedToken);
    r.challenge = true;
    return r;
}

Response makeResponse(Reply r, const Request& req, bool keepAlive, bool tls, const Config& config,
                      FieldsAllocator fields) {
    Response res(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields));
    res.result(r.status);
    // Version 0 is answered as 11, which is HTTP/1.1.
    res.version(req.version() ? req.version() : 11);
    res.set(http::field::server, "corvantis-receiver");
    res.set(http::field::content_type, r.contentType.empty() ? std::string_view(kJson) : std::string_view(r.contentType));
    if (r.retryAfter > 0) res.set(http::field::retry_after, std::to_string(r.retryAfter));
    if (r.allow) res.set(http::field::allow, r.allow);
    if (r.challenge) res.set(http::field::www_authenticate, "Bearer");
    // Compares without regard to case, so a "cache-control" in r.headers also holds back the
    // default below.
    auto given = [&](const char* field) {
        for (const auto& h : r.headers)
            if (beast::iequals(h.first, field)) return true;
        return false;
    };
    // Replies carry the player's or an administrator's data: never cached, never sniffed.
    if (!given("Cache-Control")) res.set(http::field::cache_control, "no-store");
    if (!given("X-Content-Type-Options")) res.set("X-Content-Type-Options", "nosniff");
    if (tls && config.hstsMaxAgeSec > 0 && !given("Strict-Transport-Security"))
        res.set(http::field::strict_transport_security, "max-age=" + std::to_string(config.hstsMaxAgeSec));
    // insert adds and does not replace: a field listed twice, such as Set-Cookie, goes out twice.
    // That is why the defaults above must be skipped when given, or both values would be sent.
    for (const auto& [field, value] : r.headers) res.insert(field, value);
    const bool head = req.method() == http::verb::head;
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    // Takes the Content-Length from the body, so the body has to be moved in before and may be
    // cleared for HEAD only after.
    res.prepare_payload();
    if (head) res.body().clear();   // the length stays that of the full reply
    return res;
}

http::response<http::empty_body> makeStreamHeader(const Reply& r, const Request& req, bool keepAlive) {
    http::response<http::empty_body> res(r.status, req.version() ? req.version() : 11);
    res.set(http::field::server, "corvantis-receiver");
    res.set(http::field::content_type, r.contentType.empty() ? std::string_view(kJson) : std::string_view(r.contentType));
    for (const auto& [field, value] : r.headers) res.insert(field, value);
    res.keep_alive(keepAlive);
    res.chunked(true);
    return res;
}

}  // namespace receiver::httpd
