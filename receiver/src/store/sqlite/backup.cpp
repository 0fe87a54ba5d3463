// The online backup of the SQLite store: sqlite3_backup_* from a read snapshot into a
// temporary file, then a link to the name asked for (which fails rather than overwrite).
#include "store/sqlite/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "store/sqlite/statement.h"
#include "store/store.h"

namespace receiver::sqlite {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// fsync of a file or a folder by its name; false when it cannot be opened or synced.
bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Closes both connections (and the backup) on every way out.
struct Connections {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    sqlite3_backup* copy = nullptr;
    ~Connections() {
        if (copy) sqlite3_backup_finish(copy);
        sqlite3_close(to);
        sqlite3_close(from);
    }
};

void copyPages(const std::string& source, const std::string& temporary, const StoreSettings& settings,
               const std::function<void(int, int)>& progress) {
    Connections c;
    // The source's connection only reads, but opens read-write: a WAL reader needs the
    // shared-memory file, which the serving receiver keeps.
    if (sqlite3_open_v2(source.c_str(), &c.from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        throw StoreRefused("無法開啟 " + source + "：" + sqlite3_errmsg(c.from));
    sqlite3_busy_timeout(c.from, settings.lockWaitMs);
    // The snapshot: every step reads this one read transaction, whatever commits meanwhile.
    exec(c.from, "BEGIN");
    {
        Stmt first(c.from, "SELECT count(*) FROM sqlite_master");
        first.step();
    }
    if (sqlite3_open_v2(temporary.c_str(), &c.to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        throw StoreRefused("無法寫入 " + temporary + "：" + sqlite3_errmsg(c.to));
    c.copy = sqlite3_backup_init(c.to, "main", c.from, "main");
    if (c.copy == nullptr) throw StoreRefused("無法備份到 " + temporary + "：" + sqlite3_errmsg(c.to));
    const int step = settings.backupStepPages > 0 ? settings.backupStepPages : -1;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_backup_step(c.copy, step)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (rc != SQLITE_OK) sqlite3_sleep(10);
        if (progress) progress(sqlite3_backup_pagecount(c.copy) - sqlite3_backup_remaining(c.copy),
                               sqlite3_backup_pagecount(c.copy));
    }
    rc = sqlite3_backup_finish(c.copy);
    c.copy = nullptr;
    if (rc != SQLITE_OK) throw StoreRefused("備份失敗（" + temporary + "）：" + sqlite3_errmsg(c.to));
    exec(c.from, "COMMIT");
    // One file on its own: the copy's log folded into it when its connection closes.
    exec(c.to, "PRAGMA journal_mode=DELETE");
}

}  // namespace

void backup(const std::string& source, const std::string& target, const StoreSettings& settings,
            const std::function<void(int, int)>& progress) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw StoreRefused("找不到資料庫 " + source + "：請確認 --data 沒有打錯");
    if (::lstat(target.c_str(), &st) == 0) throw StoreRefused(target + " 已經存在，沒有覆寫：請換一個新的檔名");
    std::vector<char> name(target.begin(), target.end());
    for (char ch : std::string(".copying-XXXXXX")) name.push_back(ch);
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw StoreRefused("無法在 " + folderOf(target) + " 寫入備份：" + std::strerror(errno));
    ::close(fd);
    const std::string temporary(name.data());
    try {
        copyPages(source, temporary, settings, progress);
        if (!syncPath(temporary, O_RDONLY)) throw StoreRefused("無法寫入 " + temporary + "：" + std::strerror(errno));
        // link() fails when target appeared meanwhile: a backup never overwrites a file.
        if (::link(temporary.c_str(), target.c_str()) != 0)
            throw StoreRefused("無法建立 " + target + "：" + std::strerror(errno));
    } catch (const StoreUnavailable& e) {
        ::unlink(temporary.c_str());
        throw StoreRefused(std::string("備份失敗：") + e.what());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
    syncPath(folderOf(target), O_RDONLY | O_DIRECTORY);
}

}  // namespace receiver::sqlite
