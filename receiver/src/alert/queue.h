// Queueing an event's messages, one per configured alert: inside the caller's transaction on
// either store (the transaction that makes the event, so that the messages are kept exactly
// when it commits), or in a transaction of its own through an outbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alert/event.h"
#include "store/alert_outbox.h"

namespace receiver {

// The outbox's form of event, with a new random key (each message's Idempotency-Key is the
// key and its id).
OutboxEvent outboxEvent(const AlertEvent& event, std::int64_t nowMs);

// Each returns the ids of the messages queued (none when no alert is configured); a test
// event goes to its alertName only. Throws what the store throws (StoreUnavailable).
std::vector<std::int64_t> queueEvent(sqlite3* db, const AlertEvent& event, std::int64_t nowMs);
std::vector<std::int64_t> queueEvent(pqxx::transaction_base& work, const AlertEvent& event, std::int64_t nowMs);
std::vector<std::int64_t> queueEvent(AlertOutbox& outbox, const AlertEvent& event, std::int64_t nowMs);

}  // namespace receiver
