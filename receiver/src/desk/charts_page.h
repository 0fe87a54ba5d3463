// The charts page (/desk/charts?from=&to=&host=&net=): for a range (by default the last
// chartsDefaultHours, at most chartsMaxDays) one chart per game host and series, of every
// network together or of one, with the same steps a week earlier beside them; each chart's
// figures ride in its canvas's data-plan attribute for charts.js, and a table of the range's
// figures stands for a browser without scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/config.h"
#include "store/incident_store.h"
#include "store/store.h"
#include "status/charts.h"
#include "status/game_hosts.h"
#include "desk/desk.h"
#include "desk/desk_pages.h"
#include "desk/request_fields.h"

namespace receiver {

// The network field as typed: empty (every network together: none), "inside" (kNetInside),
// "unknown" (kNetUnknown), or an AS number with or without "AS" in front. False when it is
// none of them.
bool chartsNetwork(const std::string& text, std::optional<std::int64_t>& net);

// A series' name on the page: "DNS 查詢", "Ping", "TCP 443".
std::string chartSeriesLabel(const SeriesKey& k);

// What charts.mustache shows of set (pure; any thread). netText: the network shown, plain text.
struct ChartsForm {
    std::string from, to, host, net;   // as typed, or the defaults
};
// windows: the maintenance windows over the range, marked on the charts of their hosts.
PageData chartsPage(const ChartsForm& form, const ChartSet& set, const std::string& netText, std::int64_t nowMs,
                    const Config& config, const std::vector<Maintenance>& windows = {});

// One chart's plan for charts.js (its canvas's data-plan): its lines over steps; with all,
// every network's 95th percentile beside them (a network's chart); the steps any of windows
// covers for its host marked as held.
std::string chartPlan(const ChartSteps& steps, const SeriesChart& c, const SeriesChart* all,
                      const std::vector<Maintenance>& windows, const Config& config);

class ChartsView {
public:
    ChartsView(const Config& config, StatusQueries& status, DeskQueries& queries);

    // On a reader thread, several at once; blocks for the store's queries (StoreUnavailable
    // goes to Desk::handle, which answers 503). A malformed field gives a 400 page saying which.
    // windowsOver(fromMs, toMs): the maintenance windows over the range, marked on the charts.
    DeskResponse page(const std::optional<DeskSession>& s, const Fields& q,
                      const std::function<std::vector<Maintenance>(std::int64_t, std::int64_t)>& windowsOver = {});

private:
    const Config& config;
    StatusQueries& status;
    DeskQueries& queries;
    GameHosts gameHosts;
};

}  // namespace receiver
