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

void addHosts(SqlText& q, const std::string& column, const std::vector<std::string>& hosts) {
    if (hosts.empty()) return;
    q.sql += " AND " + column + " IN (" + placeholders(hosts.size()) + ")";
    for (const std::string& h : hosts) q.params.emplace_back(h);
}

}  // namespace

std::int64_t statusNet(const Network& n) {
    if (n.kind == NetworkKind::Inside) return kNetInside;
    return n.asn > 0 ? static_cast<std::int64_t>(n.asn) : kNetUnknown;
}

std::int64_t statusNetOf(std::optional<std::int64_t> asn, const std::string& netKind) {
    if (netKind == "inside") return kNetInside;
    return asn && *asn > 0 ? *asn : kNetUnknown;
}

void addToSlots(const Report& r, std::int64_t receivedMs, std::int64_t net, SlotAdditions& to) {
    const std::int64_t slot = receivedMs / kSlotMs;
    const std::int64_t hour = slot - slot % kSlotsPerHour;
    ++to.reports[slot];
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
        add(SeriesKey{target.host, "dns", 0}, dns);
        for (const Series& s : target.series) {
            SlotFigures f;
            f.reports = 1;
            if (s.sent > 0) {
                f.measured = 1;
                if (s.ok < s.sent) f.withLoss = 1;
                if (s.ok == 0) f.failed = 1;
                if (s.avgMs) f.avgs[*s.avgMs] = 1;
            }
            if (!s.err.empty()) f.failed = 1;
            if (!target.dnsOk) f.lookupFailed = 1;
            add(SeriesKey{target.host, s.tcp ? "tcp" : "icmp", s.tcp ? s.port : 0}, f);
        }
    }
}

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
    t.sql = std::string("SELECT slot, host, kind, port, net, reports, measured, with_loss, failed, lookup_failed, ") +
            (kept ? "NULL" : "avgs") + ", p50, p95, p99 FROM status_slots WHERE slot >= ? AND slot < ?";
    t.params = {q.fromSlot, q.toSlot};
    switch (q.nets) {
        case StatusQuery::Nets::All:
            t.sql += " AND net = ?";
            t.params.emplace_back(kNetAll);
            break;
        case StatusQuery::Nets::Each:
            t.sql += " AND net <> ?";
            t.params.emplace_back(kNetAll);
            break;
        case StatusQuery::Nets::One:
            t.sql += " AND net = ?";
            t.params.emplace_back(q.net);
            break;
    }
    addHosts(t, "host", q.hosts);
    return t;
}

std::vector<StatusRow> statusRowsFrom(const StatusQuery& q, const std::vector<SlotRow>& rows) {
    if (readsKeptPercentiles(q)) {   // one row per step, as kept
        std::vector<StatusRow> out;
        out.reserve(rows.size());
        for (const SlotRow& row : rows) {
            if (row.figures.reports == 0) continue;
            StatusRow r;
            r.slot = row.key.slot;
            r.series = row.key.series;
            r.net = row.key.net;
            r.figures = row.figures;
            r.p50 = row.p50;
            r.p95 = row.p95;
            r.p99 = row.p99;
            out.push_back(std::move(r));
        }
        std::sort(out.begin(), out.end(), [](const StatusRow& a, const StatusRow& b) {
            return std::tie(a.series, a.net, a.slot) < std::tie(b.series, b.net, b.slot);
        });
        return out;
    }
    const std::int64_t step = std::max(1, q.slotsPerStep);
    std::map<std::tuple<SeriesKey, std::int64_t, std::int64_t>, SlotFigures> merged;
    for (const SlotRow& row : rows) {
        std::int64_t slot = 0;
        if (q.perSlot) {
            const std::int64_t off = row.key.slot - q.fromSlot;
            slot = q.fromSlot + (off >= 0 ? off / step : (off - step + 1) / step) * step;
        }
        merged[{row.key.series, row.key.net, slot}].add(row.figures);
    }
    std::vector<StatusRow> out;
    out.reserve(merged.size());
    for (auto& [key, f] : merged) {
        if (f.reports == 0) continue;
        StatusRow r;
        r.series = std::get<0>(key);
        r.net = std::get<1>(key);
        r.slot = std::get<2>(key);
        r.p50 = nearestRank(f.avgs, 50);
        r.p95 = nearestRank(f.avgs, 95);
        r.p99 = nearestRank(f.avgs, 99);
        if (!q.withValues) f.avgs.clear();
        r.figures = std::move(f);
        out.push_back(std::move(r));
    }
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

SqlText statusUnindexedSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT r.sender, r.body FROM reports r WHERE r.received_ms >= ? AND r.received_ms < ?"
                   " AND NOT EXISTS (SELECT 1 FROM report_summaries s WHERE s.report_id = r.id)",
                   {fromMs, toMs}};
}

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

HostCountPlan hostCountPlan(std::int64_t fromMs, std::int64_t toMs) {
    HostCountPlan p;
    if (toMs <= fromMs) return p;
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
    return SqlText{"SELECT host, SUM(reports) FROM status_slots WHERE slot >= ? AND slot < ? AND kind = 'dns'"
                   " AND port = 0 AND net = ? GROUP BY host",
                   {p.fromSlot, p.toSlot, kNetAll}};
}

SqlText slotReportCountSql(const HostCountPlan& p) {
    return SqlText{"SELECT COALESCE(SUM(reports), 0) FROM status_slot_reports WHERE slot >= ? AND slot < ?",
                   {p.fromSlot, p.toSlot}};
}

SqlText edgeHostCountsSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT t.host, COUNT(*) FROM reports r JOIN report_summaries s ON s.report_id = r.id"
                   " JOIN targets t ON t.report_id = r.id WHERE r.received_ms >= ? AND r.received_ms < ? GROUP BY t.host",
                   {fromMs, toMs}};
}

SqlText edgeReportCountSql(std::int64_t fromMs, std::int64_t toMs) {
    return SqlText{"SELECT COUNT(*) FROM reports r JOIN report_summaries s ON s.report_id = r.id"
                   " WHERE r.received_ms >= ? AND r.received_ms < ?",
                   {fromMs, toMs}};
}

std::vector<HostCount> sortedHostCounts(const std::map<std::string, std::int64_t>& counts) {
    std::vector<HostCount> out;
    for (const auto& [host, n] : counts)
        if (n > 0) out.push_back(HostCount{host, n});
    std::stable_sort(out.begin(), out.end(), [](const HostCount& a, const HostCount& b) { return a.reports > b.reports; });
    return out;
}

SqlText networkNamesSql(const std::vector<std::int64_t>& nets) {
    SqlText t;
    t.sql = "SELECT net, as_name, country FROM status_networks WHERE net IN (" + placeholders(nets.size()) + ") ORDER BY net";
    for (std::int64_t n : nets) t.params.emplace_back(n);
    return t;
}

void noteNetwork(const Network& n, std::int64_t receivedMs, SlotAdditions& to) {
    if (n.asn == 0) return;
    NetworkSeen& s = to.networks[static_cast<std::int64_t>(n.asn)];
    if (receivedMs < s.receivedMs) return;
    s = NetworkSeen{receivedMs, n.asName, n.country};
}

}  // namespace receiver
