// The sender: claims due messages from the outbox, posts each to its alert's webhook (libcurl,
// TLS verified against the system's CAs or AlertSettings::caFile, bounded connect and total
// time-outs) and records the outcome: 2xx sent (never posted again); a time-out, a connection
// failure, 5xx or 429 tried again later (AlertSettings' pauses, Retry-After honoured) until
// giveUpSec, then failed; any other answer failed at once. Every attempt of a message carries
// the same Idempotency-Key; a json message is signed afresh (X-Corvantis-Timestamp, its Unix
// seconds, and X-Corvantis-Signature). One log line per attempt, naming the alert and the
// message, never the address or a secret.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/alert_outbox.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver {

// What one attempt gave, as recorded.
struct Attempt {
    std::int64_t id = 0;
    std::string state;      // sent, failed, or waiting (to be tried again)
    std::string result;     // as the outbox records it (Traditional Chinese)
};

// "" when settings can serve; else what is wrong, for the administrator (a lease not longer
// than a post may take, a first pause longer than the longest, a desk address that is not one).
std::string alertSettingsProblem(const AlertSettings& settings);

class AlertSender {
public:
    // outbox: this sender's own (its own connection); metrics may be null. owner names this
    // sender in the leases (unique among the receivers sharing the store).
    AlertSender(const AlertSettings& settings, AlertOutbox& outbox, Metrics* metrics);
    ~AlertSender();   // stop()
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;

    // The thread ("alerts"): a pass every pollMs, or at once after wake(), and every
    // forgetEveryMs the removal of messages done more than keepDays ago. Store trouble is
    // logged and the next pass tries again.
    void start();
    // Ends the thread; a post in flight is cut off and its message left waiting, due at once
    // (not counted as an attempt), for this or another receiver.
    void stop();
    void wake();

    // One pass on the calling thread: claims the due messages (onlyId: that one only), posts
    // them one after the other and records each; returns what each gave. Throws
    // StoreUnavailable.
    std::vector<Attempt> runOnce(std::optional<std::int64_t> onlyId = std::nullopt);

private:
    struct Curl;
    const AlertSettings& settings_;
    AlertOutbox& outbox_;
    Metrics* metrics_;
    std::string owner_;
    std::unique_ptr<Curl> curl_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::int64_t countedAtMs_ = 0;
    std::int64_t forgotAtMs_ = 0;
    std::thread thread_;

    Attempt attempt(const OutboxMessage& m);
    void loop();
};

}  // namespace receiver
