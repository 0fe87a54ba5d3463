// The alerts' rows on SQLite: a connection of the outbox's own to reports.db, each call one
// short write transaction (BEGIN IMMEDIATE) so that the commit thread, the file's one other
// writer, waits at most for one of them.
#include <sqlite3.h>

#include <algorithm>

#include "store/alert_outbox.h"
#include "store/sqlite/statement.h"

namespace receiver {
namespace {

using sqlite::exec;
using sqlite::inTransaction;
using sqlite::Stmt;

// messageOf reads these columns by position, so the order here and the indexes there must change
// together. The SELECTs of message and recent and the RETURNING of claim share this one list.
constexpr const char* kMessageColumns =
    "id, alert_name, kind, event, event_key, created_ms, due_ms, attempts, state, last_result, done_ms";

// Expects the statement to stand on a row selected with kMessageColumns.
OutboxMessage messageOf(Stmt& s) {
    OutboxMessage m;
    m.id = s.i64(0);
    m.alertName = s.text(1);
    m.kind = s.text(2);
    m.event = s.text(3);
    m.eventKey = s.text(4);
    m.createdMs = s.i64(5);
    m.dueMs = s.i64(6);
    m.attempts = static_cast<int>(s.i64(7));
    m.state = s.text(8);
    m.lastResult = s.text(9);
    // done_ms is NULL while a message waits; doneMs then stays unset instead of reading as time 0.
    if (!s.isNull(10)) m.doneMs = s.i64(10);
    return m;
}

// A message is queued as waiting, leased by claim, then closed or rescheduled by finish; forget
// later deletes the closed ones. State lives in the table alone, so leases hold between processes
// and outlast this object.
class SqliteOutbox : public AlertOutbox {
public:
    SqliteOutbox(const std::string& path, int lockWaitMs) : db_(sqlite::openConnection(path, lockWaitMs, false)) {}
    // sqlite3_close refuses while statements are open; each Stmt is local to its call, so none is
    // left by now.
    ~SqliteOutbox() override { sqlite3_close(db_); }

    bool addAlert(const AlertTarget& a) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            Stmt s(db_,
                   "INSERT INTO alerts (name, format, url_sealed, url_shown, secret_sealed, created_ms)"
                   " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING");
            s.bind(a.name).bind(a.format).bind(a.urlSealed).bind(a.urlShown).bind(a.secretSealed).bind(a.createdMs);
            s.step();
            // A name already taken inserts nothing and changes 0 rows: the result is false and the
            // existing alert keeps its values.
            return sqlite3_changes(db_) == 1;
        });
    }

    bool removeAlert(const std::string& name) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            // claim never looks at the alerts table, so waiting messages left behind would still
            // be handed out after their alert is gone. Sent and failed ones are not deleted here.
            Stmt m(db_, "DELETE FROM alert_outbox WHERE alert_name = ? AND state = 'waiting'");
            m.bind(name).step();
            Stmt s(db_, "DELETE FROM alerts WHERE name = ?");
            s.bind(name).step();
            // Counts the last statement only: with 3 waiting messages deleted but no such alert,
            // the result is still false.
            return sqlite3_changes(db_) == 1;
        });
    }

    std::vector<AlertTarget> alerts() override { return read(""); }

    std::optional<AlertTarget> alert(const std::string& name) override {
        auto found = read(name);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    std::vector<std::int64_t> queue(const OutboxEvent& event, const std::string& onlyAlert) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] { return sqlite::queueAlertMessages(db_, event, onlyAlert); });
    }

    // Leases due messages to owner, at most one per alert: its oldest waiting one. If an alert has
    // 5 due later and 7 due now, 7 is held back until 5 is no longer waiting, even when asked for
    // through onlyId. The result can therefore be empty although the first read found something
    // due.
    std::vector<OutboxMessage> claim(std::int64_t nowMs, std::int64_t leaseMs, const std::string& owner,
                                     std::size_t limit, std::optional<std::int64_t> onlyId) override {
        // A read first (which never waits in WAL mode): the file's one write lock is taken
        // only when a message is due, not at every look.
        {
            // This look ignores onlyId and the order within an alert; it may only err towards
            // going on, since the UPDATE checks everything again under the write lock.
            Stmt due(db_, "SELECT EXISTS (SELECT 1 FROM alert_outbox WHERE state = 'waiting' AND due_ms <= ?"
                          " AND lease_until_ms <= ?)");
            due.bind(nowMs).bind(nowMs);
            if (!due.step() || due.i64(0) == 0) return {};
        }
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            const std::string sql =
                std::string("UPDATE alert_outbox SET lease_until_ms = ?, lease_owner = ? WHERE id IN ("
                            " SELECT o.id FROM alert_outbox o WHERE o.state = 'waiting' AND o.due_ms <= ?"
                            " AND o.lease_until_ms <= ?") +
                (onlyId ? " AND o.id = ?" : "") +
                " AND NOT EXISTS (SELECT 1 FROM alert_outbox p WHERE p.alert_name = o.alert_name"
                " AND p.state = 'waiting' AND p.id < o.id) ORDER BY o.id LIMIT ?) RETURNING " + kMessageColumns;
            Stmt s(db_, sql.c_str());
            // With nowMs 1000 and leaseMs 30000 the lease ends at 31000; a message not finished by
            // then can be claimed again from 31000 on. The binds follow the order of the '?'
            // marks, so the optional id comes before the limit.
            s.bind(nowMs + leaseMs).bind(owner).bind(nowMs).bind(nowMs);
            if (onlyId) s.bind(*onlyId);
            s.bind(static_cast<std::int64_t>(limit));
            std::vector<OutboxMessage> out;
            while (s.step()) out.push_back(messageOf(s));
            // SQLite promises no order for RETURNING rows; the ORDER BY inside only decides which
            // ids fall within the limit.
            std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            return out;
        });
    }

    // Records an outcome only while owner still holds the message. Once another owner has claimed
    // it after the lease ran out, the late call changes nothing and returns false. A lapsed lease
    // nobody took over can still be finished.
    bool finish(std::int64_t id, const std::string& owner, const OutboxOutcome& o, std::int64_t nowMs) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            Stmt s(db_,
                   "UPDATE alert_outbox SET state = ?, due_ms = ?, last_result = ?, attempts = attempts + ?,"
                   " lease_until_ms = 0, lease_owner = '', done_ms = ?"
                   " WHERE id = ? AND state = 'waiting' AND lease_owner = ?");
            // An outcome of "waiting" is a retry: the row stays queued with a new due_ms and no
            // lease. Attempts rise only when counted, so 2 becomes 3 or stays 2.
            s.bind(o.state).bind(o.dueMs).bind(o.result).bind(o.counted ? 1 : 0);
            s.bind(o.state == "waiting" ? std::optional<std::int64_t>() : std::optional<std::int64_t>(nowMs));
            s.bind(id).bind(owner);
            s.step();
            return sqlite3_changes(db_) == 1;
        });
    }

    std::int64_t forget(std::int64_t beforeMs) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            // Waiting messages are kept however old they are; a closed one goes by the time it was
            // finished, not created.
            Stmt s(db_, "DELETE FROM alert_outbox WHERE state <> 'waiting' AND done_ms < ?");
            s.bind(beforeMs).step();
            return static_cast<std::int64_t>(sqlite3_changes(db_));
        });
    }

    std::optional<OutboxMessage> message(std::int64_t id) override {
        Stmt s(db_, (std::string("SELECT ") + kMessageColumns + " FROM alert_outbox WHERE id = ?").c_str());
        s.bind(id);
        if (!s.step()) return std::nullopt;
        return messageOf(s);
    }

    OutboxCounts counts() override {
        Stmt s(db_, "SELECT state, count(*) FROM alert_outbox GROUP BY state");
        OutboxCounts c;
        // One row comes per state present; a state other than waiting or sent is added to failed.
        while (s.step()) {
            const std::string state = s.text(0);
            (state == "waiting" ? c.waiting : state == "sent" ? c.sent : c.failed) += s.i64(1);
        }
        return c;
    }

    std::vector<OutboxMessage> recent(std::size_t limit, bool failedOnly) override {
        // Ids descend, so the newest queued come first, whatever their due or finish times.
        const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM alert_outbox" +
                                (failedOnly ? " WHERE state = 'failed'" : "") + " ORDER BY id DESC LIMIT ?";
        Stmt s(db_, sql.c_str());
        s.bind(static_cast<std::int64_t>(limit));
        std::vector<OutboxMessage> out;
        while (s.step()) out.push_back(messageOf(s));
        return out;
    }

private:
    // Owned by this object. sqlite3_changes belongs to the connection, not to a statement, so each
    // method reads it right after its own statement, inside the transaction.
    sqlite3* db_;

    // An empty name reads every alert, ordered by name. The selected columns fill AlertTarget by
    // position, so their order must match its fields.
    std::vector<AlertTarget> read(const std::string& name) {
        const std::string sql = std::string("SELECT name, format, url_sealed, url_shown, secret_sealed, created_ms"
                                            " FROM alerts") + (name.empty() ? "" : " WHERE name = ?") + " ORDER BY name";
        Stmt s(db_, sql.c_str());
        if (!name.empty()) s.bind(name);
        std::vector<AlertTarget> out;
        while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5)});
        return out;
    }
};

}  // namespace

namespace sqlite {

// Adds one message per alert, or for onlyAlert alone when it is given, and returns the new ids;
// with no matching alert the list is empty. It begins no transaction itself, so the rows commit or
// roll back with the one its caller holds on db, as queue does.
std::vector<std::int64_t> queueAlertMessages(sqlite3* db, const OutboxEvent& e, const std::string& onlyAlert) {
    const std::string sql =
        std::string("INSERT INTO alert_outbox (alert_name, kind, event, event_key, created_ms, due_ms)"
                    " SELECT name, ?, ?, ?, ?, ? FROM alerts") +
        (onlyAlert.empty() ? "" : " WHERE name = ?") + " ORDER BY name RETURNING id";
    Stmt s(db, sql.c_str());
    // nowMs is bound twice, as created_ms and due_ms, so a new message is due at once. State,
    // attempts and lease are not named in the INSERT and take the table's defaults.
    s.bind(e.kind).bind(e.document).bind(e.key).bind(e.nowMs).bind(e.nowMs);
    if (!onlyAlert.empty()) s.bind(onlyAlert);
    std::vector<std::int64_t> ids;
    while (s.step()) ids.push_back(s.i64(0));
    return ids;
}

}  // namespace sqlite

std::unique_ptr<AlertOutbox> openSqliteOutbox(const std::string& path, int lockWaitMs) {
    return std::make_unique<SqliteOutbox>(path, lockWaitMs);
}

}  // namespace receiver
