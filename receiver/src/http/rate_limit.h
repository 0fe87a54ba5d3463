// A token bucket per sender address for uploads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace receiver {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    RateLimiter(double perMinute, double burst, std::size_t maxAddresses);

    // True when the address may send now (one token taken); else retryAfterSec tells when
    // the next token is there (at least 1).
    bool allow(const std::string& address, int& retryAfterSec, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    double perSecond_, burst_;
    std::size_t maxAddresses_;
    std::mutex mu_;
    std::unordered_map<std::string, Bucket> buckets_;
    void forgetFull(Clock::time_point now);
};

}  // namespace receiver
