/*
 * Picks the store by the database address: a PostgreSQL one opens that, an empty one the SQLite
 * file in dataDir, and anything else throws.
 */
#include "store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace receiver {

std::unique_ptr<Store> openStore(const std::string& dataDir, const std::string& database,
                                 const StoreSettings& settings) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return openPostgresStore(database, settings);
    if (!database.empty()) throw StoreUnavailable("--database takes a postgresql:// address");
    // Creates one level only, so the parent must exist; EEXIST is the normal case after the first
    // start.
    if (::mkdir(dataDir.c_str(), 0750) != 0 && errno != EEXIST)
        throw StoreUnavailable("cannot create " + dataDir + ": " + std::strerror(errno));
    return openSqliteStore(dataDir + "/reports.db", settings);
}

}  // namespace receiver
