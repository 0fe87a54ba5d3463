// The embedded store: one SQLite file, WAL, every commit synced (synchronous=FULL).
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "intake/receipts.h"
#include "intake/validation.h"
#include "store/derived.h"
#include "store/rules.h"
#include "store/sqlite/checkpoints.h"
#include "store/sqlite/statement.h"
#include "store/schema.h"
#include "store/slots.h"
#include "store/store.h"
#include "store/desk_sql.h"
#include "util/clock.h"
#include "util/log.h"

namespace receiver {
namespace {

using namespace sqlite;

// What the administrator is told when the file cannot be served.
std::string damagedText(const std::string& path, const std::string& detail) {
    return path + " 已損壞（" + detail + "）。接收端不會用它啟動：請停止服務，把這個檔案移到別處保存，從備份還原 "
                  "reports.db（備份是停止服務後複製的 reports.db）後再啟動。";
}
std::string readOnlyText(const std::string& path, const std::string& detail) {
    return "無法寫入 " + path + "（" + detail + "）。接收端不會用它啟動：請讓執行接收端的使用者擁有資料夾與其中的檔案"
           "並可寫入（例如 chown -R 該使用者 資料夾；chmod 700 資料夾），再啟動。";
}

// A failure at the start, told as damage, as a store that cannot be written, or as it is.
[[noreturn]] void refuse(const std::string& path, const SqliteError& e) {
    // Damage and missing rights each get a text that says what to do; any other code, such as a
    // lock that was not released in time, is passed on with SQLite's own words.
    switch (e.code) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            throw StoreRefused(damagedText(path, e.what()));
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            throw StoreRefused(readOnlyText(path, e.what()));
        default:
            throw StoreRefused("無法使用 " + path + "：" + e.what());
    }
}

// Writing needs the file and its folder (the log and the shared-memory file are made there).
void checkWritable(const std::string& path) {
    // Everything before the last slash: /data/reports.db gives /data.
    const std::string folder = path.substr(0, path.rfind('/'));
    // Making a file in a folder takes both the right to write it and the right to enter it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw StoreRefused(readOnlyText(path, "資料夾 " + folder + " 不能寫入"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        // A file that does not exist passes, since the log and the shared-memory file are there
        // only while the store is in use or after an unclean stop. Only one that exists and cannot
        // be both read and written is refused.
        if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0)
            throw StoreRefused(readOnlyText(path, file + " 不能寫入"));
    }
}

// A statement of a query's text with its parameters bound.
struct Bound : Stmt {
    // Binds q.params from first to last, so their order has to be that of the placeholders in
    // q.sql. A parameter is either a 64-bit integer or a string.
    Bound(sqlite3* db, const SqlText& q) : Stmt(db, q.sql.c_str()) {
        for (const SqlParam& p : q.params) {
            if (auto i = std::get_if<std::int64_t>(&p))
                bind(*i);
            else
                bind(std::get<std::string>(p));
        }
    }
};

// Reports arrive through commit, which stores them with their receipts and queues them in
// unindexed; indexBatch later takes them from that queue and writes the derived rows that the desk
// and status queries read. Writes go through writer_, reads through reader_, the queue's count
// through counter_, and the copying of the log through checkpointer_. Once the store is open, each
// method takes the mutex of its connection, and no method holds two of them.
class SqliteStore : public Store {
public:
    SqliteStore(const std::string& path, const StoreSettings& settings, const OpenOptions& options)
        : pruneChunk_(std::max(1, settings.pruneChunk)), gramPostingsMax_(std::max(0LL, settings.deskGramPostingsMax)) {
        // Without the check the file is opened as it is, and an SqliteError reaches the caller
        // unchanged instead of as a StoreRefused with advice.
        if (!options.check) {
            open(path, settings, options);
            return;
        }
        checkWritable(path);
        try {
            open(path, settings, options);
        } catch (const SqliteError& e) {
            refuse(path, e);
        }
    }
    ~SqliteStore() override {
        checkpoints_.reset();   // its thread ended before the connections close
        close();
    }

    // The order matters: the file is checked before migrate changes anything in it, and the other
    // connections open only once the writer has made the file and its tables.
    void open(const std::string& path, const StoreSettings& settings, const OpenOptions& options) {
        // Only this connection may create the file, and only when options.create says so.
        writer_ = openConnection(path, settings.lockWaitMs, options.create);
        try {
            if (options.check) {
                // SQLite may open a file read-only when the system refuses to open it for writing,
                // and reports no error then; this asks for it.
                if (sqlite3_db_readonly(writer_, "main") == 1)
                    throw StoreRefused(readOnlyText(path, "SQLite 只能唯讀開啟它"));
                quickCheck(path, settings.sqliteStartCheckMs);
            }
            migrate();
            // When the schema is up to date, migrate writes nothing, so a file that cannot be
            // written would show up only at the first report. This finds it at the start.
            if (options.check) probeWrite();
            reader_ = openConnection(path, settings.lockWaitMs, false);
            counter_ = openConnection(path, settings.lockWaitMs, false);
            checkpointer_ = openConnection(path, settings.lockWaitMs, false);
            // Made after migrate, so the migration's own large writes run without the checkpoint
            // thread.
            checkpoints_ = std::make_unique<Checkpoints>(writer_, checkpointer_);
            for (sqlite3* db : {writer_, reader_})
                exec(db, "PRAGMA cache_size = -" + std::to_string(std::max(1, settings.sqliteCacheKiB)));
        } catch (...) {
            sqlite3_close(checkpointer_);
            sqlite3_close(counter_);
            sqlite3_close(reader_);
            sqlite3_close(writer_);
            throw;
        }
    }

    // Stores a batch in one transaction and returns one entry per report, at the same index. Since
    // the answers leave this method only after the transaction has ended, no receipt is handed out
    // for a report that is not committed. The last parameter is not used here.
    std::vector<Committed> commit(const std::vector<const Incoming*>& batch, std::int64_t dedupSinceMs, int) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        prepareWriter();
        // Has to come before BEGIN: SQLite refuses a checkpoint on a connection that has a write
        // transaction open.
        checkpoints_->finishRest();
        return inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            // Clears a limited number of old retry rows with each commit, so the table is kept
            // small without a long delete of its own.
            forgetRecent(dedupSinceMs, batch.size());
            std::vector<Committed> out(batch.size());
            // Each lookup goes through earlierReceipt, inside this transaction, so no other writer
            // can add a matching row between the lookup and the insert. plan.fresh then holds the
            // indexes of the reports that need a row.
            const RetryPlan plan = planRetries(
                batch, [&](const Incoming& in) { return earlierReceipt(in, dedupSinceMs); }, out);
            // Taken once, so all reports of a batch have the same time in the queue.
            const std::int64_t queuedMs = nowMs();
            for (std::size_t i : plan.fresh) insert(batch, i, out, dedupSinceMs, queuedMs);
            // Comes after the inserts, because a new report's receipt is drawn only in insert().
            answerCopies(plan, out);
            return out;
        });
    }

    // Everything is read under one hold of readMu_; hosts() takes no lock itself, which is why it
    // can be called here.
    std::optional<Stored> get(const std::string& receipt) override {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, (std::string("SELECT ") + kSummaryColumns + ", r.body FROM reports r WHERE r.receipt = ?").c_str());
        s.bind(receipt);
        if (!s.step()) return std::nullopt;
        Stored r = summaryFrom(s);
        // The body was selected right after the summary columns, so its index equals their number.
        r.body = s.text(kSummaryColumnCount);
        r.hosts = hosts(r.id);
        if (r.hosts.empty()) r.hosts = hostsOfBody(r.body);   // not yet indexed
        // The row is written by indexOne. A report still in the queue has none, and r.network then
        // stays as it was.
        Stmt net(reader_, "SELECT asn, as_name, country, net_kind FROM report_summaries WHERE report_id = ?");
        net.bind(r.id);
        if (net.step())
            r.network = networkFrom(net.isNull(0) ? std::nullopt : std::optional<std::int64_t>(net.i64(0)), net.text(1),
                                    net.text(2), net.text(3));
        return r;
    }

    // Builds the SQL from the filters that are set. The conditions below add placeholders, and the
    // binds further down repeat the same tests in the same order; a new filter has to be added at
    // the same place in both.
    std::vector<Stored> list(const ListQuery& q) override {
        // WHERE 1=1 lets each filter be appended with AND, whichever of them comes first.
        std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM reports r WHERE 1=1";
        if (q.fromMs) sql += " AND r.received_ms >= ?";
        // The end is exclusive, the start inclusive, so two ranges that meet do not show a report
        // twice.
        if (q.toMs) sql += " AND r.received_ms < ?";
        if (q.name) sql += " AND r.name = ?";
        // Targets are written by the indexer, so a report still in its queue is not found by host.
        if (q.host) sql += " AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND t.host = ?)";
        // Continues after the last row of the page before, in the same order as ORDER BY. After
        // (5000, 17) come (5000, 16) and (4999, 90) but not (5000, 18). The id settles reports
        // received in the same millisecond, which a time alone would skip or repeat.
        if (q.beforeMs && q.beforeId) sql += " AND (r.received_ms, r.id) < (?, ?)";
        sql += " ORDER BY r.received_ms DESC, r.id DESC LIMIT ?";
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, sql.c_str());
        if (q.fromMs) s.bind(*q.fromMs);
        if (q.toMs) s.bind(*q.toMs);
        if (q.name) s.bind(*q.name);
        if (q.host) s.bind(*q.host);
        if (q.beforeMs && q.beforeId) s.bind(*q.beforeMs).bind(*q.beforeId);
        s.bind(q.limit);
        std::vector<Stored> out;
        while (s.step()) out.push_back(summaryFrom(s));
        // One more query per report, which q.limit bounds. Unlike get, this does not fall back to
        // the body, so a report that is not yet indexed has no hosts here.
        for (Stored& r : out) r.hosts = hosts(r.id);
        return out;
    }

    std::int64_t count() override {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, "SELECT count(*) FROM reports");
        s.step();
        return s.i64(0);
    }

    // Reads at most one row, so it stays cheap however large the table is. An empty table is
    // healthy too: only a StoreUnavailable counts as a failure.
    bool healthy() override {
        try {
            std::lock_guard<std::mutex> lock(readMu_);
            Stmt s(reader_, "SELECT 1 FROM reports LIMIT 1");
            s.step();
            return true;
        } catch (const StoreUnavailable&) {
            return false;
        }
    }

    // Each chunk of reports with their grams in a transaction of its own (their other
    // derived rows go with them), then the hours' figures.
    std::int64_t prune(std::int64_t beforeMs) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        // Every delete below goes by cut rather than beforeMs, so that reports and the figures
        // made from them end at the same point.
        const std::int64_t cut = deskPruneBeforeMs(beforeMs);
        std::int64_t total = 0;
        for (;;) {
            // With a transaction per chunk, another connection that wants to write, such as the
            // incidents' one, can get in between two chunks.
            const int n = inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
                Stmt pick(writer_, "SELECT id, name, note, os FROM reports WHERE received_ms < ? LIMIT ?");
                pick.bind(cut).bind(pruneChunk_);
                // Names the gram as well as the report: the grams are worked out again from name
                // and note by the same reportGrams that indexOne used. Should that function
                // change, rows written under its old rules would no longer be matched here.
                Stmt gram(writer_, "DELETE FROM report_grams WHERE gram = ? AND report_id = ?");
                Stmt system(writer_, "DELETE FROM report_systems WHERE os = ? AND report_id = ?");
                Stmt report(writer_, "DELETE FROM reports WHERE id = ?");
                std::vector<std::int64_t> ids;
                while (pick.step()) {
                    const std::int64_t id = pick.i64(0);
                    for (const std::string& g : reportGrams(pick.text(1), pick.text(2))) {
                        gram.reset().bind(g).bind(id);
                        gram.step();
                    }
                    system.reset().bind(pick.text(3)).bind(id);
                    system.step();
                    ids.push_back(id);
                }
                // Ends the SELECT before rows are deleted from the table it reads; SQLite leaves
                // open what a running SELECT sees of such deletes. The ids were collected for the
                // same reason.
                pick.reset();
                for (std::int64_t id : ids) {
                    report.reset().bind(id);
                    report.step();
                }
                return static_cast<int>(ids.size());
            });
            total += n;
            // A chunk that is not full was the last. With a chunk of 500, 1200 old reports go as
            // 500, 500, 200; exactly 1000 take a third, empty round.
            if (n < pruneChunk_) break;
        }
        inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            for (const char* table : {"hour_figures", "hour_counts"}) {
                Stmt s(writer_, (std::string("DELETE FROM ") + table + " WHERE hour < ?").c_str());
                // The division drops the rest, so the hour in which cut lies has this very number
                // and is kept by the < comparison; only hours that ended by then go.
                s.bind(cut / kHourMs);
                s.step();
            }
            for (const char* table : {"status_slots", "status_slot_reports"}) {
                Stmt s(writer_, (std::string("DELETE FROM ") + table + " WHERE slot < ?").c_str());
                s.bind(cut / kSlotMs);
                s.step();
            }
            Stmt hours(writer_, "DELETE FROM status_hours WHERE hour < ?");
            // Divided by kSlotMs and not by kHourMs, because the hour column of status_hours holds
            // a slot number: addSlots binds k.slot to it.
            hours.bind(cut / kSlotMs);
            hours.step();
            // A network's row carries the time of its newest report, so a network goes once
            // nothing newer than cut has come from it.
            Stmt names(writer_, "DELETE FROM status_networks WHERE received_ms < ?");
            names.bind(cut);
            names.step();
        });
        return total;
    }

    // Takes up to limit reports from the queue, writes their derived rows and removes them from
    // the queue, all in one transaction: after a crash a report is either still queued with
    // nothing added, or indexed and gone from the queue. That matters because the hour and slot
    // figures are sums, which a second run would count twice.
    IndexPass indexBatch(std::size_t limit, const std::function<void()>& beforeCommit) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        prepareWriter();
        checkpoints_->finishRest();
        return inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            IndexPass pass;
            Stmt pick(writer_, "SELECT u.report_id, r.received_ms, r.name, r.note, r.os, r.body, r.sender FROM unindexed u"
                               " JOIN reports r ON r.id = u.report_id ORDER BY u.report_id LIMIT ?");
            pick.bind(static_cast<std::int64_t>(limit));
            // Gathered in memory over the whole batch, so that an hour, slot or group shared by
            // many reports is read and written once per batch instead of once per report.
            std::map<HourKey, HourFigures> figures;
            std::map<CountKey, std::int64_t> counts;
            std::set<std::tuple<std::string, std::string, int>> groups;
            std::set<std::string> systems;
            SlotAdditions slots;
            std::vector<std::int64_t> ids;
            // The rows come in order of report id, so the oldest queued reports are indexed first.
            while (pick.step()) {
                const std::int64_t id = pick.i64(0);
                ids.push_back(id);
                indexOne(id, pick.i64(1), pick.text(2), pick.text(3), pick.text(4), pick.text(5), pick.text(6), figures, counts,
                         groups, systems, slots);
            }
            // The SELECT has to end before the deletes from unindexed below, since it reads that
            // table.
            pick.reset();
            for (const auto& [host, kind, port] : groups) {
                insertGroup_->reset().bind(host).bind(kind).bind(port);
                insertGroup_->step();
            }
            Stmt system(writer_, "INSERT INTO systems (os) VALUES (?) ON CONFLICT DO NOTHING");
            for (const std::string& os : systems) {
                system.reset().bind(os);
                system.step();
            }
            // Run once all reports have added their part to the maps; the sums are complete only
            // now.
            addHours(figures, counts);
            addSlots(slots);
            Stmt dequeue(writer_, "DELETE FROM unindexed WHERE report_id = ?");
            // Includes reports whose body did not read back, so such a report does not return in
            // every pass.
            for (std::int64_t id : ids) {
                dequeue.reset().bind(id);
                dequeue.step();
            }
            // Runs inside the transaction and with writeMu_ held. The callback must not call a
            // method of this store that writes, as that would wait for the same mutex forever.
            if (beforeCommit) beforeCommit();
            // 0 when the queue was empty, which tells a caller that there is nothing left to do.
            pass.indexed = ids.size();
            return pass;
        });
    }

    // On a connection of its own: the commit thread asks, and never waits for the desk's reads.
    IndexBacklog indexBacklog() override {
        std::lock_guard<std::mutex> lock(countMu_);
        // The read transaction makes the count and the oldest entry come from the same state of
        // the queue.
        return inTransaction(counter_, "BEGIN", [&] {
            IndexBacklog b;
            Stmt n(counter_, "SELECT COUNT(*) FROM unindexed");
            n.step();
            b.pending = n.i64(0);
            // The entry with the lowest report id, the one the indexer takes next. With an empty
            // queue oldestQueuedMs is left as it starts.
            Stmt oldest(counter_, "SELECT queued_ms FROM unindexed ORDER BY report_id LIMIT 1");
            if (oldest.step()) b.oldestQueuedMs = oldest.i64(0);
            return b;
        });
    }
    IndexBacklog deskIndexBacklog() override { return indexBacklog(); }

    StoreContents contents() override {
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] { return contentsOn(reader_); });
    }

    // One read transaction: SQLite's snapshot is the one its first read sees.
    void exportAll(std::size_t pageRows, const ExportSink& sink) override {
        // Held for the whole export, so other reads on reader_ wait, and a sink must not call a
        // reading method of this store. Commits go on, since they use another connection and WAL
        // lets a writer work beside a reader.
        std::lock_guard<std::mutex> lock(readMu_);
        inTransaction(reader_, "BEGIN", [&] {
            Stmt tokens(reader_, "SELECT name, token_sha256, created_ms FROM tokens ORDER BY id");
            while (tokens.step()) sink.token(TokenRecord{tokens.text(0), tokens.text(1), tokens.i64(2)});
            tokens.reset();
            Stmt users(reader_, "SELECT name, password_hash, created_ms FROM desk_users ORDER BY name");
            while (users.step()) sink.user(UserRecord{users.text(0), users.text(1), users.i64(2)});
            users.reset();
            Stmt page(reader_, "SELECT id, receipt, received_ms, sender, user_agent, body FROM reports WHERE id > ?"
                               " ORDER BY id LIMIT ?");
            // The lowest possible value, so that the first page's id > ? leaves out no sensible
            // id, not even 0 or a negative one.
            std::int64_t after = std::numeric_limits<std::int64_t>::min();
            // At least 1: with a limit of 0 every page would have 0 rows, which equals the limit,
            // and the loop would not end.
            const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(1, pageRows));
            std::vector<ReportRecord> rows;
            // Each page starts after the last id of the one before. With 250 reports and a limit
            // of 100 the pages are 100, 100 and 50; with exactly 200 a third, empty page ends the
            // loop and is not passed to the sink.
            do {
                rows.clear();
                page.reset().bind(after).bind(limit);
                while (page.step()) {
                    after = page.i64(0);
                    rows.push_back(ReportRecord{page.text(1), page.i64(2), page.text(3), page.text(4), page.text(5)});
                }
                page.reset();
                if (!rows.empty()) sink.reports(rows);
            } while (static_cast<std::int64_t>(rows.size()) == limit);
        });
    }

    // Writes everything in one transaction, so no other connection sees a store that is filled
    // only in part. next fills a cleared batch each time and is called with writeMu_ held, so it
    // must not write through this store itself.
    void importAll(const std::function<bool(ImportBatch&)>& next) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        prepareWriter();
        checkpoints_->finishRest();
        inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            // Checked inside the write transaction, on the writer: nobody can add a row between
            // this check and the first insert.
            refuseUnlessEmpty(contentsOn(writer_));
            Stmt token(writer_, "INSERT INTO tokens (name, token_sha256, created_ms) VALUES (?, ?, ?)");
            Stmt user(writer_, "INSERT INTO desk_users (name, password_hash, created_ms) VALUES (?, ?, ?)");
            // Has no ON CONFLICT, unlike the statement in prepareWriter: imported receipts are
            // kept as they are and not drawn again, so one that appears twice is an error that
            // ends the import.
            Stmt report(writer_,
                        "INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                        " note, os, local_time, tz_minutes, duration_sec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            const std::int64_t queuedMs = nowMs();
            ImportBatch batch;
            for (;;) {
                batch.clear();
                // On false the batch is not looked at, so next has to return true together with
                // its last rows and false only on the call after them.
                if (!next(batch)) break;
                for (const TokenRecord& t : batch.tokens) {
                    token.reset().bind(t.name).bind(t.sha256).bind(t.createdMs);
                    token.step();
                }
                for (const UserRecord& u : batch.users) {
                    user.reset().bind(u.name).bind(u.passwordHash).bind(u.createdMs);
                    user.step();
                }
                for (const auto& [receipt, in] : batch.reports) {
                    const Report& r = in.report;
                    report.reset()
                        .bind(receipt).bind(in.receivedMs).bind(in.sender).bind(in.userAgent).bind(in.bodyHash)
                        .blob(in.body).bind(r.tool).bind(r.name).bind(r.note).bind(r.os).bind(r.localTime)
                        .bind(r.tzMinutes).bind(r.durationSec);
                    report.step();
                    // The row id has to be taken right after the report's insert, since the next
                    // insert on this connection replaces it. The derived rows are not imported:
                    // the queue makes the indexer build them from the body.
                    insertQueued_->reset().bind(static_cast<std::int64_t>(sqlite3_last_insert_rowid(writer_))).bind(queuedMs);
                    insertQueued_->step();
                }
            }
        });
    }

    // Check and insert are one statement, so two calls cannot both find the name free. With
    // alongside the WHERE holds at once and a name may have several tokens; without it a name that
    // has one already inserts nothing, and the result is false.
    bool addToken(const std::string& name, const std::string& hash, std::int64_t nowMs, bool alongside) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        Stmt s(writer_,
               "INSERT INTO tokens (name, token_sha256, created_ms) SELECT ?, ?, ?"
               " WHERE ? OR NOT EXISTS (SELECT 1 FROM tokens WHERE name = ?)");
        s.bind(name).bind(hash).bind(nowMs).bind(alongside ? 1 : 0).bind(name);
        s.step();
        return sqlite3_changes(writer_) > 0;
    }
    // Returns how many tokens were deleted. With keepNewest one stays, the latest by created_ms
    // and then by id: of three tokens created at 100, 200 and 200 with ids 1, 2 and 3, id 3 stays
    // and the result is 2. Without it the bracket is false for each row, and all tokens of the
    // name go.
    int revokeToken(const std::string& name, bool keepNewest) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        Stmt s(writer_,
               "DELETE FROM tokens WHERE name = ? AND NOT (? AND id = (SELECT id FROM tokens WHERE name = ?"
               " ORDER BY created_ms DESC, id DESC LIMIT 1))");
        s.bind(name).bind(keepNewest ? 1 : 0).bind(name);
        s.step();
        return sqlite3_changes(writer_);
    }
    std::vector<std::string> tokenHashes() override { return column("SELECT token_sha256 FROM tokens"); }
    std::vector<std::string> tokenNames() override { return column("SELECT DISTINCT name FROM tokens ORDER BY name"); }
    std::vector<TokenInfo> tokens() override {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, "SELECT name, created_ms FROM tokens ORDER BY name, created_ms, id");
        std::vector<TokenInfo> out;
        while (s.step()) out.push_back(TokenInfo{s.text(0), s.i64(1)});
        return out;
    }

    // An existing name is left as it is, password included, and gives false, as the conflict makes
    // the statement change no row.
    bool addUser(const std::string& name, const std::string& passwordHash, std::int64_t nowMs) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        Stmt s(writer_, "INSERT INTO desk_users (name, password_hash, created_ms) VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING");
        s.bind(name).bind(passwordHash).bind(nowMs);
        s.step();
        return sqlite3_changes(writer_) > 0;
    }
    bool setUserPassword(const std::string& name, const std::string& passwordHash) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        // Password and sessions change together, so no session opened with the old password
        // outlives the new one.
        return inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            Stmt s(writer_, "UPDATE desk_users SET password_hash = ? WHERE name = ?");
            s.bind(passwordHash).bind(name);
            s.step();
            // Read before the next statement runs, because sqlite3_changes tells only of the
            // latest one and would then give the number of deleted sessions.
            const bool found = sqlite3_changes(writer_) > 0;
            Stmt e(writer_, "DELETE FROM desk_sessions WHERE user_name = ?");
            e.bind(name);
            e.step();
            return found;
        });
    }
    bool removeUser(const std::string& name) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        Stmt s(writer_, "DELETE FROM desk_users WHERE name = ?");   // the sessions go with it
        s.bind(name);
        s.step();
        return sqlite3_changes(writer_) > 0;
    }
    // Empty for an unknown user, which a caller has to tell apart from a wrong password itself.
    std::optional<std::string> userPasswordHash(const std::string& name) override {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, "SELECT password_hash FROM desk_users WHERE name = ?");
        s.bind(name);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    }
    std::vector<std::string> userNames() override { return column("SELECT name FROM desk_users ORDER BY name"); }

    // Also removes sessions that have run out by the new one's start, so the table is cleaned
    // whenever someone signs in and needs no job for it.
    void addSession(const DeskSession& session) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        // The <= is the counterpart of the > in findSession: a session whose expires_ms equals the
        // current time counts as ended in both.
        Stmt old(writer_, "DELETE FROM desk_sessions WHERE expires_ms <= ?");
        old.bind(session.createdMs);
        old.step();
        Stmt s(writer_, "INSERT INTO desk_sessions (id_sha256, user_name, csrf, created_ms, expires_ms) VALUES (?, ?, ?, ?, ?)");
        s.bind(session.idHash).bind(session.user).bind(session.csrf).bind(session.createdMs).bind(session.expiresMs);
        s.step();
    }
    // The time is part of the condition because an expired row stays in the table until the next
    // addSession; without it such a session would still be found.
    std::optional<DeskSession> findSession(const std::string& idHash, std::int64_t nowMs) override {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, "SELECT id_sha256, user_name, csrf, created_ms, expires_ms FROM desk_sessions"
                        " WHERE id_sha256 = ? AND expires_ms > ?");
        s.bind(idHash).bind(nowMs);
        if (!s.step()) return std::nullopt;
        return DeskSession{s.text(0), s.text(1), s.text(2), s.i64(3), s.i64(4)};
    }
    void endSession(const std::string& idHash) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        Stmt s(writer_, "DELETE FROM desk_sessions WHERE id_sha256 = ?");
        s.bind(idHash);
        s.step();
    }

    std::vector<DeskRow> deskList(const DeskQuery& query) override {
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] {
            // May run queries of its own to decide how to narrow the list. They go through
            // rowsLocked, since readMu_ is already held and a std::mutex cannot be taken twice by
            // one thread, and they see the same snapshot as the list query below.
            const DeskNarrowing narrowing = deskNarrowing(Dialect::Sqlite, query, gramPostingsMax_,
                                                          [&](const SqlText& q) { return rowsLocked(q); });
            std::vector<DeskRow> out;
            for (const SqlRow& row : rowsLocked(deskListSql(Dialect::Sqlite, query, narrowing)))
                out.push_back(deskRowFrom(row));
            return out;
        });
    }

    // One read transaction, so that the figures agree with each other.
    DeskOverview deskOverview(std::int64_t fromMs, std::int64_t toMs) override {
        const DeskHours hours = deskHoursOf(fromMs, toMs);
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] {
            std::vector<HourRow> figures;
            const SqlText f = deskHourFiguresSql(hours);
            Stmt s(reader_, f.sql.c_str());
            // Bound by hand instead of through Bound, so the SQL text has to have exactly these
            // two placeholders, first hour before last; the same goes for the counts below.
            s.bind(hours.first).bind(hours.last);
            while (s.step()) {
                HourRow row;
                row.key = HourKey{s.i64(0), s.text(1), s.text(2), static_cast<int>(s.i64(3))};
                row.figures.series = s.i64(4);
                row.figures.withLoss = s.i64(5);
                row.figures.lookupFailed = s.i64(6);
                // The hour's values are kept packed in one column, written by addHours with
                // packValues, and become a list of numbers again here.
                unpackValues(s.text(7), row.figures.avgs);
                unpackValues(s.text(8), row.figures.losses);
                figures.push_back(std::move(row));
            }
            std::vector<CountRow> counts;
            const SqlText c = deskHourCountsSql(hours);
            Stmt k(reader_, c.sql.c_str());
            k.bind(hours.first).bind(hours.last);
            while (k.step())
                counts.push_back(CountRow{CountKey{k.i64(0), static_cast<int>(k.i64(1)), k.text(2)}, k.i64(3)});
            return deskOverviewFrom(figures, counts);
        });
    }

    // Each in one read transaction, so that its figures agree with each other.
    std::vector<StatusRow> statusFigures(const StatusQuery& query) override {
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] {
            StatusMerger merger(query);
            Bound s(reader_, statusSlotsSql(query));
            while (s.step()) {
                // A new Row for each step, so that a percentile that is NULL here stays unset and
                // does not keep the number of the row before.
                StatusMerger::Row row;
                row.slot = s.i64(0);
                row.host = s.view(1);   // each view lasts until the next step
                row.kind = s.view(2);
                row.port = static_cast<int>(s.i64(3));
                row.net = s.i64(4);
                row.reports = s.i64(5);
                row.measured = s.i64(6);
                row.withLoss = s.i64(7);
                row.failed = s.i64(8);
                row.lookupFailed = s.i64(9);
                row.avgs = s.view(10);
                // Columns 11, 12 and 13 are the stored p50, p95 and p99.
                for (int c : {11, 12, 13})
                    if (!s.isNull(c)) (c == 11 ? row.p50 : c == 12 ? row.p95 : row.p99) = s.f64(c);
                // Has to happen before the next step, as row points into the statement's current
                // row.
                merger.add(row);
            }
            return merger.rows();
        });
    }

    // Adds two sources into one set: the rows the indexer has written, and the reports still in
    // its queue, so that a report counts as soon as it is committed and not only once it is
    // indexed.
    std::vector<SenderCount> statusSenders(std::int64_t fromMs, std::int64_t toMs,
                                           const std::vector<std::string>& hosts) override {
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] {
            SenderSet senders;
            Bound s(reader_, statusSendersSql(fromMs, toMs, hosts));
            while (s.step())
                senders.emplace(s.text(0), statusNetOf(s.isNull(1) ? std::nullopt : std::optional<std::int64_t>(s.i64(1)),
                                                       s.text(2)),
                                s.text(3));
            // These reports have no derived rows yet, so each stored body is parsed and the
            // network worked out from the sender, as indexOne will do. One that does not read back
            // is left out.
            Bound u(reader_, statusUnindexedSql(fromMs, toMs));
            while (u.step())
                if (const std::optional<Report> r = readStoredReport(u.text(1)))
                    addSenders(*r, statusNet(networkOf(u.text(0))), u.text(0), hosts, senders);
            return senderCountsFrom(senders);
        });
    }

    // Splits the range: the whole slots inside it are read from the slots' figures, the pieces at
    // its ends from the edge queries. Their counts are added per host, and total is the sum of
    // their report counts.
    std::vector<HostCount> hostCounts(std::int64_t fromMs, std::int64_t toMs, std::int64_t& total) override {
        std::lock_guard<std::mutex> lock(readMu_);
        return inTransaction(reader_, "BEGIN", [&] {
            const HostCountPlan plan = hostCountPlan(fromMs, toMs);
            std::map<std::string, std::int64_t> counts;
            // The caller's variable is set back first, since read only adds to it.
            total = 0;
            auto read = [&](const SqlText& hostsSql, const SqlText& totalSql) {
                Bound h(reader_, hostsSql);
                while (h.step()) counts[h.text(0)] += h.i64(1);
                Bound t(reader_, totalSql);
                if (t.step()) total += t.i64(0);
            };
            // A range too short to hold a whole slot, say fromSlot and toSlot both 10, is made up
            // of edges alone.
            if (plan.toSlot > plan.fromSlot) read(slotHostCountsSql(plan), slotReportCountSql(plan));
            for (const auto& [from, to] : plan.edges) read(edgeHostCountsSql(from, to), edgeReportCountSql(from, to));
            return sortedHostCounts(counts);
        });
    }

    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>& nets) override {
        // With no networks to look up, returns without a lock or a query.
        if (nets.empty()) return {};
        std::lock_guard<std::mutex> lock(readMu_);
        std::vector<NetworkName> out;
        Bound s(reader_, networkNamesSql(nets));
        while (s.step()) out.push_back(NetworkName{s.i64(0), s.text(1), s.text(2)});
        return out;
    }

private:

    // SQLite's quick_check for at most ms milliseconds: refused unless it finds the file
    // sound; a check that ran out of time is logged and the start goes on.
    void quickCheck(const std::string& path, int ms) {
        // Shared between the handler, which sets passed, and the catch below, which reads it to
        // tell a check stopped for time from a real error.
        struct Deadline {
            std::chrono::steady_clock::time_point at;
            bool passed = false;
        } deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
        // SQLite calls the handler after about every kStepsPerCheck steps of its virtual machine.
        // A result other than 0 interrupts the running statement, which then fails with an
        // SqliteError.
        sqlite3_progress_handler(
            writer_, kStepsPerCheck,
            [](void* p) {
                auto* d = static_cast<Deadline*>(p);
                d->passed = std::chrono::steady_clock::now() >= d->at;
                return d->passed ? 1 : 0;
            },
            &deadline);
        std::string found;
        try {
            // The 1 stops the check at the first problem, which is enough to refuse the file. A
            // sound file gives the single row "ok".
            Stmt s(writer_, "PRAGMA quick_check(1)");
            if (s.step()) found = s.text(0);
        } catch (const SqliteError& e) {
            // The handler points to deadline on this stack, so it has to be taken off before every
            // return or throw from here on; later statements would otherwise call it with a
            // pointer to nothing.
            sqlite3_progress_handler(writer_, 0, nullptr, nullptr);
            if (!deadline.passed) throw;
            logWarning("start: quick_check stopped after %d ms; only part of the file was checked", ms);
            return;
        }
        sqlite3_progress_handler(writer_, 0, nullptr, nullptr);
        // Anything but "ok" is refused, a check that gave no row included.
        if (found != "ok") throw StoreRefused(damagedText(path, "quick_check: " + found));
    }

    // A real write and its commit (the schema version written again as it is).
    void probeWrite() override {
        // The write lock is taken before the version is read, so the value written back cannot be
        // out of date.
        inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            Stmt v(writer_, "PRAGMA user_version");
            v.step();
            const std::int64_t version = v.i64(0);
            v.reset();
            exec(writer_, "PRAGMA user_version = " + std::to_string(version));
        });
    }

    // A clean stop: every statement finalized, the log copied into the data file and
    // truncated, then each connection closed; the last close removes the log, so that the
    // data file alone holds every committed report (a file backup needs nothing beside it).
    void close() {
        std::lock_guard<std::mutex> lock(writeMu_);
        // sqlite3_close refuses to close a connection that still has a statement. A statement
        // added to prepareWriter therefore has to be dropped here too, or the writer stays open
        // and the log is not removed.
        dedup_.reset();
        insertReport_.reset();
        insertRecent_.reset();
        forgetRecent_.reset();
        insertQueued_.reset();
        insertTarget_.reset();
        insertSeries_.reset();
        insertGroup_.reset();
        for (auto* st : {&deleteSeries_, &deleteTargets_, &deleteSummary_, &insertSummary_, &insertGram_, &insertSystem_,
                         &readHour_, &writeHour_, &addCount_, &insertSlot_, &readSlot_, &writeSlot_, &insertSlotHour_, &readSlotHour_, &writeSlotHour_, &addSlotReports_,
                         &noteNetwork_})
            st->reset();
        // The checkpoint thread has ended by now, as the destructor drops checkpoints_ first, so
        // it cannot be in the way of this checkpoint. A failure is only logged: the commits are
        // still in the log, and SQLite reads them from there at the next start.
        if (sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
            logWarning("last checkpoint failed: %s", sqlite3_errmsg(writer_));
        // The writer goes last, after the connections that only read or copied.
        for (sqlite3** db : {&checkpointer_, &counter_, &reader_, &writer_}) {
            if (*db && sqlite3_close(*db) != SQLITE_OK) logError("closing the store failed: %s", sqlite3_errmsg(*db));
            *db = nullptr;
        }
    }

    std::vector<SqlRow> rows(const SqlText& q) {
        std::lock_guard<std::mutex> lock(readMu_);
        return rowsLocked(q);
    }
    // For callers that hold readMu_ already, mostly inside a transaction on reader_.
    std::vector<SqlRow> rowsLocked(const SqlText& q) { return rowsOn(reader_, q); }
    // Gathers the whole result before returning, so the statement is gone when the caller runs its
    // next query.
    static std::vector<SqlRow> rowsOn(sqlite3* db, const SqlText& q) {
        Stmt s(db, q.sql.c_str());
        for (const SqlParam& p : q.params) {
            if (auto i = std::get_if<std::int64_t>(&p))
                s.bind(*i);
            else
                s.bind(std::get<std::string>(p));
        }
        std::vector<SqlRow> out;
        while (s.step()) out.push_back(s.row());
        return out;
    }

    // Takes the connection as a parameter because importAll has to count on the writer, inside its
    // own transaction, while contents() counts on the reader. One SELECT gives all three numbers
    // from the same snapshot.
    static StoreContents contentsOn(sqlite3* db) {
        Stmt s(db, "SELECT (SELECT count(*) FROM reports), (SELECT count(*) FROM tokens),"
                   " (SELECT count(*) FROM desk_users)");
        s.step();
        return StoreContents{s.i64(0), s.i64(1), s.i64(2)};
    }

    static constexpr int kStepsPerCheck = 1000;   // quick_check looks at its deadline this often

    sqlite3* writer_ = nullptr;
    sqlite3* reader_ = nullptr;
    sqlite3* counter_ = nullptr;   // the indexer's queue, counted for /metrics and the desk's notice
    sqlite3* checkpointer_ = nullptr;
    std::unique_ptr<Checkpoints> checkpoints_;   // the log copied into the data file
    // At least 1, which the constructor sees to: with 0 prune would pick 0 reports per round, and
    // its end test 0 < 0 would not hold.
    int pruneChunk_;
    long long gramPostingsMax_;
    // One for each of writer_, reader_ and counter_, held while the connection and its statements
    // are in use. A transaction belongs to the connection and not to a thread, so a second thread
    // would otherwise run its statements inside the first one's transaction.
    std::mutex writeMu_, readMu_, countMu_;
    // Null until prepareWriter has run, so a method that uses them calls it first, with writeMu_
    // held.
    std::unique_ptr<Stmt> dedup_, insertReport_, insertRecent_, insertQueued_, forgetRecent_, insertTarget_, insertSeries_,
        insertGroup_, deleteSeries_, deleteTargets_, deleteSummary_, insertSummary_, insertGram_, insertSystem_, readHour_,
        writeHour_, addCount_, insertSlot_, readSlot_, writeSlot_, insertSlotHour_, readSlotHour_, writeSlotHour_, addSlotReports_,
        noteNetwork_;

    void migrate() {
        const auto& steps = migrations(Dialect::Sqlite);
        // A file without any table is new. auto_vacuum has to be chosen before the first table,
        // and VACUUM can run neither inside a transaction nor beside a running statement: hence
        // this place before the migration, and the reset of t in the condition.
        if (Stmt t(writer_, "SELECT count(*) = 0 FROM sqlite_master"); t.step() && t.i64(0) && (t.reset(), true))
            exec(writer_, "PRAGMA auto_vacuum = INCREMENTAL; VACUUM");   // a new file: the free pages can go back
        // All pending steps share this transaction, and user_version is part of the file and thus
        // of the transaction too, so version and tables cannot come apart.
        inTransaction(writer_, "BEGIN IMMEDIATE", [&] {
            Stmt v(writer_, "PRAGMA user_version");
            v.step();
            // The number of steps already applied, which is also the index of the next one.
            // Version 3 with 5 steps runs steps[3] and steps[4] and ends at 5. So steps may only
            // be added at the end; one put in between would be skipped by existing files.
            auto version = static_cast<std::size_t>(v.i64(0));
            v.reset();   // a statement still running would keep a step from dropping an index
            if (version > steps.size()) throw StoreUnavailable("the data file is from a newer receiver");
            for (std::size_t i = version; i < steps.size(); ++i) {
                const auto started = std::chrono::steady_clock::now();
                exec(writer_, steps[i]);
                exec(writer_, "PRAGMA user_version = " + std::to_string(i + 1));
                logMigration(i, started);
            }
        });
    }

    // Prepares the writer's repeated statements once, on first use. It needs the tables that
    // migrate makes, as SQLite checks a statement's tables while preparing it.
    void prepareWriter() {
        if (dedup_) return;
        dedup_ = std::make_unique<Stmt>(writer_,
            "SELECT receipt FROM recent_bodies WHERE body_sha256 = ? AND sender = ? AND received_ms >= ?"
            " ORDER BY report_id LIMIT 1");
        insertRecent_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO recent_bodies (report_id, body_sha256, sender, received_ms, receipt) VALUES (?, ?, ?, ?, ?)");
        // The rows are picked in a subquery because a LIMIT directly on DELETE works only in
        // SQLite builds made with that option.
        forgetRecent_ = std::make_unique<Stmt>(writer_,
            "DELETE FROM recent_bodies WHERE report_id IN"
            " (SELECT report_id FROM recent_bodies WHERE received_ms < ? LIMIT ?)");
        // A receipt that exists already changes no row instead of raising an error; insert() sees
        // that and draws another.
        insertReport_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name, note, os,"
            " local_time, tz_minutes, duration_sec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (receipt) DO NOTHING");
        insertTarget_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO targets (report_id, position, host, dns_ok, dns_ms, dns_ip, dns_err) VALUES (?, ?, ?, ?, ?, ?, ?)");
        insertSeries_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms, max_ms,"
            " jitter_ms, err, received_ms, hour, host) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insertGroup_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO series_groups (host, kind, port) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
        insertQueued_ = std::make_unique<Stmt>(writer_, "INSERT INTO unindexed (report_id, queued_ms) VALUES (?, ?)");
        deleteSeries_ = std::make_unique<Stmt>(writer_, "DELETE FROM series WHERE report_id = ?");
        deleteTargets_ = std::make_unique<Stmt>(writer_, "DELETE FROM targets WHERE report_id = ?");
        // Deletes the old summary and tells in the same step what indexOne has to know: whether
        // there was one, and whether its report is counted in the slots.
        deleteSummary_ = std::make_unique<Stmt>(writer_,
            "DELETE FROM report_summaries WHERE report_id = ? RETURNING in_slots");
        // in_slots is written as 1 because indexOne adds the report to the slots, unless it is
        // there already, in the same transaction.
        insertSummary_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO report_summaries (report_id, worst_loss, failed, lookup_failed, hosts, received_ms, asn, as_name,"
            " country, net_kind, in_slots) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
        // Rows from an earlier indexing are not deleted first, so a gram that is there already has
        // to be passed over.
        insertGram_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO report_grams (gram, report_id) VALUES (?, ?) ON CONFLICT DO NOTHING");
        insertSystem_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO report_systems (os, report_id) VALUES (?, ?) ON CONFLICT DO NOTHING");
        readHour_ = std::make_unique<Stmt>(writer_,
            "SELECT series, with_loss, lookup_failed, avgs, losses FROM hour_figures"
            " WHERE hour = ? AND host = ? AND kind = ? AND port = ?");
        // Replaces the whole row, so addHours reads the stored one and merges it before this runs.
        writeHour_ = std::make_unique<Stmt>(writer_,
            "INSERT OR REPLACE INTO hour_figures (hour, host, kind, port, series, with_loss, lookup_failed, avgs, losses)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Counts are plain sums, so the database adds them itself and nothing has to be read
        // first.
        addCount_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO hour_counts (hour, what, key, reports) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (hour, what, key) DO UPDATE SET reports = reports + excluded.reports");
        // A slot's or hour's row: written new when it is not there yet (most of a batch's
        // rows of one network), else read, merged and its figures updated in place.
        insertSlot_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO status_slots (slot, net, host, kind, port, reports, measured, with_loss, failed,"
            " lookup_failed, avgs, p50, p95, p99) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
        readSlot_ = std::make_unique<Stmt>(writer_,
            "SELECT reports, measured, with_loss, failed, lookup_failed, avgs FROM status_slots"
            " WHERE slot = ? AND net = ? AND host = ? AND kind = ? AND port = ?");
        // The figures come before the key here, the other way round than in the INSERT; addSlots
        // binds them in that order.
        writeSlot_ = std::make_unique<Stmt>(writer_,
            "UPDATE status_slots SET reports = ?, measured = ?, with_loss = ?, failed = ?, lookup_failed = ?, avgs = ?,"
            " p50 = ?, p95 = ?, p99 = ? WHERE slot = ? AND net = ? AND host = ? AND kind = ? AND port = ?");
        insertSlotHour_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO status_hours (hour, host, kind, port, reports, measured, with_loss, failed,"
            " lookup_failed, avgs, p50, p95, p99) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
        readSlotHour_ = std::make_unique<Stmt>(writer_,
            "SELECT reports, measured, with_loss, failed, lookup_failed, avgs FROM status_hours"
            " WHERE hour = ? AND host = ? AND kind = ? AND port = ?");
        writeSlotHour_ = std::make_unique<Stmt>(writer_,
            "UPDATE status_hours SET reports = ?, measured = ?, with_loss = ?, failed = ?, lookup_failed = ?, avgs = ?,"
            " p50 = ?, p95 = ?, p99 = ? WHERE hour = ? AND host = ? AND kind = ? AND port = ?");
        addSlotReports_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO status_slot_reports (slot, reports) VALUES (?, ?)"
            " ON CONFLICT (slot) DO UPDATE SET reports = reports + excluded.reports");
        // The newest report decides a network's name. With 5000 stored, one received at 4000
        // changes nothing, while one at 5000 or 6000 replaces name, country and time.
        noteNetwork_ = std::make_unique<Stmt>(writer_,
            "INSERT INTO status_networks (net, as_name, country, received_ms) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (net) DO UPDATE SET as_name = excluded.as_name, country = excluded.country,"
            " received_ms = excluded.received_ms WHERE excluded.received_ms >= status_networks.received_ms");
    }

    // The retry rule's rows well past its window (see kRecentMarginMs).
    void forgetRecent(std::int64_t dedupSinceMs, std::size_t batchSize) {
        // Rows up to kRecentMarginMs older than the window stay, and the limit grows out of the
        // batch's size, which bounds the work added to one commit.
        forgetRecent_->reset().bind(dedupSinceMs - kRecentMarginMs).bind(recentForgetLimit(batchSize));
        forgetRecent_->step();
        forgetRecent_->reset();
    }

    // The earliest receipt of the same body from the same sender since dedupSinceMs.
    std::optional<std::string> earlierReceipt(const Incoming& in, std::int64_t dedupSinceMs) {
        dedup_->reset().bind(in.bodyHash).bind(in.sender).bind(dedupSinceMs);
        std::optional<std::string> found;
        if (dedup_->step()) found = dedup_->text(0);
        // The lookup stops at its first row, not at its end, so the statement is still running.
        // Left like that, it would keep the connection's read snapshot open and hold the log back
        // from starting over.
        dedup_->reset();
        return found;
    }

    // The report at index i of the batch, its retry row (unless it was received before the
    // window: no retry can reach it) and its place in the indexer's queue.
    void insert(const std::vector<const Incoming*>& batch, std::size_t i, std::vector<Committed>& out,
                std::int64_t dedupSinceMs, std::int64_t queuedMs) {
        const Incoming& in = *batch[i];
        const Report& r = in.report;
        // The callback tries the receipt drawn for i and returns the indexes that need another:
        // none once the row is in, the same ones when the receipt was taken.
        drawReceipts({i}, out, [&](const std::vector<std::size_t>& pending) {
            insertReport_->reset()
                .bind(out[i].receipt).bind(in.receivedMs).bind(in.sender).bind(in.userAgent).bind(in.bodyHash)
                .blob(in.body).bind(r.tool).bind(r.name).bind(r.note).bind(r.os).bind(r.localTime)
                .bind(r.tzMinutes).bind(r.durationSec);
            insertReport_->step();
            // Else the receipt was taken: drawn again.
            return sqlite3_changes(writer_) == 1 ? std::vector<std::size_t>{} : pending;
        });
        // Read before the inserts below, which would replace it. An attempt that hit a taken
        // receipt inserted nothing, so this is the row of the one that succeeded.
        const std::int64_t id = sqlite3_last_insert_rowid(writer_);
        if (in.receivedMs >= dedupSinceMs) {
            insertRecent_->reset().bind(id).bind(in.bodyHash).bind(in.sender).bind(in.receivedMs).bind(out[i].receipt);
            insertRecent_->step();
        }
        // In the same transaction as the report, so no report is stored without its place in the
        // queue.
        insertQueued_->reset().bind(id).bind(queuedMs);
        insertQueued_->step();
    }

    // One queued report's derived rows, written again from its stored body; what it adds to
    // the hours only when it had no summary yet (never indexed), to the slots only when its
    // summary did not mark it in them.
    void indexOne(std::int64_t id, std::int64_t receivedMs, const std::string& name, const std::string& note,
                  const std::string& os, const std::string& body, const std::string& sender,
                  std::map<HourKey, HourFigures>& figures,
                  std::map<CountKey, std::int64_t>& counts, std::set<std::tuple<std::string, std::string, int>>& groups,
                  std::set<std::string>& systems, SlotAdditions& slots) {
        // A report may be queued again after it was indexed; its old rows go first so that they
        // are not there twice.
        for (Stmt* st : {deleteSeries_.get(), deleteTargets_.get()}) {
            st->reset().bind(id);
            st->step();
        }
        // Three cases follow. No summary: the report is added to hours and slots. A summary with
        // in_slots 0: only to the slots. A summary with in_slots 1: to neither, and only its own
        // rows are written again.
        bool indexedBefore = false, inSlots = false;
        deleteSummary_->reset().bind(id);
        while (deleteSummary_->step()) {
            indexedBefore = true;
            inSlots = deleteSummary_->i64(0) != 0;
        }
        deleteSummary_->reset();
        // Grams and system come from the report's columns and not from its body, so they are
        // written before the body is parsed and exist even when it does not read back.
        for (const std::string& g : reportGrams(name, note)) {
            insertGram_->reset().bind(g).bind(id);
            insertGram_->step();
        }
        insertSystem_->reset().bind(os).bind(id);
        insertSystem_->step();
        systems.insert(os);
        const std::optional<Report> parsed = readStoredReport(body);
        if (!parsed) {
            logWarning("indexer: report %lld has a body that does not read back; only its texts are indexed",
                     static_cast<long long>(id));
            return;
        }
        const Report& r = *parsed;
        const ReportSummary sum = summarize(r);
        const Network net = networkOf(sender);
        // An asn of 0 is stored as NULL, which get() reads back as no number.
        insertSummary_->reset().bind(id).bind(sum.worstLoss).bind(sum.failed ? 1 : 0).bind(sum.lookupFailed ? 1 : 0)
            .bind(sum.hosts).bind(receivedMs).bind(net.asn ? std::optional<std::int64_t>(net.asn) : std::nullopt)
            .bind(net.asName).bind(net.country).bind(std::string(netKindColumn(net.kind)));
        insertSummary_->step();
        // The indexes t and k are stored as positions, so the rows can be put back into the body's
        // order, as hosts() does.
        for (std::size_t t = 0; t < r.targets.size(); ++t) {
            const Target& target = r.targets[t];
            insertTarget_->reset()
                .bind(id).bind(static_cast<int>(t)).bind(target.host).bind(target.dnsOk ? 1 : 0)
                .bind(target.dnsMs).bind(target.dnsIp).bind(target.dnsErr);
            insertTarget_->step();
            for (std::size_t k = 0; k < target.series.size(); ++k) {
                const Series& s = target.series[k];
                const std::string kind = s.tcp ? "tcp" : "icmp";
                // Repeats the report's time, its hour and the target's host in each series row, so
                // that a query by host and time needs no join.
                insertSeries_->reset()
                    .bind(id).bind(static_cast<int>(t)).bind(static_cast<int>(k))
                    .bind(kind).bind(s.port).bind(s.sent).bind(s.ok)
                    .bind(s.minMs).bind(s.avgMs).bind(s.maxMs).bind(s.jitterMs).bind(s.err)
                    .bind(receivedMs).bind(receivedMs / kHourMs).bind(target.host);
                insertSeries_->step();
                // Being a set, it keeps one entry however many reports name the same host, kind
                // and port; indexBatch writes them at the end.
                groups.emplace(target.host, kind, s.port);
            }
        }
        if (!indexedBefore) addToHours(r, receivedMs, figures, counts);
        if (!inSlots) addToSlots(r, receivedMs, statusNet(net), slots);
        // Done for a report indexed again as well: it adds no count, and noteNetwork_ keeps the
        // newest name by itself.
        noteNetwork(net, receivedMs, slots);
    }

    // The batch's additions to the slots and hours: each row written new, or read, merged and
    // updated, with its percentiles; the slots' report counts; the networks' names.
    void addSlots(const SlotAdditions& slots) {
        // Binds nine values from the statement's next placeholder on. Whether the key is bound
        // before or after is up to the caller, which lets INSERT and UPDATE share it.
        auto figures = [](Stmt& st, const SlotFigures& f) -> Stmt& {
            return st.bind(f.reports).bind(f.measured).bind(f.withLoss).bind(f.failed).bind(f.lookupFailed)
                .blob(packValues(f.avgs)).bind(nearestRank(f.avgs, 50)).bind(nearestRank(f.avgs, 95))
                .bind(nearestRank(f.avgs, 99));
        };
        // The values themselves are merged, not the percentiles, as two percentiles cannot be
        // combined into one. A stored row with 3 reports and averages 10 and 30, joined by 1
        // report with 20, gives 4 reports, and the percentiles are then taken over all three
        // averages.
        auto merged = [](Stmt& read, const SlotFigures& add) {
            SlotFigures f = add;
            if (read.step()) {
                f.reports += read.i64(0);
                f.measured += read.i64(1);
                f.withLoss += read.i64(2);
                f.failed += read.i64(3);
                f.lookupFailed += read.i64(4);
                unpackValues(read.view(5), f.avgs);
            }
            // The row has been read but the statement not run to its end, so it is reset before
            // the same row is updated.
            read.reset();
            return f;
        };
        for (const auto& [key, add] : slots.slots) {
            // The copy into k is needed because a name from a structured binding cannot be
            // captured directly before C++20; it is a reference, so nothing is copied.
            auto bindKey = [&k = key](Stmt& st) -> Stmt& {
                return st.bind(k.slot).bind(k.net).bind(k.series.host).bind(k.series.kind).bind(k.series.port);
            };
            figures(bindKey(insertSlot_->reset()), add).step();
            // One changed row means that the slot was new and the batch's figures are all of it.
            // With 0 the row exists, and it is read, merged and updated.
            if (sqlite3_changes(writer_) == 1) continue;
            const SlotFigures f = merged(bindKey(readSlot_->reset()), add);
            // The inner call runs first: the figures fill the SET part, then the key fills the
            // WHERE part.
            bindKey(figures(writeSlot_->reset(), f)).step();
        }
        // The same for the hours, whose key has no network: such a row covers the reports of all
        // networks together.
        for (const auto& [key, add] : slots.hours) {
            auto bindKey = [&k = key](Stmt& st) -> Stmt& {
                return st.bind(k.slot).bind(k.series.host).bind(k.series.kind).bind(k.series.port);
            };
            figures(bindKey(insertSlotHour_->reset()), add).step();
            if (sqlite3_changes(writer_) == 1) continue;
            const SlotFigures f = merged(bindKey(readSlotHour_->reset()), add);
            bindKey(figures(writeSlotHour_->reset(), f)).step();
        }
        for (const auto& [slot, n] : slots.reports) {
            addSlotReports_->reset().bind(slot).bind(n);
            addSlotReports_->step();
        }
        for (const auto& [net, seen] : slots.networks) {
            noteNetwork_->reset().bind(net).bind(seen.asName).bind(seen.country).bind(seen.receivedMs);
            noteNetwork_->step();
        }
    }

    // The batch's additions to the hours: each host, kind and port's hour read, merged, written.
    void addHours(const std::map<HourKey, HourFigures>& figures, const std::map<CountKey, std::int64_t>& counts) {
        for (const auto& [key, add] : figures) {
            // A copy of the batch's part, to which the stored part is added; with no stored row it
            // is written as it is.
            HourFigures f = add;
            readHour_->reset().bind(key.hour).bind(key.host).bind(key.kind).bind(key.port);
            if (readHour_->step()) {
                f.series += readHour_->i64(0);
                f.withLoss += readHour_->i64(1);
                f.lookupFailed += readHour_->i64(2);
                unpackValues(readHour_->text(3), f.avgs);
                unpackValues(readHour_->text(4), f.losses);
            }
            // Frees the row that was read before the next statement replaces it.
            readHour_->reset();
            writeHour_->reset().bind(key.hour).bind(key.host).bind(key.kind).bind(key.port).bind(f.series)
                .bind(f.withLoss).bind(f.lookupFailed).blob(packValues(f.avgs)).blob(packValues(f.losses));
            writeHour_->step();
        }
        for (const auto& [key, n] : counts) {
            addCount_->reset().bind(key.hour).bind(key.what).bind(key.key).bind(n);
            addCount_->step();
        }
    }

    // A body that does not read back gives an empty list and no error.
    static std::vector<std::string> hostsOfBody(const std::string& body) {
        std::vector<std::string> out;
        if (auto r = readStoredReport(body))
            for (const Target& t : r->targets) out.push_back(t.host);
        return out;
    }

    // Expects the caller to hold readMu_. The hosts come in the order in which the report's body
    // names them.
    std::vector<std::string> hosts(std::int64_t id) {
        Stmt s(reader_, "SELECT host FROM targets WHERE report_id = ? ORDER BY position");
        s.bind(id);
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    }

    // The first column of every row. Takes readMu_ itself, so it must not be called by a method
    // that holds it.
    std::vector<std::string> column(const char* sql) {
        std::lock_guard<std::mutex> lock(readMu_);
        Stmt s(reader_, sql);
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    }
};

}  // namespace

// The store is ready when this returns: the constructor has opened the file and brought its schema
// up to date, or has thrown.
std::unique_ptr<Store> openSqliteStore(const std::string& path, const StoreSettings& settings,
                                       const OpenOptions& options) {
    return std::make_unique<SqliteStore>(path, settings, options);
}

}  // namespace receiver
