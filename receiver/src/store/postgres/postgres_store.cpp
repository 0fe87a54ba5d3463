// PostgreSQL as the store, shared by several receivers: the same tables as the SQLite file.
#include <pqxx/pqxx>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "intake/receipts.h"
#include "intake/validation.h"
#include "store/derived.h"
#include "store/postgres/connection.h"
#include "store/postgres/insert_rows.h"
#include "store/rules.h"
#include "store/schema.h"
#include "store/slots.h"
#include "store/store.h"
#include "store/desk_sql.h"
#include "util/clock.h"
#include "util/log.h"

namespace receiver {
namespace {

using postgres::Connection;
using postgres::CopyRows;
using postgres::hexBytes;
using postgres::InsertRows;
using postgres::number;
using postgres::textArray;

// Held while the schema is migrated, so that receivers starting together take turns.
constexpr long long kMigrationLock = 0x436f7276616e7469LL;
// Held for as long as its session lasts by the one indexer among the receivers sharing the
// database.
constexpr long long kIndexerLock = 0x436f7276616e7469LL + 1;
// Held by each indexer transaction and by the retention's removal of hours, so that a
// batch never adds to an hour being removed.
constexpr long long kHoursLock = 0x436f7276616e7468LL;


// A pqxx row read as summaryFrom reads its cells.
struct PgCells {
    // A reference, not a copy: the cells can be read only while the row they were made from lives,
    // as the caller's does throughout summary().
    const pqxx::row& row;
    // as<>() throws on a NULL, so a column read through one of these three has to hold a value.
    std::int64_t i64(int col) const { return row[col].as<std::int64_t>(); }
    std::string text(int col) const { return row[col].as<std::string>(); }
    double f64(int col) const { return row[col].as<double>(); }
};

// Columns are read by their position from the left, so a query may append its own after
// kSummaryColumns, as get() does with the body.
Stored summary(const pqxx::row& row) {
    PgCells cells{row};
    return summaryFrom(cells);
}

// A report passes through in two steps. commit() stores it with a row in unindexed, and
// indexBatch(), run by the one receiver that holds kIndexerLock, later derives its summary,
// targets, series, texts, hours and slots and removes the queue row. The desk and status queries
// read mostly those derived rows, so a few of them look into the queue or the stored body for
// reports that are still waiting. Calls on the same Connection run one after another; calls on
// different ones run side by side.
class PostgresStore : public Store {
public:
    // Connections open on their first use, so the first contact with the database is migrate().
    // The probe comes after it because it rewrites schema_version, which a new database does not
    // have before. An exception from either leaves no store behind. pruneChunk_ is raised to at
    // least 1, since prune()'s loop ends on a chunk that is not full and a chunk of 0 would never
    // count as such.
    PostgresStore(const std::string& url, const StoreSettings& settings, const OpenOptions& options)
        : writer_(url, settings.lockWaitMs), reader_(url, settings.lockWaitMs), indexer_(url, settings.lockWaitMs),
          pruneChunk_(std::max(1, settings.pruneChunk)), gramPostingsMax_(std::max(0LL, settings.deskGramPostingsMax)) {
        // At least one commit connection is made even when the setting is 0 or less. Only these
        // get a statement time-out, so a commit that hangs gives up while a long prune, export or
        // index pass may run on. They are held by pointer because a Connection contains a mutex
        // and cannot be moved when the vector grows.
        for (int i = 0; i < std::max(1, settings.commitThreads); ++i)
            committers_.push_back(std::make_unique<Connection>(url, settings.lockWaitMs, settings.postgresCommitTimeoutMs));
        migrate(options.create);
        if (options.check) probeWrite();
    }

    // The valid slots for commit() are 0 up to, not including, this number.
    int commitSlots() const override { return static_cast<int>(committers_.size()); }
    bool gathersBatches() const override { return true; }
    bool indexesOnCommitThread() const override { return false; }

    // The whole batch is stored or none of it: an exception leaves before the commit and the
    // transaction rolls back. Each slot has a connection of its own, so commit threads with
    // different slots do not wait for each other's mutex; two with the same slot would. A slot out
    // of range throws from at().
    std::vector<Committed> commit(const std::vector<const Incoming*>& batch, std::int64_t dedupSinceMs,
                                  int slot) override {
        return committers_.at(static_cast<std::size_t>(slot))->run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto out = insertBatch(w, batch, dedupSinceMs);
            w.commit();
            return out;
        });
    }

    // Works for a report whether it is indexed or not. The summary and the body come from its own
    // row; hosts and network come from the derived tables, and the hosts fall back to the stored
    // body when targets has none yet.
    std::optional<Stored> get(const std::string& receipt) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<Stored> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params(std::string("SELECT ") + kSummaryColumns +
                                         ", r.body FROM reports r WHERE r.receipt = $1", receipt);
            if (res.empty()) return std::nullopt;
            Stored r = summary(res[0]);
            // The body was appended behind the summary's columns, so its index equals their
            // number. It is a bytea, which arrives escaped as text and has to go through
            // binarystring to be the original bytes again.
            r.body = pqxx::binarystring(res[0][kSummaryColumnCount]).str();
            r.hosts = hosts(t, r.id);
            if (r.hosts.empty())   // not yet indexed
                if (auto parsed = readStoredReport(r.body))
                    for (const Target& target : parsed->targets) r.hosts.push_back(target.host);
            // No row before the report is indexed, and then the network stays as Stored starts it.
            // A NULL asn is passed on as an empty optional instead of a number; c_str() gives an
            // empty text for a NULL name.
            auto net = t.exec_params("SELECT asn, as_name, country, net_kind FROM report_summaries WHERE report_id = $1",
                                     r.id);
            if (!net.empty())
                r.network = networkFrom(net[0][0].is_null() ? std::nullopt
                                                            : std::optional<std::int64_t>(net[0][0].as<std::int64_t>()),
                                        net[0][1].c_str(), net[0][2].c_str(), net[0][3].c_str());
            return r;
        });
    }

    // Builds one statement from the filters that are set. WHERE TRUE lets each of them begin with
    // AND, whichever comes first.
    std::vector<Stored> list(const ListQuery& q) override {
        std::vector<std::string> params;
        // Stores the value and returns its placeholder, so the text of a filter never enters the
        // SQL itself. With fromMs and host set, the calls give $1::bigint and $2::text. The cast
        // is needed because every parameter is sent as text.
        auto param = [&](std::string value, const char* type) {
            params.push_back(std::move(value));
            return "$" + std::to_string(params.size()) + "::" + type;
        };
        std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM reports r WHERE TRUE";
        if (q.fromMs) sql += " AND r.received_ms >= " + param(std::to_string(*q.fromMs), "bigint");
        if (q.toMs) sql += " AND r.received_ms < " + param(std::to_string(*q.toMs), "bigint");
        if (q.name) sql += " AND r.name = " + param(*q.name, "text");
        // EXISTS rather than a join: a report that names the host in two targets is still listed
        // once. The host is looked up in targets, which the indexer fills, so a report still in
        // the queue does not match.
        if (q.host)
            sql += " AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND t.host = " +
                   param(*q.host, "text") + ")";
        // Continues after the last row of the page before, and needs both halves of its key. After
        // (5000, 12) come (5000, 11) and (4999, 40), but not (5000, 13). With the time alone,
        // reports of the same millisecond would be skipped or repeated. The pair has to match the
        // ORDER BY below.
        if (q.beforeMs && q.beforeId) {
            std::string a = param(std::to_string(*q.beforeMs), "bigint");
            sql += " AND (r.received_ms, r.id) < (" + a + ", " + param(std::to_string(*q.beforeId), "bigint") + ")";
        }
        sql += " ORDER BY r.received_ms DESC, r.id DESC LIMIT " + param(std::to_string(q.limit), "int");
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            auto rows = t.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
            std::vector<Stored> out;
            for (const auto& row : rows) out.push_back(summary(row));
            // The result is complete in memory by now, so further queries may run on the same
            // transaction. Hosts are read with one query per report; one not yet indexed has no
            // targets rows and keeps an empty list here.
            for (Stored& r : out) r.hosts = hosts(t, r.id);
            return out;
        });
    }

    std::int64_t count() override {
        return reader_.run([](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            return t.exec("SELECT count(*) FROM reports")[0][0].as<std::int64_t>();
        });
    }

    // Reads a real table, so a database that answers but lacks the reports table, or the right to
    // read it, counts as unhealthy. An empty table is healthy. run() makes a broken connection
    // again first, so the answer turns true by itself when the database is back.
    bool healthy() override {
        try {
            return reader_.run([](pqxx::connection& c) {
                pqxx::nontransaction t(c);
                t.exec("SELECT 1 FROM reports LIMIT 1");
                return true;
            });
        } catch (const StoreUnavailable&) {
            return false;
        }
    }

    // Each chunk of reports with their grams in a transaction of its own (their other
    // derived rows go with them), then the hours' figures, each under the hours' lock.
    std::int64_t prune(std::int64_t beforeMs) override {
        const std::int64_t cut = deskPruneBeforeMs(beforeMs);
        return writer_.run([&](pqxx::connection& c) {
            std::int64_t total = 0;
            for (;;) {
                // A new transaction for each chunk: its commit releases the row locks and the
                // hours' lock, so the indexer gets its turn between two chunks and a failure later
                // keeps the chunks already removed.
                pqxx::work w(c);
                // In turn with the indexer's batches, which lock these reports' queue rows.
                w.exec_params("SELECT pg_advisory_xact_lock($1)", kHoursLock);
                // ids and systems run in step, one entry per report; gramIds and grams run in step
                // too, with one entry per gram. The pairing matters, because unnest() joins two
                // arrays by position.
                std::vector<std::string> ids, gramIds, grams, systems;
                for (const auto& row : w.exec_params("SELECT id, name, note, os FROM reports WHERE received_ms < $1"
                                                     " LIMIT $2 FOR UPDATE", cut, pruneChunk_)) {
                    ids.push_back(row[0].c_str());
                    systems.push_back(row[3].c_str());
                    // The grams are worked out again from the name and note, by the same function
                    // the indexer used, so that the rows can be deleted by their full key of gram
                    // and report instead of being searched for by report.
                    for (std::string& g : reportGrams(row[1].c_str(), row[2].c_str())) {
                        grams.push_back(std::move(g));
                        gramIds.push_back(row[0].c_str());
                    }
                }
                w.exec_params("DELETE FROM report_grams WHERE (gram, report_id) IN"
                              " (SELECT * FROM unnest($1::text[], $2::bigint[]))", textArray(grams), textArray(gramIds));
                w.exec_params("DELETE FROM report_systems WHERE (os, report_id) IN"
                              " (SELECT * FROM unnest($1::text[], $2::bigint[]))", textArray(systems), textArray(ids));
                w.exec_params("DELETE FROM reports WHERE id = ANY($1::bigint[])", textArray(ids));
                w.commit();
                total += static_cast<std::int64_t>(ids.size());
                // A chunk that is not full was the last. With chunks of 100, 250 old reports go as
                // 100, 100 and 50; 200 go as 100, 100 and an empty one that ends the loop.
                if (static_cast<int>(ids.size()) < pruneChunk_) break;
            }
            pqxx::work w(c);
            w.exec_params("SELECT pg_advisory_xact_lock($1)", kHoursLock);
            // The division rounds down, so the hour that contains the cut is kept whole: with the
            // cut in the middle of hour 100, hours up to 99 go and 100 stays.
            w.exec_params("DELETE FROM hour_figures WHERE hour < $1", cut / kHourMs);
            w.exec_params("DELETE FROM hour_counts WHERE hour < $1", cut / kHourMs);
            w.exec_params("DELETE FROM status_slots WHERE slot < $1", cut / kSlotMs);
            w.exec_params("DELETE FROM status_slot_reports WHERE slot < $1", cut / kSlotMs);
            w.exec_params("DELETE FROM status_hours WHERE hour < $1", cut / kSlotMs);
            w.exec_params("DELETE FROM status_networks WHERE received_ms < $1", cut);
            w.commit();
            return total;
        });
    }

    // One pass of the indexer, which does nothing unless this receiver leads. The work and the
    // removal from the queue are one transaction, so a pass that fails leaves its reports queued
    // for the next one. Leadership lives in indexer_'s session, and for that reason no other
    // method uses this connection.
    IndexPass indexBatch(std::size_t limit, const std::function<void()>& beforeCommit) override {
        return indexer_.run([&](pqxx::connection& c) {
            if (c.backendpid() != indexerPid_) {   // a new session: the lock went with the old one
                indexerPid_ = c.backendpid();
                leader_ = false;
            }
            // Tried without waiting, once per call until it succeeds. The block also ends the
            // nontransaction before the work below begins: a pqxx connection takes one transaction
            // at a time.
            if (!leader_) {
                pqxx::nontransaction t(c);
                leader_ = t.exec_params("SELECT pg_try_advisory_lock($1)", kIndexerLock)[0][0].as<bool>();
            }
            IndexPass pass;
            pass.leader = leader_;
            // The pass says that another receiver leads, and no report has been touched.
            if (!leader_) return pass;
            pqxx::work w(c);
            pass.indexed = indexIn(w, limit);
            // Runs with every row written but not yet committed; when it throws, the whole pass is
            // rolled back and the reports stay queued. The hours' lock and the connection's mutex
            // are still held, so a slow call keeps prune() waiting.
            if (beforeCommit) beforeCommit();
            w.commit();
            return pass;
        });
    }

    IndexBacklog indexBacklog() override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            // Both figures come from one statement and so from one snapshot: a count above zero
            // cannot stand beside a missing time. The oldest entry is the one with the lowest
            // report id, the order in which the indexer takes them. With an empty queue the second
            // cell is NULL and the time stays unset.
            auto row = t.exec("SELECT (SELECT COUNT(*) FROM unindexed),"
                              " (SELECT queued_ms FROM unindexed ORDER BY report_id LIMIT 1)")[0];
            IndexBacklog b;
            b.pending = row[0].as<std::int64_t>();
            if (!row[1].is_null()) b.oldestQueuedMs = row[1].as<std::int64_t>();
            return b;
        });
    }
    // The same queue: the desk's rows are derived in the same pass as the others, so neither can
    // lag behind the other.
    IndexBacklog deskIndexBacklog() override { return indexBacklog(); }

    StoreContents contents() override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            return contentsIn(t);
        });
    }

    // One REPEATABLE READ transaction: every page reads the snapshot of its first statement.
    void exportAll(std::size_t pageRows, const ExportSink& sink) override {
        // The reader's mutex is held until the last page, so other calls on reader_ wait for the
        // whole export, and a sink that called one of them on this store would wait for itself.
        reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            for (const auto& row : t.exec("SELECT name, token_sha256, created_ms FROM tokens ORDER BY id"))
                sink.token(TokenRecord{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::int64_t>()});
            for (const auto& row : t.exec("SELECT name, password_hash, created_ms FROM desk_users ORDER BY name"))
                sink.user(UserRecord{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::int64_t>()});
            // Starts below every possible id, so that the first page's id > after leaves none out.
            std::int64_t after = std::numeric_limits<std::int64_t>::min();
            // At least one row per page: with a limit of 0, an empty page would equal the limit
            // and the loop would go on for ever.
            const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(1, pageRows));
            std::vector<ReportRecord> rows;
            // Pages follow the last id seen instead of an offset, so a late page costs no more
            // than an early one. With 250 reports and pages of 100, the sink gets 100, 100 and 50.
            // With 200, a third query finds nothing; the sink is not called for it and the loop
            // ends.
            do {
                rows.clear();
                for (const auto& row : t.exec_params("SELECT id, receipt, received_ms, sender, user_agent, body FROM reports"
                                                     " WHERE id > $1 ORDER BY id LIMIT $2", after, limit)) {
                    after = row[0].as<std::int64_t>();
                    rows.push_back(ReportRecord{row[1].as<std::string>(), row[2].as<std::int64_t>(),
                                                row[3].as<std::string>(), row[4].as<std::string>(),
                                                pqxx::binarystring(row[5]).str()});
                }
                if (!rows.empty()) sink.reports(rows);
            } while (static_cast<std::int64_t>(rows.size()) == limit);
            t.commit();
            return 0;
        });
    }

    // The tables locked against other writers (readers go on) while the one transaction runs.
    void importAll(const std::function<bool(ImportBatch&)>& next) override {
        // Everything is in one transaction: next() is asked for batches until it returns false,
        // and an exception from it or from the database leaves the store as empty as it was.
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            // Locked before the check that the store is empty, so that no other receiver can write
            // a row between the check and the import.
            w.exec("LOCK TABLE reports, tokens, desk_users IN EXCLUSIVE MODE");
            refuseUnlessEmpty(contentsIn(w));
            const std::string queuedMs = std::to_string(nowMs());
            ImportBatch batch;
            for (;;) {
                batch.clear();
                if (!next(batch)) break;
                // The INSERT takes its values column by column in turn, so the add() calls of one
                // row must match the listed columns in number and order; one missing would shift
                // every value behind it into the wrong column. Numbers travel as text and are cast
                // by the type given here.
                InsertRows tokens("INSERT INTO tokens (name, token_sha256, created_ms)", {"text", "text", "bigint"});
                for (const TokenRecord& t : batch.tokens) tokens.add(t.name).add(t.sha256).add(std::to_string(t.createdMs));
                if (!tokens.empty()) tokens.run(w);
                InsertRows users("INSERT INTO desk_users (name, password_hash, created_ms)", {"text", "text", "bigint"});
                for (const UserRecord& u : batch.users)
                    users.add(u.name).add(u.passwordHash).add(std::to_string(u.createdMs));
                if (!users.empty()) users.run(w);
                // A batch may carry tokens and users alone; there is then no report to insert or
                // to queue.
                if (batch.reports.empty()) continue;
                InsertRows reports("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool,"
                                   " name, note, os, local_time, tz_minutes, duration_sec)",
                                   {"text", "bigint", "text", "text", "text", "bytea", "text", "text", "text", "text",
                                    "text", "int", "float8"},
                                   " RETURNING id");
                for (const auto& [receipt, in] : batch.reports) {
                    const Report& r = in.report;
                    reports.add(receipt).add(std::to_string(in.receivedMs)).add(in.sender).add(in.userAgent)
                        .add(in.bodyHash).add(hexBytes(in.body)).add(r.tool).add(r.name).add(r.note).add(r.os)
                        .add(r.localTime).add(std::to_string(r.tzMinutes)).add(number(r.durationSec));
                }
                // Imported reports are queued like received ones, and the indexer derives their
                // rows later. The ids come from the INSERT's RETURNING; their order does not
                // matter, since every queue row gets the same time.
                InsertRows queued("INSERT INTO unindexed (report_id, queued_ms)", {"bigint", "bigint"});
                for (const auto& row : reports.run(w)) queued.add(row[0].c_str()).add(queuedMs);
                queued.run(w);
            }
            w.commit();
            return 0;
        });
    }

    // Without alongside the token is inserted only when none of that name exists; with it, a
    // second one may stand beside the first, so that an old token goes on working until it is
    // revoked. False means the name was taken.
    bool addToken(const std::string& name, const std::string& hash, std::int64_t nowMs, bool alongside) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            // Two shells making a token of the same name at once take turns.
            w.exec("LOCK TABLE tokens IN SHARE ROW EXCLUSIVE MODE");
            // The check and the insert are one statement, yet two sessions could both find no such
            // name; the table lock above prevents that, as it conflicts with itself.
            auto res = w.exec_params("INSERT INTO tokens (name, token_sha256, created_ms) SELECT $1, $2, $3"
                                     " WHERE $4 OR NOT EXISTS (SELECT 1 FROM tokens WHERE name = $1)",
                                     name, hash, nowMs, alongside);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    // Returns how many tokens went. For one name with tokens made at 10, 20 and 30, keepNewest
    // removes two and leaves the one from 30; without it all three go. Of two made in the same
    // millisecond, the higher id counts as newer.
    int revokeToken(const std::string& name, bool keepNewest) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("DELETE FROM tokens WHERE name = $1 AND NOT ($2 AND id = (SELECT id FROM tokens"
                                     " WHERE name = $1 ORDER BY created_ms DESC, id DESC LIMIT 1))",
                                     name, keepNewest);
            w.commit();
            return static_cast<int>(res.affected_rows());
        });
    }
    std::vector<std::string> tokenHashes() override { return column("SELECT token_sha256 FROM tokens"); }
    std::vector<std::string> tokenNames() override { return column("SELECT DISTINCT name FROM tokens ORDER BY name"); }
    std::vector<TokenInfo> tokens() override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<TokenInfo> out;
            for (const auto& row : t.exec("SELECT name, created_ms FROM tokens ORDER BY name, created_ms, id"))
                out.push_back(TokenInfo{row[0].as<std::string>(), row[1].as<std::int64_t>()});
            return out;
        });
    }

    // An existing user is left as it is, password included, and the answer is false.
    bool addUser(const std::string& name, const std::string& passwordHash, std::int64_t nowMs) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("INSERT INTO desk_users (name, password_hash, created_ms) VALUES ($1, $2, $3)"
                                     " ON CONFLICT (name) DO NOTHING",
                                     name, passwordHash, nowMs);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    // The user's sessions end in the same transaction, so that nobody stays signed in on the old
    // password once the new one holds. False when there is no such user.
    bool setUserPassword(const std::string& name, const std::string& passwordHash) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("UPDATE desk_users SET password_hash = $1 WHERE name = $2", passwordHash, name);
            w.exec_params("DELETE FROM desk_sessions WHERE user_name = $1", name);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    bool removeUser(const std::string& name) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("DELETE FROM desk_users WHERE name = $1", name);   // the sessions go with it
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    std::optional<std::string> userPasswordHash(const std::string& name) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<std::string> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params("SELECT password_hash FROM desk_users WHERE name = $1", name);
            if (res.empty()) return std::nullopt;
            return res[0][0].as<std::string>();
        });
    }
    std::vector<std::string> userNames() override { return column("SELECT name FROM desk_users ORDER BY name"); }

    void addSession(const DeskSession& session) override {
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            // Old sessions are cleared whenever a new one is made, with its creation time taken as
            // now; there is no other clearing by time in this class. A session expiring at 5000 is
            // removed by one made at 5000.
            w.exec_params("DELETE FROM desk_sessions WHERE expires_ms <= $1", session.createdMs);
            w.exec_params("INSERT INTO desk_sessions (id_sha256, user_name, csrf, created_ms, expires_ms)"
                          " VALUES ($1, $2, $3, $4, $5)",
                          session.idHash, session.user, session.csrf, session.createdMs, session.expiresMs);
            w.commit();
            return 0;
        });
    }
    // Expired rows may still be in the table, so the time is checked here as well: a session that
    // expires at 5000 is found at 4999 and no longer at 5000, the same edge addSession() uses.
    std::optional<DeskSession> findSession(const std::string& idHash, std::int64_t nowMs) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<DeskSession> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params("SELECT id_sha256, user_name, csrf, created_ms, expires_ms FROM desk_sessions"
                                     " WHERE id_sha256 = $1 AND expires_ms > $2",
                                     idHash, nowMs);
            if (res.empty()) return std::nullopt;
            const auto& row = res[0];
            return DeskSession{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                               row[3].as<std::int64_t>(), row[4].as<std::int64_t>()};
        });
    }
    void endSession(const std::string& idHash) override {
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            w.exec_params("DELETE FROM desk_sessions WHERE id_sha256 = $1", idHash);
            w.commit();
            return 0;
        });
    }

    // Runs in two steps: deskNarrowing first looks for a small set of candidate reports, through
    // the callback that runs its queries, and then the list itself is read. REPEATABLE READ makes
    // both see the same snapshot, so a report cannot be pruned or indexed between them.
    // gramPostingsMax_ is handed on as the narrowing's limit.
    std::vector<DeskRow> deskList(const DeskQuery& query) override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            const DeskNarrowing narrowing =
                deskNarrowing(Dialect::Postgres, query, gramPostingsMax_, [&](const SqlText& q) { return rows(t, q); });
            // The candidates are few: each one's rows by its keys. (The planner, not knowing how
            // few, may hash the whole of reports instead.)
            if (narrowing.any()) t.exec("SET LOCAL enable_hashjoin = off; SET LOCAL enable_mergejoin = off");
            std::vector<DeskRow> out;
            for (const SqlRow& row : rows(t, deskListSql(Dialect::Postgres, query, narrowing)))
                out.push_back(deskRowFrom(row));
            return out;
        });
    }

    // One snapshot, so that the figures agree with each other.
    DeskOverview deskOverview(std::int64_t fromMs, std::int64_t toMs) override {
        const DeskHours hours = deskHoursOf(fromMs, toMs);
        return reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            // The hour rows are read whole and added up in deskOverviewFrom, not in SQL: avgs and
            // losses are packed lists of values in a bytea, which the database cannot merge. Both
            // queries take the same first and last hour.
            std::vector<HourRow> figures;
            const SqlText f = deskHourFiguresSql(hours);
            for (const auto& row : t.exec_params(numberedParams(f.sql), hours.first, hours.last)) {
                HourRow h;
                h.key = HourKey{row[0].as<std::int64_t>(), row[1].c_str(), row[2].c_str(), row[3].as<int>()};
                h.figures.series = row[4].as<std::int64_t>();
                h.figures.withLoss = row[5].as<std::int64_t>();
                h.figures.lookupFailed = row[6].as<std::int64_t>();
                unpackValues(pqxx::binarystring(row[7]).str(), h.figures.avgs);
                unpackValues(pqxx::binarystring(row[8]).str(), h.figures.losses);
                figures.push_back(std::move(h));
            }
            std::vector<CountRow> counts;
            const SqlText k = deskHourCountsSql(hours);
            for (const auto& row : t.exec_params(numberedParams(k.sql), hours.first, hours.last))
                counts.push_back(CountRow{CountKey{row[0].as<std::int64_t>(), row[1].as<int>(), row[2].c_str()},
                                          row[3].as<std::int64_t>()});
            return deskOverviewFrom(figures, counts);
        });
    }

    // Each in one snapshot, so that its figures agree with each other.
    std::vector<StatusRow> statusFigures(const StatusQuery& query) override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            StatusMerger merger(query);
            // Lives outside the loop body because r.avgs refers to bytes that must still be there
            // while merger.add() reads them; it is filled anew for each row, and is empty for a
            // NULL.
            std::string avgs;
            for (const auto& row : result(t, statusSlotsSql(query))) {
                StatusMerger::Row r;
                r.slot = row[0].as<std::int64_t>();
                // Host and kind are views into the query's result, made without a copy. The result
                // is gone when merger.rows() runs after the loop, so the merger must not hold on
                // to these views.
                r.host = std::string_view(row[1].c_str(), row[1].size());
                r.kind = std::string_view(row[2].c_str(), row[2].size());
                r.port = row[3].as<int>();
                r.net = row[4].as<std::int64_t>();
                r.reports = row[5].as<std::int64_t>();
                r.measured = row[6].as<std::int64_t>();
                r.withLoss = row[7].as<std::int64_t>();
                r.failed = row[8].as<std::int64_t>();
                r.lookupFailed = row[9].as<std::int64_t>();
                avgs = row[10].is_null() ? std::string() : pqxx::binarystring(row[10]).str();
                r.avgs = avgs;
                // The three percentiles may be NULL and then stay unset. The nested choice picks
                // the field by column: 11 is p50, 12 is p95 and 13 is p99.
                for (int col : {11, 12, 13})
                    if (!row[col].is_null()) (col == 11 ? r.p50 : col == 12 ? r.p95 : r.p99) = row[col].as<double>();
                merger.add(r);
            }
            return merger.rows();
        });
    }

    // Senders come from two places: the derived rows of indexed reports, then the stored bodies of
    // those still queued. An index pass writes the one and removes the other in a single commit,
    // so this snapshot sees each report on one side and not on both. The two loops fill the same
    // set, from which the counts are made at the end.
    std::vector<SenderCount> statusSenders(std::int64_t fromMs, std::int64_t toMs,
                                           const std::vector<std::string>& hosts) override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            SenderSet senders;
            for (const auto& row : result(t, statusSendersSql(fromMs, toMs, hosts)))
                senders.emplace(row[0].c_str(),
                                statusNetOf(row[1].is_null() ? std::nullopt
                                                             : std::optional<std::int64_t>(row[1].as<std::int64_t>()),
                                            row[2].c_str()),
                                row[3].c_str());
            for (const auto& row : result(t, statusUnindexedSql(fromMs, toMs)))
                if (const std::optional<Report> r = readStoredReport(pqxx::binarystring(row[1]).str()))
                    addSenders(*r, statusNet(networkOf(row[0].c_str())), row[0].c_str(), hosts, senders);
            return senderCountsFrom(senders);
        });
    }

    // Splits the span into whole slots, whose counts are read from the derived rows, and the edges
    // that do not fill a slot, which are counted on their own. The host counts of all the parts
    // are added up in one map.
    std::vector<HostCount> hostCounts(std::int64_t fromMs, std::int64_t toMs, std::int64_t& total) override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            const HostCountPlan plan = hostCountPlan(fromMs, toMs);
            std::map<std::string, std::int64_t> counts;
            // Reset first because the parts below add to it. It needs queries of its own: a report
            // with two targets counts for both hosts but is one report, so the hosts' sum would be
            // too high.
            total = 0;
            auto read = [&](const SqlText& hostsSql, const SqlText& totalSql) {
                for (const auto& row : result(t, hostsSql)) counts[row[0].c_str()] += row[1].as<std::int64_t>();
                total += result(t, totalSql)[0][0].as<std::int64_t>();
            };
            // A span too short to contain a whole slot leaves toSlot no higher than fromSlot, and
            // then the edges cover all of it.
            if (plan.toSlot > plan.fromSlot) read(slotHostCountsSql(plan), slotReportCountSql(plan));
            for (const auto& [from, to] : plan.edges) read(edgeHostCountsSql(from, to), edgeReportCountSql(from, to));
            return sortedHostCounts(counts);
        });
    }

    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>& nets) override {
        // Nothing to look up, so the database is not asked.
        if (nets.empty()) return {};
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<NetworkName> out;
            for (const auto& row : result(t, networkNamesSql(nets)))
                out.push_back(NetworkName{row[0].as<std::int64_t>(), row[1].c_str(), row[2].c_str()});
            return out;
        });
    }

private:
    // Reading and writing have separate connections because each serves one call at a time: a long
    // prune or import on writer_ does not hold up the desk's reads on reader_.
    Connection writer_, reader_;
    Connection indexer_;   // the indexer's session, which holds kIndexerLock while it is the one
    int indexerPid_ = 0;   // the backend of indexer_ that leader_ is about
    // Only touched inside indexer_.run, under that connection's mutex, together with indexerPid_.
    // The starting pid of 0 matches no backend, so the first pass looks for the lock afresh.
    bool leader_ = false;
    std::vector<std::unique_ptr<Connection>> committers_;   // one per commit thread
    int pruneChunk_;
    long long gramPostingsMax_;

    // Runs a query whose parameters are numbers or texts, all sent as text, and copies the result
    // into plain cells for the code shared with the other dialect. A NULL becomes an empty
    // optional, which keeps it apart from an empty text.
    template <class Tx>
    static std::vector<SqlRow> rows(Tx& t, const SqlText& q) {
        std::vector<std::string> params;
        for (const SqlParam& p : q.params) {
            if (auto i = std::get_if<std::int64_t>(&p))
                params.push_back(std::to_string(*i));
            else
                params.push_back(std::get<std::string>(p));
        }
        std::vector<SqlRow> out;
        for (const auto& row : t.exec_params(numberedParams(q.sql), pqxx::prepare::make_dynamic_params(params))) {
            SqlRow cells;
            for (const auto& field : row) {
                if (field.is_null())
                    cells.emplace_back(std::nullopt);
                else
                    cells.emplace_back(std::string(field.c_str(), field.size()));
            }
            out.push_back(std::move(cells));
        }
        return out;
    }

    // The database's name and this session's user, for the administrator's messages (the
    // address may hold a password).
    static std::string where(pqxx::connection& c) {
        return std::string("資料庫 ") + c.dbname() + "（使用者 " + c.username() + "）";
    }

    // Shared by migrate() and probeWrite(), so that an administrator gets the same advice either
    // way: the place, the problem, and the rights this user needs.
    static std::string writeRefusal(const std::string& place, const std::string& problem) {
        return "無法寫入" + place + "：" + problem + "。接收端不會這樣啟動：請授予這個使用者讀寫接收端資料表的權限"
               "（SELECT、INSERT、UPDATE、DELETE；建立或升級資料表時還要是它們的擁有者），或改用有權限的使用者，再啟動。";
    }

    // The database's refusals are caught here, inside run(), because run() would turn them into
    // StoreUnavailable, which reads as a passing failure. StoreRefused says instead that starting
    // again will not help until something is changed. A lost connection is not an sql_error and
    // still ends up as StoreUnavailable.
    void migrate(bool create) {
        writer_.run([&](pqxx::connection& c) {
            try {
                migrateOn(c, create);
            } catch (const pqxx::sql_error& e) {
                // Mostly no right to make or change the tables, or a session that only reads.
                throw StoreRefused(writeRefusal(where(c), e.what()));
            }
            return 0;
        });
    }

    // (A store already at this receiver's version is only read: a user with the rights to
    // the rows, not to the schema, can serve it.)
    void migrateOn(pqxx::connection& c, bool create) {
        // All missing steps run in one transaction together with their version numbers, so a step
        // that fails leaves the schema exactly as it was found.
        pqxx::work w(c);
        // Taken before the version is read: a receiver that waited here then finds the schema
        // already migrated by the first one and has nothing left to do. The lock goes with the
        // transaction.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        if (w.exec("SELECT to_regclass('schema_version') IS NULL")[0][0].as<bool>()) {
            // Without create, a database that has no schema_version is refused instead of filled,
            // so a mistyped name does not quietly start a second, empty store.
            if (!create)
                throw StoreRefused(where(c) + " 裡沒有接收端的資料表：請確認 --database 沒有打錯。新的資料庫只由 serve "
                                   "第一次啟動時建立；確定要在這裡建立，請加上 --create");
            w.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
        }
        auto res = w.exec("SELECT version FROM schema_version");
        // The version is the number of steps already applied. A table without a row counts as 0
        // and gets its row here, because the steps below only update it.
        std::size_t version = res.empty() ? 0 : res[0][0].as<std::size_t>();
        if (res.empty()) w.exec("INSERT INTO schema_version VALUES (0)");
        const auto& steps = migrations(Dialect::Postgres);
        // More steps applied than this receiver knows: it stops instead of working on tables whose
        // shape it cannot tell.
        if (version > steps.size()) throw StoreUnavailable("the database is from a newer receiver");
        // steps[i] leads from version i to i + 1. At version 3 with five steps, steps[3] and
        // steps[4] run and the version ends at 5. A new step therefore belongs at the end of the
        // list; one put in the middle would shift the numbers of those after it.
        for (std::size_t i = version; i < steps.size(); ++i) {
            const auto started = std::chrono::steady_clock::now();
            w.exec(steps[i]);
            w.exec_params("UPDATE schema_version SET version = $1", static_cast<int>(i + 1));
            logMigration(i, started);
        }
        w.commit();
    }

    // A session that may write, the rights to read and write every table of the receiver,
    // and a real write (the schema version written again as it is) committed.
    void probeWrite() override {
        // Set inside the transaction and thrown after it, so that all three ways to fail give the
        // same kind of message. An empty text at the end means the write was committed.
        std::string problem;
        std::string place;
        writer_.run([&](pqxx::connection& c) {
            place = where(c);
            try {
                pqxx::work w(c);
                // Asked first because a read-only session can hold every right on the tables and
                // still fail at the write; the administrator then gets the real reason.
                if (w.exec("SHOW transaction_read_only")[0][0].as<std::string>() == "on") {
                    problem = "這個連線只能讀取（唯讀的資料庫或備援伺服器）";
                    return 0;
                }
                // Lists the tables on which at least one of the four rights is missing: a user who
                // may do everything except DELETE on tokens gets tokens named. A table that does
                // not exist gives no row.
                auto missing = w.exec(
                    "SELECT c.relname FROM pg_class c WHERE c.relkind = 'r'"
                    " AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
                    " AND c.relname IN ('reports', 'targets', 'series', 'series_groups', 'recent_bodies', 'tokens',"
                    " 'desk_users', 'desk_sessions', 'unindexed', 'report_summaries', 'report_grams', 'report_systems',"
                    " 'systems', 'hour_figures', 'hour_counts', 'status_slots', 'status_hours', 'status_slot_reports',"
                    " 'status_networks', 'alerts', 'alert_outbox', 'schema_version')"
                    " AND NOT (has_table_privilege(c.oid, 'SELECT') AND has_table_privilege(c.oid, 'INSERT')"
                    " AND has_table_privilege(c.oid, 'UPDATE') AND has_table_privilege(c.oid, 'DELETE')) ORDER BY 1");
                if (!missing.empty()) {
                    std::string tables;
                    for (const auto& row : missing) tables += (tables.empty() ? "" : ", ") + row[0].as<std::string>();
                    problem = "沒有讀寫這些資料表的權限：" + tables;
                    return 0;
                }
                w.exec("UPDATE schema_version SET version = version");
                w.commit();
            } catch (const pqxx::sql_error& e) {
                problem = e.what();
            }
            return 0;
        });
        if (!problem.empty()) throw StoreRefused(writeRefusal(place, problem));
    }

    using Receipts = std::map<std::pair<std::string, std::string>, std::string>;   // (body hash, sender)

    // The batch's turn at its bodies, then the earliest receipts of those bodies since
    // dedupSinceMs, and the retry rule's old rows removed.
    static Receipts earlierReceipts(pqxx::work& w, const std::vector<const Incoming*>& batch, std::int64_t dedupSinceMs) {
        // Receivers sharing the database take turns per body (locks taken in one order, so
        // two batches never wait for each other in a circle); a retry that reaches another
        // receiver at the same moment then still finds the first one.
        std::string hashes = "{";
        // The hashes are joined without quotes, which an array literal allows for plain hex
        // digits.
        for (std::size_t i = 0; i < batch.size(); ++i) hashes += (i ? "," : "") + batch[i]->bodyHash;
        hashes += "}";
        // The lock's key is the first 16 hex digits of the hash read as a 64-bit number, so a hash
        // that begins 00000000000000ff gives 255. Two bodies that share those digits merely take
        // turns without need. The locks last until the commit and are taken in a statement of
        // their own: the SELECT after it has a newer snapshot and sees what the receiver ahead has
        // committed.
        w.exec_params("SELECT pg_advisory_xact_lock(k) FROM (SELECT DISTINCT ('x' || substr(h, 1, 16))::bit(64)::bigint"
                      " AS k FROM unnest($1::text[]) AS h ORDER BY k) AS keys",
                      hashes);
        // Keyed by body and sender, so the same body from another sender is not taken for a retry.
        // Rows arrive with the highest report id first and later ones overwrite: with reports 9
        // and 5 for one key, 5's receipt remains.
        Receipts earlier;
        for (const auto& row : w.exec_params("SELECT body_sha256, sender, receipt FROM recent_bodies"
                                             " WHERE body_sha256 = ANY($1::text[]) AND received_ms >= $2"
                                             " ORDER BY report_id DESC",
                                             hashes, dedupSinceMs))
            earlier[{row[0].c_str(), row[1].c_str()}] = row[2].c_str();   // the oldest wins
        // The rows well past the window (see kRecentMarginMs); rows another commit is
        // removing are left to it.
        w.exec_params("DELETE FROM recent_bodies WHERE report_id IN (SELECT report_id FROM recent_bodies"
                      " WHERE received_ms < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
                      dedupSinceMs - kRecentMarginMs, recentForgetLimit(batch.size()));
        return earlier;
    }

    // One batch in a handful of statements, whatever its size: the reports, their retry rows
    // (not for a report received before the window: no retry can reach it) and their places
    // in the indexer's queue.
    static std::vector<Committed> insertBatch(pqxx::work& w, const std::vector<const Incoming*>& batch,
                                              std::int64_t dedupSinceMs) {
        // Has to come first: it takes the locks on the bodies, and everything below relies on no
        // other receiver storing the same bodies until this transaction ends.
        const Receipts earlier = earlierReceipts(w, batch, dedupSinceMs);
        std::vector<Committed> out(batch.size());
        // planRetries asks the function for the receipt a report was given earlier, if any.
        // plan.fresh then holds the positions in the batch that are to get a row of their own.
        const RetryPlan plan = planRetries(
            batch,
            [&](const Incoming& in) -> std::optional<std::string> {
                auto it = earlier.find({in.bodyHash, in.sender});
                if (it == earlier.end()) return std::nullopt;
                return it->second;
            },
            out);
        const std::vector<std::size_t>& fresh = plan.fresh;

        // Reports, drawing receipts again for the few that were taken already.
        std::map<std::string, std::int64_t> ids;
        // The function stores the reports at the given positions and returns those whose receipt
        // was already in the table. ON CONFLICT DO NOTHING leaves such a row out of RETURNING,
        // which is how it is noticed, without an error that would break the transaction.
        drawReceipts(fresh, out, [&](const std::vector<std::size_t>& pending) {
            InsertRows rows("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec)",
                      {"text", "bigint", "text", "text", "text", "bytea", "text", "text", "text", "text", "text",
                       "int", "float8"},
                      " ON CONFLICT (receipt) DO NOTHING RETURNING receipt, id");
            for (std::size_t i : pending) {
                const Incoming* in = batch[i];
                const Report& r = in->report;
                rows.add(out[i].receipt).add(std::to_string(in->receivedMs)).add(in->sender).add(in->userAgent)
                    .add(in->bodyHash).add(hexBytes(in->body)).add(r.tool).add(r.name).add(r.note).add(r.os)
                    .add(r.localTime).add(std::to_string(r.tzMinutes)).add(number(r.durationSec));
            }
            // Matched by receipt, not by position: rows skipped for a conflict are missing from
            // the result, so the n-th row need not belong to the n-th report.
            for (const auto& row : rows.run(w)) ids[row[0].c_str()] = row[1].as<std::int64_t>();
            std::vector<std::size_t> taken;
            for (std::size_t i : pending)
                if (!ids.count(out[i].receipt)) taken.push_back(i);
            return taken;
        });

        InsertRows recent("INSERT INTO recent_bodies (report_id, body_sha256, sender, received_ms, receipt)",
                    {"bigint", "text", "text", "bigint", "text"});
        InsertRows queued("INSERT INTO unindexed (report_id, queued_ms)", {"bigint", "bigint"});
        const std::string queuedMs = std::to_string(nowMs());
        for (std::size_t i : fresh) {
            // at() relies on every fresh report having a row by now; a missing one throws, and the
            // batch is rolled back instead of being answered with a receipt that was never stored.
            const std::string id = std::to_string(ids.at(out[i].receipt));
            // A report exactly at dedupSinceMs still gets its retry row, the same edge that
            // earlierReceipts() reads with.
            if (batch[i]->receivedMs >= dedupSinceMs)
                recent.add(id).add(batch[i]->bodyHash).add(batch[i]->sender)
                    .add(std::to_string(batch[i]->receivedMs)).add(out[i].receipt);
            queued.add(id).add(queuedMs);
        }
        if (!recent.empty()) recent.run(w);
        if (!queued.empty()) queued.run(w);
        // Comes last, when the fresh reports have their final receipts: a receipt drawn again
        // above would otherwise not reach its copies.
        answerCopies(plan, out);
        return out;
    }

    // Up to limit queued reports indexed in w (see indexBatch): those whose queue rows this
    // transaction removed, so that two transactions never derive the same report's hours.
    std::size_t indexIn(pqxx::work& w, std::size_t limit) const {
        // Taken before any queue row is locked, the order prune() follows too, so the two cannot
        // wait for each other in a circle. It is held until the commit, because the hours are
        // read, merged and written back in between.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kHoursLock);
        std::vector<std::string> picked;
        for (const auto& row : w.exec_params("SELECT report_id FROM unindexed ORDER BY report_id LIMIT $1"
                                             " FOR UPDATE SKIP LOCKED", static_cast<std::int64_t>(limit)))
            picked.push_back(row[0].c_str());
        if (picked.empty()) return 0;
        const std::string ids = textArray(picked);
        // A report can be queued again after it was indexed. Its own rows are then derived anew,
        // but figures already added to an hour or slot cannot be added twice. The summaries being
        // deleted tell which reports those are.
        std::set<std::int64_t> before;   // indexed before: their hours have them already
        std::set<std::int64_t> inSlots;  // their slots have them already
        for (const auto& row : w.exec_params("DELETE FROM report_summaries WHERE report_id = ANY($1::bigint[])"
                                             " RETURNING report_id, in_slots", ids)) {
            before.insert(row[0].as<std::int64_t>());
            // Tracked apart from the hours: a report whose summary says in_slots = 0 has its hours
            // already but still has to be added to the slots.
            if (row[1].as<int>() != 0) inSlots.insert(row[0].as<std::int64_t>());
        }
        w.exec_params("DELETE FROM series WHERE report_id = ANY($1::bigint[])", ids);
        w.exec_params("DELETE FROM targets WHERE report_id = ANY($1::bigint[])", ids);

        // Copied in: the rows keyed by report were removed above; the texts' rows, see addTexts.
        CopyRows summaries("report_summaries", {"report_id", "worst_loss", "failed", "lookup_failed", "hosts",
                                                "received_ms", "asn", "as_name", "country", "net_kind", "in_slots"});
        TextRows fresh, again;   // the texts' rows of reports new to the indexer, and of those indexed before
        std::set<std::string> systems;
        CopyRows targets("targets", {"report_id", "position", "host", "dns_ok", "dns_ms", "dns_ip", "dns_err"});
        CopyRows series("series", {"report_id", "target_position", "position", "kind", "port", "sent", "ok", "min_ms",
                                   "avg_ms", "max_ms", "jitter_ms", "err", "received_ms", "hour", "host"});
        std::set<std::tuple<std::string, std::string, int>> groups;   // in one order: no deadlock
        std::map<HourKey, HourFigures> figures;
        std::map<CountKey, std::int64_t> counts;
        SlotAdditions slots;
        // Counts reports read, including those whose body cannot be parsed; they leave the queue
        // as well and would otherwise be tried in every pass.
        std::size_t n = 0;
        for (const auto& row : w.exec_params("SELECT r.id, r.received_ms, r.name, r.note, r.os, r.body, r.sender FROM reports r"
                                             " WHERE r.id = ANY($1::bigint[]) ORDER BY r.id", ids)) {
            ++n;
            const std::int64_t reportId = row[0].as<std::int64_t>();
            const std::int64_t receivedMs = row[1].as<std::int64_t>();
            const std::string id = row[0].c_str();
            const bool indexedBefore = before.count(reportId) > 0;
            // Sorted by whether the report was indexed before, because addTexts() first deletes
            // the old rows of those in again, while those in fresh normally have none.
            TextRows& texts = indexedBefore ? again : fresh;
            for (std::string& g : reportGrams(row[2].c_str(), row[3].c_str())) texts.grams.emplace_back(std::move(g), id);
            texts.systems.emplace_back(row[4].c_str(), id);
            systems.insert(row[4].c_str());
            const std::optional<Report> parsed = readStoredReport(pqxx::binarystring(row[5]).str());
            if (!parsed) {
                logWarning("indexer: report %lld has a body that does not read back; only its texts are indexed",
                         static_cast<long long>(reportId));
                // Skipped after its grams and its system were noted, so the report can still be
                // found by its texts; it gets no summary, targets, series or figures.
                continue;
            }
            const Report& r = *parsed;
            const ReportSummary sum = summarize(r);
            const Network net = networkOf(row[6].c_str());
            summaries.add(id).add(sum.worstLoss).add(sum.failed ? "1" : "0").add(sum.lookupFailed ? "1" : "0")
                .add(sum.hosts).add(std::to_string(receivedMs));
            // A network without a number is stored as NULL, the case that get() and
            // statusSenders() test for when they read it back.
            if (net.asn)
                summaries.add(std::to_string(net.asn));
            else
                summaries.null();
            // The closing 1 is in_slots: once this pass commits, the report is in the slots,
            // either from before or through addToSlots() below. The next pass over it reads the
            // flag and leaves the slots alone.
            summaries.add(net.asName).add(net.country).add(std::string(netKindColumn(net.kind))).add("1");
            for (std::size_t t = 0; t < r.targets.size(); ++t) {
                const Target& target = r.targets[t];
                targets.add(id).add(std::to_string(t)).add(target.host).add(target.dnsOk ? "true" : "false")
                    .add(number(target.dnsMs)).add(target.dnsIp).add(target.dnsErr);
                for (std::size_t k = 0; k < target.series.size(); ++k) {
                    const Series& x = target.series[k];
                    // host, received_ms and hour are repeated in every series row. The positions t
                    // and k follow the report's own order, and measurements that are missing go in
                    // as NULL through the optional overload of add().
                    series.add(id).add(std::to_string(t)).add(std::to_string(k)).add(x.tcp ? "tcp" : "icmp")
                        .add(std::to_string(x.port)).add(std::to_string(x.sent)).add(std::to_string(x.ok))
                        .add(x.minMs).add(x.avgMs).add(x.maxMs).add(x.jitterMs).add(x.err)
                        .add(std::to_string(receivedMs)).add(std::to_string(receivedMs / kHourMs)).add(target.host);
                    groups.emplace(target.host, x.tcp ? "tcp" : "icmp", x.port);
                }
            }
            // Hours and slots are decided separately. A new report goes into both; one indexed
            // before with its slots done goes into neither; one with in_slots = 0 goes into the
            // slots alone.
            if (!indexedBefore) addToHours(r, receivedMs, figures, counts);
            if (!inSlots.count(reportId)) addToSlots(r, receivedMs, statusNet(net), slots);
            noteNetwork(net, receivedMs, slots);
        }
        // Empty sets are left out, as after a batch in which no body could be read.
        for (CopyRows* rows : {&summaries, &targets, &series})
            if (!rows->empty()) rows->run(w);
        addTexts(w, fresh, again);
        // Hosts, kinds, ports and systems recur in nearly every batch, so a row that exists is the
        // normal case and is passed over. The std::set gives the rows in sorted order.
        InsertRows newSystems("INSERT INTO systems (os)", {"text"}, " ON CONFLICT DO NOTHING");
        for (const std::string& os : systems) newSystems.add(os);
        if (!newSystems.empty()) newSystems.run(w);
        InsertRows newGroups("INSERT INTO series_groups (host, kind, port)", {"text", "text", "int"}, " ON CONFLICT DO NOTHING");
        for (const auto& [host, kind, port] : groups) newGroups.add(host).add(kind).add(std::to_string(port));
        if (!newGroups.empty()) newGroups.run(w);
        addHours(w, figures, counts);
        addSlots(w, slots);
        // Last, but in the same transaction as everything derived above: either the reports are
        // indexed and out of the queue, or neither has happened.
        w.exec_params("DELETE FROM unindexed WHERE report_id = ANY($1::bigint[])", ids);
        return n;
    }

    // A batch's gram and system rows, (text, report id) each.
    struct TextRows {
        std::vector<std::pair<std::string, std::string>> grams, systems;
        bool empty() const { return grams.empty() && systems.empty(); }
    };
    // Holds a reference to the rows, so the TextRows it was made from has to outlive it. The
    // callers here pass ones that last for the whole batch.
    struct TextTable {
        const char *name, *column;
        const std::vector<std::pair<std::string, std::string>>& rows;
    };
    // Lets the deleting, the copying and the adding treat both tables alike; a third table of
    // texts would be added here and in TextRows.
    static std::array<TextTable, 2> textTables(const TextRows& r) {
        return {TextTable{"report_grams", "gram", r.grams}, TextTable{"report_systems", "os", r.systems}};
    }

    // A report's texts are its own for good, so the rows of its id there already (left by an
    // earlier pass over it) are the same rows. Those of the reports indexed before are
    // removed, then every row is copied in, the cheapest way; when some are there after all
    // (the copy refused as a whole: a report queued again without its summary, a table
    // restored without the others), they are added where missing instead.
    static void addTexts(pqxx::work& w, const TextRows& fresh, const TextRows& again) {
        if (fresh.empty() && again.empty()) return;
        try {
            // A savepoint: after an error PostgreSQL refuses every further statement of a
            // transaction, and without it a single duplicate would cost the whole batch. s is
            // destroyed on the way to the catch, which rolls back to the savepoint, its deletes
            // included, and leaves w usable for the slower way.
            pqxx::subtransaction s(w, "texts");
            for (const TextTable& t : textTables(again)) {
                std::vector<std::string> texts, ids;
                for (const auto& [text, id] : t.rows) {
                    texts.push_back(text);
                    ids.push_back(id);
                }
                if (!ids.empty())
                    s.exec_params(std::string("DELETE FROM ") + t.name + " WHERE (" + t.column + ", report_id) IN"
                                  " (SELECT * FROM unnest($1::text[], $2::bigint[]))", textArray(texts), textArray(ids));
            }
            // The rows of both groups are copied after the deletes, since one key that is still
            // there makes the whole COPY fail.
            for (const TextRows* rows : {&again, &fresh})
                for (const TextTable& t : textTables(*rows)) {
                    CopyRows copy(t.name, {t.column, "report_id"});
                    for (const auto& [text, id] : t.rows) copy.add(text).add(id);
                    if (!copy.empty()) copy.run(s);
                }
            s.commit();
            return;
        } catch (const pqxx::unique_violation&) {
            logInfo("indexer: reports of the batch had text rows already; the missing ones added");
        }
        // Reached only after the rollback, so nothing of the attempt is left: the old rows of
        // again are back, and only what is missing is added to either group.
        addMissingTexts(w, again);
        addMissingTexts(w, fresh);
    }
    static void addMissingTexts(pqxx::work& w, const TextRows& rows) {
        for (const TextTable& t : textTables(rows)) {
            InsertRows add(std::string("INSERT INTO ") + t.name + " (" + t.column + ", report_id)", {"text", "bigint"},
                           " ON CONFLICT DO NOTHING");
            for (const auto& [text, id] : t.rows) add.add(text).add(id);
            if (!add.empty()) add.run(w);
        }
    }

    // The batch's additions to the hours: the rows of its hosts, kinds and ports read, merged
    // and written back, one statement each way; the counts added in one statement.
    static void addHours(pqxx::work& w, std::map<HourKey, HourFigures>& figures,
                         const std::map<CountKey, std::int64_t>& counts) {
        if (!figures.empty()) {
            // Four columns in step, one entry per key, which unnest() joins into rows; the JOIN
            // then fetches exactly the stored hours this batch touches.
            std::vector<std::string> hours, hosts, kinds, ports;
            for (const auto& kv : figures) {
                hours.push_back(std::to_string(kv.first.hour));
                hosts.push_back(kv.first.host);
                kinds.push_back(kv.first.kind);
                ports.push_back(std::to_string(kv.first.port));
            }
            for (const auto& row : w.exec_params(
                     "SELECT f.hour, f.host, f.kind, f.port, f.series, f.with_loss, f.lookup_failed, f.avgs, f.losses"
                     " FROM hour_figures f JOIN unnest($1::bigint[], $2::text[], $3::text[], $4::int[]) k (hour, host,"
                     " kind, port) USING (hour, host, kind, port)",
                     textArray(hours), textArray(hosts), textArray(kinds), textArray(ports))) {
                // The key was in the batch, so this finds its entry and the stored figures are
                // merged into the batch's. A key without a stored row has nothing to merge and is
                // inserted as it stands.
                HourFigures& f = figures[HourKey{row[0].as<std::int64_t>(), row[1].c_str(), row[2].c_str(), row[3].as<int>()}];
                f.series += row[4].as<std::int64_t>();
                f.withLoss += row[5].as<std::int64_t>();
                f.lookupFailed += row[6].as<std::int64_t>();
                unpackValues(pqxx::binarystring(row[7]).str(), f.avgs);
                unpackValues(pqxx::binarystring(row[8]).str(), f.losses);
            }
            // Writes totals, not additions. With 40 series stored and 3 in the batch, f.series is
            // 43 by now and replaces the 40; adding it to the stored value would give 83. This is
            // correct only while no one else changes the row between the read and the write, which
            // the hours' lock held by indexIn() ensures.
            InsertRows write("INSERT INTO hour_figures (hour, host, kind, port, series, with_loss, lookup_failed, avgs,"
                             " losses)",
                             {"bigint", "text", "text", "int", "bigint", "bigint", "bigint", "bytea", "bytea"},
                             " ON CONFLICT (hour, host, kind, port) DO UPDATE SET series = EXCLUDED.series,"
                             " with_loss = EXCLUDED.with_loss, lookup_failed = EXCLUDED.lookup_failed,"
                             " avgs = EXCLUDED.avgs, losses = EXCLUDED.losses");
            for (const auto& [k, f] : figures)
                write.add(std::to_string(k.hour)).add(k.host).add(k.kind).add(std::to_string(k.port))
                    .add(std::to_string(f.series)).add(std::to_string(f.withLoss)).add(std::to_string(f.lookupFailed))
                    .add(hexBytes(packValues(f.avgs))).add(hexBytes(packValues(f.losses)));
            write.run(w);
        }
        if (!counts.empty()) {
            // Plain numbers need no reading first: with 40 stored and 3 in the batch, the database
            // adds the 3 itself. EXCLUDED is the batch's part here, unlike in the figures above,
            // where it is the total.
            InsertRows add("INSERT INTO hour_counts (hour, what, key, reports)", {"bigint", "int", "text", "bigint"},
                           " ON CONFLICT (hour, what, key) DO UPDATE SET reports = hour_counts.reports + EXCLUDED.reports");
            for (const auto& [k, n] : counts)
                add.add(std::to_string(k.hour)).add(std::to_string(k.what)).add(k.key).add(std::to_string(n));
            add.run(w);
        }
    }

    // The batch's additions to the slots (and hours): the rows of its keys read, merged and
    // written back with their percentiles, one statement each way; hours has its net column
    // left out (every network together).
    static void mergeRows(pqxx::work& w, const char* table, const char* unit, std::map<SlotKey, SlotFigures>& rows,
                          bool perNet) {
        if (rows.empty()) return;
        const std::string t = table, u = unit;
        std::vector<std::string> units, hosts, kinds, ports, nets;
        for (const auto& kv : rows) {
            units.push_back(std::to_string(kv.first.slot));
            hosts.push_back(kv.first.series.host);
            kinds.push_back(kv.first.series.kind);
            ports.push_back(std::to_string(kv.first.series.port));
            nets.push_back(std::to_string(kv.first.net));
        }
        // Used for the join, the column list and the conflict target alike, so the three cannot
        // drift apart. For the slots it ends in net, for the hours in port.
        const std::string keys = u + ", host, kind, port" + (perNet ? ", net" : "");
        // The parameters keep their net column in both cases; without perNet it is simply not part
        // of USING. The -2 selected in its place becomes the key's net, so the hours' keys must
        // carry that same value: with another, the lookup below would make a second entry instead
        // of finding the batch's.
        for (const auto& row : w.exec_params(
                 "SELECT f." + u + ", f.host, f.kind, f.port, " + (perNet ? "f.net" : "-2") +
                     ", f.reports, f.measured, f.with_loss, f.failed, f.lookup_failed, f.avgs FROM " + t +
                     " f JOIN unnest($1::bigint[], $2::text[], $3::text[], $4::int[], $5::bigint[]) k (" + u +
                     ", host, kind, port, net) USING (" + keys + ")",
                 textArray(units), textArray(hosts), textArray(kinds), textArray(ports), textArray(nets))) {
            SlotFigures& f = rows[SlotKey{row[0].as<std::int64_t>(), SeriesKey{row[1].c_str(), row[2].c_str(), row[3].as<int>()},
                                          row[4].as<std::int64_t>()}];
            f.reports += row[5].as<std::int64_t>();
            f.measured += row[6].as<std::int64_t>();
            f.withLoss += row[7].as<std::int64_t>();
            f.failed += row[8].as<std::int64_t>();
            f.lookupFailed += row[9].as<std::int64_t>();
            unpackValues(pqxx::binarystring(row[10]).str(), f.avgs);
        }
        // One type per column, in the order of the INSERT: 14 with the network and 13 without. The
        // net goes in fifth, here and in the add() calls below.
        std::vector<const char*> types = {"bigint", "text", "text", "int"};
        if (perNet) types.push_back("bigint");
        for (const char* type : {"bigint", "bigint", "bigint", "bigint", "bigint", "bytea", "float8", "float8", "float8"})
            types.push_back(type);
        InsertRows write("INSERT INTO " + t + " (" + keys + ", reports, measured, with_loss, failed, lookup_failed, avgs,"
                         " p50, p95, p99)",
                         types,
                         " ON CONFLICT (" + keys + ") DO UPDATE SET reports = EXCLUDED.reports,"
                         " measured = EXCLUDED.measured, with_loss = EXCLUDED.with_loss, failed = EXCLUDED.failed,"
                         " lookup_failed = EXCLUDED.lookup_failed, avgs = EXCLUDED.avgs, p50 = EXCLUDED.p50,"
                         " p95 = EXCLUDED.p95, p99 = EXCLUDED.p99");
        for (const auto& [k, f] : rows) {
            write.add(std::to_string(k.slot)).add(k.series.host).add(k.series.kind).add(std::to_string(k.series.port));
            if (perNet) write.add(std::to_string(k.net));
            write.add(std::to_string(f.reports)).add(std::to_string(f.measured)).add(std::to_string(f.withLoss))
                .add(std::to_string(f.failed)).add(std::to_string(f.lookupFailed)).add(hexBytes(packValues(f.avgs)))
                .add(nearestRank(f.avgs, 50)).add(nearestRank(f.avgs, 95)).add(nearestRank(f.avgs, 99));
        }
        write.run(w);
    }

    // The batch's additions: slot and hour rows, the slots' report counts and the networks'
    // names, one statement each.
    static void addSlots(pqxx::work& w, SlotAdditions& slots) {
        // The same merge twice: per network for the slots, and over all networks for the hours.
        // Both need the hours' lock, since they read totals and write them back.
        mergeRows(w, "status_slots", "slot", slots.slots, true);
        mergeRows(w, "status_hours", "hour", slots.hours, false);
        if (!slots.reports.empty()) {
            InsertRows add("INSERT INTO status_slot_reports (slot, reports)", {"bigint", "bigint"},
                           " ON CONFLICT (slot) DO UPDATE SET reports = status_slot_reports.reports + EXCLUDED.reports");
            for (const auto& [slot, n] : slots.reports) add.add(std::to_string(slot)).add(std::to_string(n));
            add.run(w);
        }
        if (!slots.networks.empty()) {
            // The latest sighting gives a network its name and country. With 500 stored, a batch
            // that saw it at 400 changes nothing, while one at 500 or later overwrites it; an old
            // report indexed late cannot bring back an outdated name.
            InsertRows names("INSERT INTO status_networks (net, as_name, country, received_ms)",
                             {"bigint", "text", "text", "bigint"},
                             " ON CONFLICT (net) DO UPDATE SET as_name = EXCLUDED.as_name, country = EXCLUDED.country,"
                             " received_ms = EXCLUDED.received_ms WHERE EXCLUDED.received_ms >= status_networks.received_ms");
            for (const auto& [net, seen] : slots.networks)
                names.add(std::to_string(net)).add(seen.asName).add(seen.country).add(std::to_string(seen.receivedMs));
            names.run(w);
        }
    }

    // Passes parameters as rows() does but returns the result itself, for callers that read binary
    // columns or test for NULL on their own.
    template <class Tx>
    static pqxx::result result(Tx& t, const SqlText& q) {
        std::vector<std::string> params;
        for (const SqlParam& p : q.params) {
            if (auto i = std::get_if<std::int64_t>(&p))
                params.push_back(std::to_string(*i));
            else
                params.push_back(std::get<std::string>(p));
        }
        return t.exec_params(numberedParams(q.sql), pqxx::prepare::make_dynamic_params(params));
    }

    // Takes any kind of transaction, so that importAll() can ask inside its own, under the table
    // locks, and contents() in a read-only one. The three counts are one statement and one
    // snapshot.
    static StoreContents contentsIn(pqxx::transaction_base& t) {
        const auto row = t.exec("SELECT (SELECT count(*) FROM reports), (SELECT count(*) FROM tokens),"
                                " (SELECT count(*) FROM desk_users)")[0];
        return StoreContents{row[0].as<std::int64_t>(), row[1].as<std::int64_t>(), row[2].as<std::int64_t>()};
    }

    // In the order of the report's targets. A host named in two targets appears twice; a report
    // not yet indexed gives an empty list.
    template <class Tx>
    static std::vector<std::string> hosts(Tx& t, std::int64_t id) {
        std::vector<std::string> out;
        for (const auto& row : t.exec_params("SELECT host FROM targets WHERE report_id = $1 ORDER BY position", id))
            out.push_back(row[0].c_str());
        return out;
    }

    // For statements without parameters: the callers above pass fixed texts of their own. Only the
    // first column is read, and it must not be NULL.
    std::vector<std::string> column(const char* sql) {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<std::string> out;
            for (const auto& row : t.exec(sql)) out.push_back(row[0].as<std::string>());
            return out;
        });
    }
};

}  // namespace

// Returns a store whose schema is up to date and, when options.check is set, whose rights have
// been tried with a real write. It throws StoreRefused when the administrator has to change
// something and StoreUnavailable when the database cannot be reached or is newer than this
// receiver.
std::unique_ptr<Store> openPostgresStore(const std::string& url, const StoreSettings& settings,
                                         const OpenOptions& options) {
    return std::make_unique<PostgresStore>(url, settings, options);
}

}  // namespace receiver
