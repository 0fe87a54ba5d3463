// SQLite's statements and connections for the embedded store.
#include "store/sqlite/statement.h"

namespace receiver::sqlite {

// Reads the connection's last error, so call it before another call on db replaces that error.
[[noreturn]] void failure(sqlite3* db, const char* what) {
    throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied before sqlite3_free releases err; without an err text the connection's own
        // message serves.
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw SqliteError(msg, sqlite3_extended_errcode(db));
    }
}

sqlite3* openConnection(const std::string& path, int busyTimeoutMs, bool create) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking: two threads must not use this connection at once.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        // A failed open can still leave a handle to close; closing null does nothing.
        sqlite3_close(db);
        throw SqliteError("open " + path + ": " + msg, rc);
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    try {
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

}  // namespace receiver::sqlite
