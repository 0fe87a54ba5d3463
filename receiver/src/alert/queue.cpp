// An event's document and key for the outbox, queued on each store.
#include "alert/queue.h"

#include "alert/message.h"
#include "util/crypto.h"

namespace receiver {

OutboxEvent outboxEvent(const AlertEvent& event, std::int64_t nowMs) {
    // Sized beforehand, because randomBytes writes into the string's own buffer.
    std::string raw(12, '\0');
    randomBytes(raw.data(), raw.size());
    return {kindName(event.kind), eventDocument(event), hexOf(raw), nowMs};
}

namespace {
// An empty name stands for no restriction to one alert; only a test event names its target.
std::string onlyAlert(const AlertEvent& e) { return e.kind == AlertKind::Test ? e.alertName : std::string(); }
}  // namespace

std::vector<std::int64_t> queueEvent(sqlite3* db, const AlertEvent& event, std::int64_t nowMs) {
    // Each call draws a new key, so queueing the same event twice gives messages with different
    // keys. No transaction is opened here.
    return sqlite::queueAlertMessages(db, outboxEvent(event, nowMs), onlyAlert(event));
}

std::vector<std::int64_t> queueEvent(pqxx::transaction_base& work, const AlertEvent& event, std::int64_t nowMs) {
    return postgres::queueAlertMessages(work, outboxEvent(event, nowMs), onlyAlert(event));
}

std::vector<std::int64_t> queueEvent(AlertOutbox& outbox, const AlertEvent& event, std::int64_t nowMs) {
    return outbox.queue(outboxEvent(event, nowMs), onlyAlert(event));
}

}  // namespace receiver
