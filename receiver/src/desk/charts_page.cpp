// The charts page (charts_page.h): its fields read and checked, the store asked, the page filled.
#include "desk/charts_page.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desk/list_filters.h"
#include "desk/page_figures.h"
#include "desk/replies.h"
#include "desk/text.h"
#include "desk/views.h"
#include "util/clock.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;
using nlohmann::json;

// A missing figure becomes null instead of being skipped, so every data array keeps one entry per
// step and stays in line with the labels.
json msValue(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
// A share in percent to two decimals (what the chart and its data show); null for a gap.
json pctValue(const std::optional<double>& share) {
    // Rounding happens on hundredths of a percent: a share of 0.01234 becomes 123.4, rounds to 123
    // and is returned as 1.23.
    return share ? json(std::round(*share * 10000.0) / 100.0) : json(nullptr);
}
// The table's counterpart of pctValue: a share that is absent prints as a dash, so it can't be
// mistaken for a measured zero.
std::string shareText(const std::optional<double>& share) { return share ? pctText(*share) : std::string("—"); }

json labelsOf(const ChartSteps& steps, const Config& c) {
    json labels = json::array();
    // Cuts the year and the seconds off the desk's time: "2026-12-24 20:19:28" gives "12-24
    // 20:19".
    for (std::size_t i = 0; i < steps.count(); ++i) labels.push_back(deskTime(steps.startMs(i), c.deskUtcOffsetMin).substr(5, 11));
    return labels;
}

// Whether a maintenance window of host covers any part of [fromMs, toMs).
bool heldOver(const std::vector<Maintenance>& windows, const std::string& host, std::int64_t fromMs, std::int64_t toMs) {
    for (const Maintenance& m : windows) {
        // Both spans are half open, so touching ends don't count: a window that ends at 10:30
        // leaves the step starting at 10:30 unmarked.
        if (m.fromMs >= toMs || m.toMs <= fromMs) continue;
        // A window that names no hosts holds for every host.
        if (m.hosts.empty()) return true;
        for (const std::string& h : m.hosts)
            if (h == host) return true;
    }
    return false;
}

// One chart's figures for charts.js: the steps' labels, reports, and its lines; with all,
// every network's 95th percentile beside them; the steps a maintenance window covers.
std::string planOf(const SeriesChart& c, const json& labels, const ChartSteps& steps = {},
                   const SeriesChart* all = nullptr, const std::vector<Maintenance>& windows = {}) {
    json p50 = json::array(), p95 = json::array(), p99 = json::array(), before = json::array();
    json loss = json::array(), lookup = json::array(), reports = json::array(), reportsBefore = json::array();
    for (std::size_t i = 0; i < c.now.size(); ++i) {
        const ChartPoint& n = c.now[i];
        // The same index means the same step a week earlier. There is no size check here, so
        // weekBefore must hold at least as many points as now.
        const ChartPoint& b = c.weekBefore[i];
        p50.push_back(msValue(n.p50));
        p95.push_back(msValue(n.p95));
        p99.push_back(msValue(n.p99));
        before.push_back(msValue(b.p95));
        loss.push_back(pctValue(n.lossShare));
        lookup.push_back(pctValue(n.lookupShare));
        reports.push_back(n.reports);
        reportsBefore.push_back(b.reports);
    }
    // The axis value ties each line to one of the two scales, whose titles are the "ms" and "pct"
    // entries of the plan.
    json sets = json::array({
        {{"key", "p50"}, {"label", "中位數"}, {"axis", "ms"}, {"data", p50}},
        {{"key", "p95"}, {"label", "95 百分位"}, {"axis", "ms"}, {"data", p95}},
        {{"key", "p99"}, {"label", "99 百分位"}, {"axis", "ms"}, {"data", p99}},
        {{"key", "p95Before"}, {"label", "一週前的 95 百分位"}, {"axis", "ms"}, {"dashed", true}, {"data", before}},
    });
    if (all) {
        json allP95 = json::array();
        // The other series may have fewer points; its line is filled up with nulls to the length
        // of this one.
        for (std::size_t i = 0; i < c.now.size(); ++i)
            allP95.push_back(i < all->now.size() ? msValue(all->now[i].p95) : json(nullptr));
        sets.push_back({{"key", "p95All"}, {"label", "全部網路的 95 百分位"}, {"axis", "ms"}, {"data", allP95}});
    }
    // DNS series get no loss line, just as chartsPage puts a dash in their loss column.
    if (c.series.kind != "dns") sets.push_back({{"key", "loss"}, {"label", "有遺失的比例"}, {"axis", "pct"}, {"data", loss}});
    sets.push_back({{"key", "lookup"}, {"label", "DNS 查詢失敗的比例"}, {"axis", "pct"}, {"data", lookup}});
    json held = json::array();
    bool anyHeld = false;
    for (std::size_t i = 0; i < c.now.size(); ++i) {
        // A step reaches from its own start to the start of the next, so a window that covers only
        // part of it still marks it.
        const std::int64_t from = steps.startMs(i), to = from + steps.slotsPerStep * kSlotMs;
        const bool h = !windows.empty() && heldOver(windows, c.series.host, from, to);
        anyHeld = anyHeld || h;
        held.push_back(h);
    }
    return dumped({{"labels", labels},
                   {"held", anyHeld ? held : json::array()},
                   {"heldLabel", "維護時段"},
                   {"reports", reports},
                   {"reportsBefore", reportsBefore},
                   {"datasets", sets},
                   {"ms", "延遲 (ms)"},
                   {"pct", "比例 (%)"}});
}

}  // namespace

// Builds the labels anew on each call and can add the line for all networks; chartsPage shares one
// set of labels between its charts and passes no such series.
std::string chartPlan(const ChartSteps& steps, const SeriesChart& c, const SeriesChart* all,
                      const std::vector<Maintenance>& windows, const Config& config) {
    return planOf(c, labelsOf(steps, config), steps, all, windows);
}

bool chartsNetwork(const std::string& text, std::optional<std::int64_t>& net) {
    // Cleared first, so after a false return, or for empty text, net holds nothing, whatever the
    // caller had in it.
    net.reset();
    if (text.empty()) return true;
    if (text == "inside") {
        net = kNetInside;
        return true;
    }
    if (text == "unknown") {
        net = kNetUnknown;
        return true;
    }
    std::string digits = text;
    // Needs more than two characters, so a bare "AS" keeps its letters and fails the digit check
    // below. "AS3462" and "as3462" both leave "3462".
    if (digits.size() > 2 && (digits[0] == 'A' || digits[0] == 'a') && (digits[1] == 'S' || digits[1] == 's'))
        digits = digits.substr(2);
    // strtoll would accept leading spaces and a sign, so anything but digits is refused before it
    // runs. Ten digits are enough for the largest AS number and can't overflow a long long.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
    // AS numbers are 32 bits wide: 4294967295 passes, while 4294967296, also ten digits long, is
    // refused, as is 0.
    if (v <= 0 || v > 4294967295LL) return false;
    net = v;
    return true;
}

std::string chartSeriesLabel(const SeriesKey& k) {
    if (k.kind == "dns") return "DNS 查詢";
    if (k.kind == "icmp") return "Ping";
    // Any kind other than "dns" and "icmp" ends up here and is named by its port.
    return "TCP " + std::to_string(k.port);
}

PageData chartsPage(const ChartsForm& form, const ChartSet& set, const std::string& netText, std::int64_t nowMs,
                    const Config& c, const std::vector<Maintenance>& windows) {
    PageData d;
    d.set("from", form.from);
    d.set("to", form.to);
    d.set("host", form.host);
    d.set("net", form.net);
    d.set("netText", netText);
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("madeAt", deskTime(nowMs, c.deskUtcOffsetMin));
    d.set("step", set.steps.slotsPerStep == 1 ? "5 分鐘" : "1 小時");
    d.set("fineHours", std::to_string(c.status.chartsFineMaxHours));
    const std::size_t steps = set.steps.count();
    // Without steps there is no first step to name, so shownFrom and shownTo stay unset.
    if (steps > 0) {
        d.set("shownFrom", deskTime(set.steps.startMs(0), c.deskUtcOffsetMin).substr(0, 16));
        d.set("shownTo", deskTime(set.steps.toSlot * kSlotMs, c.deskUtcOffsetMin).substr(0, 16));
    }

    const json labels = labelsOf(set.steps, c);

    List rows, charts, empty;
    std::size_t index = 0;
    // The order of set.hosts decides the order of rows and charts; a series whose host is not in
    // that list is not shown.
    for (const std::string& host : set.hosts) {
        bool any = false;
        for (const SeriesChart& s : set.series) {
            if (s.series.host != host) continue;
            any = true;
            PageData r;
            r.set("host", visibleText(host));
            r.set("label", chartSeriesLabel(s.series));
            r.set("reports", std::to_string(s.total.reports));
            r.set("p50", msText(s.total.p50));
            r.set("p95", msText(s.total.p95));
            r.set("p99", msText(s.total.p99));
            r.set("loss", s.series.kind == "dns" ? std::string("—") : shareText(s.total.lossShare));
            r.set("lookup", shareText(s.total.lookupShare));
            r.set("beforeReports", std::to_string(s.weekBeforeTotal.reports));
            r.set("beforeP95", msText(s.weekBeforeTotal.p95));
            rows.push_back(r);
            // The chart starts as a copy of its table row, so both show the same figures; only the
            // id and the plan are added.
            PageData ch = r;
            // The index runs on across hosts, so the ids chart-0, chart-1 and so on are unique in
            // the page.
            ch.set("id", "chart-" + std::to_string(index++));
            ch.set("plan", planOf(s, labels, set.steps, nullptr, windows));
            charts.push_back(ch);
        }
        // A host without a single series is named in its own list, so that it doesn't just vanish
        // from the page.
        if (!any) {
            PageData e;
            e.set("host", visibleText(host));
            empty.push_back(e);
        }
    }
    d.set("rows", rows);
    d.set("charts", charts);
    d.set("anyEmpty", !empty.empty());
    d.set("empty", empty);
    // noRows is also true when hosts were asked for but none had a series; noHosts is true only
    // when there was no host to ask for.
    d.set("noRows", rows.empty());
    d.set("noHosts", set.hosts.empty());
    return d;
}

// The settings and both query interfaces are kept as references, so they must outlive the view.
ChartsView::ChartsView(const Config& c, StatusQueries& s, DeskQueries& q)
    : config(c), status(s), queries(q), gameHosts(c.status, s) {}

// The fields are checked in the order range, network, host, and the first problem found is the one
// shown. The figures are read only when there is none, but the page is built either way.
DeskResponse ChartsView::page(const std::optional<DeskSession>& s, const Fields& q,
                              const std::function<std::vector<Maintenance>(std::int64_t, std::int64_t)>& windowsOver) {
    const std::int64_t now = nowMs();
    const StatusSettings& st = config.status;
    // The default span is turned into milliseconds: 24 hours would be 86400000. The LL suffix
    // makes the product 64 bits wide.
    const OverviewRange range = timeRange(q, now, config, st.chartsDefaultHours * 3600000LL, st.chartsMaxDays);
    ChartsForm form{range.from, range.to, valueOf(q, "host"), valueOf(q, "net")};
    std::string problem = range.problem;
    std::optional<std::int64_t> net;
    if (problem.empty() && !chartsNetwork(form.net, net))
        problem = "網路看不懂（要像 AS3462 或 3462，或 inside 表示內網、unknown 表示未知；空白表示全部網路）。";
    if (problem.empty() && !form.host.empty() && !filterTextOk(form.host))
        problem = "主機名稱裡有控制字元或不完整的 UTF-8。";

    // Read even when a field is malformed, because the page's list of game hosts is filled from it
    // below.
    const std::vector<std::string> known = gameHosts.hosts(now);
    ChartSet set;
    std::vector<Maintenance> windows;
    std::string netText = "全部網路";
    if (problem.empty()) {
        // Both ends of the range are dereferenced without a test; this relies on timeRange setting
        // them whenever it reports no problem.
        const ChartSteps steps = chartSteps(*range.fromMs, *range.toMs, st);
        // A typed host is charted alone, whether or not it is among the known ones.
        const std::vector<std::string> hosts = form.host.empty() ? known : std::vector<std::string>{form.host};
        set = readCharts(status, steps, hosts, net);
        // An empty windowsOver would throw when called, hence the test. It is asked for the span
        // of the steps, which is what gets marked, not for the range as typed.
        if (windowsOver && steps.count() > 0) windows = windowsOver(steps.startMs(0), steps.toSlot * kSlotMs);
        if (net && *net == kNetInside) {
            netText = "內網";
        } else if (net && *net == kNetUnknown) {
            netText = "未知";
        } else if (net) {
            netText = "AS" + std::to_string(*net);
            for (const NetworkName& n : status.networkNames({*net})) {
                // Only the entry for the chosen network adds to the text; with no such entry the
                // bare "AS" and number remain.
                if (n.net != *net) continue;
                if (!n.asName.empty()) netText += " " + visibleText(n.asName);
                if (!n.country.empty()) netText += " · " + visibleText(n.country);
            }
        }
    }
    // After a problem, set is still empty while form holds what was typed, so the administrator
    // can correct it in place.
    PageData d = chartsPage(form, set, netText, now, config, windows);
    List hostList;
    for (const std::string& h : known) {
        PageData e;
        e.set("name", h);
        e.set("shown", visibleText(h));
        hostList.push_back(e);
    }
    d.set("gameHosts", hostList);
    d.set("configured", gameHosts.configured());
    d.set("gameHostPct", format("%.0f", st.gameHostMinShare * 100.0));
    d.set("gameHostDays", std::to_string(st.gameHostDays));
    if (!problem.empty()) d.set("problem", problem);
    noteIndexLag(d, queries, config);
    Chrome ch = chrome(s, "圖表", "charts");
    // Without a series nothing needs drawing, and renderPage then leaves out both Chart.js and the
    // script named below.
    ch.charts = problem.empty() && !set.series.empty();
    ch.script = "charts.js";
    // A range that ends now moves with the clock; a range that ends earlier stays as it is.
    if (valueOf(q, "to").empty()) {
        ch.refreshSec = st.chartsRefreshSec;
        d.set("refresh", std::to_string(st.chartsRefreshSec));
    }
    return html(problem.empty() ? 200 : 400, ch, renderTemplate("charts.mustache", d));
}

}  // namespace receiver
