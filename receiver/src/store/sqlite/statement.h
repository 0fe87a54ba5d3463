// SQLite's statements and transactions for the embedded store: a prepared statement with
// chained binds, exec, a transaction around a piece of work, and opening a connection.
// Every failure throws SqliteError (a StoreUnavailable); nothing here locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/store.h"

namespace receiver::sqlite {

// A failure with SQLite's primary result code, which tells a damaged file from a
// read-only one at the start.
struct SqliteError : StoreUnavailable {
    SqliteError(const std::string& what, int rc) : StoreUnavailable(what), code(rc & 0xff) {}
    int code;
};

// Throws SqliteError with what and the connection's last error.
[[noreturn]] void failure(sqlite3* db, const char* what);

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) failure(db, "prepare");
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        next_ = 1;
        return *this;
    }
    Stmt& bind(const std::string& s) {
        sqlite3_bind_text(stmt_, next_++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& blob(const std::string& s) {
        sqlite3_bind_blob(stmt_, next_++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(std::int64_t v) {
        sqlite3_bind_int64(stmt_, next_++, v);
        return *this;
    }
    Stmt& bind(int v) { return bind(static_cast<std::int64_t>(v)); }
    Stmt& bind(double v) {
        sqlite3_bind_double(stmt_, next_++, v);
        return *this;
    }
    Stmt& bind(const std::optional<double>& v) {
        if (v) return bind(*v);
        sqlite3_bind_null(stmt_, next_++);
        return *this;
    }
    Stmt& bind(const std::optional<std::int64_t>& v) {
        if (v) return bind(*v);
        sqlite3_bind_null(stmt_, next_++);
        return *this;
    }
    // True while rows come; throws on an error.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        failure(db_, "step");
    }
    std::int64_t i64(int col) { return sqlite3_column_int64(stmt_, col); }
    bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    double f64(int col) { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }

    // The column's bytes, valid until the next step or reset.
    std::string_view view(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string_view();
    }

    // Every column as text, NULL as nullopt.
    std::vector<std::optional<std::string>> row() {
        std::vector<std::optional<std::string>> out;
        const int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i) {
            if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
                out.emplace_back(std::nullopt);
                continue;
            }
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            out.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
        }
        return out;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int next_ = 1;
};

// Runs the statements of sql; throws SqliteError.
void exec(sqlite3* db, const std::string& sql);

// work() in one transaction begun with `begin`: committed when it returns, rolled back when
// it throws (and the exception goes on).
template <class Work>
auto inTransaction(sqlite3* db, const char* begin, Work&& work) -> decltype(work()) {
    exec(db, begin);
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            exec(db, "COMMIT");
        } else {
            auto result = work();
            exec(db, "COMMIT");
            return result;
        }
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A connection in WAL mode, every commit synced, with the busy time-out; the file made when
// create. Throws SqliteError.
sqlite3* openConnection(const std::string& path, int busyTimeoutMs, bool create);

}  // namespace receiver::sqlite
