// The upload rate per sender: a token bucket each, the table bounded.
#include "http/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace receiver {

// Gives each address a bucket that refills with time and pays one token per allowed call. Refills
// are computed on access from the elapsed time, so no timer is needed. The burst is at least 1, as
// a smaller bucket could never hold a whole token.
RateLimiter::RateLimiter(double perMinute, double burst, std::size_t maxAddresses)
    : perSecond_(perMinute / 60.0), burst_(std::max(1.0, burst)), maxAddresses_(maxAddresses) {}

bool RateLimiter::allow(const std::string& address, int& retryAfterSec, Clock::time_point now) {
    if (perSecond_ <= 0) return true;   // limiting switched off
    std::lock_guard<std::mutex> lock(mu_);
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxAddresses_) forgetFull(now);
        // A new address starts with a full bucket.
        it = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst_, b.tokens + elapsed * perSecond_);
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    // At 30 a minute and 0.2 tokens left, 0.8 / 0.5 is 1.6, rounded up to 2 seconds.
    retryAfterSec = std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / perSecond_)));
    return false;
}

void RateLimiter::forgetFull(Clock::time_point now) {
    // A bucket that has refilled is the same as no bucket.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const double elapsed = std::chrono::duration<double>(now - it->second.last).count();
        if (it->second.tokens + elapsed * perSecond_ >= burst_)
            it = buckets_.erase(it);
        else
            ++it;
    }
    // If no bucket had refilled, all are dropped to keep the bound, and every sender starts full
    // again.
    if (buckets_.size() >= maxAddresses_) buckets_.clear();
}

}  // namespace receiver
