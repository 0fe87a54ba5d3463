// The game's own hosts, which the status views are about: the configured list
// (StatusSettings::gameHosts), or else every host measured by at least gameHostMinShare of
// the reports received in the last gameHostDays days, counted again at most every
// gameHostRefreshSec (at every ask while a count finds none). Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/config.h"

namespace receiver {

class GameHosts {
public:
    GameHosts(const StatusSettings& settings, StatusQueries& store);

    // The hosts in order (configured: as given; counted: most reports first, then by name).
    // A count reads the store (blocking the caller for it); between counts the last one is
    // given. Throws StoreUnavailable when a count fails and none was made before.
    std::vector<std::string> hosts(std::int64_t nowMs);
    // Whether the list is configured (the page says which rule made it).
    bool configured() const { return !settings_.gameHosts.empty(); }

private:
    const StatusSettings& settings_;
    StatusQueries& store_;
    std::mutex mu_;
    std::vector<std::string> counted_;
    std::int64_t countedAtMs_ = 0;
    bool haveCount_ = false;
};

// The hosts measured by at least minShare of total reports (a host with exactly that share
// is in), most first; counts as hostCounts gives them.
std::vector<std::string> frequentHosts(const std::vector<HostCount>& counts, std::int64_t total, double minShare);

}  // namespace receiver
