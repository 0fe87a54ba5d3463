// GET /healthz: the commit queue's health within a bounded wait, worded for administrators.
#include "http/health.h"

#include "http/replies.h"

namespace receiver::httpd {

// Races the commit queue's health callback against a timer and sends whichever answer comes first.
// Both paths end in the same answer function on the connection's strand, so the shared flag needs
// no lock. The timer and the flag live in shared pointers because the handlers outlast this call.
void health(ServerState& state, const ExchangePtr& exchange) {
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(exchange->strand());
    const int retryAfter = state.config.unavailableRetryAfterSec;
    auto answer = [exchange, answered, timer, retryAfter](bool ok, const char* reason) {
        if (*answered) return;
        *answered = true;
        // Cancelling completes the wait with an error, which its handler ignores. An expiry
        // already queued cannot be called back; the flag stops that one.
        timer->cancel();
        if (ok) {
            Reply r;
            r.body = "{\"status\":\"ok\"}";
            return exchange->send(std::move(r));
        }
        Reply r = errorReply(http::status::service_unavailable, reason);
        r.retryAfter = retryAfter;
        exchange->send(std::move(r));
    };
    timer->expires_after(std::chrono::milliseconds(state.config.healthProbeTimeoutMs));
    timer->async_wait([answer](beast::error_code ec) {
        if (!ec) answer(false, replies::kHealthSlow);
    });
    state.commits.health([exchange, answer](CommitQueue::Health h) {
        const char* reason = h == CommitQueue::Health::CommitFailing ? replies::kHealthCommitFailing
                             : h == CommitQueue::Health::Unreadable  ? replies::kHealthUnreadable
                             : h == CommitQueue::Health::Slow        ? replies::kHealthSlow
                                                                     : nullptr;
        // Posted because the callback may run off the strand; a null reason means healthy.
        net::post(exchange->strand(), [answer, reason] { answer(reason == nullptr, reason); });
    });
}

}  // namespace receiver::httpd
