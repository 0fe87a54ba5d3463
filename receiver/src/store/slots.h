// The status views' figures as the indexer derives them and the stores read them back, written
// once for both stores: what one report adds to its 5-minute slots (per series of each target,
// in its sender's network and in every network together), the queries' texts ('?' marks a
// parameter, as in desk_sql.h) and the rows they give merged as StatusQuery asks. Pure
// computation: nothing here blocks or throws beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "intake/report.h"
#include "network/location.h"
#include "store/desk_sql.h"
#include "store/status_types.h"

namespace receiver {

// The figures' network of a sender's: its AS number, kNetInside, or kNetUnknown (no AS known).
std::int64_t statusNet(const Network& n);
std::int64_t statusNetOf(std::optional<std::int64_t> asn, const std::string& netKind);   // report_summaries' columns

// One series in one slot and network, as the table status_slots keys its rows.
struct SlotKey {
    std::int64_t slot = 0;
    SeriesKey series;
    std::int64_t net = kNetAll;
    bool operator<(const SlotKey& o) const {
        return std::tie(slot, series, net) < std::tie(o.slot, o.series, o.net);
    }
};

constexpr std::int64_t kSlotsPerHour = 12;

// What a batch of the indexer adds: slot rows, hour rows of every network together (keyed by
// the hour's first slot, net kNetAll), the reports per slot, the networks seen.
struct NetworkSeen {
    std::int64_t receivedMs = 0;
    std::string asName, country;
};
struct SlotAdditions {
    std::map<SlotKey, SlotFigures> slots, hours;
    std::map<std::int64_t, std::int64_t> reports;
    std::map<std::int64_t, NetworkSeen> networks;
};

// What one report received at receivedMs from a sender in network net adds to the slot rows
// (its network's and kNetAll's) and its hour's: per target a "dns" row, per series an "icmp"
// or "tcp" row (status_types.h says what each figure counts); and one report to its slot's count.
void addToSlots(const Report& r, std::int64_t receivedMs, std::int64_t net, SlotAdditions& add);
// The latest name and country of each network (AS number > 0) of a batch.
void noteNetwork(const Network& n, std::int64_t receivedMs, SlotAdditions& add);

// Whether each step of the query is one kept row whose percentiles it reads (no values).
bool readsKeptPercentiles(const StatusQuery& q);
// The rows a query reads (of status_slots, or of status_hours for hourly steps of every
// network together): slot, host, kind, port, net, reports, measured, with_loss, failed,
// lookup_failed, avgs (the packed values; empty when readsKeptPercentiles), p50, p95, p99.
SqlText statusSlotsSql(const StatusQuery& q);
// The rows of a query added as they are read, and merged as it asks (over the range, or per
// step), ordered by series, network and slot, with the percentiles of their values (or the
// kept ones, when readsKeptPercentiles).
class StatusMerger {
public:
    explicit StatusMerger(const StatusQuery& q);
    struct Row {   // the columns statusSlotsSql reads; the views need last only through add()
        std::int64_t slot = 0;
        std::string_view host, kind;
        int port = 0;
        std::int64_t net = kNetAll;
        std::int64_t reports = 0, measured = 0, withLoss = 0, failed = 0, lookupFailed = 0;
        std::string_view avgs;
        std::optional<double> p50, p95, p99;
    };
    void add(const Row& row);
    std::vector<StatusRow> rows();

private:
    struct Entry {
        std::size_t series = 0;   // index in series_
        std::int64_t net = 0, slot = 0;
        SlotFigures f;
        std::optional<double> p50, p95, p99;
    };
    bool kept_, perSlot_, withValues_;
    std::int64_t fromSlot_, step_;
    std::vector<SeriesKey> series_;   // as met
    std::size_t last_ = 0;
    struct KeyHash {
        std::size_t operator()(const std::tuple<std::size_t, std::int64_t, std::int64_t>& k) const;
    };
    std::vector<Entry> entries_;      // one per series, network and step, as met
    std::unordered_map<std::tuple<std::size_t, std::int64_t, std::int64_t>, std::size_t, KeyHash> index_;
};

// The indexed reports of [fromMs, toMs) with a target of hosts (empty: any): host, asn,
// net_kind, sender, each once.
SqlText statusSendersSql(std::int64_t fromMs, std::int64_t toMs, const std::vector<std::string>& hosts);
// The reports of [fromMs, toMs) not yet indexed (no summary): sender, body.
SqlText statusUnindexedSql(std::int64_t fromMs, std::int64_t toMs);
// (host, net, sender) each once -> the distinct senders per host and network and per host
// (kNetAll), ordered by host and network.
using SenderSet = std::set<std::tuple<std::string, std::int64_t, std::string>>;
std::vector<SenderCount> senderCountsFrom(const SenderSet& senders);
// A report's hosts (those of hosts; empty: all) with its sender, in network net.
void addSenders(const Report& r, std::int64_t net, const std::string& sender, const std::vector<std::string>& hosts,
                SenderSet& senders);

// hostCounts reads the whole slots of a range from the slot rows and the parts of slots at
// its ends from the reports: the range split so.
struct HostCountPlan {
    std::int64_t fromSlot = 0, toSlot = 0;                       // whole slots [fromSlot, toSlot)
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;    // ms ranges read from the reports
};
HostCountPlan hostCountPlan(std::int64_t fromMs, std::int64_t toMs);
// host, reports: the whole slots' dns rows of every network together.
SqlText slotHostCountsSql(const HostCountPlan& p);
// the whole slots' indexed reports.
SqlText slotReportCountSql(const HostCountPlan& p);
// host, reports: the indexed reports of an edge with a target of the host (each report once).
SqlText edgeHostCountsSql(std::int64_t fromMs, std::int64_t toMs);
// the edge's indexed reports.
SqlText edgeReportCountSql(std::int64_t fromMs, std::int64_t toMs);
// Most first, then by host.
std::vector<HostCount> sortedHostCounts(const std::map<std::string, std::int64_t>& counts);

// net, as_name, country of these networks.
SqlText networkNamesSql(const std::vector<std::int64_t>& nets);

}  // namespace receiver
