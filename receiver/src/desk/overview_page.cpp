// The overview page's data: per host and port over the range, three charts hour by hour,
// and reports counted by system and by time zone.
#include "desk/desk_pages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "desk/page_figures.h"
#include "desk/text.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;

// hour counts whole hours since the Unix epoch. The offset is added before gmtime_r, so the UTC
// breakdown reads as the desk's local time: hour 0 with an offset of 480 minutes gives 28800
// seconds and the label "01-01 08:00".
std::string hourLabel(std::int64_t hour, int offsetMin) {
    const std::int64_t ms = hour * 3600000LL + offsetMin * 60000LL;
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:00", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    return buf;
}

// The same key must be built for the charted list and for the hourly figures, because setCharts
// looks one up in the other.
std::string figuresKey(const DeskFigures& f) { return f.host + "\n" + f.kind + "\n" + std::to_string(f.port); }

// One host and port of the overview's table, over the whole range.
PageData totalsRow(const DeskFigures& f, const Config& c) {
    PageData r;
    r.set("host", visibleText(f.host));
    r.set("label", seriesLabel(f.kind, f.port));
    // A failed lookup is a report of the host that reached nothing: counted, and as a loss.
    const std::int64_t reports = f.reports + f.lookupFailed;
    // Failed lookups enter both sides of the loss share. With 90 reports, 5 of them with loss, and
    // 10 failed lookups, the row shows 100 reports, a loss share of 15.0 % and a lookup share of
    // 10.0 %.
    r.set("reports", std::to_string(reports));
    r.set("median", msText(f.medianAvgMs));
    // Fields ending in Value carry the number with nine significant digits for sorting, so rows
    // that look equal after rounding still sort properly; a missing figure gives an empty text.
    r.set("medianValue", exact(f.medianAvgMs));
    r.set("p95", msText(f.p95AvgMs));
    r.set("p95Value", exact(f.p95AvgMs));
    r.set("medianLoss", f.medianLoss ? pctText(*f.medianLoss) : std::string("—"));
    r.set("medianLossValue", exact(f.medianLoss));
    // A row without reports or failed lookups gets a share of 0 instead of a division by zero.
    const double share =
        reports ? static_cast<double>(f.withLoss + f.lookupFailed) / static_cast<double>(reports) : 0.0;
    r.set("lossShare", pctText(share));
    r.set("lossShareValue", exact(share));
    // The thresholds are percentages and the share is a fraction, hence the factor of 100.
    r.set("lossClass", level(share * 100.0, c.deskLossShareWarnPct, c.deskLossShareBadPct));
    const double dns = reports ? static_cast<double>(f.lookupFailed) / static_cast<double>(reports) : 0.0;
    r.set("dnsShare", pctText(dns));
    r.set("dnsShareValue", exact(dns));
    r.set("dnsClass", level(dns * 100.0, c.deskLossShareWarnPct, c.deskLossShareBadPct));
    return r;
}

// The overview's three charts (reports, latency, loss), hour by hour over the whole range,
// empty hours included; top: the charted host and port pairs (figuresKey), in their order.
void setCharts(PageData& d, std::int64_t fromMs, std::int64_t toMs, const DeskOverview& o,
               const std::vector<std::string>& top, const Config& c) {
    const std::int64_t firstHour = fromMs / 3600000LL;
    // The end of the range is exclusive, so one millisecond is taken off first: from 0 to 7200000
    // covers hours 0 and 1, without an empty third. A range that is empty or reversed still yields
    // one hour.
    const std::int64_t lastHour = toMs > fromMs ? (toMs - 1) / 3600000LL : firstHour;
    nlohmann::json labels = nlohmann::json::array(), counts = nlohmann::json::array();
    std::map<std::int64_t, std::int64_t> perHour;
    // The key of a count is the hour number in decimal text, in the same epoch hours as firstHour.
    for (const DeskCount& h : o.perHour) perHour[std::strtoll(h.key.c_str(), nullptr, 10)] = h.count;
    // Label and count are appended together, because a chart matches them by position; an hour
    // without reports must add a 0 rather than be skipped.
    for (std::int64_t h = firstHour; h <= lastHour; ++h) {
        labels.push_back(hourLabel(h, c.deskUtcOffsetMin));
        auto it = perHour.find(h);
        counts.push_back(it == perHour.end() ? 0 : it->second);
    }
    // The extra braces around the label and data make datasets an array with one object in it.
    nlohmann::json reportsChart = {{"type", "bar"}, {"labels", labels},
                                   {"datasets", {{{"label", "回報數"}, {"data", counts}}}}};

    // The map holds pointers into o.hourly, which is neither copied nor changed, so they stay
    // valid throughout this function.
    std::map<std::string, std::map<std::int64_t, const DeskFigures*>> byKey;
    for (const DeskFigures& f : o.hourly) byKey[figuresKey(f)][f.hour] = &f;
    nlohmann::json latency = nlohmann::json::array(), loss = nlohmann::json::array();
    for (const std::string& key : top) {
        // Looking up a key without hourly figures creates an empty map; the test below then leaves
        // that pair out of both line charts.
        const auto& hours = byKey[key];
        const DeskFigures* any = hours.empty() ? nullptr : hours.begin()->second;
        if (!any) continue;
        const std::string name = visibleText(any->host) + " " + seriesLabel(any->kind, any->port);
        nlohmann::json lat = nlohmann::json::array(), share = nlohmann::json::array();
        // The same hours as in the labels are walked again, and each adds exactly one value to lat
        // and one to share, so that the points stay under their labels.
        for (std::int64_t h = firstHour; h <= lastHour; ++h) {
            auto it = hours.find(h);
            // null marks an hour with no median, which must not look like a latency of zero.
            // Values are rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
            if (it == hours.end() || !it->second->medianAvgMs)
                lat.push_back(nullptr);
            else
                lat.push_back(std::round(*it->second->medianAvgMs * 10.0) / 10.0);
            // An hour with only failed lookups still has a loss value, 100, though its latency may
            // be null.
            const std::int64_t n = it == hours.end() ? 0 : it->second->reports + it->second->lookupFailed;
            if (n == 0)
                share.push_back(nullptr);
            else
                share.push_back(std::round(1000.0 * static_cast<double>(it->second->withLoss + it->second->lookupFailed) /
                                           static_cast<double>(n)) / 10.0);
        }
        latency.push_back({{"label", name}, {"data", lat}});
        loss.push_back({{"label", name}, {"data", share}});
    }
    d.set("chartReports", dumped(reportsChart));
    d.set("chartLatency", dumped({{"type", "line"}, {"labels", labels}, {"datasets", latency}, {"unit", "ms"}}));
    d.set("chartLoss", dumped({{"type", "line"}, {"labels", labels}, {"datasets", loss}, {"unit", "%"}}));
}

// Reports counted by a key (a system, or a time zone's offset in minutes when tz) with their
// share of all reports.
List counted(const std::vector<DeskCount>& rows, bool tz, std::int64_t reports) {
    // The order of the rows is kept. Shares are taken of the reports passed in, not of the sum of
    // the rows: 25 of 200 gives "12.5 %", and with no reports a dash stands in.
    List out;
    for (const DeskCount& k : rows) {
        PageData r;
        r.set("key", tz ? offsetText(static_cast<int>(std::strtol(k.key.c_str(), nullptr, 10)))
                        : (k.key.empty() ? std::string("（沒有填）") : visibleText(k.key)));
        r.set("count", std::to_string(k.count));
        r.set("share", reports ? pctText(static_cast<double>(k.count) / static_cast<double>(reports))
                               : std::string("—"));
        out.push_back(r);
    }
    return out;
}

}  // namespace

// from and to are only shown, while fromMs and toMs set the hours of the charts; the caller must
// keep the two pairs in step.
PageData overviewPage(const std::string& from, const std::string& to, std::int64_t fromMs, std::int64_t toMs,
                      const DeskOverview& o, const Config& c) {
    PageData d;
    d.set("from", from);
    d.set("to", to);
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("reports", std::to_string(o.reports));

    List totals;
    std::vector<std::string> top;   // the charted host and port pairs, most reported first
    for (const DeskFigures& f : o.totals) {
        // The table lists every pair but only the first deskOverviewMaxTargets are charted.
        // Nothing is sorted here, so the most reported come first only if o.totals arrives in that
        // order.
        if (top.size() < c.deskOverviewMaxTargets) top.push_back(figuresKey(f));
        totals.push_back(totalsRow(f, c));
    }
    d.set("totals", totals);
    d.set("noTotals", o.totals.empty());
    setCharts(d, fromMs, toMs, o, top, c);
    d.set("byOs", counted(o.byOs, false, o.reports));
    d.set("byTz", counted(o.byTz, true, o.reports));
    return d;
}

}  // namespace receiver
