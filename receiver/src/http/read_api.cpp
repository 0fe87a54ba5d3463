#include "http/read_api.h"

#include "util/query.h"

#include <nlohmann/json.hpp>

#include "desk/text.h"
#include "util/clock.h"

namespace receiver {

namespace {
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json summaryJson(const Stored& r) {
    return {{"receipt", r.receipt}, {"received", isoTime(r.receivedMs)}, {"sender", r.sender},
            {"name", r.name},       {"note", r.note},                    {"os", r.os},
            {"localTime", r.localTime}, {"tzMinutes", r.tzMinutes},      {"durationSec", r.durationSec},
            {"hosts", r.hosts}};
}
}  // namespace

std::string reportJson(const Stored& r) {
    // The stored bytes are a validated report: they go out as they came in.
    return "{\"receipt\":" + quoted(r.receipt) + ",\"received\":" + quoted(isoTime(r.receivedMs)) +
           ",\"sender\":" + quoted(r.sender) + ",\"userAgent\":" + quoted(r.userAgent) + ",\"report\":" + r.body +
           "}";
}

std::string cursorOf(const Stored& r) { return std::to_string(r.receivedMs) + "." + std::to_string(r.id); }

std::string listJson(const std::vector<Stored>& page, bool more) {
    nlohmann::json out;
    out["reports"] = nlohmann::json::array();
    for (const Stored& r : page) out["reports"].push_back(summaryJson(r));
    out["next"] = more && !page.empty() ? nlohmann::json(cursorOf(page.back())) : nlohmann::json(nullptr);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
            if (p.value.size() > 6 || p.value.find_first_not_of("0123456789") != std::string::npos) return false;
            q.limit = std::max(1, std::min(maxLimit, std::stoi(p.value)));
        } else if (p.key == "after") {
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

}  // namespace receiver
