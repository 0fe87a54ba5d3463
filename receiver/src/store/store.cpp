// Opening a store: PostgreSQL by its address, or the SQLite file in the data folder.
#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "network/ranges.h"

namespace receiver {

// A locator's answer is final. Without one, only the internal ranges are recognised, and a sender
// that does not parse keeps the default Network, as does one outside those ranges.
Network ReportStore::networkOf(const std::string& sender) const {
    if (locator_) return locator_->lookup(sender);
    Network n;
    in6_addr a{};
    if (parseAddress(sender, a) && specialRange(a) == SpecialRange::Inside) n.kind = NetworkKind::Inside;
    return n;
}

std::unique_ptr<Store> openStore(const std::string& dataDir, const std::string& database,
                                 const StoreSettings& settings, const OpenOptions& options) {
    // rfind from position 0 matches only a prefix, so the scheme must open the string, in lower
    // case.
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return openPostgresStore(database, settings, options);
    // Any other non-empty value stops here instead of falling through to the SQLite file.
    if (!database.empty()) throw StoreUnavailable("--database takes a postgresql:// address");
    const std::string path = dataDir + "/reports.db";
    if (!options.create) {
        struct stat st {};
        // Checked before the store is opened, so a mistyped folder is refused and nothing is made.
        // ENOENT covers a missing folder as well as a missing file.
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) throw StoreRefused("無法讀取 " + path + "：" + std::strerror(errno));
            throw StoreRefused("在 " + dataDir + " 找不到資料庫 reports.db：請確認 --data 沒有打錯。新的資料庫只由 "
                               "serve 第一次啟動時建立；確定要在這裡建立新的，請加上 --create");
        }
    } else if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
        // An existing folder is fine. mkdir makes only the last part of the path, so a missing
        // parent ends here too.
        throw StoreUnavailable("cannot create " + dataDir + ": " + std::strerror(errno));
    }
    return openSqliteStore(path, settings, options);
}

// One nonzero count is enough to refuse: 0 reports, 1 token and 0 users throws.
void refuseUnlessEmpty(const StoreContents& c) {
    if (c.empty()) return;
    const std::string counts = std::to_string(c.reports) + " 份報告、" + std::to_string(c.tokens) + " 個權杖、" +
                               std::to_string(c.users) + " 個桌面使用者";
    throw StoreRefused("匯入只寫進空的資料庫，這個資料庫已有 " + counts + "，沒有匯入任何資料。請指定新的 --data "
                       "資料夾或新建的空 PostgreSQL 資料庫（import needs an empty store: this one has " +
                       std::to_string(c.reports) + " reports, " + std::to_string(c.tokens) + " tokens, " +
                       std::to_string(c.users) + " desk users）");
}

}  // namespace receiver
