// The upload route: validate, build the Incoming, submit it to the commit queue, word the outcome.
#include "http/upload.h"

#include "http/replies.h"
#include "intake/incoming.h"
#include "intake/validation.h"
#include "util/clock.h"

namespace receiver::httpd {
namespace {

// Takes an upload from its first screening to its reply. The early check works from the declared
// length and the sender's rate alone; afterwards the body is validated and queued, and the reply
// waits for the queue's callback, which posts the outcome to the connection's strand. A refusal is
// counted in the metrics before its reply goes out.
void stored(ServerState& state, const ExchangePtr& exchange, Outcome outcome, const std::string& receipt) {
    if (outcome == Outcome::Unavailable) {
        state.metrics.refuse(Refusal::Unavailable);
        Reply r = errorReply(http::status::service_unavailable, replies::kCannotStore);
        r.retryAfter = state.config.unavailableRetryAfterSec;
        return exchange->send(std::move(r));
    }
    (outcome == Outcome::Duplicate ? state.metrics.duplicates : state.metrics.accepted)++;
    // A duplicate is answered just like a new report, receipt included; only the counter differs.
    Reply r;
    r.body = replies::receipt(receipt);
    r.receipt = receipt;
    exchange->send(std::move(r));
}

}  // namespace

std::optional<Reply> refuseUploadEarly(ServerState& state, const Exchange& exchange,
                                       std::optional<std::uint64_t> contentLength) {
    // A chunked body declares no length and passes here, so the parser's body limit has to stop it
    // during the read. A length equal to the limit passes too.
    if (contentLength && *contentLength > state.config.maxBodyBytes) {
        state.metrics.refuse(Refusal::TooLarge);
        Reply r = errorReply(http::status::payload_too_large, replies::kTooLarge);
        r.close = true;
        return r;
    }
    int retryAfter = 0;
    // Comes after the size test, so an oversized upload does not reach the limiter.
    if (!state.limiter.allow(exchange.sender(), retryAfter)) {
        state.metrics.refuse(Refusal::RateLimited);
        Reply r = errorReply(http::status::too_many_requests, replies::kTooOften);
        r.retryAfter = retryAfter;
        r.close = true;   // the body is not read
        return r;
    }
    return std::nullopt;
}

void upload(ServerState& state, const ExchangePtr& exchange) {
    Request& req = exchange->request();
    std::string& body = req.body();
    Validation v = validateReport(body, body.capacity());
    if (!v.ok) {
        state.metrics.refuse(Refusal::Invalid);
        return exchange->send(errorReply(http::status::bad_request, replies::kNotAReport));
    }
    // The body is moved away here, so nothing below may read req.body() again.
    auto in = std::make_unique<Incoming>(makeIncoming(std::move(body), std::move(v.report), exchange->sender(),
                                                      keptUserAgent(req[http::field::user_agent], state.config.userAgentMaxBytes),
                                                      nowMs()));
    // The callback holds the state by plain pointer, so the state must outlive each queued commit;
    // the exchange is held by its shared pointer and stays until the reply.
    ServerState* s = &state;
    const bool queued = state.commits.submit(std::move(in), [s, exchange](Outcome outcome, const std::string& receipt) {
        // send() works on data that belongs to the connection's strand, hence the post; receipt is
        // copied because the reference ends with the callback.
        net::post(exchange->strand(), [s, exchange, outcome, receipt] { stored(*s, exchange, outcome, receipt); });
    });
    // Relies on submit not calling the callback when it returns false, or the exchange would be
    // answered twice.
    if (!queued) {
        state.metrics.refuse(Refusal::Unavailable);
        exchange->send(errorReply(http::status::service_unavailable, replies::kCannotStore));
    }
}

}  // namespace receiver::httpd
