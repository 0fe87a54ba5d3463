// The alerts' outbox on SQLite, or on PostgreSQL when CORVANTIS_TEST_DATABASE names a
// (throwaway) database: messages queued in the caller's transaction are kept exactly when it
// commits; claims go in each alert's order, hold by their lease, and two senders on their own
// connections never claim one message both.
#include <gtest/gtest.h>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "alert/queue.h"
#include "store/alert_outbox.h"
#include "store/sqlite/statement.h"
#include "store/store.h"
#include "store_place.h"
#include "util/clock.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

class OutboxTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = test::freshStorePlace("receiver-outbox-");
        openStore(dir.string(), test::databaseUrl());   // made and migrated
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<AlertOutbox> outbox() { return openAlertOutbox(dir.string(), test::databaseUrl(), StoreSettings{}); }

    static void addAlerts(AlertOutbox& o, int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(o.addAlert({"a" + std::to_string(i), "json", "sealed", "http://hooks.example/***", "", nowMs()}));
    }

    static AlertEvent event(std::int64_t incident) {
        AlertEvent e;
        e.kind = AlertKind::Open;
        e.host = "game.example";
        e.series = "tcp/443";
        e.sinceMs = nowMs();
        e.incidentId = incident;
        return e;
    }

    // Queues event inside a transaction of the test's own on the store, committed or not.
    std::vector<std::int64_t> queueInTransaction(const AlertEvent& e, bool commit) {
        if (test::postgres()) {
            pqxx::connection c(test::postgres());
            pqxx::work w(c);
            auto ids = queueEvent(w, e, nowMs());
            if (commit) w.commit();
            return ids;
        }
        sqlite3* db = sqlite::openConnection((dir / "reports.db").string(), 3000, false);
        sqlite::exec(db, "BEGIN IMMEDIATE");
        auto ids = queueEvent(db, e, nowMs());
        sqlite::exec(db, commit ? "COMMIT" : "ROLLBACK");
        sqlite3_close(db);
        return ids;
    }
};

TEST_F(OutboxTest, MessagesQueuedInTheCallersTransactionAreKeptExactlyWhenItCommits) {
    auto o = outbox();
    ASSERT_NO_FATAL_FAILURE(addAlerts(*o, 2));
    EXPECT_EQ(queueInTransaction(event(1), false).size(), 2u);
    EXPECT_EQ(o->counts().waiting, 0);
    const auto ids = queueInTransaction(event(2), true);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(o->counts().waiting, 2);
    const auto a = o->message(ids[0]), b = o->message(ids[1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->alertName, "a0");
    EXPECT_EQ(b->alertName, "a1");
    EXPECT_EQ(a->eventKey, b->eventKey);   // one event, one key: each message's own by its id
    EXPECT_NE(a->idempotencyKey(), b->idempotencyKey());
    // A test message goes to its own alert only.
    AlertEvent t;
    t.kind = AlertKind::Test;
    t.alertName = "a1";
    EXPECT_EQ(queueEvent(*o, t, nowMs()).size(), 1u);
}

TEST_F(OutboxTest, ClaimsGoInEachAlertsOrderAndHoldByTheirLease) {
    auto o = outbox();
    ASSERT_NO_FATAL_FAILURE(addAlerts(*o, 2));
    for (int i = 1; i <= 3; ++i) queueEvent(*o, event(i), nowMs());
    const std::int64_t now = nowMs(), lease = 60000;
    const auto first = o->claim(now, lease, "A", 16);
    ASSERT_EQ(first.size(), 2u);   // the oldest message of each alert
    EXPECT_EQ(first[0].alertName, "a0");
    EXPECT_EQ(first[1].alertName, "a1");
    EXPECT_TRUE(o->claim(now, lease, "B", 16).empty());   // leased, and the rest wait behind them
    EXPECT_FALSE(o->finish(first[0].id, "B", {"sent", now, "ok"}, now));
    ASSERT_TRUE(o->finish(first[0].id, "A", {"sent", now, "已送達（HTTP 200）"}, now));
    const auto next = o->claim(now, lease, "B", 16);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].alertName, "a0");
    EXPECT_GT(next[0].id, first[0].id);
    // A's and B's messages come back only when their leases ran out; a retry waits for its time.
    EXPECT_TRUE(o->claim(now + lease - 1, lease, "C", 16).empty());
    const auto taken = o->claim(now + lease, lease, "C", 16);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].id, first[1].id);   // in the order they were queued
    EXPECT_EQ(taken[1].id, next[0].id);
    EXPECT_FALSE(o->finish(first[1].id, "A", {"sent", now, "ok"}, now));   // A lost it
    ASSERT_TRUE(o->finish(next[0].id, "C", {"sent", now + lease, "ok"}, now + lease));
    EXPECT_EQ(o->message(next[0].id)->attempts, 1);
    ASSERT_TRUE(o->finish(first[1].id, "C", {"waiting", now + 2 * lease, "HTTP 500"}, now + lease));
    EXPECT_TRUE(o->claim(now + 2 * lease - 1, lease, "D", 16, first[1].id).empty());
    ASSERT_EQ(o->claim(now + 2 * lease, lease, "D", 16, first[1].id).size(), 1u);
    // Sent is never claimed again.
    for (const OutboxMessage& m : o->recent(10, false))
        if (m.id == first[0].id) {
            EXPECT_EQ(m.state, "sent");
            EXPECT_EQ(m.attempts, 1);
        }
    const auto later = o->claim(now + 10 * lease, lease, "E", 16);
    for (const OutboxMessage& m : later) EXPECT_NE(m.id, first[0].id);
}

TEST_F(OutboxTest, OnlyDoneMessagesAreForgotten) {
    auto o = outbox();
    ASSERT_NO_FATAL_FAILURE(addAlerts(*o, 3));
    const auto ids = queueEvent(*o, event(1), nowMs());
    const std::int64_t now = nowMs();
    const auto claimed = o->claim(now, 60000, "A", 16);
    ASSERT_EQ(claimed.size(), 3u);
    ASSERT_TRUE(o->finish(ids[0], "A", {"sent", now, "ok"}, now - 10));
    ASSERT_TRUE(o->finish(ids[1], "A", {"failed", now, "HTTP 404"}, now));
    ASSERT_TRUE(o->finish(ids[2], "A", {"waiting", now + 1000, "HTTP 500"}, now - 10));
    EXPECT_EQ(o->forget(now), 1);   // the one sent before now
    EXPECT_EQ(o->forget(now + 1), 1);
    EXPECT_EQ(o->forget(now + 100000), 0);   // a waiting message stays, however old
    EXPECT_TRUE(o->message(ids[2]).has_value());
}

TEST_F(OutboxTest, TwoSendersOnTheirOwnConnectionsNeverClaimOneMessageBoth) {
    {
        auto o = outbox();
        ASSERT_NO_FATAL_FAILURE(addAlerts(*o, 8));
        for (int i = 1; i <= 5; ++i) queueEvent(*o, event(i), nowMs());
        ASSERT_EQ(o->counts().waiting, 40);
    }
    std::mutex mu;
    std::map<std::int64_t, int> claimed;
    std::atomic<int> failures{0};
    auto sender = [&](const std::string& owner) {
        auto o = outbox();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int round = 0; round < 400 && std::chrono::steady_clock::now() < until; ++round) {
            try {
                const auto got = o->claim(nowMs(), 60000, owner, 3);
                for (const OutboxMessage& m : got) {
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        claimed[m.id]++;
                    }
                    if (!o->finish(m.id, owner, {"sent", nowMs(), "ok"}, nowMs())) failures++;
                }
                if (got.empty() && o->counts().waiting == 0) return;
            } catch (const StoreUnavailable&) {
                // SQLite: the other sender held the write lock past the busy time-out; try again.
            }
        }
    };
    std::thread a(sender, "A"), b(sender, "B");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(claimed.size(), 40u);
    for (const auto& [id, times] : claimed) EXPECT_EQ(times, 1) << "message " << id;
    EXPECT_EQ(outbox()->counts().sent, 40);
}

}  // namespace
