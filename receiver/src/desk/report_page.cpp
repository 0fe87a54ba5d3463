// The report page's data: the report's fields, each target's lookup and series judged
// against the thresholds, the first trouble seen, and the stored body indented.
#include "desk/desk_pages.h"

#include <nlohmann/json.hpp>

#include "desk/page_figures.h"
#include "desk/text.h"

namespace receiver {
namespace {

using List = kainjow::mustache::list;

// Orders the levels so that the worst of several can be picked. An unmeasured "none" counts 0 like
// the good level, so it never outranks another.
int rank(const std::string& level) { return level == "bad" ? 2 : level == "warn" ? 1 : 0; }

// Whatever is neither "bad" nor "warn" reads as good, so a level of "none" must not be passed in;
// seriesRow gives an unmeasured series its own text instead.
const char* verdictText(const std::string& level) {
    return level == "bad" ? "不良" : level == "warn" ? "注意" : "良好";
}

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
    // With nothing sent the loss below would divide by zero and there is nothing to judge, so each
    // class becomes "none" and the verdict says untested.
    if (ser.sent == 0) {
        r.set("loss", "—");
        r.set("lossClass", "none");
        r.set("avgClass", "none");
        r.set("jitterClass", "none");
        r.set("verdict", "未測");
        r.set("verdictClass", "none");
    } else {
        // Starting from 100.0 keeps the arithmetic in floating point: 20 sent and 19 answered give
        // 100.0 * 1 / 20 = 5.0.
        const double lossPct = 100.0 * (ser.sent - ser.ok) / ser.sent;
        const std::string lossLevel = level(lossPct, c.deskLossWarnPct, c.deskLossBadPct);
        // A missing average stays "none" rather than being judged as 0 ms, which would look like a
        // very good one.
        const std::string avgLevel = ser.avgMs ? level(*ser.avgMs, c.deskAvgWarnMs, c.deskAvgBadMs) : "none";
        const std::string jitterLevel =
            ser.jitterMs ? level(*ser.jitterMs, c.deskJitterWarnMs, c.deskJitterBadMs) : "none";
        r.set("loss", format("%.1f %%", lossPct));
        r.set("lossClass", lossLevel);
        r.set("avgClass", avgLevel);
        r.set("jitterClass", jitterLevel);
        // The loss has a level whenever something was sent, so it is the starting point, and the
        // other two can only make it worse: a good loss with average "warn" and jitter "none" ends
        // as "warn".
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
        // An empty error text gets a fallback word, so a failed lookup is still explained on the
        // page.
        const std::string err = t.dnsErr.empty() ? std::string("失敗") : visibleText(t.dnsErr);
        td.set("dnsErr", err);
        // The lookup is examined before the series, so within one target its failure takes
        // precedence over theirs.
        if (firstError.empty()) firstError = "目標 " + host + " 的 DNS：" + err;
    }
    List rows;
    for (const Series& ser : t.series) {
        const std::string label = seriesLabel(ser.tcp ? "tcp" : "icmp", ser.port);
        // Only the summary is limited to the first trouble; each later series still shows its own
        // error in its row.
        if (!ser.err.empty() && firstError.empty())
            firstError = "目標 " + host + " 的 " + label + "：" + visibleText(ser.err);
        rows.push_back(seriesRow(ser, label, c));
    }
    td.set("rows", rows);
    return td;
}

}  // namespace

// Fills the page from three sources: the stored columns for the head, the parsed report for the
// targets, and the raw body for the JSON view. Free text from the player goes through visibleText
// before it is set.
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
    d.set("sender", visibleText(s.sender));
    d.set("network", networkText(s.network));
    // The thresholds are shown with %g, which drops trailing zeros: 2.0 prints as "2" and 2.5 as
    // "2.5".
    d.set("lossWarn", format("%g", c.deskLossWarnPct));
    d.set("lossBad", format("%g", c.deskLossBadPct));
    d.set("avgWarn", format("%g", c.deskAvgWarnMs));
    d.set("avgBad", format("%g", c.deskAvgBadMs));
    d.set("jitterWarn", format("%g", c.deskJitterWarnMs));
    d.set("jitterBad", format("%g", c.deskJitterBadMs));

    std::string firstError;
    List targets;
    // One firstError is passed through all targets, so their order in the report decides which
    // trouble is named at the top.
    for (const Target& t : report.targets) targets.push_back(targetData(t, c, firstError));
    d.set("targets", targets);
    if (!firstError.empty()) d.set("firstError", firstError);

    // In the player's order of keys, indented.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(s.body, nullptr, false);
    // A body that does not parse is shown as stored, since parsing with exceptions off yields a
    // discarded value. The replace handler keeps dump from throwing on ill-formed UTF-8, and
    // non-ASCII text stays readable instead of being escaped.
    d.set("json", visibleText(parsed.is_discarded() ? s.body
                                                    : parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                              true));
    return d;
}

}  // namespace receiver
