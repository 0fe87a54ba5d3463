// The networks page: its parameters, the verdict lines and the table of networks.
#include "desk/networks_page.h"

#include <cstdio>

#include "desk/page_figures.h"
#include "desk/replies.h"
#include "desk/text.h"
#include "desk/views.h"
#include "util/clock.h"

namespace receiver {
namespace {

constexpr int kNetworksRefreshSec = 60;   // the page's own refresh (its figures are kept networksKeepSec)

using List = kainjow::mustache::list;

// Unlike seriesLabel, which writes Ping for whatever is not tcp, this names dns and icmp and shows
// any other kind as TCP with its port.
std::string seriesName(const SeriesKey& k) {
    if (k.kind == "dns") return "DNS 查詢";
    if (k.kind == "icmp") return "Ping";
    return "TCP " + std::to_string(k.port);
}

// Takes a fraction, not a percentage: 0.123 becomes "12.3 %".
std::string share(double s) { return pctText(s); }

// The list of a network's reports in the range (with the host; 內網 and 未知 have no AS
// number to filter by, so their link gives every network's reports of the host).
std::string listLink(const NetworkLine& l, const SeriesKey& k, const NetworksRange& r, const Config& c) {
    std::string link = "/desk/list?";
    // The number is appended bare because it holds only digits; the host and times below are
    // percent-encoded so that none of their characters can end or split a parameter.
    if (l.net > 0) link += "as=" + std::to_string(l.net) + "&";
    // The times are written with the same form text and desk offset that page() uses to read its
    // own from and to.
    link += "host=" + percentEncoded(k.host, false) + "&from=" + percentEncoded(formTime(r.fromMs(), c.deskUtcOffsetMin), false) +
            "&to=" + percentEncoded(formTime(r.toMs(), c.deskUtcOffsetMin), false);
    return link;
}

PageData lineData(const NetworkLine& l, const SeriesKey& k, const NetworksRange& r, const Config& c) {
    PageData d;
    // Only a positive net is an AS number; the other values are groups, named by networkLabel.
    d.set("net", l.net > 0 ? "AS" + std::to_string(l.net) : networkLabel(l.net, ""));
    d.set("asName", visibleText(l.asName));
    d.set("country", l.country.empty() ? std::string("—") : visibleText(l.country));
    d.set("link", listLink(l, k, r, c));
    d.set("reports", std::to_string(l.now.reports));
    d.set("senders", std::to_string(l.now.senders));
    d.set("loss", share(l.now.lossShare));
    d.set("fail", share(l.now.failShare));
    d.set("p50", msText(l.now.p50));
    d.set("p95", msText(l.now.p95));
    // A network without a usual level shows dashes rather than zeros, which would read as a
    // perfect record; only its report count is written as 0.
    d.set("usualBad", l.usual ? share(badShare(*l.usual)) : std::string("—"));
    d.set("usualP95", l.usual ? msText(l.usual->p95) : std::string("—"));
    d.set("usualReports", l.usual ? std::to_string(l.usual->reports) : std::string("0"));
    // The others' figures are always there but may rest on no reports, and then a bad share would
    // have no meaning, so the count is tested first.
    d.set("othersBad", l.others.reports ? share(badShare(l.others)) : std::string("—"));
    d.set("othersP95", msText(l.others.p95));
    d.set("othersReports", std::to_string(l.others.reports));
    d.set("verdict", verdictText(l.judgement.verdict));
    d.set("verdictClass", verdictClass(l.judgement.verdict));
    d.set("reason", l.judgement.reason);
    return d;
}

}  // namespace

// Turns a finished report into template data without querying the store. The thresholds from the
// configuration go along as text, so the page can state the rules its verdicts follow and stays
// right when they are changed.
PageData networksPage(const NetworksReport& report, const std::string& host, std::int64_t madeMs, const Config& c) {
    PageData d;
    d.set("from", formTime(report.range.fromMs(), c.deskUtcOffsetMin));
    d.set("to", formTime(report.range.toMs(), c.deskUtcOffsetMin));
    d.set("host", host);
    d.set("shownFrom", deskTime(report.range.fromMs(), c.deskUtcOffsetMin));
    d.set("shownTo", deskTime(report.range.toMs(), c.deskUtcOffsetMin));
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("made", deskTime(madeMs, c.deskUtcOffsetMin));
    d.set("usualDays", std::to_string(c.status.usualDays));
    d.set("minReports", std::to_string(c.status.minReports));
    d.set("minSenders", std::to_string(c.status.minSenders));
    // This setting is a fraction and is multiplied up, 0.5 giving "50", while badSharePct and
    // warnSharePct below are already percentages and are only formatted.
    d.set("mostShare", format("%.0f", c.status.mostNetworksShare * 100.0));
    d.set("badShare", format("%.0f", c.status.badSharePct));
    // The %g format drops needless zeros, so a factor of 2.0 reads "2" and 1.5 stays "1.5".
    d.set("shareFactor", format("%g", c.status.shareFactor));
    d.set("badP95", format("%.0f", c.status.badP95Ms));
    d.set("warnShare", format("%.0f", c.status.warnSharePct));
    d.set("warnP95", format("%.0f", c.status.warnP95Ms));
    d.set("p95Factor", format("%g", c.status.p95Factor));
    d.set("maxRows", std::to_string(c.status.networksMaxRows));
    List verdicts, tables;
    for (const SeriesNetworks& s : report.series) {
        PageData v;
        v.set("host", visibleText(s.series.host));
        v.set("series", seriesName(s.series));
        v.set("text", visibleText(s.verdict.text));   // it holds AS names
        v.set("figures", s.verdict.figures);
        v.set("cause", causeName(s.verdict.cause));
        verdicts.push_back(v);
        // The table starts from the fields of its verdict, so host, series and verdict text are
        // set once and agree in both lists; a field added for both belongs before this line.
        PageData t = v;
        List rows;
        for (const NetworkLine& l : s.lines) rows.push_back(lineData(l, s.series, report.range, c));
        t.set("rows", rows);
        t.set("allReports", std::to_string(s.all.now.reports));
        t.set("allSenders", std::to_string(s.all.now.senders));
        t.set("allBad", share(badShare(s.all.now)));
        t.set("allP95", msText(s.all.now.p95));
        t.set("allUsualBad", s.all.usual ? share(badShare(*s.all.usual)) : std::string("—"));
        t.set("allVerdict", verdictText(s.all.judgement.verdict));
        t.set("allVerdictClass", verdictClass(s.all.judgement.verdict));
        // The field is set only when rows were left out, so a template section on it stays hidden
        // for a complete table.
        if (s.moreLines) t.set("more", "另有 " + std::to_string(s.moreLines) + " 個網路未列出（只列最差的 " +
                                           std::to_string(c.status.networksMaxRows) + " 個）。");
        tables.push_back(t);
    }
    d.set("verdicts", verdicts);
    d.set("tables", tables);
    d.set("none", report.series.empty());
    return d;
}

// The configuration and the store are kept by reference, so both must outlive this object.
NetworksPage::NetworksPage(const Config& c, Store& s) : config_(c), store_(s), networks_(c.status, s) {}

// The text in problem steers the whole request: while it is empty the next step runs, and once it
// is filled no report is made and the form comes back with status 400. When several parameters are
// bad, the last failing check supplies the message.
DeskResponse NetworksPage::page(const std::optional<DeskSession>& s, const Fields& q) {
    const std::string from = valueOf(q, "from"), to = valueOf(q, "to"), host = valueOf(q, "host");
    std::string problem;
    std::optional<std::int64_t> fromMs, toMs;
    // The assignment inside the condition both stores the parsed time and tests whether there is
    // one. An empty parameter is no error: its optional stays unset and networksRange receives it
    // that way.
    if (!from.empty() && !(fromMs = parseFormTime(from, config_.deskUtcOffsetMin)))
        problem = "開始時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    if (!to.empty() && !(toMs = parseFormTime(to, config_.deskUtcOffsetMin)))
        problem = "結束時間看不懂（要像 2026-12-24T20:00，而且是真的有的日期和時間）。";
    // The host is checked before it is used in a report, and for its length as well as its
    // characters.
    if (host.size() > kMaxFieldBytes || !filterTextOk(host))
        problem = "目標主機的文字太長，或有控制字元、不是 UTF-8 的位元組，請重新輸入。";
    const std::int64_t now = nowMs();
    NetworksReport report;
    if (problem.empty()) {
        // networksRange can refuse the range by filling problem, which is why it is tested again
        // before the report is asked for.
        report.range = networksRange(fromMs, toMs, now, config_.status, problem);
        if (problem.empty()) report = networks_.report(report.range, host, now);
    }
    // A madeMs of zero gives way to the time of this request, as when a problem kept the report
    // from being made.
    PageData d = networksPage(report, host, report.madeMs ? report.madeMs : now, config_);
    if (!problem.empty()) {
        d.set("problem", problem);
        // These replace the times networksPage wrote from the report's range, so the visitor gets
        // back the text as typed and can correct it; they must be set after that call.
        d.set("from", from);
        d.set("to", to);
    }
    // The rule for choosing hosts matters only when no host was asked for. With a minimum share of
    // 0.05 the second text says 5%.
    if (host.empty())
        d.set("hostsRule", networks_.hostsConfigured()
                               ? std::string("遊戲主機是設定（game-hosts）裡列出的主機。")
                               : "遊戲主機是最近 " + std::to_string(config_.status.gameHostDays) + " 天至少 " +
                                     format("%g", config_.status.gameHostMinShare * 100.0) + "% 的回報都有量測的主機。");
    noteIndexLag(d, store_, config_);
    Chrome c = chrome(s, "各網路", "networks");
    // A page showing a problem does not reload itself, since the same parameters would be sent
    // again.
    if (problem.empty()) c.refreshSec = kNetworksRefreshSec;
    return html(problem.empty() ? 200 : 400, c, renderTemplate("networks.mustache", d));
}

}  // namespace receiver
