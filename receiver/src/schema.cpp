/*
 * Builds the SQL scripts that create the store's tables, one script per schema step, worded for
 * SQLite or PostgreSQL. Each step function picks the column types of its dialect and splices them
 * into shared text, so both databases get the same tables, keys and indexes. The first step covers
 * reports and access tokens, the second the desk's accounts and sessions, and the list hands them
 * out first to last.
 */
#include "schema.h"

namespace receiver {
namespace {

// Received time, name and host are indexed for the lists and per-target figures.
std::string version1(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string id = pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
    // Millisecond times and row ids need 64 bits: a time such as 1700000000000 overflows
    // PostgreSQL's 32-bit INTEGER, while SQLite's INTEGER holds up to 64 bits.
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    const std::string blob = pg ? "BYTEA" : "BLOB";
    const std::string boolean = pg ? "BOOLEAN" : "INTEGER";
    // Several statements in one string, to be run as a script. Deleting a report removes its
    // targets, and through them their series, by the two cascades; SQLite follows these only with
    // foreign keys switched on. The receipt is unique but body_sha256 is merely indexed, so the
    // schema itself accepts two reports with the same body. The four timing columns of series may
    // be NULL.
    return "CREATE TABLE reports ("
           " id " + id + ","
           " receipt TEXT NOT NULL UNIQUE,"
           " received_ms " + big + " NOT NULL,"
           " sender TEXT NOT NULL,"
           " user_agent TEXT NOT NULL,"
           " body_sha256 TEXT NOT NULL,"
           " body " + blob + " NOT NULL,"
           " tool TEXT NOT NULL,"
           " name TEXT NOT NULL,"
           " note TEXT NOT NULL,"
           " os TEXT NOT NULL,"
           " local_time TEXT NOT NULL,"
           " tz_minutes INTEGER NOT NULL,"
           " duration_sec " + real + " NOT NULL);"
           "CREATE INDEX reports_received ON reports (received_ms, id);"
           "CREATE INDEX reports_name ON reports (name, received_ms);"
           "CREATE INDEX reports_body ON reports (body_sha256);"
           "CREATE TABLE targets ("
           " report_id " + big + " NOT NULL REFERENCES reports (id) ON DELETE CASCADE,"
           " position INTEGER NOT NULL,"
           " host TEXT NOT NULL,"
           " dns_ok " + boolean + " NOT NULL,"
           " dns_ms " + real + " NOT NULL,"
           " dns_ip TEXT NOT NULL,"
           " dns_err TEXT NOT NULL,"
           " PRIMARY KEY (report_id, position));"
           "CREATE INDEX targets_host ON targets (host, report_id);"
           "CREATE TABLE series ("
           " report_id " + big + " NOT NULL,"
           " target_position INTEGER NOT NULL,"
           " position INTEGER NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " sent INTEGER NOT NULL,"
           " ok INTEGER NOT NULL,"
           " min_ms " + real + ","
           " avg_ms " + real + ","
           " max_ms " + real + ","
           " jitter_ms " + real + ","
           " err TEXT NOT NULL,"
           " PRIMARY KEY (report_id, target_position, position),"
           " FOREIGN KEY (report_id, target_position) REFERENCES targets (report_id, position) ON DELETE CASCADE);"
           "CREATE INDEX series_port ON series (kind, port, report_id);"
           "CREATE TABLE tokens ("
           " name TEXT PRIMARY KEY,"
           " token_sha256 TEXT NOT NULL UNIQUE,"
           " created_ms " + big + " NOT NULL);";
}

// The administrators' desk: accounts made at the shell, and their signed-in sessions, kept
// by the hash of the cookie's value only.
std::string version2(Dialect d) {
    const std::string big = d == Dialect::Postgres ? "BIGINT" : "INTEGER";
    // Removing an account also ends its sessions, through the cascade on user_name.
    return "CREATE TABLE desk_users ("
           " name TEXT PRIMARY KEY,"
           " password_hash TEXT NOT NULL,"
           " created_ms " + big + " NOT NULL);"
           "CREATE TABLE desk_sessions ("
           " id_sha256 TEXT PRIMARY KEY,"
           " user_name TEXT NOT NULL REFERENCES desk_users (name) ON DELETE CASCADE,"
           " csrf TEXT NOT NULL,"
           " created_ms " + big + " NOT NULL,"
           " expires_ms " + big + " NOT NULL);"
           "CREATE INDEX desk_sessions_expiry ON desk_sessions (expires_ms);"
           "CREATE INDEX desk_sessions_user ON desk_sessions (user_name);";
}

}  // namespace

// Both lists are built on the first call, whichever dialect it asks for, and the reference stays
// valid until the program exits. A new step goes at the end of both, so that a position means the
// same step in either dialect.
const std::vector<std::string>& migrations(Dialect dialect) {
    static const std::vector<std::string> sqlite = {version1(Dialect::Sqlite), version2(Dialect::Sqlite)};
    static const std::vector<std::string> postgres = {version1(Dialect::Postgres), version2(Dialect::Postgres)};
    return dialect == Dialect::Postgres ? postgres : sqlite;
}

}  // namespace receiver
