// Slows down guessing, per address and per account: after a number of wrong passwords from
// one address, or for one account from anywhere, the next attempt must wait before it is even
// checked, and the wait doubles with each further failure up to a ceiling. It delays, never
// locks out: an account's ceiling is short (deskLoginAccountMaxDelayMs), attempts refused
// inside a wait do not count, and an address that signed in to the account lately is not held
// by the account's wait (only by its own). Kept in memory per receiver; each table is bounded,
// entries quiet for deskLoginForgetSec are dropped, and when a table is full the entry quiet
// the longest goes first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/config.h"
#include "util/clock.h"

namespace receiver {

// Any thread, several at once (one lock); never blocks beyond it, never throws but
// std::bad_alloc.
class LoginGuard {
public:
    explicit LoginGuard(const Config& config) : config_(config) {}

    // 0 when this address may try this account now; otherwise the milliseconds it must wait.
    std::int64_t waitMs(const std::string& address, const std::string& account, std::int64_t nowMs);
    void failed(const std::string& address, const std::string& account, std::int64_t nowMs);
    // The address starts afresh and is known for the account; the account's count stays.
    void succeeded(const std::string& address, const std::string& account, std::int64_t nowMs);

    std::size_t addressesTracked();

private:
    struct Entry {
        int failures = 0;
        std::int64_t lastMs = 0;
    };
    using Table = std::unordered_map<std::string, Entry>;
    const Config& config_;
    std::mutex mu_;
    Table addresses_, accounts_;
    std::unordered_map<std::string, std::int64_t> known_;   // account + "\n" + address: last sign-in

    std::int64_t delayAfter(int failures, int free, std::int64_t maxDelay) const;
    std::int64_t waitOf(Table& table, const std::string& key, int free, std::int64_t maxDelay, std::int64_t nowMs);
    void count(Table& table, const std::string& key, std::int64_t nowMs);
    bool known(const std::string& address, const std::string& account, std::int64_t nowMs);
};

}  // namespace receiver
