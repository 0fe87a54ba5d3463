// The desk's networks page (/desk/networks?from=&to=&host=): for each game host and series
// the one verdict (our servers, or some providers' networks?), then each network beside its
// usual level and the other networks, worst first, each row leading to the list of its reports.
#pragma once

#include <optional>
#include <string>

#include "desk/desk.h"
#include "desk/desk_pages.h"
#include "desk/request_fields.h"
#include "status/networks.h"
#include "store/store.h"
#include "util/config.h"

namespace receiver {

// The page's data from a report made at madeMs. Pure: any thread; never throws but
// std::bad_alloc.
PageData networksPage(const NetworksReport& report, const std::string& host, std::int64_t madeMs, const Config& config);

class NetworksPage {
public:
    NetworksPage(const Config& config, Store& store);
    // On reader threads, several at once; blocks for the store's queries (StoreUnavailable
    // thrown as Views' pages throw it). A malformed parameter gives a 400 page saying which.
    DeskResponse page(const std::optional<DeskSession>& s, const Fields& q);

private:
    const Config& config_;
    Store& store_;
    Networks networks_;
};

}  // namespace receiver
