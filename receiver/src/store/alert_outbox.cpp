// Opening the alerts' outbox on the store's kind: PostgreSQL by its address, or the SQLite file.
#include "store/alert_outbox.h"

#include "store/store.h"

namespace receiver {

std::unique_ptr<AlertOutbox> openPostgresOutbox(const std::string& url, int lockWaitMs);
std::unique_ptr<AlertOutbox> openSqliteOutbox(const std::string& path, int lockWaitMs);

std::unique_ptr<AlertOutbox> openAlertOutbox(const std::string& dataDir, const std::string& database,
                                             const StoreSettings& settings) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return openPostgresOutbox(database, settings.lockWaitMs);
    if (!database.empty()) throw StoreUnavailable("--database takes a postgresql:// address");
    return openSqliteOutbox(dataDir + "/reports.db", settings.lockWaitMs);
}

}  // namespace receiver
