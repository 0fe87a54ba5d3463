// Writes incidents and maintenance windows into a receiver's store through IncidentStore, for
// the desk's tests: one JSON object per line on standard input, the new row's id per line on
// standard output. Usage: incident_writer --data DIR [--database URL].
//   {"incident": {"host", "kind", "port", "net", "netName", "startedMs", "lastBadMs",
//                 "endedMs", "escalatedMs", "nets", "held", "opened": {...}, "worst": {...}}}
//     figures: {"reports", "senders", "lossShare", "failShare", "lookupShare", "p95",
//               "usualShare", "usualP95"}
//   {"maintenance": {"fromMs", "toMs", "hosts", "author", "note", "createdMs"}}
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "store/incident_store.h"

using namespace receiver;
using nlohmann::json;

namespace {

std::optional<double> opt(const json& j, const char* k) {
    if (!j.contains(k) || j[k].is_null()) return std::nullopt;
    return j[k].get<double>();
}

IncidentFigures figures(const json& j) {
    IncidentFigures f;
    f.reports = j.value("reports", 0);
    f.senders = j.value("senders", 0);
    f.lossShare = j.value("lossShare", 0.0);
    f.failShare = j.value("failShare", 0.0);
    f.lookupShare = j.value("lookupShare", 0.0);
    f.p95 = opt(j, "p95");
    f.usualShare = opt(j, "usualShare");
    f.usualP95 = opt(j, "usualP95");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data, database;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--data") data = argv[i + 1];
        else if (a == "--database") database = argv[i + 1];
    }
    try {
        auto store = openIncidentStore(data, database, StoreSettings{});
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            const json j = json::parse(line);
            if (j.contains("incident")) {
                const json& x = j["incident"];
                Incident in;
                in.series = {x.at("host").get<std::string>(), x.value("kind", std::string("icmp")), x.value("port", 0)};
                in.net = x.value("net", kNetAll);
                in.netName = x.value("netName", std::string());
                in.startedMs = x.at("startedMs").get<std::int64_t>();
                in.lastBadMs = x.value("lastBadMs", in.startedMs);
                if (x.contains("endedMs")) in.endedMs = x["endedMs"].get<std::int64_t>();
                if (x.contains("escalatedMs")) in.escalatedMs = x["escalatedMs"].get<std::int64_t>();
                in.nets = x.value("nets", std::vector<std::int64_t>{});
                in.held = x.value("held", false);
                in.opened = figures(x.value("opened", json::object()));
                in.worst = figures(x.value("worst", json::object()));
                std::cout << store->apply({IncidentChange{in, {}}}).at(0) << "\n";
            } else {
                const json& x = j.at("maintenance");
                Maintenance m;
                m.fromMs = x.at("fromMs").get<std::int64_t>();
                m.toMs = x.at("toMs").get<std::int64_t>();
                m.hosts = x.value("hosts", std::vector<std::string>{});
                m.author = x.value("author", std::string("tests"));
                m.note = x.value("note", std::string());
                m.createdMs = x.value("createdMs", m.fromMs);
                std::cout << store->addMaintenance(m) << "\n";
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "incident_writer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
