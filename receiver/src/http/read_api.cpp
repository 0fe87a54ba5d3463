// The read API: its requests answered from the store on the readers' pool, and its JSON.
#include "http/read_api.h"

#include "util/query.h"

#include <nlohmann/json.hpp>

#include "desk/text.h"
#include "http/networks_api.h"
#include "http/replies.h"
#include "http/status_api.h"
#include "intake/receipts.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/tokens.h"

namespace receiver {

namespace {
// Serves administrators' reads in two steps: readApi copies what it needs from the request and
// posts the work to the readers' pool, and answerRead there checks the token, picks the answer by
// path and turns exceptions into error replies. A page of reports runs through decodeQuery,
// listQueryFrom, the store and listJson; a single one through normalizeReceipt, the store and
// reportJson. The cursor that listJson writes as "next" comes back as the "after" parameter of the
// following request.
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One row of a page. The body and the user agent are left out; reportJson gives them for a single
// receipt.
nlohmann::json summaryJson(const Stored& r) {
    return {{"receipt", r.receipt}, {"received", isoTime(r.receivedMs)}, {"sender", r.sender},
            {"name", r.name},       {"note", r.note},                    {"os", r.os},
            {"localTime", r.localTime}, {"tzMinutes", r.tzMinutes},      {"durationSec", r.durationSec},
            {"hosts", r.hosts}};
}
}  // namespace

// Put together as text because r.body is JSON already: as a string value it would be escaped, not
// nested. The other values go through quoted(), which escapes them and replaces ill-formed UTF-8
// where the default dump would throw.
std::string reportJson(const Stored& r) {
    // The stored bytes are a validated report: they go out as they came in.
    return "{\"receipt\":" + quoted(r.receipt) + ",\"received\":" + quoted(isoTime(r.receivedMs)) +
           ",\"sender\":" + quoted(r.sender) + ",\"userAgent\":" + quoted(r.userAgent) + ",\"report\":" + r.body +
           "}";
}

// With receivedMs 1700000000000 and id 42 this gives "1700000000000.42"; the id tells apart
// reports received in the same millisecond.
std::string cursorOf(const Stored& r) { return std::to_string(r.receivedMs) + "." + std::to_string(r.id); }

std::string listJson(const std::vector<Stored>& page, bool more) {
    nlohmann::json out;
    out["reports"] = nlohmann::json::array();
    for (const Stored& r : page) out["reports"].push_back(summaryJson(r));
    // null tells the client that this is the last page. The empty() test also guards back(), which
    // is undefined on an empty vector.
    out["next"] = more && !page.empty() ? nlohmann::json(cursorOf(page.back())) : nlohmann::json(nullptr);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Stops at the first bad parameter, so q may be half filled when this returns false. A repeated
// key overwrites the earlier value, and an unknown key is refused unless its value is empty.
bool listQueryFrom(const std::vector<QueryParam>& params, int defaultLimit, int maxLimit, ListQuery& q) {
    q.limit = defaultLimit;
    for (const QueryParam& p : params) {
        std::int64_t v = 0;
        if (p.value.empty()) continue;   // an empty filter is no filter
        if (p.key == "from") {
            if (!parseTime(p.value, v)) return false;
            q.fromMs = v;
        } else if (p.key == "to") {
            if (!parseTime(p.value, v)) return false;
            q.toMs = v;
        } else if (p.key == "name") {
            if (!filterTextOk(p.value)) return false;
            q.name = p.value;
        } else if (p.key == "host") {
            if (!filterTextOk(p.value)) return false;
            q.host = p.value;
        } else if (p.key == "limit") {
            // Six digits at most, and digits only, keep stoi from overflowing or throwing. The
            // result is clamped: with maxLimit 200, "0" becomes 1 and "999999" becomes 200.
            if (p.value.size() > 6 || p.value.find_first_not_of("0123456789") != std::string::npos) return false;
            q.limit = std::max(1, std::min(maxLimit, std::stoi(p.value)));
        } else if (p.key == "after") {
            // Both stay unset until parseCursor succeeds, and they go into the query as a pair.
            std::int64_t ms, id;
            if (!parseCursor(p.value, ms, id)) return false;
            q.beforeMs = ms;
            q.beforeId = id;
        } else {
            return false;
        }
    }
    return true;
}

namespace httpd {
namespace {

Reply answerList(ServerState& state, const std::string& target) {
    const auto q = target.find('?');
    std::vector<QueryParam> params;
    ListQuery query;
    // Without a '?' params stays empty, yet listQueryFrom still has to run, as it sets the default
    // limit.
    if ((q != std::string::npos && !decodeQuery(target.substr(q + 1), params)) ||
        !listQueryFrom(params, state.config.listDefaultLimit, state.config.listMaxLimit, query))
        return errorReply(http::status::bad_request, replies::kBadQuery);
    const int wanted = query.limit;
    // One row more than wanted shows whether another page follows, without a count. For a limit of
    // 50 the store is asked for 51: if 51 come back, the last is dropped and the cursor is made
    // from the 50th.
    query.limit = wanted + 1;
    auto page = state.store.list(query);
    const bool more = static_cast<int>(page.size()) > wanted;
    if (more) page.resize(static_cast<std::size_t>(wanted));
    Reply r;
    r.body = listJson(page, more);
    return r;
}

}  // namespace

Reply answerRead(ServerState& state, const std::string& target, const std::string& token, bool loopback,
                 const std::string& path) {
    Store& store = state.store;
    try {
        // A request without a token does not ask the store for the hashes. One with a token does,
        // even for /metrics from loopback, so an unreachable store can turn that into a 503.
        const bool tokenOk = !token.empty() && tokenMatches(token, store.tokenHashes());
        if (path == "/metrics") {
            if (!loopback && !tokenOk) return unauthorized();
            Reply r;
            r.body = state.metrics.render();
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            return r;
        }
        if (!tokenOk) return unauthorized();
        if (path == "/api/reports") return answerList(state, target);
        if (path == "/api/status") return answerStatus(state);
        if (path == "/api/networks") return answerNetworks(state, target);
        // Relies on chooseRoute: the paths that get this far begin with "/api/reports/". A shorter
        // path would make substr throw.
        const std::string receipt = normalizeReceipt(path.substr(std::string("/api/reports/").size()));
        // A receipt that normalizes to nothing gets the 404 without a lookup.
        auto found = receipt.empty() ? std::nullopt : store.get(receipt);
        if (!found) return errorReply(http::status::not_found, replies::kNoSuchReceipt);
        Reply r;
        r.body = reportJson(*found);
        r.receipt = found->receipt;
        return r;
    } catch (const StoreUnavailable&) {
        return errorReply(http::status::service_unavailable, replies::kBusy);
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets the general busy text.
        logError("read failed: %s", e.what());
        return errorReply(http::status::internal_server_error, replies::kBusy);
    }
}

void readApi(ServerState& state, const ExchangePtr& exchange) {
    const Request& req = exchange->request();
    const std::string target(req.target());
    const std::string token(bearerToken(req[http::field::authorization]));
    const bool loopback = isLoopback(net::ip::make_address(exchange->sender()));
    const std::string path = exchange->path();
    ServerState* s = &state;
    // The task runs on another thread, so it carries its own strings and a copy of exchange. The
    // state is held by plain pointer and must outlive the pool's work; serve() joins the readers
    // before its state goes.
    net::post(state.readers, [s, exchange, target, token, loopback, path] {
        sendOnStrand(exchange, answerRead(*s, target, token, loopback, path));
    });
}

}  // namespace httpd
}  // namespace receiver
