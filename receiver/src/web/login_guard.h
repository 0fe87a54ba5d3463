// Slows down guessing: after a number of wrong passwords from one address, that address
// must wait before its next attempt is even checked, and the wait doubles with each
// further failure. Kept in memory per receiver.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config.h"

namespace receiver {

class LoginGuard {
public:
    explicit LoginGuard(const Config& config) : config_(config) {}

    // 0 when the address may try now; otherwise the milliseconds it must still wait.
    std::int64_t waitMs(const std::string& address, std::int64_t nowMs);
    void failed(const std::string& address, std::int64_t nowMs);
    void succeeded(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        std::int64_t lastMs = 0;
    };
    const Config& config_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;

    std::int64_t delayAfter(int failures) const;
};

}  // namespace receiver
