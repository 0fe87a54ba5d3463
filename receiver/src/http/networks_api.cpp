// GET /api/networks: its parameters and its JSON.
#include "http/networks_api.h"

#include <nlohmann/json.hpp>

#include "desk/request_fields.h"
#include "desk/text.h"
#include "http/reply.h"
#include "util/clock.h"
#include "util/query.h"

namespace receiver {
namespace {

using json = nlohmann::json;

// Turns a query string into a networks report and the report into JSON. The reply function checks
// the parameters one by one, answers 400 at the first problem, and only then asks for the report.
// The JSON is built from the inside out: figures, then a line per network, then each series with
// its verdict. Figures that do not exist become null, so their keys stay present.
json optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// The sender count is left out of the usual figures and given for the current ones and for the
// other networks.
json figuresJson(const Judged& j, bool withSenders) {
    json f = {{"reports", j.reports},       {"lossShare", j.lossShare}, {"failShare", j.failShare},
              {"lookupShare", j.lookupShare}, {"p50", optional(j.p50)},  {"p95", optional(j.p95)}};
    if (withSenders) f["senders"] = j.senders;
    return f;
}

json lineJson(const NetworkLine& l, bool withOthers) {
    // Only a positive net is an AS number. The other values, among them kNetInside and kNetAll,
    // give a null asn and are told apart by the network field.
    json o = {{"asn", l.net > 0 ? json(l.net) : json(nullptr)},
              {"network", l.net > 0 ? "as" : l.net == kNetInside ? "inside" : l.net == kNetAll ? "all" : "unknown"},
              {"asName", l.asName},
              {"country", l.country},
              {"label", networkLabel(l.net, l.asName)},
              {"now", figuresJson(l.now, true)},
              {"usual", l.usual ? figuresJson(*l.usual, false) : json(nullptr)},
              {"verdict", verdictClass(l.judgement.verdict)},
              {"reason", l.judgement.reason}};
    // Replaces the label made above, since this line sums up all networks.
    if (l.net == kNetAll) o["label"] = "全部網路";
    // The series' total line has no others to be compared with, so the key is absent there.
    if (withOthers) o["others"] = figuresJson(l.others, true);
    return o;
}

json problemBody(const std::string& text) { return json{{"error", text}}; }

}  // namespace

std::string networksJson(const NetworksReport& report, std::int64_t madeMs) {
    json out = {{"from", isoTime(report.range.fromMs())},
                {"to", isoTime(report.range.toMs())},
                {"made", isoTime(madeMs)},
                {"hosts", report.hosts},
                {"series", json::array()}};
    for (const SeriesNetworks& s : report.series) {
        const SeriesVerdict& v = s.verdict;
        json series = {{"host", s.series.host},
                       {"kind", s.series.kind},
                       {"port", s.series.port},
                       {"verdict",
                        {{"cause", causeName(v.cause)},
                         {"text", v.text},
                         {"figures", v.figures},
                         {"judged", v.judged},
                         {"red", v.red},
                         {"redNetworks", v.redNets}}},
                       {"all", lineJson(s.all, false)},
                       {"networks", json::array()},
                       {"moreNetworks", s.moreLines}};
        for (const NetworkLine& l : s.lines) series["networks"].push_back(lineJson(l, true));
        out["series"].push_back(std::move(series));
    }
    // With replace, bytes that are not UTF-8 become U+FFFD; the default handler would throw and
    // lose the whole reply. Other characters are written unescaped.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace httpd {

Reply answerNetworks(ServerState& state, const std::string& target) {
    const auto bad = [](const std::string& text) {
        Reply r;
        r.status = http::status::bad_request;
        // The text may repeat a key from the query, so it is dumped with the same replacement.
        r.body = problemBody(text).dump(-1, ' ', false, json::error_handler_t::replace);
        return r;
    };
    const auto q = target.find('?');
    std::vector<QueryParam> params;
    // Without a question mark the list stays empty and the report uses the default range and no
    // host.
    if (q != std::string::npos && !decodeQuery(target.substr(q + 1), params))
        return bad("查詢參數的 % 編碼不完整");
    // Kept optional so that networksRange can tell a missing bound from a time of 0.
    std::optional<std::int64_t> fromMs, toMs;
    std::string host;
    for (const QueryParam& p : params) {
        // "from=2026-12-24&host=" therefore sets only from. The skip comes before the key is
        // looked at, so an unknown key with no value passes too.
        if (p.value.empty()) continue;   // an empty parameter is none
        std::int64_t ms = 0;
        if (p.key == "from" || p.key == "to") {
            if (!parseTime(p.value, ms))
                return bad(p.key + " 的時間看不懂：要像 2026-12-24T20:00:00+08:00、2026-12-24T12:00:00Z、2026-12-24 或毫秒數");
            (p.key == "from" ? fromMs : toMs) = ms;
        } else if (p.key == "host") {
            if (p.value.size() > kMaxFieldBytes || !filterTextOk(p.value))
                return bad("host 太長，或有控制字元、不是 UTF-8 的位元組");
            host = p.value;
        } else {
            return bad("不認得的參數：只能有 from、to、host");
        }
    }
    std::string problem;
    // Read once, so the range and the report are worked out against the same moment.
    const std::int64_t now = nowMs();
    const NetworksRange range = networksRange(fromMs, toMs, now, state.config.status, problem);
    // networksRange reports a bad range through this text, and an empty one means the range can be
    // used.
    if (!problem.empty()) return bad(problem);
    Reply r;
    const NetworksReport report = state.networks.report(range, host, now);
    // The made time comes from the report, not from this request's clock.
    r.body = networksJson(report, report.madeMs);
    return r;
}

}  // namespace httpd
}  // namespace receiver
