// The alerts' rows on PostgreSQL: a connection of the outbox's own, each call one short
// transaction; claims lease rows with FOR UPDATE SKIP LOCKED, so that receivers sharing the
// database never claim one message twice.
#include <pqxx/pqxx>

#include <algorithm>

#include "store/alert_outbox.h"
#include "store/postgres/connection.h"

namespace receiver {
namespace {

// Read by position in messageOf, so a column added or moved here has to move there too: id is
// r[0], state r[8] and done_ms r[10]. The claim's RETURNING and both SELECTs of messages share
// this list.
constexpr const char* kMessageColumns =
    "id, alert_name, kind, event, event_key, created_ms, due_ms, attempts, state, last_result, done_ms";

// as<>() throws on a NULL, so done_ms, which stays NULL while a message waits, is tested first and
// leaves doneMs unset.
OutboxMessage messageOf(const pqxx::row& r) {
    OutboxMessage m;
    m.id = r[0].as<std::int64_t>();
    m.alertName = r[1].as<std::string>();
    m.kind = r[2].as<std::string>();
    m.event = r[3].as<std::string>();
    m.eventKey = r[4].as<std::string>();
    m.createdMs = r[5].as<std::int64_t>();
    m.dueMs = r[6].as<std::int64_t>();
    m.attempts = r[7].as<int>();
    m.state = r[8].as<std::string>();
    m.lastResult = r[9].as<std::string>();
    if (!r[10].is_null()) m.doneMs = r[10].as<std::int64_t>();
    return m;
}

std::vector<OutboxMessage> messagesOf(const pqxx::result& res) {
    std::vector<OutboxMessage> out;
    for (const auto& r : res) out.push_back(messageOf(r));
    return out;
}

// A message's life: queue() inserts it waiting, claim() leases it to one owner, finish() either
// puts it back to waiting with a new due time or gives it a final state, and forget() deletes
// final rows once they are old enough.
class PostgresOutbox : public AlertOutbox {
public:
    PostgresOutbox(const std::string& url, int lockWaitMs) : conn_(url, lockWaitMs) {}

    // A name already taken inserts no row and gives false; the alert kept under that name is left
    // as it was.
    bool addAlert(const AlertTarget& a) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto r = w.exec_params(
                "INSERT INTO alerts (name, format, url_sealed, url_shown, secret_sealed, created_ms)"
                " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (name) DO NOTHING",
                a.name, a.format, a.urlSealed, a.urlShown, a.secretSealed, a.createdMs);
            w.commit();
            return r.affected_rows() == 1;
        });
    }

    // Waiting messages go in the same transaction as the alert, so none is left to be claimed for
    // an alert that is gone. Messages already sent or failed stay until forget() takes them. False
    // when no alert had the name.
    bool removeAlert(const std::string& name) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            w.exec_params("DELETE FROM alert_outbox WHERE alert_name = $1 AND state = 'waiting'", name);
            auto r = w.exec_params("DELETE FROM alerts WHERE name = $1", name);
            w.commit();
            return r.affected_rows() == 1;
        });
    }

    std::vector<AlertTarget> alerts() override { return read(""); }

    std::optional<AlertTarget> alert(const std::string& name) override {
        auto found = read(name);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    std::vector<std::int64_t> queue(const OutboxEvent& event, const std::string& onlyAlert) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto ids = postgres::queueAlertMessages(w, event, onlyAlert);
            w.commit();
            return ids;
        });
    }

    // At most one message per alert comes back, its lowest waiting id, which keeps each alert's
    // messages in order. With 5 and 8 waiting for one alert and 6 for another, 5 and 6 are
    // claimed; 8 waits until 5 is finished, even when 5 is not due yet. A lease taken at 1000 for
    // 30000 ms runs to 31000, when the message can be claimed again, so a receiver that stops
    // midway does not strand it. Without onlyId the empty text becomes NULL and lifts that
    // condition.
    std::vector<OutboxMessage> claim(std::int64_t nowMs, std::int64_t leaseMs, const std::string& owner,
                                     std::size_t limit, std::optional<std::int64_t> onlyId) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            // The oldest waiting message of each alert, when it is due and not leased; rows
            // another receiver is claiming right now are skipped, not waited for.
            auto res = w.exec_params(
                std::string("UPDATE alert_outbox SET lease_until_ms = $1, lease_owner = $2 WHERE id IN ("
                            " SELECT o.id FROM alert_outbox o WHERE o.state = 'waiting' AND o.due_ms <= $3"
                            " AND o.lease_until_ms <= $3 AND (NULLIF($5, '') IS NULL OR o.id = NULLIF($5, '')::bigint)"
                            " AND NOT EXISTS (SELECT 1 FROM alert_outbox p WHERE p.alert_name = o.alert_name"
                            " AND p.state = 'waiting' AND p.id < o.id)"
                            " ORDER BY o.id LIMIT $4 FOR UPDATE SKIP LOCKED)"
                            " AND state = 'waiting' AND lease_until_ms <= $3 RETURNING ") + kMessageColumns,
                nowMs + leaseMs, owner, nowMs, static_cast<std::int64_t>(limit),
                onlyId ? pqxx::to_string(*onlyId) : std::string());
            w.commit();
            auto out = messagesOf(res);
            // RETURNING promises no order, so the ids are put in order here.
            std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            return out;
        });
    }

    // Succeeds only for the owner whose claim still stands: once another receiver has claimed the
    // message, lease_owner differs, no row changes and the answer is false. A retry passes state
    // waiting with a new dueMs; done_ms then stays NULL and the cleared lease lets the message be
    // claimed as soon as it is due. attempts grows by one only when the outcome is counted.
    bool finish(std::int64_t id, const std::string& owner, const OutboxOutcome& o, std::int64_t nowMs) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto r = w.exec_params(
                "UPDATE alert_outbox SET state = $1, due_ms = $2, last_result = $3, attempts = attempts + $4,"
                " lease_until_ms = 0, lease_owner = '', done_ms = CASE WHEN $1 = 'waiting' THEN NULL ELSE $5::bigint END"
                " WHERE id = $6 AND state = 'waiting' AND lease_owner = $7",
                o.state, o.dueMs, o.result, o.counted ? 1 : 0, nowMs, id, owner);
            w.commit();
            return r.affected_rows() == 1;
        });
    }

    // Waiting messages are kept whatever their age; a final one goes when it was done before
    // beforeMs, not at that very moment.
    std::int64_t forget(std::int64_t beforeMs) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto r = w.exec_params("DELETE FROM alert_outbox WHERE state <> 'waiting' AND done_ms < $1", beforeMs);
            w.commit();
            return static_cast<std::int64_t>(r.affected_rows());
        });
    }

    std::optional<OutboxMessage> message(std::int64_t id) override {
        return conn_.run([&](pqxx::connection& c) -> std::optional<OutboxMessage> {
            pqxx::work w(c);
            auto res = w.exec_params(std::string("SELECT ") + kMessageColumns + " FROM alert_outbox WHERE id = $1", id);
            if (res.empty()) return std::nullopt;
            return messageOf(res[0]);
        });
    }

    OutboxCounts counts() override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            OutboxCounts out;
            // A state without rows has no group and keeps the count OutboxCounts starts with.
            // Every state other than waiting and sent is added to failed.
            for (const auto& r : w.exec("SELECT state, count(*) FROM alert_outbox GROUP BY state")) {
                const std::string state = r[0].as<std::string>();
                (state == "waiting" ? out.waiting : state == "sent" ? out.sent : out.failed) += r[1].as<std::int64_t>();
            }
            return out;
        });
    }

    std::vector<OutboxMessage> recent(std::size_t limit, bool failedOnly) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            return messagesOf(w.exec_params(std::string("SELECT ") + kMessageColumns + " FROM alert_outbox" +
                                                (failedOnly ? " WHERE state = 'failed'" : "") +
                                                " ORDER BY id DESC LIMIT $1",
                                            static_cast<std::int64_t>(limit)));
        });
    }

private:
    postgres::Connection conn_;

    // An empty name lifts the condition and reads all the alerts by name, which is how alerts()
    // uses it; alert() passes the name it looks for.
    std::vector<AlertTarget> read(const std::string& name) {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params(
                "SELECT name, format, url_sealed, url_shown, secret_sealed, created_ms FROM alerts"
                " WHERE $1 = '' OR name = $1 ORDER BY name",
                name);
            std::vector<AlertTarget> out;
            for (const auto& r : res)
                out.push_back({r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                               r[3].as<std::string>(), r[4].as<std::string>(), r[5].as<std::int64_t>()});
            return out;
        });
    }
};

}  // namespace

namespace postgres {

// Runs in the caller's transaction and leaves the commit to it, so that incidents and their
// messages are stored together or not at all. One row is made per alert, or for onlyAlert alone
// when it is not empty; with no matching alert the result is empty. $4 fills both created_ms and
// due_ms, so a message is due at once.
std::vector<std::int64_t> queueAlertMessages(pqxx::transaction_base& w, const OutboxEvent& e,
                                             const std::string& onlyAlert) {
    auto res = w.exec_params(
        "INSERT INTO alert_outbox (alert_name, kind, event, event_key, created_ms, due_ms)"
        " SELECT name, $1, $2, $3, $4, $4 FROM alerts WHERE $5 = '' OR name = $5 ORDER BY name RETURNING id",
        e.kind, e.document, e.key, e.nowMs, onlyAlert);
    std::vector<std::int64_t> ids;
    for (const auto& r : res) ids.push_back(r[0].as<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace postgres

std::unique_ptr<AlertOutbox> openPostgresOutbox(const std::string& url, int lockWaitMs) {
    return std::make_unique<PostgresOutbox>(url, lockWaitMs);
}

}  // namespace receiver
