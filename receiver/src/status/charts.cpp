// The charts per host and series (charts.h).
#include "status/charts.h"

#include <algorithm>
#include <map>
#include <set>

namespace receiver {
namespace {

// Rounds toward minus infinity, where plain division rounds toward zero: -1 by 12 gives -1, not 0,
// so times before the epoch also land in the step that holds them.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The caller must make sure that whole is not zero; pointOf does so by returning early.
double share(std::int64_t part, std::int64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

}  // namespace

std::size_t ChartSteps::count() const {
    return toSlot > fromSlot ? static_cast<std::size_t>((toSlot - fromSlot) / slotsPerStep) : 0;
}

std::int64_t ChartSteps::startMs(std::size_t step) const {
    return (fromSlot + static_cast<std::int64_t>(step) * slotsPerStep) * kSlotMs;
}

// With steps from slot 3000, 12 slots each, a row of slot 1000 from the week before moves to 3016
// and falls in step 1, since 16 / 12 is 1.
std::optional<std::size_t> ChartSteps::stepOf(std::int64_t slot, std::int64_t shiftSlots) const {
    const std::int64_t s = slot + shiftSlots;
    if (s < fromSlot || s >= toSlot) return std::nullopt;
    return static_cast<std::size_t>((s - fromSlot) / slotsPerStep);
}

ChartSteps chartSteps(std::int64_t fromMs, std::int64_t toMs, const StatusSettings& settings) {
    ChartSteps s;
    const bool fine = toMs - fromMs <= static_cast<std::int64_t>(settings.chartsFineMaxHours) * 3600000;
    s.slotsPerStep = fine ? 1 : kHourSlots;
    const std::int64_t spp = s.slotsPerStep;
    s.fromSlot = floorDiv(floorDiv(fromMs, kSlotMs), spp) * spp;
    // toMs is exclusive, hence the - 1: an hourly range ending at 3600000 ms has its last slot at
    // 11 and ends at slot 12, where toMs itself would add an empty hour.
    s.toSlot = (floorDiv(floorDiv(toMs - 1, kSlotMs), spp) + 1) * spp;
    // An empty or reversed range still gets one step.
    if (s.toSlot <= s.fromSlot) s.toSlot = s.fromSlot + spp;
    return s;
}

ChartPoint pointOf(const StatusRow& row) {
    ChartPoint p;
    const SlotFigures& f = row.figures;
    // Leaving the optionals unset keeps a gap apart from a measured share of 0, and avoids
    // dividing by zero.
    if (f.reports <= 0) return p;
    p.reports = f.reports;
    p.p50 = row.p50;
    p.p95 = row.p95;
    p.p99 = row.p99;
    p.lossShare = share(f.withLoss, f.reports);
    p.lookupShare = share(f.lookupFailed, f.reports);
    return p;
}

ChartSet chartSet(const ChartSteps& steps, const std::vector<std::string>& hosts, const std::vector<StatusRow>& now,
                  const std::vector<StatusRow>& weekBefore, const std::vector<StatusRow>& totals,
                  const std::vector<StatusRow>& weekBeforeTotals) {
    ChartSet out;
    out.steps = steps;
    out.hosts = hosts;
    const std::set<std::string> asked(hosts.begin(), hosts.end());
    std::map<SeriesKey, SeriesChart> byKey;
    // Makes a chart at the first row that needs it, with both periods at full length, so steps
    // without a row stay gaps and the two can be read by the same index.
    auto chartOf = [&](const SeriesKey& k) -> SeriesChart& {
        auto it = byKey.find(k);
        if (it == byKey.end()) {
            SeriesChart c;
            c.series = k;
            c.now.resize(steps.count());
            c.weekBefore.resize(steps.count());
            it = byKey.emplace(k, std::move(c)).first;
        }
        return it->second;
    };
    // A row replaces the point at its step rather than merging with it, so the rows must hold one
    // per series and step.
    auto place = [&](const std::vector<StatusRow>& rows, std::int64_t shift, bool before) {
        for (const StatusRow& r : rows) {
            if (!asked.count(r.series.host) || r.figures.reports <= 0) continue;
            const auto step = steps.stepOf(r.slot, shift);
            if (!step) continue;
            SeriesChart& c = chartOf(r.series);
            (before ? c.weekBefore : c.now)[*step] = pointOf(r);
        }
    };
    place(now, 0, false);
    place(weekBefore, kWeekSlots, true);
    // Totals come as rows of their own because the percentiles of a range cannot be derived from
    // those of its steps.
    for (const StatusRow& r : totals)
        if (asked.count(r.series.host) && r.figures.reports > 0) chartOf(r.series).total = pointOf(r);
    for (const StatusRow& r : weekBeforeTotals)
        if (asked.count(r.series.host) && r.figures.reports > 0) chartOf(r.series).weekBeforeTotal = pointOf(r);

    for (const std::string& host : hosts)
        for (auto it = byKey.lower_bound(SeriesKey{host, "", 0}); it != byKey.end() && it->first.host == host; ++it)
            out.series.push_back(std::move(it->second));
    return out;
}

ChartSet readCharts(StatusQueries& store, const ChartSteps& steps, const std::vector<std::string>& hosts,
                    std::optional<std::int64_t> net) {
    if (hosts.empty() || steps.count() == 0) return chartSet(steps, hosts, {}, {}, {}, {});
    StatusQuery q;
    q.fromSlot = steps.fromSlot;
    q.toSlot = steps.toSlot;
    q.hosts = hosts;
    q.withValues = false;   // the percentiles suffice; whole steps read the ones the store keeps
    if (net) {
        q.nets = StatusQuery::Nets::One;
        q.net = *net;
    }
    // One query object serves all four reads, so their order matters: this total is read before
    // perSlot is switched on.
    const std::vector<StatusRow> totals = store.statusFigures(q);
    q.perSlot = true;
    q.slotsPerStep = steps.slotsPerStep;
    const std::vector<StatusRow> now = store.statusFigures(q);
    // Moved once for both reads of the earlier week; those rows keep their own slot numbers, which
    // chartSet shifts forward again.
    q.fromSlot -= kWeekSlots;
    q.toSlot -= kWeekSlots;
    const std::vector<StatusRow> before = store.statusFigures(q);
    // Back to a single merged row per series for the earlier week's totals.
    q.perSlot = false;
    q.slotsPerStep = 1;
    const std::vector<StatusRow> beforeTotals = store.statusFigures(q);
    return chartSet(steps, hosts, now, before, totals, beforeTotals);
}

}  // namespace receiver
