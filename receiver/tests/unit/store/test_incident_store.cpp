// The incidents' store on SQLite, or on PostgreSQL when CORVANTIS_TEST_DATABASE names a
// (throwaway) database: an incident kept as written, its alerts queued in the transaction that
// writes it (and with its id) or not at all, one open incident per scope, notes, maintenance
// windows by overlap, and one evaluator among the stores sharing a database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/alert_outbox.h"
#include "store/incident_store.h"
#include "store/store.h"
#include "store_place.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

// Runs the incident store and the alert outbox against a real database, so that what one commits
// is read back through the other. Each test starts from a fresh place whose schema is made before
// either of the two is opened, with one alert already registered. The stores and outboxes that a
// test opens are separate objects over the same database, so they share state only through what
// has been committed. The sample incident and the change builder feed apply(), whose returned ids
// lead to the stored rows and queued messages.
class IncidentStoreTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = test::freshStorePlace("receiver-incidents-");
        // The returned store is a temporary, closed at the end of this statement; the tables stay
        // for store() and outbox() to open.
        openStore(dir.string(), test::databaseUrl());   // made and migrated
        auto o = outbox();
        // With this single alert registered, the tests expect one message per queued event.
        ASSERT_TRUE(o->addAlert({"ops", "json", "sealed", "http://hooks.example/***", "", 1}));
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<IncidentStore> store() { return openIncidentStore(dir.string(), test::databaseUrl(), StoreSettings{}); }
    std::unique_ptr<AlertOutbox> outbox() { return openAlertOutbox(dir.string(), test::databaseUrl(), StoreSettings{}); }

    static Incident sample() {
        Incident i;
        i.series = {"game.example", "tcp", 443};
        i.net = 3462;
        i.netName = "HINET (TW)";
        i.startedMs = 1000;
        i.lastBadMs = 1000;
        // By position: 40 reports, 9 senders, a loss share of 0.25, a p95 of 180.5. The empty last
        // value checks that a missing figure is read back as missing, not as 0.
        i.opened = {40, 9, 0.25, 0.05, 0, 180.5, 0.01, std::nullopt};
        i.worst = i.opened;
        i.nets = {3462};
        return i;
    }

    // A change whose alert's document names the incident's id, as the evaluator's do.
    static IncidentChange change(const Incident& i, const std::string& kind) {
        // The id is a parameter because a new incident has none until apply() writes it: id 7
        // gives {"incident":7}. The kind is captured by value, as the callable outlives this
        // call's arguments.
        return {i, [kind](std::int64_t id) {
                    return std::vector<OutboxEvent>{{kind, "{\"incident\":" + std::to_string(id) + "}", "k", 5}};
                }};
    }
};

TEST_F(IncidentStoreTest, AnIncidentIsKeptAsWrittenWithItsAlertsQueuedUnderItsId) {
    auto s = store();
    const auto ids = s->apply({change(sample(), "open")});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_GT(ids[0], 0);
    auto messages = outbox()->recent(10, false);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, "open");
    EXPECT_EQ(messages[0].event, "{\"incident\":" + std::to_string(ids[0]) + "}");

    auto got = s->incident(ids[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->series, sample().series);
    EXPECT_EQ(got->net, 3462);
    EXPECT_EQ(got->netName, "HINET (TW)");
    EXPECT_EQ(got->opened.reports, 40);
    EXPECT_EQ(got->opened.senders, 9);
    EXPECT_DOUBLE_EQ(got->opened.lossShare, 0.25);
    EXPECT_EQ(got->opened.p95, std::optional<double>(180.5));
    EXPECT_EQ(got->opened.usualP95, std::nullopt);
    EXPECT_FALSE(got->escalatedMs);
    EXPECT_FALSE(got->endedMs);
    EXPECT_FALSE(got->held);

    // Escalated to the host: the same incident, its scope and networks grown, the opening
    // figures unchanged.
    Incident up = *got;
    // The copy carries the stored id, which makes apply() update that incident instead of opening
    // another.
    up.net = kNetAll;
    up.netName = "";
    up.escalatedMs = 2000;
    up.lastBadMs = 2000;
    up.nets = {3462, 9924};
    up.worst.lossShare = 0.5;
    // Changed on purpose: the store must ignore it, so 0.25 is still expected below.
    up.opened.lossShare = 0.9;
    EXPECT_EQ(s->apply({change(up, "escalate")}), ids);
    got = s->incident(ids[0]);
    EXPECT_EQ(got->net, kNetAll);
    EXPECT_EQ(got->nets, (std::vector<std::int64_t>{3462, 9924}));
    EXPECT_EQ(got->escalatedMs, std::optional<std::int64_t>(2000));
    EXPECT_DOUBLE_EQ(got->worst.lossShare, 0.5);
    EXPECT_DOUBLE_EQ(got->opened.lossShare, 0.25);
    // Still open after escalating, so it is not yet among the ended incidents that recent() lists.
    ASSERT_EQ(s->open().size(), 1u);
    EXPECT_TRUE(s->recent(0, 10).empty());

    up = *got;
    up.endedMs = 3000;
    s->apply({{up, {}}});   // no alerts
    EXPECT_TRUE(s->open().empty());
    // The lower bound includes the end itself: ended at 3000, the incident is found from 3000 but
    // not from 3001.
    ASSERT_EQ(s->recent(3000, 10).size(), 1u);
    EXPECT_TRUE(s->recent(3001, 10).empty());
    // One message from opening and one from escalating; ending it with an empty callable added
    // none.
    EXPECT_EQ(outbox()->counts().waiting, 2);
}

TEST_F(IncidentStoreTest, AChangeThatFailsLeavesNoneOfItsIncidentsNorAlerts) {
    auto s = store();
    Incident missing = sample();
    missing.id = 999;
    // A second open incident of the same scope, or an update of none: the whole apply goes.
    for (const auto& second : {sample(), missing}) {
        // The first change is valid alone, so finding nothing open afterwards shows it was rolled
        // back with the second. The next round reuses the same store, which must still work after
        // the throw.
        EXPECT_THROW(s->apply({change(sample(), "open"), change(second, "open")}), StoreUnavailable);
        EXPECT_TRUE(s->open().empty());
        EXPECT_EQ(outbox()->counts().waiting, 0);
    }
    // A held incident: kept, no alert.
    Incident held = sample();
    held.held = true;
    const auto ids = s->apply({{held, {}}});
    EXPECT_TRUE(s->incident(ids[0])->held);
    EXPECT_EQ(outbox()->counts().waiting, 0);
}

TEST_F(IncidentStoreTest, NotesGoOnlyOnAnIncidentThatExistsOldestFirst) {
    auto s = store();
    const auto id = s->apply({{sample(), {}}})[0];
    // The only incident has the id just returned, so id + 1 names none: the answer is 0, not an
    // exception.
    EXPECT_EQ(s->addNote({0, id + 1, "admin", "查看中", 10}), 0);
    const auto first = s->addNote({0, id, "admin", "查看中", 10});
    const auto second = s->addNote({0, id, "lee", "已聯絡供應商 <b>", 20});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);
    const auto notes = s->notes(id);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text, "查看中");
    EXPECT_EQ(notes[1].author, "lee");
    // Markup and non-ASCII text come back unchanged, with no escaping by the store.
    EXPECT_EQ(notes[1].text, "已聯絡供應商 <b>");
    EXPECT_EQ(notes[1].atMs, 20);
    EXPECT_TRUE(s->notes(id + 1).empty());
}

TEST_F(IncidentStoreTest, MaintenanceWindowsAreFoundByOverlapAndCoverTheirHosts) {
    auto s = store();
    const auto a = s->addMaintenance({0, 100, 200, {}, "admin", "機房維護", 1});
    const auto b = s->addMaintenance({0, 150, 300, {"game.example", "login.example"}, "admin", "", 2});
    struct Case { std::int64_t from, to; std::vector<std::int64_t> ids; };
    // Both ranges exclude their end. Window a is 100 to 200, so asking 0..100 misses it, 0..101
    // finds it and 200..250 finds only b.
    for (const auto& c : std::vector<Case>{{0, 100, {}}, {0, 101, {a}}, {199, 200, {a, b}}, {200, 250, {b}},
                                           {300, 400, {}}, {0, 1000, {a, b}}}) {
        std::vector<std::int64_t> got;
        for (const auto& m : s->maintenance(c.from, c.to)) got.push_back(m.id);
        EXPECT_EQ(got, c.ids) << c.from << ".." << c.to;
    }
    const auto windows = s->maintenance(0, 1000);
    EXPECT_EQ(windows[1].hosts, (std::vector<std::string>{"game.example", "login.example"}));
    EXPECT_EQ(windows[0].note, "機房維護");
    struct Cover { std::size_t window; std::string host; std::int64_t at; bool covered; };
    // An empty host list covers every host, a filled one only those it names; the start is covered
    // (100), the end is not (200).
    for (const auto& c : std::vector<Cover>{{0, "any.example", 100, true}, {0, "any.example", 200, false},
                                            {0, "any.example", 99, false}, {1, "login.example", 299, true},
                                            {1, "other.example", 200, false}})
        EXPECT_EQ(maintenanceCovers(windows[c.window], c.host, c.at), c.covered) << c.host << " " << c.at;
    EXPECT_TRUE(s->removeMaintenance(a));
    EXPECT_FALSE(s->removeMaintenance(a));
    EXPECT_EQ(s->maintenance(0, 1000).size(), 1u);
}

TEST_F(IncidentStoreTest, OneEvaluatorLeadsAmongTheStoresSharingADatabaseUntilItsSessionEnds) {
    auto first = store();
    auto second = store();
    EXPECT_TRUE(first->leadEvaluation());
    EXPECT_TRUE(first->leadEvaluation());   // tried again: still held
    // On PostgreSQL the second store is refused while the first holds the lead; on SQLite it is
    // granted too.
    EXPECT_EQ(second->leadEvaluation(), !test::postgres());
    first.reset();                          // its session ends (the server notices at once or soon)
    bool led = false;
    // Up to 100 tries 50 ms apart, about 5 seconds, since the server may release the lead a little
    // after the session closes.
    for (int tries = 0; tries < 100 && !led; ++tries) {
        led = second->leadEvaluation();
        if (!led) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(led);
}

}  // namespace
