// The incidents' pages, the banner above the board and the maintenance windows' page
// (incidents_page.h): the store asked, the fields read and checked, the pages filled.
#include "desk/incidents_page.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "desk/charts_page.h"
#include "desk/page_figures.h"
#include "desk/replies.h"
#include "desk/text.h"
#include "status/charts.h"
#include "util/clock.h"
#include "util/log.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;

// The k constants are scopes that are not numbered networks, so they are tested before the number
// is printed as an AS.
std::string netText(std::int64_t net) {
    if (net == kNetInside) return "內網";
    if (net == kNetUnknown) return "未知";
    if (net == kNetAll) return "整台主機";
    return "AS" + std::to_string(net);
}

std::int64_t endOf(const Incident& i, std::int64_t nowMs) { return i.endedMs ? *i.endedMs : nowMs; }

// Characters in well-formed UTF-8 text (its bytes that do not continue a character).
std::size_t charsOf(const std::string& s) {
    std::size_t n = 0;
    // A continuing byte has 10 as its top two bits: 備註 is 6 bytes, of which 2 begin a character,
    // so it counts 2.
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

// The id in an address, or none unless it is digits alone and above 0. Up to 18 digits fit an
// int64, so strtoll cannot overflow; 007 reads as 7, while +7 and 0 are refused.
std::optional<std::int64_t> idOf(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v <= 0) return std::nullopt;
    return v;
}

}  // namespace

// A name is added just to a numbered network, and made visible with it; the fixed scopes ignore
// netName.
std::string incidentScope(const Incident& i) {
    if (i.net == kNetAll || i.net == kNetInside || i.net == kNetUnknown) return netText(i.net);
    return visibleText(i.netName.empty() ? netText(i.net) : netText(i.net) + " " + i.netName);
}

// A dns series is told by its failed lookups, any other by its loss and failure shares. Usual
// figures are left out when there are none, and the usual p95 is shown only beside a p95 of the
// window.
std::string incidentFiguresText(const SeriesKey& series, const IncidentFigures& f) {
    std::vector<std::string> parts{"回報 " + std::to_string(f.reports) + " 份", "寄件位址 " + std::to_string(f.senders) + " 個"};
    if (series.kind == "dns") {
        parts.push_back("查詢失敗 " + pctText(f.lookupShare));
    } else {
        parts.push_back("有遺失 " + pctText(f.lossShare));
        parts.push_back("失敗 " + pctText(f.failShare));
    }
    if (f.usualShare) parts.push_back("平常 " + pctText(*f.usualShare));
    if (f.p95) parts.push_back("p95 " + msText(f.p95) + " ms" + (f.usualP95 ? "（平常 " + msText(f.usualP95) + " ms）" : ""));
    return joined(parts, "、");
}

PageData incidentRow(const Incident& i, const Config& c) {
    PageData r;
    r.set("id", std::to_string(i.id));
    r.set("link", "/desk/incidents/" + std::to_string(i.id));
    r.set("host", visibleText(i.series.host));
    r.set("series", chartSeriesLabel(i.series));
    r.set("scope", incidentScope(i));
    r.set("since", deskTime(i.startedMs, c.deskUtcOffsetMin));
    r.set("open", !i.endedMs);
    r.set("until", i.endedMs ? deskTime(*i.endedMs, c.deskUtcOffsetMin) : std::string("進行中"));
    r.set("lastBad", deskTime(i.lastBadMs, c.deskUtcOffsetMin));
    // Left unset when the incident has not escalated, so a template can test for the key itself;
    // until, in contrast, has a text in both cases.
    if (i.escalatedMs) r.set("escalated", deskTime(*i.escalatedMs, c.deskUtcOffsetMin));
    r.set("players", std::to_string(i.worst.senders));
    r.set("netCount", std::to_string(i.nets.size()));
    r.set("opened", incidentFiguresText(i.series, i.opened));
    r.set("worst", incidentFiguresText(i.series, i.worst));
    r.set("held", i.held);
    return r;
}

PageData incidentsPage(const std::vector<Incident>& open, const std::vector<Incident>& recent, const Config& c,
                       std::int64_t nowMs) {
    PageData d;
    List o, r;
    for (const Incident& i : open) o.push_back(incidentRow(i, c));
    for (const Incident& i : recent) r.push_back(incidentRow(i, c));
    d.set("open", o);
    d.set("recent", r);
    d.set("noOpen", open.empty());
    d.set("noRecent", recent.empty());
    d.set("recentDays", std::to_string(c.deskIncidentsRecentDays));
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("madeAt", deskTime(nowMs, c.deskUtcOffsetMin));
    d.set("refresh", std::to_string(c.status.boardRefreshSec));
    return d;
}

// With nothing open no key is set at all, not even a count of 0, so the banner can be dropped by
// testing the data for emptiness.
PageData incidentBanner(const std::vector<Incident>& open, const Config& c) {
    PageData d;
    if (open.empty()) return d;
    List rows;
    for (const Incident& i : open) rows.push_back(incidentRow(i, c));
    d.set("count", std::to_string(open.size()));
    d.set("incidents", rows);
    return d;
}

// net is passed apart from the incident so that its page can link each network in nets as well as
// its own scope. The range starts deskIncidentChartLeadMin before the incident, as the chart's
// does unless that is cut to its last days.
std::string incidentListLink(const Incident& i, std::int64_t net, std::int64_t nowMs, const Config& c) {
    DeskFilter f;
    f.from = formTime(i.startedMs - c.deskIncidentChartLeadMin * 60000LL, c.deskUtcOffsetMin);
    // The list's "to" is a whole minute: the one after the incident's end.
    f.to = formTime(endOf(i, nowMs) + 60000, c.deskUtcOffsetMin);
    f.host = i.series.host;
    // filterFrom reads this field as a number, so just a positive net goes in; for other scopes
    // the link narrows by host and time alone.
    if (net > 0) f.as = "AS" + std::to_string(net);
    return "/desk/list?" + filterQuery(f, false);
}

PageData maintenancePage(const std::vector<Maintenance>& windows, const MaintenanceForm& form, const Config& c) {
    PageData d;
    List rows;
    for (const Maintenance& m : windows) {
        PageData r;
        r.set("id", std::to_string(m.id));
        r.set("from", deskTime(m.fromMs, c.deskUtcOffsetMin));
        r.set("to", deskTime(m.toMs, c.deskUtcOffsetMin));
        std::vector<std::string> hosts;
        for (const std::string& h : m.hosts) hosts.push_back(visibleText(h));
        // An empty host list stands for every game host, as addMaintenance stores it.
        r.set("hosts", hosts.empty() ? std::string("全部遊戲主機") : joined(hosts, "、"));
        r.set("author", visibleText(m.author));
        r.set("note", visibleText(m.note));
        r.set("created", deskTime(m.createdMs, c.deskUtcOffsetMin));
        rows.push_back(r);
    }
    d.set("windows", rows);
    d.set("none", windows.empty());
    d.set("from", form.from);
    d.set("to", form.to);
    d.set("hosts", form.hosts);
    d.set("note", form.note);
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("shownDays", std::to_string(c.deskMaintenanceShownDays));
    d.set("noteMax", std::to_string(c.deskNoteMaxChars));
    return d;
}

IncidentsView::IncidentsView(const Config& c, StatusQueries& s) : config(c), status(s) {}

DeskResponse IncidentsView::list(const std::optional<DeskSession>& s, IncidentStore& incidents) {
    const std::int64_t now = nowMs();
    const auto open = incidents.open();
    const auto recent = incidents.recent(now - config.deskIncidentsRecentDays * 86400000LL, config.deskIncidentsRecentMax);
    Chrome ch = chrome(s, "事件", "incidents");
    ch.refreshSec = config.status.boardRefreshSec;
    return html(200, ch, renderTemplate("incidents.mustache", incidentsPage(open, recent, config, now)));
}

DeskResponse IncidentsView::incident(const std::optional<DeskSession>& s, IncidentStore& incidents,
                                     const std::string& idText) {
    // A malformed id and an unknown one end in the same 404; a malformed one is not asked of the
    // store.
    const auto id = idOf(idText);
    const auto found = id ? incidents.incident(*id) : std::nullopt;
    if (!found) return message(404, s, "找不到", "沒有這個事件。");
    const Incident& i = *found;
    const std::int64_t now = nowMs();
    PageData d = incidentRow(i, config);
    d.set("offset", offsetText(config.deskUtcOffsetMin));
    d.set("madeAt", deskTime(now, config.deskUtcOffsetMin));
    d.set("reportsLink", incidentListLink(i, i.net, now, config));
    List nets;
    for (std::int64_t n : i.nets) {
        PageData e;
        e.set("name", netText(n));
        // Networks without a number have no list filter of their own, so they are shown unlinked.
        if (n > 0) e.set("link", incidentListLink(i, n, now, config));
        nets.push_back(e);
    }
    d.set("nets", nets);
    d.set("noNets", i.nets.empty());

    // The timeline: from a while before it began to its end (or now), its host and series, of
    // its network beside every network.
    // A longer incident than the charts read at most: its last chartsMaxDays.
    const std::int64_t toMs = std::max(endOf(i, now), i.startedMs + kSlotMs);
    // The later of the two starts wins: with a limit of 30 days, an incident of 40 days is drawn
    // from 30 days before its end, and one of 2 hours from its lead time before the beginning.
    const std::int64_t fromMs = std::max(i.startedMs - config.deskIncidentChartLeadMin * 60000LL,
                                         toMs - config.status.chartsMaxDays * 86400000LL);
    const ChartSteps steps = chartSteps(fromMs, toMs, config.status);
    const std::vector<std::string> hosts{i.series.host};
    const bool network = i.net != kNetAll;
    const ChartSet all = readCharts(status, steps, hosts, std::nullopt);
    // The second read is skipped for a whole-host incident, whose chart is the one for every
    // network.
    const ChartSet mine = network ? readCharts(status, steps, hosts, i.net) : ChartSet{};
    // Asked for the range the steps cover, so the windows match the chart's ends rather than
    // fromMs and toMs.
    const auto windows = incidents.maintenance(steps.startMs(0), steps.toSlot * kSlotMs);
    // Gives a pointer into the set it searched, so all and mine have to live until the chart plan
    // is made; null when the series has no chart there.
    auto find = [&](const ChartSet& set) -> const SeriesChart* {
        for (const SeriesChart& c : set.series)
            if (c.series == i.series) return &c;
        return nullptr;
    };
    const SeriesChart* allChart = find(all);
    const SeriesChart* mineChart = network ? find(mine) : allChart;
    // A network without reports of its own in the range: its line is all gaps, beside every network's.
    SeriesChart gaps;
    // gaps is declared outside this block since mineChart goes on pointing at it. Its two lines
    // get the lengths of the other chart's, so that the same index is the same step in both.
    if (network && !mineChart && allChart) {
        gaps.series = i.series;
        gaps.now.resize(allChart->now.size());
        gaps.weekBefore.resize(allChart->weekBefore.size());
        mineChart = &gaps;
    }
    // If neither set has the series there is no chart: plan stays unset and ch.charts is false
    // below.
    if (mineChart) {
        d.set("plan", chartPlan(steps, *mineChart, network ? allChart : nullptr, windows, config));
        d.set("chartReports", std::to_string(mineChart->total.reports));
    }
    d.set("chartFrom", deskTime(steps.startMs(0), config.deskUtcOffsetMin).substr(0, 16));
    d.set("chartTo", deskTime(steps.toSlot * kSlotMs, config.deskUtcOffsetMin).substr(0, 16));
    d.set("chartStep", steps.slotsPerStep == 1 ? "5 分鐘" : "1 小時");
    d.set("network", network);
    d.set("leadMin", std::to_string(config.deskIncidentChartLeadMin));
    d.set("maxDays", std::to_string(config.status.chartsMaxDays));

    List notes;
    for (const IncidentNote& n : incidents.notes(i.id)) {
        PageData e;
        e.set("author", visibleText(n.author));
        e.set("at", deskTime(n.atMs, config.deskUtcOffsetMin));
        e.set("text", visibleText(n.text));
        notes.push_back(e);
    }
    d.set("notes", notes);
    d.set("noNotes", notes.empty());
    d.set("noteMax", std::to_string(config.deskNoteMaxChars));
    d.set("csrf", s ? s->csrf : std::string());
    Chrome ch = chrome(s, "事件 " + std::to_string(i.id), "incidents");
    ch.charts = mineChart != nullptr;
    ch.script = "charts.js";
    // An ended incident's page does not reload by itself; an open one does, at the board's pace.
    if (!i.endedMs) ch.refreshSec = config.status.boardRefreshSec;
    return html(200, ch, renderTemplate("incident.mustache", d));
}

// The text is checked before the store is asked: first that it is well formed, then its length,
// since charsOf counts rightly only in well-formed UTF-8. The limit is in characters, so a note in
// Chinese may take three times as many bytes.
DeskResponse IncidentsView::addNote(const DeskSession& s, IncidentStore& incidents, const std::string& idText,
                                    const Fields& form) {
    const auto id = idOf(idText);
    if (!id) return message(404, s, "找不到", "沒有這個事件。");
    const std::string text = valueOf(form, "note");
    if (text.empty() || !filterTextOk(text) || text.find_first_not_of(" \t") == std::string::npos)
        return message(400, s, "無法加上備註", "備註是空的，或有控制字元、不完整的 UTF-8。");
    if (charsOf(text) > config.deskNoteMaxChars)
        return message(400, s, "無法加上備註", "備註最多 " + std::to_string(config.deskNoteMaxChars) + " 個字。");
    IncidentNote n;
    n.incidentId = *id;
    n.author = s.user;
    n.text = text;
    n.atMs = nowMs();
    const std::int64_t noteId = incidents.addNote(n);
    // 0 tells that no note was stored because the incident does not exist; idOf can judge only the
    // form of the id.
    if (noteId == 0) return message(404, s, "找不到", "沒有這個事件。");
    logInfo("incident %lld: note %lld added", static_cast<long long>(*id), static_cast<long long>(noteId));
    return redirect("/desk/incidents/" + std::to_string(*id) + "#notes");
}

DeskResponse IncidentsView::maintenanceWith(const std::optional<DeskSession>& s, IncidentStore& incidents, int code,
                                            const MaintenanceForm& form, const std::string& problem) {
    const std::int64_t now = nowMs();
    // No upper bound, so windows planned for the future are listed along with those of the last
    // deskMaintenanceShownDays.
    const auto windows = incidents.maintenance(now - config.deskMaintenanceShownDays * 86400000LL,
                                               std::numeric_limits<std::int64_t>::max());
    PageData d = maintenancePage(windows, form, config);
    if (!problem.empty()) d.set("problem", problem);
    d.set("csrf", s ? s->csrf : std::string());
    return html(code, chrome(s, "維護時段", "maintenance"), renderTemplate("maintenance.mustache", d));
}

DeskResponse IncidentsView::maintenance(const std::optional<DeskSession>& s, IncidentStore& incidents) {
    return maintenanceWith(s, incidents, 200, MaintenanceForm{}, "");
}

// A refusal shows the page again with status 400 and the fields as typed; nothing is stored until
// the checks have passed.
DeskResponse IncidentsView::addMaintenance(const DeskSession& s, IncidentStore& incidents, const Fields& form) {
    MaintenanceForm f{valueOf(form, "from"), valueOf(form, "to"), valueOf(form, "hosts"), valueOf(form, "note")};
    const auto from = parseFormTime(f.from, config.deskUtcOffsetMin);
    const auto to = parseFormTime(f.to, config.deskUtcOffsetMin);
    std::string problem;
    // The first problem found is the one reported. Missing times must be tested first, because the
    // next test reads both values.
    if (!from || !to) problem = "開始和結束的時間看不懂（要像 2026-12-24T20:00）。";
    else if (*from >= *to) problem = "結束要在開始之後。";
    else if (!filterTextOk(f.hosts) || !filterTextOk(f.note)) problem = "主機或說明裡有控制字元或不完整的 UTF-8。";
    else if (charsOf(f.note) > config.deskNoteMaxChars)
        problem = "說明最多 " + std::to_string(config.deskNoteMaxChars) + " 個字。";
    Maintenance m;
    if (problem.empty()) {
        // Hosts are separated by spaces or commas; none: every game host.
        std::string word;
        // The added space closes the last word. "alpha, beta alpha" gives two hosts: the empty
        // word between the comma and the space is skipped, and the second alpha is found in
        // m.hosts already.
        for (char ch : f.hosts + " ") {
            if (ch == ' ' || ch == ',' || ch == '\t') {
                if (!word.empty() && std::find(m.hosts.begin(), m.hosts.end(), word) == m.hosts.end()) m.hosts.push_back(word);
                word.clear();
            } else {
                word += ch;
            }
        }
    }
    if (!problem.empty()) return maintenanceWith(s, incidents, 400, f, problem);
    m.fromMs = *from;
    m.toMs = *to;
    m.author = s.user;
    m.note = f.note;
    m.createdMs = nowMs();
    const std::int64_t id = incidents.addMaintenance(m);
    logInfo("maintenance window %lld added", static_cast<long long>(id));
    return redirect("/desk/maintenance");
}

}  // namespace receiver
