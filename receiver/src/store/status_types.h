// What the status views (the status board, the networks page, the charts, /api/status and
// /api/networks) read of the store: the figures of each 5-minute slot per host, series and
// sender's network, kept by the indexer as reports are indexed; the distinct senders of a
// range, counted from the reports; the hosts most reports measure; the networks' names.
//
// A slot is 5 minutes of received time: slot = receivedMs / kSlotMs. Every row's figures add
// up over slots and networks, except the percentiles, which come from the merged values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/derived.h"

namespace receiver {

constexpr std::int64_t kSlotMs = 5 * 60 * 1000;

// One series of a host as the status views name it: the lookup ("dns", port 0), the echo
// series ("icmp", port 0) or a connect series ("tcp", its port).
struct SeriesKey {
    std::string host, kind;
    int port = 0;
    bool operator<(const SeriesKey& o) const { return std::tie(host, kind, port) < std::tie(o.host, o.kind, o.port); }
    bool operator==(const SeriesKey& o) const { return host == o.host && kind == o.kind && port == o.port; }
};

// A sender's network as the figures group it: its AS number (> 0), or one of these.
constexpr std::int64_t kNetUnknown = 0;      // no AS known (未知)
constexpr std::int64_t kNetInside = -1;      // an internal range (內網)
constexpr std::int64_t kNetAll = -2;         // every network together (the host's own row)

// What the reports of one series (in one slot and network, or merged) show. A report counts
// once in every series of every target it has; a target whose lookup failed counts in its
// host's dns row and in each of its (unmeasured) series.
struct SlotFigures {
    std::int64_t reports = 0;        // reports with this series
    std::int64_t measured = 0;       // dns: the lookup succeeded; icmp/tcp: sent > 0
    std::int64_t withLoss = 0;       // icmp/tcp: measured and ok < sent
    std::int64_t failed = 0;         // nothing came through: dns: lookup failed; icmp/tcp: measured
                                     // with ok == 0, or the series has an error
    std::int64_t lookupFailed = 0;   // the target's lookup failed (so nothing was measured)
    ValueCounts avgs;                // dns: the successful lookups' times; icmp/tcp: the measured
                                     // series' averages (ms, as the report wrote them)
    void add(const SlotFigures& o);
};

// One row of figures: a series in a network, in one slot (perSlot) or merged over the range.
struct StatusRow {
    std::int64_t slot = 0;           // perSlot: the slot; merged: 0
    SeriesKey series;
    std::int64_t net = kNetAll;
    SlotFigures figures;
    std::optional<double> p50, p95, p99;   // nearestRank of figures.avgs
};

struct StatusQuery {
    std::int64_t fromSlot = 0, toSlot = 0;   // slots [fromSlot, toSlot)
    std::vector<std::string> hosts;          // only these hosts (empty: every host)
    enum class Nets { All, Each, One } nets = Nets::All;   // kNetAll rows; every network's rows; net's rows
    std::int64_t net = kNetAll;              // Nets::One
    bool perSlot = false;                    // one row per slot (charts) instead of merged
    int slotsPerStep = 1;                    // perSlot: slots merged per step (12: hourly)
    // false: figures.avgs left empty, the percentiles only (from those the store keeps per
    // slot, and per hour of every network together, when each step is one of them: the
    // charts' long ranges read no values).
    bool withValues = true;
};

// Distinct senders (addresses after the trusted proxies) of a range's reports with a host.
struct SenderCount {
    std::string host;
    std::int64_t net = kNetAll;      // kNetAll: every network together
    std::int64_t senders = 0;
};

// How many of a range's reports measured a host (the game's hosts by default).
struct HostCount {
    std::string host;
    std::int64_t reports = 0;
};

// A network's name and country as the latest indexed report from it gave them.
struct NetworkName {
    std::int64_t net = 0;
    std::string asName, country;
};

}  // namespace receiver
