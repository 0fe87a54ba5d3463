// The sign-in slow-down's tables: per address, per account, and the addresses known per account.
#include "desk/login_guard.h"
#include "util/clock.h"

#include <algorithm>

namespace receiver {
namespace {

// Makes room for one more key: drops what has been quiet long enough, then, while still full,
// the entry quiet the longest.
template <class Map, class LastOf>
void makeRoom(Map& table, std::size_t max, std::int64_t forgetBefore, LastOf lastOf) {
    // A table below max is not swept, so entries past their time can stay in it; waitOf and known
    // therefore check the age themselves before relying on an entry.
    if (table.size() < max) return;
    // erase returns the iterator after the removed entry, which keeps the walk valid while entries
    // go.
    for (auto it = table.begin(); it != table.end();)
        it = lastOf(it->second) < forgetBefore ? table.erase(it) : std::next(it);
    // With a max of 0 the size test holds even for an empty table; the empty test ends the loop
    // then, before min_element could return end() for erase.
    while (!table.empty() && table.size() >= max)
        table.erase(std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
            return lastOf(a.second) < lastOf(b.second);
        }));
}

}  // namespace

// The first free - 1 failures cost nothing, and the wait starts with failure number free. With
// free 5, a base of 1000 ms and a ceiling of 30000, failure 4 gives 0, 5 gives 1000, 6 gives 2000,
// 9 gives 16000, and 10 reaches 32000, cut to 30000.
std::int64_t LoginGuard::delayAfter(int failures, int free, std::int64_t maxDelay) const {
    if (failures < free) return 0;
    std::int64_t delay = config_.deskLoginDelayMs;
    // Doubling stops once the ceiling is reached, so a very large failure count neither overflows
    // the delay nor runs a long loop.
    for (int i = free; i < failures && delay < maxDelay; ++i) delay *= 2;
    return std::min<std::int64_t>(delay, maxDelay);
}

std::int64_t LoginGuard::waitOf(Table& table, const std::string& key, int free, std::int64_t maxDelay,
                                std::int64_t nowMs) {
    auto it = table.find(key);
    if (it == table.end()) return 0;
    // An entry older than the forget time is erased here, so the next failure counts from one
    // again. Age exactly equal to the limit still counts, the same boundary makeRoom uses.
    if (nowMs - it->second.lastMs > config_.deskLoginForgetSec * 1000LL) {
        table.erase(it);
        return 0;
    }
    const std::int64_t until = it->second.lastMs + delayAfter(it->second.failures, free, maxDelay);
    return until > nowMs ? until - nowMs : 0;
}

// The key must be joined in the same order as in succeeded, or no sign-in would be found. Reading
// does not renew the time; only another sign-in does.
bool LoginGuard::known(const std::string& address, const std::string& account, std::int64_t nowMs) {
    auto it = known_.find(account + "\n" + address);
    return it != known_.end() && nowMs - it->second <= config_.deskLoginKnownDays * 86400000LL;
}

std::int64_t LoginGuard::waitMs(const std::string& address, const std::string& account, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mu_);
    std::int64_t wait = waitOf(addresses_, address, config_.deskLoginFreeFailures, config_.deskLoginMaxDelayMs, nowMs);
    // The longer of the two waits applies. A known address skips the account's table altogether,
    // so others' failures on the account cannot hold it back.
    if (!known(address, account, nowMs))
        wait = std::max(wait, waitOf(accounts_, account, config_.deskLoginAccountFreeFailures,
                                     config_.deskLoginAccountMaxDelayMs, nowMs));
    return wait;
}

// The caller must already hold mu_, which is not recursive; the other private helpers rely on this
// too. Room is made only for a new key, so repeated failures of one key evict nobody.
void LoginGuard::count(Table& table, const std::string& key, std::int64_t nowMs) {
    if (!table.count(key))
        makeRoom(table, config_.deskLoginTableMax, nowMs - config_.deskLoginForgetSec * 1000LL,
                 [](const Entry& e) { return e.lastMs; });
    Entry& e = table[key];
    e.failures++;
    e.lastMs = nowMs;
}

// Nothing here asks waitMs: each call adds a failure and restarts both waits from nowMs, so
// callers must report only attempts whose password was really checked.
void LoginGuard::failed(const std::string& address, const std::string& account, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mu_);
    count(addresses_, address, nowMs);
    count(accounts_, account, nowMs);
}

void LoginGuard::succeeded(const std::string& address, const std::string& account, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mu_);
    addresses_.erase(address);
    const std::string key = account + "\n" + address;
    // Renewing a known pair needs no room, so it pushes no other pair out.
    if (!known_.count(key))
        makeRoom(known_, config_.deskLoginTableMax, nowMs - config_.deskLoginKnownDays * 86400000LL,
                 [](std::int64_t last) { return last; });
    known_[key] = nowMs;
}

std::size_t LoginGuard::addressesTracked() {
    std::lock_guard<std::mutex> lock(mu_);
    return addresses_.size();
}

}  // namespace receiver
