// The status views' slot figures: derivation, query texts, merging.
#include "store/slots.h"

#include <algorithm>

namespace receiver {
namespace {

std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// With no hosts the query is left unfiltered, which also keeps an empty IN () out of the text.
// Text and values are appended together and the placeholders are positional, so call this at the
// end of a WHERE clause, once the values of all earlier placeholders are bound.
void addHosts(SqlText& q, const std::string& column, const std::vector<std::string>& hosts) {
    if (hosts.empty()) return;
    q.sql += " AND " + column + " IN (" + placeholders(hosts.size()) + ")";
    for (const std::string& h : hosts) q.params.emplace_back(h);
}

// The slots [fromSlot, toSlot) one by one as a table name(slot), so that a query joins each to
// the rows of its slot and network: one seek of the key (slot, net, ...) per slot rather than
// every network's rows of the range. Binds fromSlot and toSlot.
std::string slotList(const std::string& name, SqlText& q, std::int64_t fromSlot, std::int64_t toSlot) {
    q.params.emplace_back(fromSlot);
    q.params.emplace_back(toSlot);
    // The first SELECT yields fromSlot unconditionally, so an empty range still gives one slot:
    // from 10 to 10 lists 10. The queries that join this list therefore repeat the upper bound on
    // t.slot. The cast makes the column a BIGINT however the parameter is bound.
    return name + "(slot) AS (SELECT CAST(? AS BIGINT) UNION ALL SELECT slot + 1 FROM " + name +
           " WHERE slot + 1 < CAST(? AS BIGINT))";
}

}  // namespace

std::int64_t statusNet(const Network& n) {
    if (n.kind == NetworkKind::Inside) return kNetInside;
    return n.asn > 0 ? static_cast<std::int64_t>(n.asn) : kNetUnknown;
}

// The same mapping as statusNet, but from stored columns. The two must agree, or senders would be
// counted under another net than their reports' figures. A null, zero or negative asn becomes
// kNetUnknown.
std::int64_t statusNetOf(std::optional<std::int64_t> asn, const std::string& netKind) {
    if (netKind == "inside") return kNetInside;
    return asn && *asn > 0 ? *asn : kNetUnknown;
}

// Turns one report into increments: one per report for its slot, then the figures of its targets'
// lookups and series. The report count is kept apart because a report with several targets would
// be counted several times if the hosts were summed.
void addToSlots(const Report& r, std::int64_t receivedMs, std::int64_t net, SlotAdditions& to) {
    const std::int64_t slot = receivedMs / kSlotMs;
    // An hour is named by its first slot. With 12 slots to an hour, slot 29 belongs to hour 24.
    const std::int64_t hour = slot - slot % kSlotsPerHour;
    ++to.reports[slot];
    // Figures go to the network's own row and to the kNetAll row of the slot, but to the hour
    // under kNetAll alone. That is why readsKeptPercentiles accepts hour rows just for queries
    // over all networks.
    auto add = [&](const SeriesKey& series, const SlotFigures& f) {
        to.slots[SlotKey{slot, series, net}].add(f);
        to.slots[SlotKey{slot, series, kNetAll}].add(f);
        to.hours[SlotKey{hour, series, kNetAll}].add(f);
    };
    for (const Target& target : r.targets) {
        SlotFigures dns;
        dns.reports = 1;
        if (target.dnsOk) {
            dns.measured = 1;
            dns.avgs[target.dnsMs] = 1;
        } else {
            dns.failed = dns.lookupFailed = 1;
        }
        // Each target adds one dns entry with port 0, whether or not its lookup worked.
        // slotHostCountsSql relies on this when it sums dns rows to count a host's reports.
        add(SeriesKey{target.host, "dns", 0}, dns);
        for (const Series& s : target.series) {
            SlotFigures f;
            f.reports = 1;
            // A series that sent nothing counts as reported but not measured, and then an error
            // text alone can mark it failed. With 4 sent and 3 ok it has loss; with 0 ok it has
            // loss and is failed.
            if (s.sent > 0) {
                f.measured = 1;
                if (s.ok < s.sent) f.withLoss = 1;
                if (s.ok == 0) f.failed = 1;
                if (s.avgMs) f.avgs[*s.avgMs] = 1;
            }
            // Assigned, not added: a series with no answers and an error text still counts as one
            // failure.
            if (!s.err.empty()) f.failed = 1;
            if (!target.dnsOk) f.lookupFailed = 1;
            add(SeriesKey{target.host, s.tcp ? "tcp" : "icmp", s.tcp ? s.port : 0}, f);
        }
    }
}

// Percentiles of several rows can't be combined into one, so stored ones serve only where each
// output entry comes from a single stored row. That means single slots, or whole hours over all
// networks with both ends on an hour: with 12 slots to an hour, 24 to 48 qualifies and 24 to 50
// doesn't. A query wanting the values themselves needs avgs, which the kept path reads as NULL.
bool readsKeptPercentiles(const StatusQuery& q) {
    if (q.withValues || !q.perSlot) return false;
    if (q.slotsPerStep <= 1) return true;
    return q.slotsPerStep == kSlotsPerHour && q.nets == StatusQuery::Nets::All && q.fromSlot % kSlotsPerHour == 0 &&
           q.toSlot % kSlotsPerHour == 0;
}

SqlText statusSlotsSql(const StatusQuery& q) {
    SqlText t;
    const bool kept = readsKeptPercentiles(q);
    if (kept && q.slotsPerStep == kSlotsPerHour) {
        // The hours that start in [fromSlot, toSlot), every network together.
        t.sql = "SELECT hour, host, kind, port, -2, reports, measured, with_loss, failed, lookup_failed, NULL, p50, p95,"
                " p99 FROM status_hours WHERE hour >= ? AND hour < ?";
        t.params = {q.fromSlot, q.toSlot};
        addHosts(t, "host", q.hosts);
        return t;
    }
    // The same fourteen columns in the same order as the hours' query above, so both results can
    // be read alike.
    const std::string columns = std::string("t.slot, t.host, t.kind, t.port, t.net, t.reports, t.measured, t.with_loss,"
                                            " t.failed, t.lookup_failed, ") +
                                (kept ? "NULL" : "t.avgs") + ", t.p50, t.p95, t.p99";
    // The kNetAll rows already hold the sum of the networks; returning them here too would count
    // every report twice in a total.
    if (q.nets == StatusQuery::Nets::Each) {
        // Every network's rows of the range: the range read whole but for its few kNetAll rows.
        t.sql = "SELECT " + columns + " FROM status_slots t WHERE t.slot >= ? AND t.slot < ? AND t.net <> ?";
        t.params = {q.fromSlot, q.toSlot, kNetAll};
    } else {
        // One network's rows (kNetAll's or another's): sought slot by slot (CROSS JOIN keeps
        // SQLite to that order).
        t.sql = "WITH RECURSIVE " + slotList("s", t, q.fromSlot, q.toSlot) + " SELECT " + columns +
                " FROM s CROSS JOIN status_slots t WHERE t.slot = s.slot AND t.net = ? AND t.slot < ?";
        // slotList has already bound its two values, so the net and the repeated upper bound come
        // next and the hosts last, as in the text.
        t.params.emplace_back(q.nets == StatusQuery::Nets::All ? kNetAll : q.net);
        t.params.emplace_back(q.toSlot);
    }
    addHosts(t, "t.host", q.hosts);
    return t;
}

// Build it from the same query as statusSlotsSql: both decide by readsKeptPercentiles whether the
// rows carry percentiles or values. A step below 1 is raised to 1, as add() divides by it.
StatusMerger::StatusMerger(const StatusQuery& q)
    : kept_(readsKeptPercentiles(q)), perSlot_(q.perSlot), withValues_(q.withValues), fromSlot_(q.fromSlot),
      step_(std::max(1, q.slotsPerStep)) {}

void StatusMerger::add(const Row& row) {
    // The series are few: found by a look at the last one and the one after it (the rows come
    // in key order, a network's series one after another), then along the list.
    auto is = [&](std::size_t i) {
        return i < series_.size() && series_[i].port == row.port && series_[i].host == row.host &&
               series_[i].kind == row.kind;
    };
    if (!is(last_)) {
        if (is(last_ + 1)) {
            ++last_;
        } else {
            // If the search finds nothing, last_ equals the old size, which is just the index the
            // new series gets.
            last_ = 0;
            while (last_ < series_.size() && !is(last_)) ++last_;
            if (last_ == series_.size())
                series_.push_back(SeriesKey{std::string(row.host), std::string(row.kind), row.port});
        }
    }
    std::int64_t slot = 0;
    if (perSlot_) {
        // Steps are counted from fromSlot and rounded down, also before it. With fromSlot 10 and
        // step 4, slot 17 goes to 14 and slot 9 to 6. Without perSlot all slots fall together
        // under 0.
        const std::int64_t off = row.slot - fromSlot_;
        slot = fromSlot_ + (off >= 0 ? off / step_ : (off - step_ + 1) / step_) * step_;
    }
    // The index holds positions rather than pointers, because entries_ may move its elements as it
    // grows.
    const auto [at, isNew] = index_.try_emplace(std::make_tuple(last_, row.net, slot), entries_.size());
    if (isNew) {
        Entry& e = entries_.emplace_back();
        e.series = last_;
        e.net = row.net;
        e.slot = slot;
    }
    Entry& e = entries_[at->second];
    e.f.reports += row.reports;
    e.f.measured += row.measured;
    e.f.withLoss += row.withLoss;
    e.f.failed += row.failed;
    e.f.lookupFailed += row.lookupFailed;
    unpackValues(row.avgs, e.f.avgs);
    // Overwritten, not merged: in this mode an entry is fed by one row.
    if (kept_) {
        e.p50 = row.p50;
        e.p95 = row.p95;
        e.p99 = row.p99;
    }
}

// The multiplication carries differences upwards and the last shift folds high bits back into the
// low ones. Equality is decided on the whole tuple, so a collision costs time but can't mix up
// entries.
std::size_t StatusMerger::KeyHash::operator()(const std::tuple<std::size_t, std::int64_t, std::int64_t>& k) const {
    std::size_t h = std::get<0>(k);
    for (std::int64_t v : {std::get<1>(k), std::get<2>(k)})
        h = (h ^ static_cast<std::size_t>(v)) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

std::vector<StatusRow> StatusMerger::rows() {
    // In order of series, network and slot: the series ranked once, then the entries sorted.
    std::vector<std::size_t> order(series_.size()), rank(series_.size());
    // Ranking the series once lets the larger sort compare numbers instead of strings. For series
    // b, a the order is 1, 0, so b gets rank 1 and a rank 0.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return series_[a] < series_[b]; });
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    std::vector<std::pair<std::tuple<std::size_t, std::int64_t, std::int64_t>, Entry*>> sorted;
    sorted.reserve(entries_.size());
    // These pointers hold because entries_ isn't changed until it is cleared at the end.
    for (Entry& e : entries_) sorted.emplace_back(std::make_tuple(rank[e.series], e.net, e.slot), &e);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StatusRow> out;
    out.reserve(sorted.size());
    for (auto& [key, entry] : sorted) {
        Entry& e = *entry;
        if (e.f.reports <= 0) continue;
        StatusRow r;
        r.series = series_[e.series];
        r.net = e.net;
        r.slot = e.slot;
        if (kept_) {
            r.p50 = e.p50;
            r.p95 = e.p95;
            r.p99 = e.p99;
        } else {
            r.p50 = nearestRank(e.f.avgs, 50);
            r.p95 = nearestRank(e.f.avgs, 95);
            r.p99 = nearestRank(e.f.avgs, 99);
        }
        // The values may go only now, after nearestRank has read them and before the figures are
        // moved out.
        if (!withValues_) e.f.avgs.clear();
        r.figures = std::move(e.f);
        out.push_back(std::move(r));
    }
    // The figures have been moved out, so the merger starts empty again: a second call returns
    // nothing unless rows were added in between.
    entries_.clear();
    index_.clear();
    return out;
}

SqlText statusSendersSql(std::int64_t fromMs, std::int64_t toMs, const std::vector<std::string>& hosts) {
    SqlText t;
    // The range's reports first, then their targets (CROSS JOIN keeps SQLite to that order
    // rather than every target of the hosts).
    t.sql = "SELECT DISTINCT t.host, s.asn, s.net_kind, r.sender FROM reports r"
            " CROSS JOIN report_summaries s CROSS JOIN targets t"
            " WHERE s.report_id = r.id AND t.report_id = r.id AND r.received_ms >= ? AND r.received_ms < ?";
    t.params = {fromMs, toMs};
    addHosts(t, "t.host", hosts);
    return t;
}

// Picks the reports that statusSendersSql can't reach for want of a summary row, so the two
// results don't overlap. The body comes along because the targets have to be read from it.
SqlText statusUnindexedSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT r.sender, r.body FROM reports r WHERE r.received_ms >= ? AND r.received_ms < ?"
                   " AND NOT EXISTS (SELECT 1 FROM report_summaries s WHERE s.report_id = r.id)",
                   {fromMs, toMs}};
}

// The set holds each host, net and sender once, so counting its elements counts distinct senders.
// A sender seen on two networks counts in both but once under kNetAll: x on nets 5 and 7 with y on
// 5 gives 2, 1 and, overall, 2.
std::vector<SenderCount> senderCountsFrom(const SenderSet& senders) {
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> perNet;
    std::map<std::string, std::set<std::string>> perHost;
    for (const auto& [host, net, sender] : senders) {
        ++perNet[{host, net}];
        perHost[host].insert(sender);
    }
    std::vector<SenderCount> out;
    for (const auto& [host, set] : perHost)
        out.push_back(SenderCount{host, kNetAll, static_cast<std::int64_t>(set.size())});
    for (const auto& [key, n] : perNet) out.push_back(SenderCount{key.first, key.second, n});
    std::sort(out.begin(), out.end(), [](const SenderCount& a, const SenderCount& b) {
        return std::tie(a.host, a.net) < std::tie(b.host, b.net);
    });
    return out;
}

void addSenders(const Report& r, std::int64_t net, const std::string& sender, const std::vector<std::string>& hosts,
                SenderSet& senders) {
    for (const Target& t : r.targets)
        if (hosts.empty() || std::find(hosts.begin(), hosts.end(), t.host) != hosts.end())
            senders.emplace(t.host, net, sender);
}

// Splits the range into whole slots, answered from stored figures, and edges, counted from the
// reports. The parts neither overlap nor leave gaps, so their counts can be added. With slots of
// 100 ms, 250 to 620 gives slots 3 to 6 and the edges 250 to 300 and 600 to 620.
HostCountPlan hostCountPlan(std::int64_t fromMs, std::int64_t toMs) {
    HostCountPlan p;
    if (toMs <= fromMs) return p;
    // Integer division truncates towards zero, so negative times need their own branch: -250 by
    // 100 gives -2 here and -3 in floorDiv.
    auto ceilDiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); };
    auto floorDiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    p.fromSlot = ceilDiv(fromMs, kSlotMs);
    p.toSlot = floorDiv(toMs, kSlotMs);
    if (p.toSlot <= p.fromSlot) {   // no whole slot: the reports alone
        p.fromSlot = p.toSlot = 0;
        p.edges.emplace_back(fromMs, toMs);
        return p;
    }
    if (fromMs < p.fromSlot * kSlotMs) p.edges.emplace_back(fromMs, p.fromSlot * kSlotMs);
    if (p.toSlot * kSlotMs < toMs) p.edges.emplace_back(p.toSlot * kSlotMs, toMs);
    return p;
}

SqlText slotHostCountsSql(const HostCountPlan& p) {
    // The whole hours from the hours' rows, the slots before and after them from the slots'
    // rows of every network together (sought slot by slot).
    std::int64_t firstHour = p.fromSlot + (kSlotsPerHour - p.fromSlot % kSlotsPerHour) % kSlotsPerHour;
    std::int64_t endHour = p.toSlot - p.toSlot % kSlotsPerHour;
    // No whole hour lies inside, so the first list takes the entire range. With 12 slots to an
    // hour, 14 to 20 first gives 24 and 12; setting both to 20 leaves the hours and the second
    // list empty.
    if (endHour <= firstHour) firstHour = endHour = p.toSlot;
    SqlText t;
    const std::string before = slotList("a", t, p.fromSlot, firstHour);
    const std::string after = slotList("b", t, endHour, p.toSlot);
    t.sql = "WITH RECURSIVE " + before + ", " + after +
            " SELECT host, SUM(reports) FROM ("
            "SELECT host, reports FROM status_hours WHERE hour >= ? AND hour < ? AND kind = 'dns' AND port = 0"
            " UNION ALL SELECT t.host, t.reports FROM a CROSS JOIN status_slots t WHERE t.slot = a.slot AND t.net = ?"
            " AND t.slot < ? AND t.kind = 'dns' AND t.port = 0"
            " UNION ALL SELECT t.host, t.reports FROM b CROSS JOIN status_slots t WHERE t.slot = b.slot AND t.net = ?"
            " AND t.slot < ? AND t.kind = 'dns' AND t.port = 0) x GROUP BY host";
    // The lists' four values were bound by the slotList calls, a before b as in the text; these
    // six follow in the order of the three selects. The bounds on t.slot drop the slot that an
    // empty list still yields.
    for (std::int64_t v : {firstHour, endHour, kNetAll, firstHour, kNetAll, p.toSlot}) t.params.emplace_back(v);
    return t;
}

// SUM over no rows is NULL, which COALESCE turns into 0 for a plan without whole slots.
SqlText slotReportCountSql(const HostCountPlan& p) {
    return SqlText{"SELECT COALESCE(SUM(reports), 0) FROM status_slot_reports WHERE slot >= ? AND slot < ?",
                   {p.fromSlot, p.toSlot}};
}

SqlText edgeHostCountsSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT t.host, COUNT(*) FROM reports r JOIN report_summaries s ON s.report_id = r.id"
                   " JOIN targets t ON t.report_id = r.id WHERE r.received_ms >= ? AND r.received_ms < ? GROUP BY t.host",
                   {fromMs, toMs}};
}

// Targets aren't joined here, since a report would then count once per target.
SqlText edgeReportCountSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT COUNT(*) FROM reports r JOIN report_summaries s ON s.report_id = r.id"
                   " WHERE r.received_ms >= ? AND r.received_ms < ?",
                   {fromMs, toMs}};
}

std::vector<HostCount> sortedHostCounts(const std::map<std::string, std::int64_t>& counts) {
    std::vector<HostCount> out;
    for (const auto& [host, n] : counts)
        if (n > 0) out.push_back(HostCount{host, n});
    // The map yields hosts in name order and the stable sort keeps that order among equal counts.
    std::stable_sort(out.begin(), out.end(), [](const HostCount& a, const HostCount& b) { return a.reports > b.reports; });
    return out;
}

SqlText networkNamesSql(const std::vector<std::int64_t>& nets) {
    SqlText t;
    t.sql = "SELECT net, as_name, country FROM status_networks WHERE net IN (" + placeholders(nets.size()) + ") ORDER BY net";
    for (std::int64_t n : nets) t.params.emplace_back(n);
    return t;
}

// The newest report decides the name and country, whatever order reports arrive in; at equal times
// the later call wins. The key is the asn itself, not statusNet's result, so an inside network
// with an asn is noted as well.
void noteNetwork(const Network& n, std::int64_t receivedMs, SlotAdditions& to) {
    if (n.asn == 0) return;
    NetworkSeen& s = to.networks[static_cast<std::int64_t>(n.asn)];
    if (receivedMs < s.receivedMs) return;
    s = NetworkSeen{receivedMs, n.asName, n.country};
}

}  // namespace receiver
