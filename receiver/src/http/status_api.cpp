// GET /api/status's JSON (status_api.h).
#include "http/status_api.h"

#include <nlohmann/json.hpp>

#include "util/clock.h"

namespace receiver {
namespace {

// Turns the board's snapshot into one compact JSON document: the reply's body comes from the
// latest snapshot, each row is put together from small converters for its figures and networks,
// and the rows are then wrapped in the snapshot's times and totals. A missing percentile or
// comparison becomes an explicit null, so each row has the same keys. No state is kept between
// calls.
nlohmann::json optionalMs(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json figuresJson(const Judged& j) {
    return {{"reports", j.reports},         {"senders", j.senders},       {"lossShare", j.lossShare},
            {"failShare", j.failShare},     {"lookupShare", j.lookupShare}, {"p50Ms", optionalMs(j.p50)},
            {"p95Ms", optionalMs(j.p95)}};
}

nlohmann::json networkJson(const BoardNetwork& n) {
    // A positive net is an AS number: 64500 gives "as" with asn 64500. The others have asn null,
    // and only kNetInside among them has a word of its own.
    const char* kind = n.net > 0 ? "as" : n.net == kNetInside ? "inside" : "unknown";
    return {{"network", kind},
            {"asn", n.net > 0 ? nlohmann::json(n.net) : nlohmann::json(nullptr)},
            {"name", n.asName},
            {"country", n.country},
            {"reports", n.reports},
            {"affected", n.affected},
            {"share", n.share}};
}

}  // namespace

std::string boardJson(const BoardSnapshot& b) {
    nlohmann::json rows = nlohmann::json::array();
    for (const BoardRow& r : b.rows) {
        nlohmann::json nets = nlohmann::json::array();
        for (const BoardNetwork& n : r.networks) nets.push_back(networkJson(n));
        // Stays null when the row has nothing to compare with, so a reader must test it before
        // looking inside.
        nlohmann::json usual = nullptr;
        if (r.usual) {
            usual = figuresJson(*r.usual);
            usual["days"] = r.usualDays;
        }
        rows.push_back({{"host", r.series.host},
                        {"kind", r.series.kind},
                        {"port", r.series.port},
                        {"verdict", verdictClass(r.judgement.verdict)},
                        {"verdictText", verdictText(r.judgement.verdict)},
                        {"reason", r.judgement.reason},
                        {"now", figuresJson(r.now)},
                        {"usual", usual},
                        {"networks", nets}});
    }
    nlohmann::json out = {{"madeAt", isoTime(b.madeMs)},
                          {"windowFrom", isoTime(b.fromMs)},
                          {"windowTo", isoTime(b.toMs)},
                          {"usualDays", b.usualDays},
                          {"hostsConfigured", b.hostsConfigured},
                          {"hosts", b.hosts},
                          {"rows", rows}};
    // Invalid UTF-8, in an AS name for instance, is written as U+FFFD; the library's default
    // handler would throw and the whole reply would be lost.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace httpd {

Reply answerStatus(ServerState& state) {
    Reply r;
    // Relies on snapshot() to return a snapshot or throw, as the pointer is dereferenced at once.
    r.body = boardJson(*state.board.snapshot());
    return r;
}

}  // namespace httpd
}  // namespace receiver
