// Posting the outbox's messages with libcurl, their retries and their records.
#include "alert/sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "alert/message.h"
#include "alert/secrets.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

// curl_global_init is to run once per process before other libcurl use, however many senders are
// constructed.
std::once_flag curlOnce;

// The outcome of one post before it is recorded.
struct Posted {
    // When code is not CURLE_OK there may have been no answer at all, and status then stays 0.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::int64_t retryAfterSec = 0;
};

// Decides between another try and giving up at once. A 503 or 429 may pass with time; a 404, or a
// 302 since redirects are not followed, counts as final.
bool retryable(const Posted& p) {
    if (p.code != CURLE_OK) return true;   // time-outs, refused or reset connections, a name not found
    return p.status >= 500 || p.status == 429;
}

std::string resultText(const Posted& p) {
    if (p.code == CURLE_OPERATION_TIMEDOUT) return "逾時";
    if (p.code != CURLE_OK) return std::string("連線失敗：") + curl_easy_strerror(p.code);
    return "HTTP " + std::to_string(p.status);
}

}  // namespace

// Returns the first problem found. A lease must outlast one post: with a connect time-out of 5000
// ms and a total of 10000 ms, a lease of 15000 is refused and 15001 accepted.
std::string alertSettingsProblem(const AlertSettings& s) {
    if (s.leaseMs <= s.timeoutMs + s.connectTimeoutMs)
        return "--alert-lease 須大於 --alert-timeout 與 --alert-connect-timeout 之和，否則另一台接收器可能在送出途中接手";
    if (s.retryFirstMs > s.retryMaxMs) return "--alert-retry-first 不可大於 --alert-retry-max";
    if (!s.deskUrl.empty() && s.deskUrl.rfind("https://", 0) != 0 && s.deskUrl.rfind("http://", 0) != 0)
        return "--desk-url 須為 https:// 或 http:// 開頭的網址（例如 https://desk.example/）";
    return "";
}

// Owns the one easy handle that all posts of a sender share, which lets libcurl reuse open
// connections between messages.
struct AlertSender::Curl {
    CURL* handle = nullptr;
    Curl() {
        std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        handle = curl_easy_init();
    }
    ~Curl() { curl_easy_cleanup(handle); }
};

// settings and outbox are kept by reference and must outlive the sender. The owner is 8 random
// bytes as 16 hex digits, so that finish() can tell this sender's leases from another's.
AlertSender::AlertSender(const AlertSettings& settings, AlertOutbox& outbox, Metrics* metrics)
    : settings_(settings), outbox_(outbox), metrics_(metrics), curl_(std::make_unique<Curl>()) {
    std::string raw(8, '\0');
    randomBytes(raw.data(), raw.size());
    owner_ = hexOf(raw);
}

AlertSender::~AlertSender() { stop(); }

// Call it once. stop() sets stopping_ and nothing clears it, so a sender that has been stopped
// cannot run its loop again.
void AlertSender::start() {
    thread_ = std::thread([this] { loop(); });
}

// May be called more than once, as the destructor does after an explicit stop: joinable() is false
// by then. A running post sees stopping_ through curl's progress callback, so the join need not
// wait for the full time-out.
void AlertSender::stop() {
    {
        // The flag is set under the mutex so that it cannot change between the loop's test of its
        // condition and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AlertSender::wake() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The flag remembers a wake that arrives while a pass is running: the next wait then
        // returns at once instead of sleeping for pollMs.
        woken_ = true;
    }
    cv_.notify_all();
}

void AlertSender::loop() {
    nameThisThread("alerts");
    // Limits the log to one warning when the trouble begins and one line when it ends, however
    // many passes fail in between.
    bool troubled = false;
    while (!stopping_) {
        try {
            // forgotAtMs_ starts at 0, so the first pass cleans up. It moves on after forget() has
            // returned, so a cleanup that throws is tried again on the next pass.
            if (const std::int64_t now = nowMs(); now - forgotAtMs_ >= settings_.forgetEveryMs) {
                // The cast comes before the multiplication because 30 days are 2592000000 ms, more
                // than a 32-bit int holds.
                const std::int64_t gone = outbox_.forget(now - static_cast<std::int64_t>(settings_.keepDays) * 86400000);
                if (gone > 0) logInfo("alerts: %lld delivered or failed messages older than %d days removed",
                                      static_cast<long long>(gone), settings_.keepDays);
                forgotAtMs_ = now;
            }
            runOnce();
            if (troubled) logInfo("alerts: the outbox answers again");
            troubled = false;
        } catch (const std::exception& e) {
            if (!troubled) logWarning("alerts: the outbox cannot be read: %s", e.what());
            troubled = true;
        }
        std::unique_lock<std::mutex> lock(mu_);
        // The floor of 1 ms keeps a pollMs of zero or less from turning the loop into a busy one.
        cv_.wait_for(lock, std::chrono::milliseconds(std::max(1, settings_.pollMs)),
                     [this] { return stopping_.load() || woken_; });
        woken_ = false;
    }
}

// Runs on the caller's thread and uses the shared curl handle and countedAtMs_ without a lock, so
// it must not be called while the thread from start() is running.
std::vector<Attempt> AlertSender::runOnce(std::optional<std::int64_t> onlyId) {
    std::vector<Attempt> out;
    const std::int64_t now = nowMs();
    // The waiting count is refreshed at intervals rather than on each pass, which spares the store
    // a query when nothing is happening.
    if (metrics_ && now - countedAtMs_ >= settings_.countsRefreshMs) {
        metrics_->alertsWaiting = outbox_.counts().waiting;
        countedAtMs_ = now;
    }
    for (const OutboxMessage& m :
         outbox_.claim(now, settings_.leaseMs, owner_, std::max<std::size_t>(1, settings_.claimBatch), onlyId)) {
        out.push_back(attempt(m));
    }
    // The attempts have just changed the count, so it is read again without waiting for the
    // interval.
    if (metrics_ && !out.empty()) {
        metrics_->alertsWaiting = outbox_.counts().waiting;
        countedAtMs_ = nowMs();
    }
    return out;
}

// Takes one claimed message through to its recorded outcome. The paths below fill outcome and end
// in record(), which writes it to the outbox, logs it and returns it.
Attempt AlertSender::attempt(const OutboxMessage& m) {
    const std::int64_t giveUpAt = m.createdMs + static_cast<std::int64_t>(settings_.giveUpSec) * 1000;
    OutboxOutcome outcome;
    auto record = [&](const char* what) {
        // finish() is given the owner and reports false when the lease has passed to another
        // sender. The result is then logged but moves no metric, as the other sender will record
        // its own.
        const bool recorded = outbox_.finish(m.id, owner_, outcome, nowMs());
        // m.attempts is the number from before this post, so this one is added unless it was
        // marked as not counted.
        const int tries = m.attempts + (outcome.counted ? 1 : 0);
        if (!recorded)
            logWarning("alert \"%s\" message %lld: its lease was taken over; the result (%s) is not recorded",
                       m.alertName.c_str(), static_cast<long long>(m.id), outcome.result.c_str());
        else if (outcome.state == "sent")
            logInfo("alert \"%s\" message %lld delivered (%s, try %d)", m.alertName.c_str(),
                    static_cast<long long>(m.id), outcome.result.c_str(), tries);
        else if (outcome.state == "failed")
            logWarning("alert \"%s\" message %lld failed: %s (%s, try %d)", m.alertName.c_str(),
                       static_cast<long long>(m.id), what, outcome.result.c_str(), tries);
        else
            logWarning("alert \"%s\" message %lld not delivered: %s (%s, try %d); next in %lld s", m.alertName.c_str(),
                       static_cast<long long>(m.id), what, outcome.result.c_str(), tries,
                       static_cast<long long>((outcome.dueMs - nowMs() + 999) / 1000));
        if (recorded && metrics_ && outcome.state == "sent") metrics_->alertsSent++;
        if (recorded && metrics_ && outcome.state == "failed") metrics_->alertsFailed++;
        return Attempt{m.id, outcome.state, outcome.result};
    };
    // Waiting again after pause, or failed when that would pass the give-up time.
    auto later = [&](std::int64_t pauseMs) {
        const std::int64_t now = nowMs();
        if (now >= giveUpAt) {
            outcome.state = "failed";
            outcome.result += "；已重試 " + std::to_string(m.attempts + 1) + " 次，放棄";
        } else {
            outcome.state = "waiting";
            // The due time is capped at the give-up time, which leaves room for a last try there.
            // With 100 s left and a pause of 300 s, the message is due in 100 s, and if that try
            // fails too it is given up.
            outcome.dueMs = std::min(now + pauseMs, giveUpAt);
        }
    };

    const auto alert = outbox_.alert(m.alertName);
    AlertEvent event;
    AlertFormat format = AlertFormat::Json;
    // Another try could not mend a removed alert or an unreadable format or event, so the message
    // fails at once. The test also fills format and event for the code below.
    if (!alert || !formatOf(alert->format, format) || !eventOf(m.event, event)) {
        outcome.state = "failed";
        outcome.result = alert ? "訊息或格式無法讀取" : "警報已移除";
        return record("unusable");
    }
    std::string url, secret;
    try {
        // The key is loaded anew for each message, so a repaired file is picked up without a
        // restart. It is not created here: a new key could not open an address sealed earlier.
        const AlertKey key = AlertKey::load(settings_.keyFile, false);
        url = key.open(alert->urlSealed);
        if (!alert->secretSealed.empty()) secret = key.open(alert->secretSealed);
    } catch (const AlertKeyError& e) {
        outcome.result = e.what();
        // Nothing was posted, so the try is not counted and does not lengthen later pauses. The
        // message still fails once its give-up time has passed.
        outcome.counted = false;
        later(settings_.retryFirstMs);
        return record("the key file cannot be used");
    }

    // The same string is signed and posted below; changing it in between would make the signature
    // wrong.
    const std::string body = messageBody(event, format, m.idempotencyKey(), settings_.deskUrl);
    CURL* h = curl_->handle;
    // Clears the options of the previous message, some of which point at locals of that call, such
    // as its body and headers. Open connections survive the reset.
    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    // curl_slist_append copies the line, so temporary strings may be passed.
    auto header = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    header("Content-Type: application/json; charset=utf-8");
    header("Idempotency-Key: " + m.idempotencyKey());
    // A header with nothing after the colon removes curl's own, so a larger body is sent without
    // first waiting for a 100 Continue answer.
    header("Expect:");
    if (!secret.empty()) {
        // The header and the signature must use the same string, as the other end computes the
        // HMAC from the header it receives.
        const std::string timestamp = std::to_string(nowMs() / 1000);
        header("X-Corvantis-Timestamp: " + timestamp);
        header("X-Corvantis-Signature: " + signatureOf(secret, timestamp, body));
    }
    std::size_t answered = 0;
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. The callback must return the full size, or curl would take the
    // answer as a write error.
    auto drop = +[](char*, std::size_t size, std::size_t n, void* seen) -> std::size_t {
        *static_cast<std::size_t*>(seen) += size * n;
        return size * n;
    };
    // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which is
    // handled below as a stop and not as a failed delivery.
    auto progress = +[](void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
    };
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which is needed in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy the bytes, so body must live until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "corvantis-receiver");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeoutMs));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.answerMaxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answered);
    // Without this curl does not call the progress function at all, and stop() would have to wait
    // for the post to end.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stopping_);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
    Posted p;
    p.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &p.status);
    curl_off_t wait = 0;
    // curl gives the header's value in seconds, also when the server sent a date. Zero means that
    // there was none.
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0) p.retryAfterSec = wait;
    curl_slist_free_all(headers);
    // The address and the secret go no further than this function.
    std::fill(url.begin(), url.end(), '\0');
    std::fill(secret.begin(), secret.end(), '\0');

    if (p.code == CURLE_ABORTED_BY_CALLBACK) {
        // The message goes back due at once and uncounted, so a restart neither delays it nor
        // brings its next pause closer to the longest.
        outcome.state = "waiting";
        outcome.dueMs = nowMs();
        outcome.counted = false;
        outcome.result = "接收器停止，未送完";
        return record("the receiver stopped");
    }
    if (p.code == CURLE_OK && p.status >= 200 && p.status < 300) {
        outcome.state = "sent";
        outcome.result = "已送達（HTTP " + std::to_string(p.status) + "）";
        return record("");
    }
    outcome.result = resultText(p);
    if (!retryable(p)) {
        outcome.state = "failed";
        outcome.result += "：不再重試";
        return record("the webhook refused it");
    }
    // The pause doubles with each counted try up to the longest. With a first pause of 30 s and a
    // longest of 100 s, the tries give 30, 60, 100 and 100 s: the loop stops at 120 and the min
    // brings that down.
    std::int64_t pause = std::max(1, settings_.retryFirstMs);
    for (int i = 0; i < m.attempts && pause < settings_.retryMaxMs; ++i) pause *= 2;
    pause = std::min<std::int64_t>(pause, settings_.retryMaxMs);
    // Retry-After can lengthen the pause but not shorten it, and not beyond the longest. With that
    // same 100 s limit, a computed 30 s and a Retry-After of 80 give 80 s, and one of 300 gives
    // 100 s.
    if (p.retryAfterSec > 0)
        pause = std::max<std::int64_t>(pause, std::min<std::int64_t>(p.retryAfterSec * 1000, settings_.retryMaxMs));
    later(pause);
    return record(p.code == CURLE_OPERATION_TIMEDOUT ? "timed out" : p.code != CURLE_OK ? "no connection" : "the webhook answered an error");
}

}  // namespace receiver
