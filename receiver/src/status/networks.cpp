// The networks report (networks.h): the store's merged slot figures per network, now and on
// the preceding days, judged network by network, and one verdict per host and series.
#include "status/networks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

namespace receiver {
namespace {

// Whole slots in 24 hours, 288 with slots of five minutes; fresh steps back by this to reach the
// same time of an earlier day.
constexpr std::int64_t kSlotsPerDay = 86400000LL / kSlotMs;

// Gives worseFirst its order by severity in numbers of its own, so the order in which Verdict
// lists its values does not matter.
int rank(Verdict v) {
    switch (v) {
        case Verdict::Red: return 3;
        case Verdict::Amber: return 2;
        case Verdict::Green: return 1;
        case Verdict::Quiet: return 0;
    }
    return 0;
}

std::string pct(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", share * 100.0);
    return buf;
}

using RowKey = std::pair<SeriesKey, std::int64_t>;   // series, network
using Merged = std::map<RowKey, SlotFigures>;

// The rows of one query merged into out (figures added; a key's first rows moved in).
void mergeInto(Merged& out, std::vector<StatusRow>&& rows) {
    // Several days under one key pool their counts instead of averaging the days' shares: 10 lossy
    // of 100 reports and 0 of 300 make 10 of 400, 2.5%, not 5%. A busy day so weighs more than a
    // quiet one.
    for (StatusRow& r : rows) {
        auto [it, fresh] = out.try_emplace(RowKey{r.series, r.net});
        if (fresh)
            it->second = std::move(r.figures);
        else
            it->second.add(r.figures);
    }
}

// Merged figures judged with their percentiles (judgedOf without copying the values).
Judged judgedFrom(const SeriesKey& series, const SlotFigures& f, std::int64_t senders) {
    // Only the series' kind is filled in, since judgedOf reads nothing else of the series. The map
    // of values stays in f and is read there for the percentiles.
    StatusRow r;
    r.series.kind = series.kind;
    r.figures.reports = f.reports;
    r.figures.measured = f.measured;
    r.figures.withLoss = f.withLoss;
    r.figures.failed = f.failed;
    r.figures.lookupFailed = f.lookupFailed;
    r.p50 = nearestRank(f.avgs, 50);
    r.p95 = nearestRank(f.avgs, 95);
    r.p99 = nearestRank(f.avgs, 99);
    return judgedOf(r, senders);
}

}  // namespace

NetworksRange networksRange(std::optional<std::int64_t> fromMs, std::optional<std::int64_t> toMs, std::int64_t nowMs,
                            const StatusSettings& settings, std::string& problem) {
    NetworksRange r;
    // The end is exclusive and rounded up to a whole slot. The added millisecond matters when now
    // falls exactly on a slot's start: 600000 with slots of 300000 gives toSlot 3, so slot 2 is
    // in; without it toSlot would be 2.
    const std::int64_t end = toMs ? *toMs : nowMs + 1;   // now: its slot is in
    r.toSlot = (end + kSlotMs - 1) / kSlotMs;
    if (fromMs) {
        r.fromSlot = *fromMs / kSlotMs;
    } else {
        // At least one slot, as a networksDefaultMin shorter than a slot divides to 0 and would
        // leave an empty range.
        const std::int64_t slots = std::max<std::int64_t>(1, settings.networksDefaultMin * 60000LL / kSlotMs);
        r.fromSlot = r.toSlot - slots;
    }
    problem.clear();
    // The times are compared before the slots because rounding outward hides a reversed pair
    // inside one slot: from 10 to 5 ms becomes slots 0 to 1. The slot test then catches a start
    // after now when no end was given.
    if (fromMs && toMs && *fromMs >= *toMs)
        problem = "開始時間要早於結束時間。";
    else if (r.fromSlot >= r.toSlot)
        problem = "開始時間要早於結束時間。";
    else if (r.toSlot - r.fromSlot > settings.networksMaxDays * kSlotsPerDay)
        problem = "一次最多看 " + std::to_string(settings.networksMaxDays) + " 天。";
    return r;
}

// The special values are answered first, so that none of them is written as an AS number.
std::string networkLabel(std::int64_t net, const std::string& asName) {
    if (net == kNetInside) return "內網";
    if (net == kNetUnknown || net < 0) return "未知";
    const std::string as = "AS" + std::to_string(net);
    return asName.empty() ? as : asName + " (" + as + ")";
}

bool worseFirst(const NetworkLine& a, const NetworkLine& b) {
    // A missing p95 counts as -1 and so sorts after any measured one when verdict and share are
    // equal. The whole key compares descending, while the network number breaks ties ascending,
    // which keeps the order the same from one report to the next.
    const auto key = [](const NetworkLine& l) {
        return std::make_tuple(rank(l.judgement.verdict), badShare(l.now), l.now.p95.value_or(-1.0), l.now.reports);
    };
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    return a.net < b.net;
}

SlotFigures without(const SlotFigures& all, const SlotFigures& one) {
    SlotFigures f;
    // Stops at 0 because the two sides come from separate store queries: reports arriving between
    // them can make one network's count larger than that of all.
    const auto minus = [](std::int64_t x, std::int64_t y) { return x > y ? x - y : 0; };
    f.reports = minus(all.reports, one.reports);
    f.measured = minus(all.measured, one.measured);
    f.withLoss = minus(all.withLoss, one.withLoss);
    f.failed = minus(all.failed, one.failed);
    f.lookupFailed = minus(all.lookupFailed, one.lookupFailed);
    // Values are taken away count by count, and a value with none left is dropped: {20: 5, 30: 2}
    // less {20: 5, 30: 1} leaves {30: 1}. The others' percentiles can so be computed without
    // another query.
    for (const auto& [value, count] : all.avgs) {
        auto it = one.avgs.find(value);
        const std::int64_t left = minus(count, it == one.avgs.end() ? 0 : it->second);
        if (left > 0) f.avgs.emplace(value, left);
    }
    return f;
}

const char* causeName(Cause c) {
    switch (c) {
        case Cause::ServerSide: return "server";
        case Cause::Networks: return "networks";
        case Cause::Unknown: return "unknown";
        case Cause::Normal: return "normal";
    }
    return "unknown";
}

SeriesVerdict verdictOf(const Judgement& all, const std::vector<NetworkLine>& lines, const StatusSettings& settings) {
    SeriesVerdict v;
    for (const NetworkLine& l : lines) {
        // Quiet networks stay out of the share's denominator: of 10 networks with 6 Quiet and 3
        // Red, the share is 3 of 4, 75%.
        if (l.judgement.verdict == Verdict::Quiet) continue;
        ++v.judged;
        if (l.judgement.verdict == Verdict::Red) {
            ++v.red;
            v.redNets.push_back(l.net);
        }
    }
    // 0 when nothing was judged, which also avoids dividing by zero. The test for a red network
    // below keeps a mostNetworksShare of 0 from matching this 0.
    const double share = v.judged ? static_cast<double>(v.red) / static_cast<double>(v.judged) : 0.0;
    v.figures = "判斷了 " + std::to_string(v.judged) + " 個網路，其中 " + std::to_string(v.red) + " 個異常";
    if (v.judged) v.figures += "（" + pct(share) + "）";
    v.figures += "；全部網路合計：" + std::string(verdictText(all.verdict));
    if (!all.reason.empty()) v.figures += "，" + all.reason;
    v.figures += "。";

    // All together red with some networks red and most fine is those networks' doing (a large
    // provider alone can turn the whole red); all together red with none red is everybody's.
    if ((v.red > 0 && share >= settings.mostNetworksShare) || (all.verdict == Verdict::Red && v.red == 0)) {
        v.cause = Cause::ServerSide;
        v.text = "大多數網路都變差：可能是伺服器端";
    } else if (v.red > 0) {
        v.cause = Cause::Networks;
        std::string names;
        int named = 0;
        // Takes the red networks in the order of lines, hence the need for worst first, and stops
        // naming at three. Five red networks give three names and the count 5.
        for (const NetworkLine& l : lines) {
            if (l.judgement.verdict != Verdict::Red || named == 3) continue;
            names += (named ? "、" : "") + networkLabel(l.net, l.asName);
            ++named;
        }
        if (v.red == 1)
            v.text = "只有 " + names + " 變差：可能是該網路業者";
        else if (v.red <= 3)
            v.text = "只有 " + names + " 變差：可能是這些網路業者";
        else
            v.text = names + " 等 " + std::to_string(v.red) + " 個網路變差：可能是這些網路業者";
    } else if (v.judged == 0 && all.verdict == Verdict::Quiet) {
        v.cause = Cause::Unknown;
        v.text = "資料不足";
    } else {
        // Amber networks, or an Amber whole, end here too when nothing is Red; the figures text
        // still carries the whole's verdict and reason.
        v.cause = Cause::Normal;
        v.text = "正常";
    }
    return v;
}

// settings and store are held by reference, here and in hosts_, so both must outlive this object.
Networks::Networks(const StatusSettings& settings, StatusQueries& store)
    : settings_(settings), store_(store), hosts_(settings, store) {}

// The lock covers the search and the storing but not the store's reads, so a slow making does not
// hold up callers whose report is kept. Two callers may therefore make the same report at once;
// the later one replaces the earlier. An empty host is a key of its own. A networksKeepSec of 0
// turns keeping off.
NetworksReport Networks::report(const NetworksRange& range, const std::string& host, std::int64_t nowMs) {
    const std::int64_t keepMs = static_cast<std::int64_t>(settings_.networksKeepSec) * 1000;
    {
        std::lock_guard<std::mutex> lock(keptMu_);
        for (const Kept& k : kept_)
            if (k.fromSlot == range.fromSlot && k.toSlot == range.toSlot && k.host == host &&
                nowMs >= k.report.madeMs && nowMs - k.report.madeMs < keepMs)
                return k.report;
    }
    NetworksReport made = fresh(range, host, nowMs);
    if (keepMs > 0) {
        std::lock_guard<std::mutex> lock(keptMu_);
        // Drops the report this one replaces, the expired ones and those dated after nowMs (the
        // clock was set back) before the size is checked, so that a live report is not pushed out
        // by a dead one.
        kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                                   [&](const Kept& k) {
                                       return (k.fromSlot == range.fromSlot && k.toSlot == range.toSlot && k.host == host) ||
                                              nowMs < k.report.madeMs || nowMs - k.report.madeMs >= keepMs;
                                   }),
                    kept_.end());
        if (kept_.size() >= settings_.networksKept && !kept_.empty()) kept_.erase(kept_.begin());
        kept_.push_back(Kept{range.fromSlot, range.toSlot, host, made});
    }
    return made;
}

// Reads and merges the figures first, then judges each series' whole, then its networks, and last
// orders, caps and compares the lines. The later steps rely on the rows and entries the earlier
// ones left.
NetworksReport Networks::fresh(const NetworksRange& range, const std::string& host, std::int64_t nowMs) {
    NetworksReport out;
    out.range = range;
    out.madeMs = nowMs;
    out.hosts = host.empty() ? hosts_.hosts(nowMs) : std::vector<std::string>{host};
    if (out.hosts.empty()) return out;

    // The range, and the same slots of each preceding day, every network and all together.
    Merged now, usual;
    // Day 0 is the range itself and the rest make the usual level. With usualDays 7 this is 8
    // windows of two queries each, 16 in all.
    for (int day = 0; day <= settings_.usualDays; ++day) {
        for (const auto nets : {StatusQuery::Nets::Each, StatusQuery::Nets::All}) {
            StatusQuery q;
            q.fromSlot = range.fromSlot - day * kSlotsPerDay;
            q.toSlot = range.toSlot - day * kSlotsPerDay;
            q.hosts = out.hosts;
            q.nets = nets;
            std::vector<StatusRow> rows = store_.statusFigures(q);
            // Each network's rows only from Each, the networks together only from All.
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [nets](const StatusRow& r) {
                                          return (r.net == kNetAll) != (nets == StatusQuery::Nets::All);
                                      }),
                       rows.end());
            // The filter above matters here: a row of all networks coming back from both queries
            // would be added to itself under one key.
            mergeInto(day == 0 ? now : usual, std::move(rows));
        }
    }
    // Senders are counted per host and network, not per series, so all series of one host share
    // the same number.
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> senders;
    for (const SenderCount& s : store_.statusSenders(range.fromMs(), range.toMs(), out.hosts))
        senders[{s.host, s.net}] = s.senders;
    const auto sendersOf = [&senders](const std::string& h, std::int64_t net) {
        auto it = senders.find({h, net});
        return it == senders.end() ? std::int64_t{0} : it->second;
    };

    std::vector<std::int64_t> asns;
    for (const auto& entry : now)
        if (entry.first.second > 0) asns.push_back(entry.first.second);
    // now is ordered by series first, so a network recurs once per series; sorting and unique
    // leave each number once for the lookup of names.
    std::sort(asns.begin(), asns.end());
    asns.erase(std::unique(asns.begin(), asns.end()), asns.end());
    std::map<std::int64_t, NetworkName> names;
    if (!asns.empty())
        for (NetworkName& n : store_.networkNames(asns)) names[n.net] = std::move(n);

    const auto usualOf = [&usual](const RowKey& key) -> std::optional<Judged> {
        auto it = usual.find(key);
        // No reports counts as no usual level; otherwise the reason would quote a usual share of
        // 0.0% that nobody measured.
        if (it == usual.end() || it->second.reports == 0) return std::nullopt;
        // The usual level's senders are given as 0, since judge looks at the senders of now only.
        return judgedFrom(key.first, it->second, 0);
    };

    std::map<SeriesKey, SeriesNetworks> bySeries;
    // Goes first so that each entry of bySeries has its row of all networks, which now.at relies
    // on further down.
    for (const auto& [key, figures] : now) {
        if (key.second != kNetAll) continue;
        SeriesNetworks& s = bySeries[key.first];
        s.series = key.first;
        s.all.net = kNetAll;
        s.all.now = judgedFrom(key.first, figures, sendersOf(key.first.host, kNetAll));
        s.all.usual = usualOf(key);
        s.all.judgement = judge(s.all.now, s.all.usual, settings_);
    }
    for (const auto& [key, figures] : now) {
        if (key.second == kNetAll) continue;
        auto allIt = now.find({key.first, kNetAll});
        if (allIt == now.end()) continue;   // no row of all networks: nothing to set it beside
        SeriesNetworks& s = bySeries[key.first];
        NetworkLine l;
        l.net = key.second;
        if (auto n = names.find(l.net); n != names.end()) {
            l.asName = n->second.asName;
            l.country = n->second.country;
        }
        l.now = judgedFrom(key.first, figures, sendersOf(key.first.host, l.net));
        l.usual = usualOf(key);
        l.judgement = judge(l.now, l.usual, settings_);
        s.lines.push_back(std::move(l));
    }

    // Following out.hosts puts the series in the hosts' given order, where the map alone would
    // sort them by its key.
    for (const std::string& h : out.hosts) {
        for (auto& [key, s] : bySeries) {
            if (key.host != h) continue;
            std::sort(s.lines.begin(), s.lines.end(), worseFirst);
            // Needs the sorted lines and must run before the cut below, or the networks past
            // networksMaxRows would be missing from the judged and red counts.
            s.verdict = verdictOf(s.all.judgement, s.lines, settings_);
            if (s.lines.size() > settings_.networksMaxRows) {
                s.moreLines = s.lines.size() - settings_.networksMaxRows;
                s.lines.resize(settings_.networksMaxRows);
            }
            // All other networks together, for the lines shown only: each is every network's
            // values less this one's, a pass over all of them.
            const SlotFigures& all = now.at({key, kNetAll});
            const std::int64_t allSenders = sendersOf(key.host, kNetAll);
            for (NetworkLine& l : s.lines) {
                const std::int64_t own = l.now.senders;
                l.others = judgedFrom(key, without(all, now.at({key, l.net})), allSenders > own ? allSenders - own : 0);
            }
            out.series.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace receiver
