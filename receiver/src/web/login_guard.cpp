/*
 * Keeps a failure count and last failure time per address, and derives the remaining wait from
 * them whenever asked. The caller supplies the clock, asks for the wait before checking a password
 * and reports the outcome afterwards. One mutex guards the table.
 */
#include "web/login_guard.h"

#include <algorithm>

namespace receiver {

// With 5 free failures, a 1000 ms delay and a 60000 ms maximum, failure 5 waits 1000, failure 6
// waits 2000, and failure 11 is cut from 64000 to 60000. Stopping at the maximum also keeps the
// doubling from running on.
std::int64_t LoginGuard::delayAfter(int failures) const {
    if (failures < config_.deskLoginFreeFailures) return 0;
    std::int64_t delay = config_.deskLoginDelayMs;
    for (int i = config_.deskLoginFreeFailures; i < failures && delay < config_.deskLoginMaxDelayMs; ++i) delay *= 2;
    return std::min<std::int64_t>(delay, config_.deskLoginMaxDelayMs);
}

std::int64_t LoginGuard::waitMs(const std::string& address, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return 0;
    if (nowMs - it->second.lastMs > config_.deskLoginForgetSec * 1000LL) {
        entries_.erase(it);
        return 0;
    }
    const std::int64_t until = it->second.lastMs + delayAfter(it->second.failures);
    return until > nowMs ? until - nowMs : 0;
}

void LoginGuard::failed(const std::string& address, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mu_);
    // An address already in the table adds no entry, so it never triggers the clearing.
    if (entries_.size() >= config_.deskLoginTableMax && !entries_.count(address)) {
        // Full: drop the addresses that have been quiet long enough, else start afresh.
        for (auto it = entries_.begin(); it != entries_.end();)
            it = nowMs - it->second.lastMs > config_.deskLoginForgetSec * 1000LL ? entries_.erase(it) : std::next(it);
        if (entries_.size() >= config_.deskLoginTableMax) entries_.clear();
    }
    Entry& e = entries_[address];
    e.failures++;
    e.lastMs = nowMs;
}

void LoginGuard::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(address);
}

}  // namespace receiver
