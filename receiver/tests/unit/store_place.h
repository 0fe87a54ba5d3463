// Where a store test keeps its store: a fresh folder named after the running test (the
// SQLite file goes there) and, when CORVANTIS_TEST_DATABASE names a throwaway PostgreSQL
// database, that database emptied, so that the same cases run on both stores.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace receiver::test
