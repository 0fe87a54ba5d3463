#include "store/schema.h"

namespace receiver {
namespace {

// Received time, name and host are indexed for the lists and per-target figures.
std::string version1(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string id = pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    const std::string blob = pg ? "BYTEA" : "BLOB";
    const std::string boolean = pg ? "BOOLEAN" : "INTEGER";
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

// The desk's overview reads the series of a time range without joining them to their reports
// and targets: the received time (and its hour) and the host are copied into each series row
// (backfilled here), series_groups lists every host, kind and port once, and one covering
// index gives each of those its range in hour order, so the figures need no sort. The
// substring filters on nickname, note and system text get an index of their own: trigrams
// (FTS5 on SQLite, pg_trgm on PostgreSQL, where the extension may be missing or not ours to
// create: the filters then read the table as before).
std::string version3(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    std::string sql = "ALTER TABLE series ADD COLUMN received_ms " + big + " NOT NULL DEFAULT 0;"
                      "ALTER TABLE series ADD COLUMN hour " + big + " NOT NULL DEFAULT 0;"
                      "ALTER TABLE series ADD COLUMN host TEXT NOT NULL DEFAULT '';";
    if (pg)
        sql += "UPDATE series s SET received_ms = r.received_ms, hour = r.received_ms / 3600000, host = t.host"
               " FROM reports r, targets t"
               " WHERE r.id = s.report_id AND t.report_id = s.report_id AND t.position = s.target_position;";
    else
        sql += "UPDATE series SET"
               " received_ms = (SELECT r.received_ms FROM reports r WHERE r.id = series.report_id),"
               " host = (SELECT t.host FROM targets t WHERE t.report_id = series.report_id"
               " AND t.position = series.target_position);"
               "UPDATE series SET hour = received_ms / 3600000;";
    sql += std::string("CREATE TABLE series_groups (host TEXT NOT NULL, kind TEXT NOT NULL, port INTEGER NOT NULL,"
                       " PRIMARY KEY (host, kind, port))") + (pg ? ";" : " WITHOUT ROWID;") +
           "INSERT INTO series_groups (host, kind, port) SELECT DISTINCT host, kind, port FROM series;"
           "CREATE INDEX series_hours ON series (host, kind, port, hour, received_ms, sent, ok, avg_ms);"
           // The overview's breakdowns by system and time zone, without reading the reports.
           "CREATE INDEX reports_breakdown ON reports (received_ms, os, tz_minutes);";
    if (pg) {
        sql += "DO $$ BEGIN"
               " CREATE EXTENSION IF NOT EXISTS pg_trgm;"
               " CREATE INDEX reports_name_trgm ON reports USING gin (name gin_trgm_ops);"
               " CREATE INDEX reports_note_trgm ON reports USING gin (note gin_trgm_ops);"
               " CREATE INDEX reports_os_trgm ON reports USING gin (os gin_trgm_ops);"
               " EXCEPTION WHEN OTHERS THEN"
               " RAISE WARNING 'no trigram indexes for the desk''s text filters: %', SQLERRM;"
               " END $$;";
    } else {
        sql += "CREATE VIRTUAL TABLE reports_text USING fts5(name, note, os, content = 'reports',"
               " content_rowid = 'id', tokenize = 'trigram');"
               "INSERT INTO reports_text (reports_text) VALUES ('rebuild');"
               "CREATE TRIGGER reports_text_insert AFTER INSERT ON reports BEGIN"
               " INSERT INTO reports_text (rowid, name, note, os) VALUES (new.id, new.name, new.note, new.os); END;"
               "CREATE TRIGGER reports_text_delete AFTER DELETE ON reports BEGIN"
               " INSERT INTO reports_text (reports_text, rowid, name, note, os)"
               " VALUES ('delete', old.id, old.name, old.note, old.os); END;"
               "CREATE TRIGGER reports_text_update AFTER UPDATE OF name, note, os ON reports BEGIN"
               " INSERT INTO reports_text (reports_text, rowid, name, note, os)"
               " VALUES ('delete', old.id, old.name, old.note, old.os);"
               " INSERT INTO reports_text (rowid, name, note, os) VALUES (new.id, new.name, new.note, new.os); END;";
    }
    return sql;
}

// The retry rule (the same body from the same address within the window returns the first
// receipt) reads a small table of the recent reports' hashes instead of an index over every
// report's: that index took a random page per report and grew with the store. Its rows go
// with their report, and each commit removes those well past the window. The reports of the
// last day are copied in (more than any retry window), then the old index goes.
std::string recentBodies(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string dayAgo = pg ? "(extract(epoch FROM now()) * 1000)::bigint - 86400000"
                                  : "CAST(strftime('%s', 'now') AS INTEGER) * 1000 - 86400000";
    return "CREATE TABLE recent_bodies ("
           " report_id " + big + " PRIMARY KEY REFERENCES reports (id) ON DELETE CASCADE,"
           " body_sha256 TEXT NOT NULL,"
           " sender TEXT NOT NULL,"
           " received_ms " + big + " NOT NULL,"
           " receipt TEXT NOT NULL);"
           "INSERT INTO recent_bodies (report_id, body_sha256, sender, received_ms, receipt)"
           " SELECT id, body_sha256, sender, received_ms, receipt FROM reports WHERE received_ms >= " + dayAgo + ";"
           "CREATE INDEX recent_bodies_body ON recent_bodies (body_sha256, sender);"
           "CREATE INDEX recent_bodies_time ON recent_bodies (received_ms);"
           "DROP INDEX reports_body;";
}

// The overview's figures of every hour that has ended, kept once computed from its series:
// desk_hours marks each kept hour with the count and the largest id of its reports when it
// was computed (a report stored or removed since shows it stale), desk_hour_figures has the
// hour's figures per host, kind and port with all its averages and losses, so that a range's
// exact percentiles are ranked from the kept values without reading the series again.
// PostgreSQL also keeps a range of kept hours together (desk_ranges, with the marks of the
// hours it was made from, and desk_range_values): per host, kind and port each distinct
// average (what 0) and loss (what 1) with its count, a few thousand rows to rank, where
// sorting all the hours' values again would take most of the overview's time. (SQLite's
// nearest_rank takes the hours' values as they are, at the cost of a copy.)
std::string deskOverviewHours(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    const std::string values = pg ? "DOUBLE PRECISION[]" : "BLOB";   // SQLite: desk_values, native doubles
    return "CREATE TABLE desk_hours (hour " + big + " PRIMARY KEY, reports " + big + " NOT NULL, last_id " + big +
           " NOT NULL);"
           "CREATE TABLE desk_hour_figures ("
           " hour " + big + " NOT NULL,"
           " host TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " series " + big + " NOT NULL,"
           " with_loss " + big + " NOT NULL,"
           " median_avg " + real + ","
           " p95_avg " + real + ","
           " median_loss " + real + ","
           " avgs " + values + ","
           " losses " + values + ","
           " PRIMARY KEY (hour, host, kind, port));" +
           (pg ? "CREATE TABLE desk_ranges (first_hour BIGINT NOT NULL, last_hour BIGINT NOT NULL, marks TEXT NOT NULL,"
                 " made_ms BIGINT NOT NULL, PRIMARY KEY (first_hour, last_hour));"
                 "CREATE TABLE desk_range_values ("
                 " first_hour BIGINT NOT NULL,"
                 " last_hour BIGINT NOT NULL,"
                 " host TEXT NOT NULL,"
                 " kind TEXT NOT NULL,"
                 " port INTEGER NOT NULL,"
                 " what INTEGER NOT NULL,"
                 " v DOUBLE PRECISION NOT NULL,"
                 " c BIGINT NOT NULL,"
                 " PRIMARY KEY (first_hour, last_hour, host, kind, port, what, v));"
               : "");
}

// The desk's nickname and note filters shorter than a trigram, which the trigram indexes
// cannot take. SQLite reads them from an index of the column (the notes get one here, the
// names have reports_name), much narrower than the reports' rows. PostgreSQL indexes the
// characters of each lowered text (GIN over the array of them): a filter's characters must
// all be there, which leaves few rows for the exact test when the text is found nowhere.
std::string deskShortTexts(Dialect d) {
    if (d == Dialect::Sqlite) return "CREATE INDEX reports_note ON reports (note);";
    return "CREATE INDEX reports_name_chars ON reports USING gin (regexp_split_to_array(lower(name), ''));"
           "CREATE INDEX reports_note_chars ON reports USING gin (regexp_split_to_array(lower(note), ''));";
}

// A name may have several tokens alive at once, so that a tool moves to a new token before
// the old one is revoked: tokens get an id of their own, and the name is only indexed.
std::string tokensPerName(Dialect d) {
    if (d == Dialect::Postgres)
        return "ALTER TABLE tokens DROP CONSTRAINT tokens_pkey;"
               "ALTER TABLE tokens ADD COLUMN id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY;"
               "CREATE INDEX tokens_name ON tokens (name, created_ms);";
    return "CREATE TABLE tokens_by_id ("
           " id INTEGER PRIMARY KEY,"
           " name TEXT NOT NULL,"
           " token_sha256 TEXT NOT NULL UNIQUE,"
           " created_ms INTEGER NOT NULL);"
           "INSERT INTO tokens_by_id (name, token_sha256, created_ms)"
           " SELECT name, token_sha256, created_ms FROM tokens ORDER BY created_ms, name;"
           "DROP TABLE tokens;"
           "ALTER TABLE tokens_by_id RENAME TO tokens;"
           "CREATE INDEX tokens_name ON tokens (name, created_ms);";
}

// A failed lookup counts in the overview's figures of its host (lookup_failed): the hours kept
// without it are dropped, to be computed again when next asked for.
std::string deskLookupFailures(Dialect d) {
    return std::string("ALTER TABLE desk_hour_figures ADD COLUMN lookup_failed ") +
           (d == Dialect::Postgres ? "BIGINT" : "INTEGER") + " NOT NULL DEFAULT 0;"
           "DELETE FROM desk_hour_figures; DELETE FROM desk_hours;" +
           (d == Dialect::Postgres ? "DELETE FROM desk_range_values; DELETE FROM desk_ranges;" : "");
}

// One row per report at intake, the rest derived after it: the commit writes the report's row,
// its retry row and its place in the indexer's queue (unindexed, with the time it was queued);
// the indexer derives in batches the targets and series, a summary per report that the
// desk's list reads, the grams of the nicknames and notes (report_grams: a filter's
// candidates are the reports having all its grams), each report's system (report_systems,
// and every system text once in systems: a system filter's candidates are the reports of the
// systems it matches), and the hourly figures (hour_figures per host, kind and port,
// the values as sorted value and count pairs; hour_counts by system and time-zone offset).
// What the commit no longer maintains goes: the trigram and character indexes of the texts,
// the breakdown, series-hours and series-port indexes, and the kept hours and ranges of the overview. Every
// report already stored is queued, so the indexer derives them all again in its batches.
std::string indexedIntake(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    const std::string blob = pg ? "BYTEA" : "BLOB";
    const std::string now = pg ? "(extract(epoch FROM now()) * 1000)::bigint"
                               : "CAST(strftime('%s', 'now') AS INTEGER) * 1000";
    std::string sql;
    if (pg)
        sql = "DROP INDEX IF EXISTS reports_name_trgm; DROP INDEX IF EXISTS reports_note_trgm;"
              " DROP INDEX IF EXISTS reports_os_trgm; DROP INDEX IF EXISTS reports_name_chars;"
              " DROP INDEX IF EXISTS reports_note_chars;"
              "DROP TABLE desk_range_values; DROP TABLE desk_ranges;";
    else
        sql = "DROP TRIGGER reports_text_insert; DROP TRIGGER reports_text_delete; DROP TRIGGER reports_text_update;"
              "DROP TABLE reports_text; DROP INDEX reports_note;";
    sql += "DROP INDEX reports_breakdown; DROP INDEX series_hours; DROP INDEX series_port;"
           "DROP TABLE desk_hour_figures; DROP TABLE desk_hours;"
           "CREATE TABLE unindexed ("
           " report_id " + big + " PRIMARY KEY REFERENCES reports (id) ON DELETE CASCADE,"
           " queued_ms " + big + " NOT NULL);"
           "INSERT INTO unindexed (report_id, queued_ms) SELECT id, " + now + " FROM reports;"
           "CREATE TABLE report_summaries ("
           " report_id " + big + " PRIMARY KEY REFERENCES reports (id) ON DELETE CASCADE,"
           " worst_loss " + real + ","
           " failed INTEGER NOT NULL,"
           " lookup_failed INTEGER NOT NULL,"
           " hosts TEXT NOT NULL);"
           "CREATE TABLE report_grams (gram TEXT NOT NULL, report_id " + big + " NOT NULL,"
           " PRIMARY KEY (gram, report_id))" + (pg ? ";" : " WITHOUT ROWID;") +
           "CREATE TABLE report_systems (os TEXT NOT NULL, report_id " + big + " NOT NULL,"
           " PRIMARY KEY (os, report_id))" + (pg ? ";" : " WITHOUT ROWID;") +
           "CREATE TABLE systems (os TEXT PRIMARY KEY);" +
           "CREATE TABLE hour_figures ("
           " hour " + big + " NOT NULL,"
           " host TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " series " + big + " NOT NULL,"
           " with_loss " + big + " NOT NULL,"
           " lookup_failed " + big + " NOT NULL,"
           " avgs " + blob + " NOT NULL,"
           " losses " + blob + " NOT NULL,"
           " PRIMARY KEY (hour, host, kind, port));"
           "CREATE TABLE hour_counts ("
           " hour " + big + " NOT NULL,"
           " what INTEGER NOT NULL,"
           " key TEXT NOT NULL,"
           " reports " + big + " NOT NULL,"
           " PRIMARY KEY (hour, what, key));";
    return sql;
}

// Each report's network, derived by the indexer from its stored sender: the autonomous system
// (asn, NULL when the database names none; as_name as the database writes it), the country
// (ISO 3166-1 alpha-2, empty when none) and its kind (known, inside or unknown), beside the
// summary the list reads, with the received time so that the network and country filters
// read an index in time order. No lookups here: every stored report is queued again, and the
// indexer fills these in its batches while intake goes on.
std::string reportNetworks(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string now = pg ? "(extract(epoch FROM now()) * 1000)::bigint"
                               : "CAST(strftime('%s', 'now') AS INTEGER) * 1000";
    return "ALTER TABLE report_summaries ADD COLUMN received_ms " + big + " NOT NULL DEFAULT 0;"
           "ALTER TABLE report_summaries ADD COLUMN asn " + big + ";"
           "ALTER TABLE report_summaries ADD COLUMN as_name TEXT NOT NULL DEFAULT '';"
           "ALTER TABLE report_summaries ADD COLUMN country TEXT NOT NULL DEFAULT '';"
           "ALTER TABLE report_summaries ADD COLUMN net_kind TEXT NOT NULL DEFAULT 'unknown';"
           "CREATE INDEX report_summaries_asn ON report_summaries (asn, received_ms);"
           "CREATE INDEX report_summaries_country ON report_summaries (country, received_ms);"
           "INSERT INTO unindexed (report_id, queued_ms) SELECT r.id, " + now + " FROM reports r"
           " WHERE NOT EXISTS (SELECT 1 FROM unindexed u WHERE u.report_id = r.id);";
}

// The status views' figures per 5-minute slot (received_ms / 300000), host, kind, port and
// sender's network (its AS number, 0 unknown, -1 an internal range, -2 every network together):
// the reports, measured, with loss, failed and lookup-failed counts, the values (the averages
// as sorted value and count pairs) and their percentiles, keyed slot first and network next
// (a slot's rows of every network together, or of one network, are one run of the key; the
// newest slots' rows, those the indexer adds to, lie together); the same per hour of every network together
// (status_hours: the charts' long ranges read its percentiles, no values); the indexed reports per slot (status_slot_reports); each network's name and
// country from its latest report (status_networks). A summary's in_slots marks a report whose
// figures are in the slots, so that one indexed again adds nothing twice. Every stored report
// is queued again: the indexer adds those not yet in the slots in its batches.
std::string statusFigures(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string blob = pg ? "BYTEA" : "BLOB";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    const std::string now = pg ? "(extract(epoch FROM now()) * 1000)::bigint"
                               : "CAST(strftime('%s', 'now') AS INTEGER) * 1000";
    const std::string noRowid = pg ? ";" : " WITHOUT ROWID;";
    return "CREATE TABLE status_slots ("
           " slot " + big + " NOT NULL,"
           " host TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " net " + big + " NOT NULL,"
           " reports " + big + " NOT NULL,"
           " measured " + big + " NOT NULL,"
           " with_loss " + big + " NOT NULL,"
           " failed " + big + " NOT NULL,"
           " lookup_failed " + big + " NOT NULL,"
           " avgs " + blob + " NOT NULL,"
           " p50 " + real + ", p95 " + real + ", p99 " + real + ","
           " PRIMARY KEY (slot, net, host, kind, port))" + noRowid +
           "CREATE TABLE status_hours ("
           " hour " + big + " NOT NULL,"
           " host TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " reports " + big + " NOT NULL,"
           " measured " + big + " NOT NULL,"
           " with_loss " + big + " NOT NULL,"
           " failed " + big + " NOT NULL,"
           " lookup_failed " + big + " NOT NULL,"
           " avgs " + blob + " NOT NULL,"
           " p50 " + real + ", p95 " + real + ", p99 " + real + ","
           " PRIMARY KEY (hour, host, kind, port))" + noRowid +
           "CREATE TABLE status_slot_reports (slot " + big + " PRIMARY KEY, reports " + big + " NOT NULL);"
           "CREATE TABLE status_networks (net " + big + " PRIMARY KEY, as_name TEXT NOT NULL, country TEXT NOT NULL,"
           " received_ms " + big + " NOT NULL);"
           "ALTER TABLE report_summaries ADD COLUMN in_slots INTEGER NOT NULL DEFAULT 0;"
           "INSERT INTO unindexed (report_id, queued_ms) SELECT r.id, " + now + " FROM reports r"
           " WHERE NOT EXISTS (SELECT 1 FROM unindexed u WHERE u.report_id = r.id);";
}

// The administrators' alerts and the outbox of their messages. An alert's webhook address and
// signing secret are sealed (their sealed text only; url_shown is the address masked). Each
// message is queued in the transaction that makes its event and leaves the outbox sent or
// failed; a sender holds it by its lease while it posts (lease_until_ms, lease_owner), so that
// two receivers sharing the store never post one message at once.
std::string alerts(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string id = pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string big = pg ? "BIGINT" : "INTEGER";
    return "CREATE TABLE alerts ("
           " name TEXT PRIMARY KEY,"
           " format TEXT NOT NULL,"
           " url_sealed TEXT NOT NULL,"
           " url_shown TEXT NOT NULL,"
           " secret_sealed TEXT NOT NULL,"
           " created_ms " + big + " NOT NULL);"
           "CREATE TABLE alert_outbox ("
           " id " + id + ","
           " alert_name TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " event TEXT NOT NULL,"
           " event_key TEXT NOT NULL,"
           " created_ms " + big + " NOT NULL,"
           " due_ms " + big + " NOT NULL,"
           " attempts INTEGER NOT NULL DEFAULT 0,"
           " state TEXT NOT NULL DEFAULT 'waiting',"
           " lease_until_ms " + big + " NOT NULL DEFAULT 0,"
           " lease_owner TEXT NOT NULL DEFAULT '',"
           " last_result TEXT NOT NULL DEFAULT '',"
           " done_ms " + big + ");"
           "CREATE INDEX alert_outbox_waiting ON alert_outbox (state, alert_name, id);"
           "CREATE INDEX alert_outbox_created ON alert_outbox (created_ms);";
}

// A note's single characters join its grams (one-character note filters read them): every
// report with a note is queued again, and the indexer adds them in its batches (a queued
// report is a candidate of every text filter meanwhile).
std::string noteCharacters(Dialect d) {
    const std::string now = d == Dialect::Postgres ? "(extract(epoch FROM now()) * 1000)::bigint"
                                                   : "CAST(strftime('%s', 'now') AS INTEGER) * 1000";
    return "INSERT INTO unindexed (report_id, queued_ms) SELECT r.id, " + now + " FROM reports r"
           " WHERE r.note <> '' AND NOT EXISTS (SELECT 1 FROM unindexed u WHERE u.report_id = r.id);";
}

// The incidents the evaluator opens and resolves (the figures that opened each and its worst,
// every network affected as a comma-separated list of AS numbers, held: opened inside a
// maintenance window, no alert), at most one open per host, series and scope; the
// administrators' notes on them; and the maintenance windows (hosts: comma-separated, empty
// for every game host).
std::string incidents(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    const std::string id = pg ? "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string big = pg ? "BIGINT" : "INTEGER";
    const std::string real = pg ? "DOUBLE PRECISION" : "REAL";
    std::string figures;
    for (const char* f : {"opened", "worst"})
        figures += std::string(" ") + f + "_reports " + big + " NOT NULL, " + f + "_senders " + big + " NOT NULL, " +
                   f + "_loss " + real + " NOT NULL, " + f + "_fail " + real + " NOT NULL, " + f + "_lookup " + real +
                   " NOT NULL, " + f + "_p95 " + real + ", " + f + "_usual_share " + real + ", " + f + "_usual_p95 " +
                   real + ",";
    return "CREATE TABLE incidents ("
           " id " + id + ","
           " host TEXT NOT NULL,"
           " kind TEXT NOT NULL,"
           " port INTEGER NOT NULL,"
           " net " + big + " NOT NULL,"
           " net_name TEXT NOT NULL,"
           " started_ms " + big + " NOT NULL,"
           " last_bad_ms " + big + " NOT NULL,"
           " escalated_ms " + big + ","
           " ended_ms " + big + "," + figures +
           " nets TEXT NOT NULL,"
           " held INTEGER NOT NULL DEFAULT 0);"
           "CREATE UNIQUE INDEX incidents_one_open ON incidents (host, kind, port, net) WHERE ended_ms IS NULL;"
           "CREATE INDEX incidents_ended ON incidents (ended_ms);"
           "CREATE TABLE incident_notes ("
           " id " + id + ","
           " incident_id " + big + " NOT NULL REFERENCES incidents (id),"
           " author TEXT NOT NULL,"
           " text TEXT NOT NULL,"
           " at_ms " + big + " NOT NULL);"
           "CREATE INDEX incident_notes_incident ON incident_notes (incident_id, id);"
           "CREATE TABLE maintenance ("
           " id " + id + ","
           " from_ms " + big + " NOT NULL,"
           " to_ms " + big + " NOT NULL,"
           " hosts TEXT NOT NULL,"
           " author TEXT NOT NULL,"
           " note TEXT NOT NULL,"
           " created_ms " + big + " NOT NULL);"
           "CREATE INDEX maintenance_to ON maintenance (to_ms);";
}

}  // namespace

const std::vector<std::string>& migrationNames() {
    static const std::vector<std::string> names = {"tables",           "desk accounts",      "desk figures",
                                                   "recent bodies",    "desk kept hours",    "desk short texts",
                                                   "tokens per name",  "desk lookup failures",
                                                   "indexed intake",   "report networks",    "status figures",
                                                   "alerts",           "note characters",
                                                   "incidents"};
    return names;
}

const std::vector<std::string>& migrations(Dialect dialect) {
    static const std::vector<std::string> sqlite = {version1(Dialect::Sqlite), version2(Dialect::Sqlite),
                                                    version3(Dialect::Sqlite), recentBodies(Dialect::Sqlite),
                                                    deskOverviewHours(Dialect::Sqlite), deskShortTexts(Dialect::Sqlite),
                                                    tokensPerName(Dialect::Sqlite),
                                                    deskLookupFailures(Dialect::Sqlite),
                                                    indexedIntake(Dialect::Sqlite),
                                                    reportNetworks(Dialect::Sqlite),
                                                    statusFigures(Dialect::Sqlite),
                                                    alerts(Dialect::Sqlite),
                                                    noteCharacters(Dialect::Sqlite),
                                                    incidents(Dialect::Sqlite)};
    static const std::vector<std::string> postgres = {version1(Dialect::Postgres), version2(Dialect::Postgres),
                                                      version3(Dialect::Postgres), recentBodies(Dialect::Postgres),
                                                      deskOverviewHours(Dialect::Postgres),
                                                      deskShortTexts(Dialect::Postgres),
                                                      tokensPerName(Dialect::Postgres),
                                                      deskLookupFailures(Dialect::Postgres),
                                                      indexedIntake(Dialect::Postgres),
                                                      reportNetworks(Dialect::Postgres),
                                                      statusFigures(Dialect::Postgres),
                                                      alerts(Dialect::Postgres),
                                                      noteCharacters(Dialect::Postgres),
                                                      incidents(Dialect::Postgres)};
    return dialect == Dialect::Postgres ? postgres : sqlite;
}

}  // namespace receiver
