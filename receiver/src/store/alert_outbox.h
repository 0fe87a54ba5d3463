// The alerts' rows in the store: the configured alerts (their webhook address and secret as
// sealed text only) and the outbox of their messages, which a sender claims, posts and marks
// sent or failed. The alert layer (src/alert/) seals, renders and posts; this holds the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/config.h"

typedef struct sqlite3 sqlite3;
namespace pqxx {
class transaction_base;
}

namespace receiver {

// One configured alert. urlSealed and secretSealed are sealed text (secretSealed empty: no
// signing secret); urlShown is the address masked, the only form ever shown.
struct AlertTarget {
    std::string name, format, urlSealed, urlShown, secretSealed;
    std::int64_t createdMs = 0;
};

// One event to queue: kind (open, escalate, resolve, test), its document (the alert layer's
// JSON of the event) and a random key that, with each message's id, makes its
// Idempotency-Key.
struct OutboxEvent {
    std::string kind, document, key;
    std::int64_t nowMs = 0;
};

struct OutboxMessage {
    std::int64_t id = 0;
    std::string alertName, kind, event, eventKey;
    std::int64_t createdMs = 0, dueMs = 0;
    int attempts = 0;
    std::string state;        // waiting, sent or failed
    std::string lastResult;   // the last attempt's outcome as the administrators read it
    std::optional<std::int64_t> doneMs;
    // The same for every attempt at this message, on every receiver.
    std::string idempotencyKey() const { return eventKey + "-" + std::to_string(id); }
};

// What one attempt left: sent or failed (done), or waiting again until dueMs.
struct OutboxOutcome {
    std::string state;
    std::int64_t dueMs = 0;
    std::string result;
    bool counted = true;      // false: the attempt was cut off by a stop and is not counted
};

struct OutboxCounts {
    std::int64_t waiting = 0, sent = 0, failed = 0;
};

// Every call is one short transaction of its own on the outbox's own connection (never the
// intake's); a store that cannot answer throws StoreUnavailable. Safe from one thread at a
// time per object.
class AlertOutbox {
public:
    virtual ~AlertOutbox() = default;

    // addAlert: false, and nothing stored, when the name is taken. removeAlert: false when
    // there is none; its messages still waiting go with it.
    virtual bool addAlert(const AlertTarget& alert) = 0;
    virtual bool removeAlert(const std::string& name) = 0;
    virtual std::vector<AlertTarget> alerts() = 0;   // by name
    virtual std::optional<AlertTarget> alert(const std::string& name) = 0;

    // Queues one message of event per configured alert (only onlyAlert's when given) and
    // returns their ids; none when there is no alert.
    virtual std::vector<std::int64_t> queue(const OutboxEvent& event, const std::string& onlyAlert = "") = 0;

    // Leases up to limit waiting messages due at nowMs to owner until nowMs + leaseMs, at most
    // one per alert and only its oldest waiting one (an alert's messages go in order); a
    // message leased by another sender and not expired is skipped (PostgreSQL: FOR UPDATE
    // SKIP LOCKED, so that two receivers never claim one message). onlyId: that message only.
    virtual std::vector<OutboxMessage> claim(std::int64_t nowMs, std::int64_t leaseMs, const std::string& owner,
                                             std::size_t limit, std::optional<std::int64_t> onlyId = std::nullopt) = 0;
    // Records an attempt of a message owner holds (its lease ends); false when owner no longer
    // holds it (its lease was taken over), and nothing is changed.
    virtual bool finish(std::int64_t id, const std::string& owner, const OutboxOutcome& outcome,
                        std::int64_t nowMs) = 0;

    // Removes the sent and failed messages done before beforeMs; returns how many went.
    virtual std::int64_t forget(std::int64_t beforeMs) = 0;

    virtual std::optional<OutboxMessage> message(std::int64_t id) = 0;
    virtual OutboxCounts counts() = 0;
    // The newest messages first, limit at most; failedOnly: the failed ones only.
    virtual std::vector<OutboxMessage> recent(std::size_t limit, bool failedOnly) = 0;
};

// The outbox of the store openStore(dataDir, database) opens, on a connection of its own
// (SQLite: the file reports.db in dataDir, with the lock wait of settings; the file must
// exist and be migrated). Throws StoreUnavailable.
std::unique_ptr<AlertOutbox> openAlertOutbox(const std::string& dataDir, const std::string& database,
                                             const StoreSettings& settings);

// Queues event as AlertOutbox::queue does, inside the caller's open transaction (the one that
// makes the event): the messages are kept exactly when that transaction commits.
namespace sqlite {
std::vector<std::int64_t> queueAlertMessages(sqlite3* db, const OutboxEvent& event, const std::string& onlyAlert = "");
}
namespace postgres {
std::vector<std::int64_t> queueAlertMessages(pqxx::transaction_base& work, const OutboxEvent& event,
                                             const std::string& onlyAlert = "");
}

}  // namespace receiver
