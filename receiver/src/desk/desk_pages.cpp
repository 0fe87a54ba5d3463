// The data each of the desk's templates gets, the layout around a page, the desk's times,
// and the rows of the exports.
#include "desk/desk_pages.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>

#include "desk/assets.h"
#include "desk/text.h"
#include "util/clock.h"

namespace receiver {
namespace {

using kainjow::mustache::mustache;
using List = kainjow::mustache::list;

std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string msText(const std::optional<double>& v) { return v ? format("%.1f", *v) : std::string("—"); }
std::string pctText(double share) { return format("%.1f %%", share * 100.0); }
std::string exact(const std::optional<double>& v) { return v ? format("%.9g", *v) : std::string(); }

// The first maxChars characters of UTF-8 text, with "…" when it was longer.
std::string shortened(const std::string& s, std::size_t maxChars) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) return s.substr(0, i) + "…";
            ++chars;
        }
    }
    return s;
}

std::string percentEncoded(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// "good", "warn" or "bad" of a value against its two thresholds.
std::string level(double value, double warn, double bad) {
    if (value > bad) return "bad";
    if (value > warn) return "warn";
    return "good";
}

int rank(const std::string& level) { return level == "bad" ? 2 : level == "warn" ? 1 : 0; }

const char* verdictText(const std::string& level) {
    return level == "bad" ? "不良" : level == "warn" ? "注意" : "良好";
}

std::string seriesLabel(const std::string& kind, int port) {
    return kind == "tcp" ? "TCP " + std::to_string(port) : std::string("Ping");
}

std::string hourLabel(std::int64_t hour, int offsetMin) {
    const std::int64_t ms = hour * 3600000LL + offsetMin * 60000LL;
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:00", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    return buf;
}

// A spreadsheet takes a cell that starts with one of these for a formula.
std::string csvCell(const std::string& s, bool playerText) {
    std::string v = s;
    if (playerText && !v.empty() && std::string("=+-@\t\r").find(v[0]) != std::string::npos) v = "'" + v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

}  // namespace

std::string renderTemplate(const std::string& name, const PageData& data) {
    const Asset* a = findAsset(name);
    if (!a) throw std::runtime_error("no template " + name);
    mustache tmpl{std::string(a->data)};
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
    return tmpl.render(data);
}

std::string renderPage(const Chrome& chrome, const std::string& content) {
    PageData d;
    d.set("title", chrome.title);
    d.set("content", content);
    d.set("css", "/desk/static/desk.css?v=" + assetVersion("desk.css"));
    if (chrome.charts) {
        PageData scripts;
        scripts.set("chart", "/desk/static/chart.min.js?v=" + assetVersion("chart.min.js"));
        scripts.set("desk", "/desk/static/desk.js?v=" + assetVersion("desk.js"));
        d.set("charts", scripts);
    }
    if (!chrome.user.empty()) {
        PageData menu;
        menu.set("user", chrome.user);
        menu.set("csrf", chrome.csrf);
        menu.set("on_" + (chrome.nav.empty() ? std::string("none") : chrome.nav), true);
        d.set("menu", menu);
    }
    return renderTemplate("layout.mustache", d);
}

std::string deskTime(std::int64_t ms, int offsetMin) {
    const std::int64_t local = ms + offsetMin * 60000LL;
    std::time_t secs = static_cast<std::time_t>(local / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string formTime(std::int64_t ms, int offsetMin) {
    std::string t = deskTime(ms, offsetMin).substr(0, 16);
    t[10] = 'T';
    return t;
}

std::optional<std::int64_t> parseFormTime(const std::string& text, int offsetMin) {
    std::string t = text;
    if (t.size() == 16) t += ":00";
    if (t.size() != 10 && t.size() != 19) return std::nullopt;
    if (t.size() == 19 && (t[10] == ' ' || t[10] == 'T')) t[10] = 'T';
    std::int64_t ms = 0;
    if (t.find_first_not_of("0123456789-:T") != std::string::npos || !parseTime(t, ms)) return std::nullopt;
    return ms - offsetMin * 60000LL;
}

std::string offsetText(int minutes) {
    char buf[24];
    const int a = std::abs(minutes);
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

namespace {

// One series of a target on the report page, its figures judged against the thresholds.
PageData seriesRow(const Series& ser, const std::string& label, const Config& c) {
    PageData r;
    r.set("label", label);
    r.set("sent", std::to_string(ser.sent));
    r.set("ok", std::to_string(ser.ok));
    r.set("min", msText(ser.minMs));
    r.set("avg", msText(ser.avgMs));
    r.set("max", msText(ser.maxMs));
    r.set("jitter", msText(ser.jitterMs));
    r.set("err", visibleText(ser.err));
    if (ser.sent == 0) {
        r.set("loss", "—");
        r.set("lossClass", "none");
        r.set("avgClass", "none");
        r.set("jitterClass", "none");
        r.set("verdict", "未測");
        r.set("verdictClass", "none");
    } else {
        const double lossPct = 100.0 * (ser.sent - ser.ok) / ser.sent;
        const std::string lossLevel = level(lossPct, c.deskLossWarnPct, c.deskLossBadPct);
        const std::string avgLevel = ser.avgMs ? level(*ser.avgMs, c.deskAvgWarnMs, c.deskAvgBadMs) : "none";
        const std::string jitterLevel =
            ser.jitterMs ? level(*ser.jitterMs, c.deskJitterWarnMs, c.deskJitterBadMs) : "none";
        r.set("loss", format("%.1f %%", lossPct));
        r.set("lossClass", lossLevel);
        r.set("avgClass", avgLevel);
        r.set("jitterClass", jitterLevel);
        std::string worst = lossLevel;
        for (const std::string& l : {avgLevel, jitterLevel})
            if (l != "none" && rank(l) > rank(worst)) worst = l;
        r.set("verdict", verdictText(worst));
        r.set("verdictClass", worst);
    }
    return r;
}

// One target on the report page: its lookup and its series. firstError, while empty, takes
// the first trouble seen.
PageData targetData(const Target& t, const Config& c, std::string& firstError) {
    PageData td;
    const std::string host = visibleText(t.host);
    td.set("host", host);
    td.set("dnsMs", format("%.1f", t.dnsMs));
    if (t.dnsOk) {
        td.set("dnsOk", true);
        td.set("dnsIp", visibleText(t.dnsIp));
    } else {
        const std::string err = t.dnsErr.empty() ? std::string("失敗") : visibleText(t.dnsErr);
        td.set("dnsErr", err);
        if (firstError.empty()) firstError = "目標 " + host + " 的 DNS：" + err;
    }
    List rows;
    for (const Series& ser : t.series) {
        const std::string label = seriesLabel(ser.tcp ? "tcp" : "icmp", ser.port);
        if (!ser.err.empty() && firstError.empty())
            firstError = "目標 " + host + " 的 " + label + "：" + visibleText(ser.err);
        rows.push_back(seriesRow(ser, label, c));
    }
    td.set("rows", rows);
    return td;
}

}  // namespace

PageData reportPage(const Stored& s, const Report& report, const Config& c) {
    PageData d;
    d.set("receipt", s.receipt);
    d.set("received", deskTime(s.receivedMs, c.deskUtcOffsetMin) + "（" + offsetText(c.deskUtcOffsetMin) + "）");
    d.set("name", s.name.empty() ? std::string("（沒有填）") : visibleText(s.name));
    d.set("note", s.note.empty() ? std::string("（沒有填）") : visibleText(s.note));
    d.set("os", visibleText(s.os));
    d.set("localTime", visibleText(s.localTime));
    d.set("tz", offsetText(s.tzMinutes));
    d.set("duration", format("%.1f", s.durationSec));
    d.set("userAgent", visibleText(s.userAgent));
    d.set("lossWarn", format("%g", c.deskLossWarnPct));
    d.set("lossBad", format("%g", c.deskLossBadPct));
    d.set("avgWarn", format("%g", c.deskAvgWarnMs));
    d.set("avgBad", format("%g", c.deskAvgBadMs));
    d.set("jitterWarn", format("%g", c.deskJitterWarnMs));
    d.set("jitterBad", format("%g", c.deskJitterBadMs));

    std::string firstError;
    List targets;
    for (const Target& t : report.targets) targets.push_back(targetData(t, c, firstError));
    d.set("targets", targets);
    if (!firstError.empty()) d.set("firstError", firstError);

    // In the player's order of keys, indented.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(s.body, nullptr, false);
    d.set("json", visibleText(parsed.is_discarded() ? s.body
                                                    : parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                              true));
    return d;
}

std::string filterQuery(const DeskFilter& f, bool withCursor) {
    std::string q;
    auto add = [&](const char* key, const std::string& value) {
        if (value.empty()) return;
        q += (q.empty() ? "" : "&") + std::string(key) + "=" + percentEncoded(value);
    };
    add("from", f.from);
    add("to", f.to);
    add("name", f.name);
    add("note", f.note);
    add("host", f.host);
    add("os", f.os);
    if (f.loss) add("loss", "1");
    if (f.fail) add("fail", "1");
    if (withCursor) add("after", f.after);
    return q;
}

PageData listPage(const DeskFilter& f, const std::vector<DeskRow>& rows, bool more, const Config& c) {
    PageData d;
    d.set("from", f.from);
    d.set("to", f.to);
    d.set("name", f.name);
    d.set("note", f.note);
    d.set("host", f.host);
    d.set("os", f.os);
    d.set("loss", f.loss);
    d.set("fail", f.fail);
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("exportMax", std::to_string(c.deskExportMaxRows));
    List out;
    for (const DeskRow& r : rows) {
        PageData row;
        row.set("receipt", r.receipt);
        row.set("received", deskTime(r.receivedMs, c.deskUtcOffsetMin));
        // Shortened here, whole on hover (and on the report page).
        const std::string hosts = joined(r.hosts, "、");
        row.set("name", visibleText(shortened(r.name, 40)));
        row.set("nameFull", visibleText(r.name));
        row.set("note", visibleText(shortened(r.note, 40)));
        row.set("noteFull", visibleText(r.note));
        row.set("os", visibleText(shortened(r.os, 40)));
        row.set("osFull", visibleText(r.os));
        row.set("hosts", visibleText(shortened(hosts, 60)));
        row.set("hostsFull", visibleText(hosts));
        if (r.lookupFailed) {   // a host not reached at all: no figure to show as its loss
            row.set("loss", "DNS 失敗");
            row.set("lossClass", "bad");
        } else if (r.worstLoss) {
            row.set("loss", pctText(*r.worstLoss));
            row.set("lossClass", level(*r.worstLoss * 100.0, c.deskLossWarnPct, c.deskLossBadPct));
        } else {
            row.set("loss", "—");
            row.set("lossClass", "none");
        }
        row.set("failed", r.failed);
        out.push_back(row);
    }
    d.set("rows", out);
    d.set("empty", rows.empty());
    const std::string base = filterQuery(f, false);
    d.set("csv", "/desk/export.csv" + (base.empty() ? "" : "?" + base));
    d.set("jsonl", "/desk/export.jsonl" + (base.empty() ? "" : "?" + base));
    if (more && !rows.empty()) {
        DeskFilter next = f;
        next.after = std::to_string(rows.back().receivedMs) + "." + std::to_string(rows.back().id);
        d.set("next", "/desk/list?" + filterQuery(next, true));
    }
    if (!f.after.empty()) d.set("first", "/desk/list" + (base.empty() ? "" : "?" + base));
    return d;
}

namespace {

std::string figuresKey(const DeskFigures& f) { return f.host + "\n" + f.kind + "\n" + std::to_string(f.port); }

// One host and port of the overview's table, over the whole range.
PageData totalsRow(const DeskFigures& f, const Config& c) {
    PageData r;
    r.set("host", visibleText(f.host));
    r.set("label", seriesLabel(f.kind, f.port));
    // A failed lookup is a report of the host that reached nothing: counted, and as a loss.
    const std::int64_t reports = f.reports + f.lookupFailed;
    r.set("reports", std::to_string(reports));
    r.set("median", msText(f.medianAvgMs));
    r.set("medianValue", exact(f.medianAvgMs));
    r.set("p95", msText(f.p95AvgMs));
    r.set("p95Value", exact(f.p95AvgMs));
    r.set("medianLoss", f.medianLoss ? pctText(*f.medianLoss) : std::string("—"));
    r.set("medianLossValue", exact(f.medianLoss));
    const double share =
        reports ? static_cast<double>(f.withLoss + f.lookupFailed) / static_cast<double>(reports) : 0.0;
    r.set("lossShare", pctText(share));
    r.set("lossShareValue", exact(share));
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
    const std::int64_t lastHour = toMs > fromMs ? (toMs - 1) / 3600000LL : firstHour;
    nlohmann::json labels = nlohmann::json::array(), counts = nlohmann::json::array();
    std::map<std::int64_t, std::int64_t> perHour;
    for (const DeskCount& h : o.perHour) perHour[std::strtoll(h.key.c_str(), nullptr, 10)] = h.count;
    for (std::int64_t h = firstHour; h <= lastHour; ++h) {
        labels.push_back(hourLabel(h, c.deskUtcOffsetMin));
        auto it = perHour.find(h);
        counts.push_back(it == perHour.end() ? 0 : it->second);
    }
    nlohmann::json reportsChart = {{"type", "bar"}, {"labels", labels},
                                   {"datasets", {{{"label", "回報數"}, {"data", counts}}}}};

    std::map<std::string, std::map<std::int64_t, const DeskFigures*>> byKey;
    for (const DeskFigures& f : o.hourly) byKey[figuresKey(f)][f.hour] = &f;
    nlohmann::json latency = nlohmann::json::array(), loss = nlohmann::json::array();
    for (const std::string& key : top) {
        const auto& hours = byKey[key];
        const DeskFigures* any = hours.empty() ? nullptr : hours.begin()->second;
        if (!any) continue;
        const std::string name = visibleText(any->host) + " " + seriesLabel(any->kind, any->port);
        nlohmann::json lat = nlohmann::json::array(), share = nlohmann::json::array();
        for (std::int64_t h = firstHour; h <= lastHour; ++h) {
            auto it = hours.find(h);
            if (it == hours.end() || !it->second->medianAvgMs)
                lat.push_back(nullptr);
            else
                lat.push_back(std::round(*it->second->medianAvgMs * 10.0) / 10.0);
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

std::string csvHeader() {
    return "回條編號,收到時間 (UTC),暱稱,備註,系統,玩家當地時間,時區 (分鐘),測量秒數,目標,最大遺失率 (%),有失敗\r\n";
}

std::string csvRow(const DeskRow& r) {
    std::string line;
    line += csvCell(r.receipt, false) + ",";
    line += csvCell(isoTime(r.receivedMs), false) + ",";
    line += csvCell(r.name, true) + ",";
    line += csvCell(r.note, true) + ",";
    line += csvCell(r.os, true) + ",";
    line += csvCell(r.localTime, true) + ",";
    line += csvCell(std::to_string(r.tzMinutes), false) + ",";
    line += csvCell(format("%.1f", r.durationSec), false) + ",";
    line += csvCell(joined(r.hosts, " "), true) + ",";
    line += csvCell(r.worstLoss ? format("%.1f", *r.worstLoss * 100.0) : std::string(), false) + ",";
    line += csvCell(r.failed ? "是" : "否", false) + "\r\n";
    return line;
}

std::string jsonLine(const DeskRow& r, const std::string& storedBody) {
    nlohmann::json j = {{"receipt", r.receipt}, {"received", isoTime(r.receivedMs)}, {"name", r.name},
                        {"note", r.note},       {"os", r.os},                       {"localTime", r.localTime},
                        {"tzMinutes", r.tzMinutes}, {"durationSec", r.durationSec}, {"hosts", r.hosts},
                        {"failed", r.failed}, {"lookupFailed", r.lookupFailed}};
    j["worstLoss"] = r.worstLoss ? nlohmann::json(*r.worstLoss) : nlohmann::json(nullptr);
    nlohmann::json body = nlohmann::json::parse(storedBody, nullptr, false);
    j["report"] = body.is_discarded() ? nlohmann::json(nullptr) : body;
    return dumped(j) + "\n";
}

}  // namespace receiver
