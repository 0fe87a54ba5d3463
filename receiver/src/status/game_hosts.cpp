// The game's own hosts (game_hosts.h).
#include "status/game_hosts.h"

#include <algorithm>

namespace receiver {

std::vector<std::string> frequentHosts(const std::vector<HostCount>& counts, std::int64_t total, double minShare) {
    std::vector<HostCount> kept;
    for (const HostCount& c : counts)
        if (total > 0 && static_cast<double>(c.reports) >= minShare * static_cast<double>(total)) kept.push_back(c);
    std::sort(kept.begin(), kept.end(), [](const HostCount& a, const HostCount& b) {
        return a.reports != b.reports ? a.reports > b.reports : a.host < b.host;
    });
    std::vector<std::string> out;
    for (const HostCount& c : kept) out.push_back(c.host);
    return out;
}

GameHosts::GameHosts(const StatusSettings& settings, StatusQueries& store) : settings_(settings), store_(store) {}

std::vector<std::string> GameHosts::hosts(std::int64_t nowMs) {
    if (configured()) return settings_.gameHosts;
    std::lock_guard<std::mutex> lock(mu_);
    const std::int64_t refreshMs = static_cast<std::int64_t>(settings_.gameHostRefreshSec) * 1000;
    // A count that found no host is not kept: while the indexer catches up after a start
    // (or before the first reports), the next ask counts again.
    if (haveCount_ && !counted_.empty() && nowMs - countedAtMs_ < refreshMs && nowMs >= countedAtMs_) return counted_;
    try {
        std::int64_t total = 0;
        const std::int64_t fromMs = nowMs - static_cast<std::int64_t>(settings_.gameHostDays) * 86400000;
        const std::vector<HostCount> counts = store_.hostCounts(fromMs, nowMs, total);
        counted_ = frequentHosts(counts, total, settings_.gameHostMinShare);
        countedAtMs_ = nowMs;
        haveCount_ = true;
    } catch (const StoreUnavailable&) {
        if (!haveCount_) throw;
    }
    return counted_;
}

}  // namespace receiver
