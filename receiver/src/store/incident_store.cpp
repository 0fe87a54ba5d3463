// Opening the incidents' store on the store's kind, and the rows' lists both stores share.
#include "store/incident_store.h"

#include <algorithm>

#include "store/incident_rows.h"
#include "store/store.h"

namespace receiver {

// Chooses between the PostgreSQL and SQLite incident stores by the form of the database address,
// with an empty address meaning the SQLite file in the data directory. The list helpers turn
// networks and hosts into comma-separated text and back, the join and split functions being each
// other's inverse for plain entries. maintenanceCovers tests one host and time against a
// maintenance window.
std::unique_ptr<IncidentStore> openPostgresIncidents(const std::string& url, int lockWaitMs);
std::unique_ptr<IncidentStore> openSqliteIncidents(const std::string& path, int lockWaitMs);

std::unique_ptr<IncidentStore> openIncidentStore(const std::string& dataDir, const std::string& database,
                                                 const StoreSettings& settings) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return openPostgresIncidents(database, settings.lockWaitMs);
    // Any other non-empty text is refused, so a mistyped address cannot fall through to the local
    // SQLite file.
    if (!database.empty()) throw StoreUnavailable("--database takes a postgresql:// address");
    return openSqliteIncidents(dataDir + "/reports.db", settings.lockWaitMs);
}

namespace incident_rows {

namespace {
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped: the text ,a,,b, gives a and b. splitNets relies on this, as
        // stoll throws on an empty text.
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
}  // namespace

std::string joinNets(const std::vector<std::int64_t>& nets) {
    std::string out;
    for (auto n : nets) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

std::vector<std::int64_t> splitNets(const std::string& text) {
    std::vector<std::int64_t> out;
    for (const auto& part : split(text)) out.push_back(std::stoll(part));
    return out;
}

std::string joinHosts(const std::vector<std::string>& hosts) {
    std::string out;
    // Nothing is escaped, so a host comes back whole from splitHosts only when it is not empty and
    // has no comma.
    for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h;
    return out;
}

std::vector<std::string> splitHosts(const std::string& text) { return split(text); }

}  // namespace incident_rows

bool maintenanceCovers(const Maintenance& m, const std::string& host, std::int64_t atMs) {
    // The end is exclusive: a window from 1000 to 2000 covers 1000 and 1999 but not 2000.
    if (atMs < m.fromMs || atMs >= m.toMs) return false;
    // An empty list covers any host; otherwise the name has to match exactly, letter case
    // included.
    return m.hosts.empty() || std::find(m.hosts.begin(), m.hosts.end(), host) != m.hosts.end();
}
}  // namespace receiver
