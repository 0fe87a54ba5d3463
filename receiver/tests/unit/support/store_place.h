// Where a store test keeps its store: a fresh folder named after the running test (the
// SQLite file goes there) and, when CORVANTIS_TEST_DATABASE names a throwaway PostgreSQL
// database, that database emptied, so that the same cases run on both stores.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace receiver::test {

inline const char* postgres() { return std::getenv("CORVANTIS_TEST_DATABASE"); }

// The --database value of the store under test: the PostgreSQL URL, or empty for SQLite.
inline std::string databaseUrl() { return postgres() ? postgres() : ""; }

inline std::filesystem::path freshStorePlace(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() /
                         (prefix + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::work w(c);
        w.exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
        w.commit();
    }
    return dir;
}

// Writes a store as an older receiver left it: the statements (its migrations and rows) and
// its schema version, in folder's SQLite file or, under PostgreSQL, in the test database
// emptied first. Call it in ASSERT_NO_FATAL_FAILURE.
inline void writeOldStore(const std::filesystem::path& folder, std::vector<std::string> sql, int version) {
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::work w(c);
        w.exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
        w.exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (" +
               std::to_string(version) + ");");
        for (const std::string& s : sql) w.exec(s);
        w.commit();
        return;
    }
    std::filesystem::create_directories(folder);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "reports.db").c_str(), &db), SQLITE_OK);
    sql.push_back("PRAGMA user_version = " + std::to_string(version));
    for (const std::string& s : sql) ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
    sqlite3_close(db);
}

// The first column of a query's rows, as integers, read straight from the store's database
// (folder's SQLite file, or the PostgreSQL test database).
inline std::vector<std::int64_t> storeColumn(const std::filesystem::path& folder, const std::string& query) {
    std::vector<std::int64_t> out;
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::nontransaction t(c);
        for (const auto& row : t.exec(query)) out.push_back(row[0].as<std::int64_t>());
        return out;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((folder / "reports.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Statements run straight on the store's database (folder's SQLite file, or the PostgreSQL
// test database), in one transaction. Call it in ASSERT_NO_FATAL_FAILURE.
inline void storeExec(const std::filesystem::path& folder, const std::string& sql) {
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::work w(c);
        w.exec(sql);
        w.commit();
        return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "reports.db").c_str(), &db), SQLITE_OK);
    const std::string all = "BEGIN;" + sql + ";COMMIT";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, &error);
    const std::string problem = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << problem << ": " << sql;
}

}  // namespace receiver::test
