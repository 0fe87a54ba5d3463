// Size and incremental vacuum of the SQLite store, on short-lived connections of their own.
#include "store/sqlite/space.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "store/sqlite/statement.h"

namespace receiver::sqlite {
namespace {

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Connection open(const std::string& path, const StoreSettings& settings) {
    return Connection(openConnection(path, settings.lockWaitMs, false), sqlite3_close);
}

std::int64_t pragma(sqlite3* db, const char* sql) {
    Stmt s(db, sql);
    return s.step() ? s.i64(0) : 0;
}

}  // namespace

std::string storeFile(const std::string& dataDir) { return dataDir + "/reports.db"; }

std::int64_t fileBytes(const std::string& path) {
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (::stat((path + suffix).c_str(), &st) == 0) total += static_cast<std::int64_t>(st.st_size);
    }
    return total;
}

bool incrementalVacuum(const std::string& path, const StoreSettings& settings) {
    auto db = open(path, settings);
    // SQLite reports auto_vacuum as 0 (none), 1 (full) or 2 (incremental).
    return pragma(db.get(), "PRAGMA auto_vacuum") == 2;
}

Reclaimed reclaimSpace(const std::string& path, const StoreSettings& settings) {
    Reclaimed r;
    auto db = open(path, settings);
    if (pragma(db.get(), "PRAGMA auto_vacuum") != 2) return r;
    r.incremental = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.reclaimBudgetMs);
    // At least 1, because SQLite takes a count below 1 as the whole free list, which would make
    // one step unbounded.
    const std::string step = "PRAGMA incremental_vacuum(" + std::to_string(std::max(1, settings.reclaimStepPages)) + ")";
    std::int64_t free = pragma(db.get(), "PRAGMA freelist_count");
    while (free > 0) {
        exec(db.get(), step);
        const std::int64_t now = pragma(db.get(), "PRAGMA freelist_count");
        // Counted from the free list before and after: with 250 free pages and steps of 100 it
        // goes 150, 50, 0, and pages ends at 250.
        r.pages += free - now;
        free = now;
        // Checked after the step, so even a budget of 0 gives one step back.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    r.left = free;
    return r;
}

void enableIncrementalVacuum(const std::string& path, const StoreSettings& settings) {
    auto db = open(path, settings);
    if (pragma(db.get(), "PRAGMA auto_vacuum") == 2) return;
    // On a file that already has tables the setting takes effect only through the VACUUM that
    // follows on the same connection.
    exec(db.get(), "PRAGMA auto_vacuum = INCREMENTAL");
    exec(db.get(), "VACUUM");
}

}  // namespace receiver::sqlite
