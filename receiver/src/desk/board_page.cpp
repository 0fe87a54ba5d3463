// The status board's part of the desk's home page: one row per game host and series, coloured
// by its verdict, the window's figures beside the usual level, the most affected networks
// (each a link to the list of its reports in the window), and the rule in words.
#include "desk/desk_pages.h"

#include <cstdio>

#include "desk/page_figures.h"
#include "desk/text.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;

// Skips the 11 characters that a date such as 2024-05-01 and a separator take. substr throws on a
// shorter text, so this and hmText depend on the layout deskTime gives.
std::string clockText(std::int64_t ms, int offsetMin) { return deskTime(ms, offsetMin).substr(11); }
std::string hmText(std::int64_t ms, int offsetMin) { return deskTime(ms, offsetMin).substr(11, 5); }

std::string seriesName(const SeriesKey& k) { return k.kind == "dns" ? "DNS 查詢" : seriesLabel(k.kind, k.port); }

std::string perDay(std::int64_t total, int days) {
    // No days would mean a division by zero, so a dash is shown. Otherwise the total becomes a
    // daily mean: 45 over 7 days gives 6.4.
    if (days <= 0) return "—";
    return format("%.1f", static_cast<double>(total) / days);
}

// The two special values are tested first, as they are no AS numbers. The name and country are
// added only when known, as in "AS64500 Example · TW".
std::string networkName(const BoardNetwork& n) {
    if (n.net == kNetInside) return "內網";
    if (n.net == kNetUnknown) return "未知";
    std::string s = "AS" + std::to_string(n.net);
    if (!n.asName.empty()) s += " " + n.asName;
    if (!n.country.empty()) s += " · " + n.country;
    return s;
}

// "bad", "warn" or "good" as the rule reads its thresholds (reached: at or above).
std::string reached(double value, double warn, double bad) {
    // The bad limit is tested first, because a value past it is usually past the warn limit too.
    // With 5 and 10, a value of 5 is "warn" and 10 is "bad".
    return value >= bad ? "bad" : value >= warn ? "warn" : "good";
}

// A share of the window and of the usual level, coloured by the rule's thresholds.
void setShare(PageData& r, const std::string& key, double now, const std::optional<Judged>& usual, double usualValue,
              const StatusSettings& s) {
    r.set(key, pctText(now));
    // Shares are fractions and the thresholds percentages, hence the factor: 0.07 is compared as
    // 7.
    r.set(key + "Class", reached(now * 100.0, s.warnSharePct, s.badSharePct));
    r.set(key + "Usual", usual ? pctText(usualValue) : std::string("—"));
}

PageData rowData(const BoardRow& row, const BoardSnapshot& b, const Config& c) {
    const StatusSettings& s = c.status;
    PageData r;
    r.set("host", visibleText(row.series.host));
    r.set("series", seriesName(row.series));
    r.set("verdictClass", verdictClass(row.judgement.verdict));
    r.set("verdict", verdictText(row.judgement.verdict));
    if (!row.judgement.reason.empty()) r.set("reason", row.judgement.reason);
    r.set("reports", std::to_string(row.now.reports));
    // The usual counts are totals over usualDays and are averaged per day; the usual shares and
    // times below are shown as they are.
    r.set("reportsUsual", row.usual ? perDay(row.usual->reports, row.usualDays) : std::string("—"));
    r.set("senders", std::to_string(row.now.senders));
    r.set("sendersUsual", row.usual ? perDay(row.usual->senders, row.usualDays) : std::string("—"));
    const std::optional<Judged>& u = row.usual;
    // Loss and failure do not apply to a lookup row, so it gets dashes and no colour for them.
    if (row.series.kind == "dns") {
        r.set("loss", std::string("—"));
        r.set("lossUsual", std::string("—"));
        r.set("fail", std::string("—"));
        r.set("failUsual", std::string("—"));
    } else {
        setShare(r, "loss", row.now.lossShare, u, u ? u->lossShare : 0, s);
        setShare(r, "fail", row.now.failShare, u, u ? u->failShare : 0, s);
    }
    setShare(r, "lookup", row.now.lookupShare, u, u ? u->lookupShare : 0, s);
    // An echo or connect row's lookups are its host's lookup row's verdict: shown, not coloured.
    if (row.series.kind != "dns") r.set("lookupClass", std::string());
    r.set("p50", msText(row.now.p50));
    r.set("p50Usual", u ? msText(u->p50) : std::string("—"));
    r.set("p95", msText(row.now.p95));
    r.set("p95Class", row.now.p95 ? reached(*row.now.p95, s.warnP95Ms, s.badP95Ms) : std::string());
    r.set("p95Usual", u ? msText(u->p95) : std::string("—"));
    List nets;
    for (const BoardNetwork& n : row.networks) {
        PageData d;
        d.set("name", visibleText(networkName(n)));
        d.set("affected", std::to_string(n.affected));
        d.set("netReports", std::to_string(n.reports));
        d.set("share", pctText(n.share));
        // Only a positive number can be written as an AS filter, so other entries appear without a
        // link.
        if (n.net > 0) {
            DeskFilter f;
            f.from = formTime(b.fromMs, c.deskUtcOffsetMin);
            f.to = formTime(b.toMs, c.deskUtcOffsetMin);
            // The filter takes the host as stored, not the visibleText form shown in the row, so
            // that it can match the reports.
            f.host = row.series.host;
            f.as = "AS" + std::to_string(n.net);
            d.set("link", "/desk/list?" + filterQuery(f, false));
        }
        nets.push_back(d);
    }
    if (!nets.empty()) r.set("networks", nets);
    return r;
}

// %g drops trailing zeros, so 5.0 prints as "5" and 2.5 stays "2.5". It keeps six significant
// digits; larger numbers turn to exponents.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

PageData boardPage(const BoardSnapshot& b, const Config& c, std::int64_t now) {
    const StatusSettings& s = c.status;
    PageData d;
    d.set("madeAt", clockText(b.madeMs, c.deskUtcOffsetMin));
    // A snapshot stamped later than now, as after a clock change, shows age 0 instead of a
    // negative one. Seconds are cut, not rounded: 12,900 ms gives 12.
    d.set("age", std::to_string(now > b.madeMs ? (now - b.madeMs) / 1000 : 0));
    d.set("from", hmText(b.fromMs, c.deskUtcOffsetMin));
    d.set("to", hmText(b.toMs, c.deskUtcOffsetMin));
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    // The window includes the slot in progress, so the text counts one fewer before it: 7 slots
    // read as 6 earlier ones and 35 minutes in all. An empty window gives 0, not -1.
    const std::int64_t slots = (b.toMs - b.fromMs) / kSlotMs;
    d.set("windowText", "進行中的 5 分鐘和它之前的 " + std::to_string(slots > 0 ? slots - 1 : 0) + " 個 5 分鐘，共 " +
                            std::to_string(slots * 5) + " 分鐘；進行中的 5 分鐘還在累積");
    d.set("usualDays", std::to_string(b.usualDays));
    d.set("minReports", std::to_string(s.minReports));
    d.set("minSenders", std::to_string(s.minSenders));
    d.set("badShare", num(s.badSharePct));
    d.set("warnShare", num(s.warnSharePct));
    d.set("shareFactor", num(s.shareFactor));
    d.set("badP95", num(s.badP95Ms));
    d.set("warnP95", num(s.warnP95Ms));
    d.set("p95Factor", num(s.p95Factor));
    d.set("topNetworks", std::to_string(s.boardTopNetworks));
    if (b.hostsConfigured)
        d.set("hostsRule", std::string("設定指定的遊戲主機（game-hosts）。"));
    else
        d.set("hostsRule", "最近 " + std::to_string(s.gameHostDays) + " 天裡至少 " + num(s.gameHostMinShare * 100.0) +
                               " % 的回報量測過的主機（每 " + std::to_string(s.gameHostRefreshSec) +
                               " 秒重新計算；可用 game-hosts 設定直接指定）。");
    List rows;
    for (const BoardRow& row : b.rows) rows.push_back(rowData(row, b, c));
    d.set("rows", rows);
    d.set("hasRows", !b.rows.empty());
    // Collects watched hosts without a single row, which would otherwise vanish from the page
    // unnoticed. With hosts A and B and rows only for A, B is listed. Names are compared raw and
    // made visible only for display.
    std::vector<std::string> silent;
    for (const std::string& h : b.hosts) {
        bool any = false;
        for (const BoardRow& row : b.rows) any = any || row.series.host == h;
        if (!any) silent.push_back(visibleText(h));
    }
    if (!silent.empty()) d.set("silent", joined(silent, "、"));
    // Tells having no hosts to watch apart from watched hosts that sent nothing; both leave the
    // table empty.
    if (b.hosts.empty()) d.set("noHosts", true);
    return d;
}

}  // namespace receiver
