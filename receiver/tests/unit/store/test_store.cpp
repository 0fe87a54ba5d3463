// The store on SQLite, or on PostgreSQL when CORVANTIS_TEST_DATABASE names a (throwaway)
// database: the same cases on both.
#include <gtest/gtest.h>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "sample.h"
#include "store_place.h"
#include "store/schema.h"
#include "store/store.h"
#include "util/tokens.h"
#include "intake/validation.h"
#include "util/clock.h"
#include "util/crypto.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

using test::postgres;

// Runs report storage, retries, listing, retention, tokens and schema upgrades against a real
// store, SQLite or PostgreSQL. Reports pass through validateReport and makeIncoming before they
// are committed, and the tests read them back by receipt, by list or by count. A test that needs
// an older store writes it into the emptied place before it calls open(). A list by host finds its
// reports once indexAll has run. Under PostgreSQL the tests share one database whose schema SetUp
// drops, so they must not run side by side.
class StoreTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override { dir = test::freshStorePlace("receiver-store-"); }
    // Removes the folder alone; PostgreSQL tables stay until the next SetUp drops them. The stores
    // are locals of the test body, so they are closed before this runs.
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<Store> open() { return openStore(dir.string(), test::databaseUrl()); }

    // EXPECT does not stop the test, so a report that fails validation is still turned into an
    // Incoming. The object lives on the heap and keeps its address, so a batch of raw pointers
    // stays good while the owners move inside a growing vector.
    static std::unique_ptr<Incoming> incoming(const std::string& body, const std::string& sender, std::int64_t ms) {
        Validation v = validateReport(body);
        EXPECT_TRUE(v.ok) << v.problem;
        return std::make_unique<Incoming>(makeIncoming(body, v.report, sender, "Corvantis/1.0", ms));
    }

    // Every queued report indexed (the targets the host filter reads are the indexer's).
    static void indexAll(Store& s) {
        // A batch that indexes nothing ends the loop; the cap on passes keeps an indexer that
        // never runs dry from hanging the test.
        for (int pass = 0; pass < 1000 && s.indexBatch(1000).indexed > 0; ++pass) {
        }
    }

    // The receipt of the report committed alone; what the commit gave it stays in last.
    Committed last;
    // With the default dedupSince of 0 the retry window covers all the times used here, so the
    // same body from the same sender gets its first receipt back. Tests that want separate reports
    // must vary one of the two.
    std::string commitOne(Store& s, const Incoming& in, std::int64_t dedupSince = 0) {
        const auto results = s.commit({&in}, dedupSince);
        EXPECT_EQ(results.size(), 1u);
        last = results.at(0);
        return last.receipt;
    }
};

// A whole hour in milliseconds: 1798070400000 / 3600000 is exactly 499464. The retention test
// relies on this, because its cut falls on hour boundaries.
constexpr std::int64_t kT0 = 1798070400000LL;

}  // namespace

TEST_F(StoreTest, KeepsTheBytesAndTheFields) {
    auto store = open();
    // Quotes, a backslash, braces and commas survive every layer, in both stores.
    const std::string body = test::sampleReport("名字 \\\"q\\\" {x},NULL \\\\ end");
    auto in = incoming(body, "198.51.100.7", kT0);
    const std::string receipt = commitOne(*store, *in);
    EXPECT_FALSE(last.duplicate);
    auto got = store->get(receipt);
    ASSERT_TRUE(got);
    // The body comes back with its JSON escapes untouched, while the name checked below is the
    // decoded value: an escaped quote in the body is a plain quote there.
    EXPECT_EQ(got->body, body);
    EXPECT_EQ(got->receivedMs, kT0);
    EXPECT_EQ(got->sender, "198.51.100.7");
    EXPECT_EQ(got->userAgent, "Corvantis/1.0");
    EXPECT_EQ(got->name, "名字 \"q\" {x},NULL \\ end");
    EXPECT_EQ(got->tzMinutes, 480);
    // The hosts keep the order of the report's targets, and the one that did not resolve is listed
    // too.
    EXPECT_EQ(got->hosts, (std::vector<std::string>{"game.velmora.example", "nowhere.example"}));
    EXPECT_FALSE(store->get("VO-00000-00000"));
    auto literal = incoming(test::sampleReport("NULL"), "198.51.100.7", kT0);
    auto stored = store->get(commitOne(*store, *literal));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "NULL") << "a name that reads NULL is a text";
    EXPECT_EQ(store->count(), 2);
    EXPECT_TRUE(store->healthy());
}

TEST_F(StoreTest, ARetryReturnsTheFirstReceiptWithinItsWindow) {
    auto store = open();
    auto first = incoming(test::sampleReport(), "198.51.100.7", kT0);
    const std::string receipt = commitOne(*store, *first);

    auto retry = incoming(test::sampleReport(), "198.51.100.7", kT0 + 1000);
    // The window opens at kT0 - 1, so the first report, received at kT0, lies inside it and its
    // receipt is returned.
    EXPECT_EQ(commitOne(*store, *retry, kT0 - 1), receipt);
    EXPECT_TRUE(last.duplicate);

    // Same bytes within the window but another sender: the rule needs both to match.
    auto otherSender = incoming(test::sampleReport(), "198.51.100.8", kT0 + 1000);
    EXPECT_NE(commitOne(*store, *otherSender, kT0 - 1), receipt);

    auto late = incoming(test::sampleReport(), "198.51.100.7", kT0 + 700000);
    // The window now opens just after the first report. The retry at kT0 + 1000 would fall inside
    // it, so a new receipt also shows that a retry leaves no entry of its own and does not prolong
    // the window.
    EXPECT_NE(commitOne(*store, *late, kT0 + 1), receipt) << "outside the window it is a new report";
    EXPECT_EQ(store->count(), 3);
}

TEST_F(StoreTest, OneBatchIsOneCommitAndSeesItsOwnRetries) {
    auto store = open();
    std::vector<std::unique_ptr<Incoming>> owned;
    std::vector<const Incoming*> batch;
    for (int i = 0; i < 200; ++i) {
        // The names run from p0 to p99 twice, so report 150 has the same bytes as report 50. The
        // receive time differs but is not part of the body.
        owned.push_back(incoming(test::sampleReport("p" + std::to_string(i % 100)), "192.0.2.1", kT0 + i));
        batch.push_back(owned.back().get());
    }
    // Results stand in the order of the batch, which is what lets the checks below compare entries
    // 50 and 150 by position.
    const auto results = store->commit(batch, 0);
    ASSERT_EQ(results.size(), 200u);
    std::set<std::string> receipts;
    for (int i = 0; i < 200; ++i) receipts.insert(results[static_cast<std::size_t>(i)].receipt);
    EXPECT_EQ(receipts.size(), 100u);
    EXPECT_EQ(results[150].receipt, results[50].receipt);
    EXPECT_TRUE(results[150].duplicate);
    EXPECT_EQ(store->count(), 100);
}

TEST_F(StoreTest, ListsNewestFirstWithFiltersAndCursorPaging) {
    auto store = open();
    std::vector<std::string> receipts;
    for (int i = 0; i < 25; ++i) {
        std::string body = test::sampleReport(i % 2 ? "odd" : "even");
        if (i % 5 == 0) {
            const std::string from = "game.velmora.example";
            body.replace(body.find(from), from.size(), "other.example");
        }
        // Each report has its own sender, because the bodies repeat and would otherwise be taken
        // for retries. Reports 20 and 21 both get kT0 + 10000, while report 24 has the last time
        // to itself.
        auto in = incoming(body, "192.0.2." + std::to_string(i + 1), kT0 + (i / 2) * 1000);   // equal times in pairs
        receipts.push_back(commitOne(*store, *in));
    }
    // Paging through everything, 4 at a time, gives every report once, newest first.
    std::vector<std::string> seen;
    ListQuery q;
    q.limit = 4;
    for (;;) {
        auto page = store->list(q);
        for (auto& r : page) seen.push_back(r.receipt);
        // 25 reports make six full pages and one of a single report, which ends the loop. Past
        // this line the page is full, so back() is valid.
        if (page.size() < 4u) break;
        // The cursor needs the id as well as the time: the first page ends with report 21, and
        // report 20 has the same time. With the time alone it would be skipped or the pair
        // repeated.
        q.beforeMs = page.back().receivedMs;
        q.beforeId = page.back().id;
    }
    std::vector<std::string> newestFirst(receipts.rbegin(), receipts.rend());
    EXPECT_EQ(seen, newestFirst);

    ListQuery byName;
    byName.name = "odd";
    byName.limit = 100;
    EXPECT_EQ(store->list(byName).size(), 12u);
    ListQuery byHost;
    byHost.host = "other.example";
    byHost.limit = 100;
    // The host filter reads indexed targets, so this must come before the list by host; the name
    // filter above works without it.
    indexAll(*store);
    EXPECT_EQ(store->list(byHost).size(), 5u);
    ListQuery byTime;
    byTime.fromMs = kT0 + 2000;
    byTime.toMs = kT0 + 4000;
    byTime.limit = 100;
    auto window = store->list(byTime);
    // The range includes its start and excludes its end: reports 4 to 7, at kT0 + 2000 and kT0 +
    // 3000, are in, while 8 and 9 at kT0 + 4000 are out.
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(window.front().receivedMs, kT0 + 3000);
    EXPECT_EQ(window.back().receivedMs, kT0 + 2000);
    ListQuery hostile;
    hostile.name = "x' OR '1'='1";
    hostile.limit = 100;
    // The quotes belong to the name searched for, and no report has that name. Were the text read
    // as SQL, the condition could hold for other rows and the list would not be empty.
    EXPECT_TRUE(store->list(hostile).empty());
}

// The retention removes whole hours: every report received before the hour of its time.
TEST_F(StoreTest, RetentionRemovesOnlyOlderReportsWithTheirRows) {
    auto store = open();
    std::vector<std::string> receipts;
    for (int i = 0; i < 30; ++i) {   // one every 6 minutes from a whole hour on
        auto in = incoming(test::sampleReport("n" + std::to_string(i)), "192.0.2.1", kT0 + i * 360000);
        receipts.push_back(commitOne(*store, *in));
    }
    indexAll(*store);
    // The time given is 90 minutes after kT0 and is cut down to the hour, 60 minutes. Reports 0 to
    // 9, at 0 to 54 minutes, go; reports 10 to 14 are older than 90 minutes allows but stay.
    EXPECT_EQ(store->prune(kT0 + 3600000 + 1800000), 10) << "the half hour after the first is kept";
    EXPECT_EQ(store->count(), 20);
    EXPECT_FALSE(store->get(receipts[9]));
    EXPECT_TRUE(store->get(receipts[10]));
    ListQuery byHost;
    byHost.host = "nowhere.example";
    byHost.limit = 100;
    // Every sample names this host, so the count equals the reports left and no target of a
    // removed report still turns up.
    EXPECT_EQ(store->list(byHost).size(), 20u);
}

TEST_F(StoreTest, TokensAreKeptAsHashesAndRevoked) {
    auto store = open();
    store->addToken("alice", sha256Hex("secret-a"), kT0);
    store->addToken("bob", sha256Hex("secret-b"), kT0);
    EXPECT_EQ(store->tokenNames(), (std::vector<std::string>{"alice", "bob"}));
    auto hashes = store->tokenHashes();
    EXPECT_TRUE(tokenMatches("secret-a", hashes));
    for (const auto& h : hashes) EXPECT_EQ(h.find("secret"), std::string::npos);
    EXPECT_TRUE(store->revokeToken("alice"));
    // The second call finds nothing left to revoke and says so.
    EXPECT_FALSE(store->revokeToken("alice"));
    EXPECT_FALSE(tokenMatches("secret-a", store->tokenHashes()));
    EXPECT_TRUE(tokenMatches("secret-b", store->tokenHashes()));
}

TEST_F(StoreTest, ANameKeepsItsTokenUnlessANewOneGoesAlongsideThenTheOldAreRevoked) {
    auto store = open();
    ASSERT_TRUE(store->addToken("tool", sha256Hex("first"), kT0));
    EXPECT_FALSE(store->addToken("tool", sha256Hex("second"), kT0 + 1)) << "a taken name is refused";
    EXPECT_TRUE(tokenMatches("first", store->tokenHashes()));
    EXPECT_FALSE(tokenMatches("second", store->tokenHashes()));
    // A rotation: the new token beside the old, both alive, then the old revoked.
    ASSERT_TRUE(store->addToken("tool", sha256Hex("second"), kT0 + 1, true));
    ASSERT_TRUE(store->addToken("other", sha256Hex("third"), kT0));
    EXPECT_TRUE(tokenMatches("first", store->tokenHashes()));
    EXPECT_TRUE(tokenMatches("second", store->tokenHashes()));
    EXPECT_EQ(store->tokenNames(), (std::vector<std::string>{"other", "tool"}));
    const auto listed = store->tokens();
    // The list is sorted by name, and within a name the older token comes first, so tool fills
    // entries 1 and 2 although it was added before other.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].name, "tool");
    EXPECT_EQ(listed[1].createdMs, kT0);
    EXPECT_EQ(listed[2].createdMs, kT0 + 1);
    // With the second argument true, the newest token of the name is spared; the result is the
    // number revoked. Without it, as further down, the last one goes too.
    EXPECT_EQ(store->revokeToken("tool", true), 1);
    EXPECT_FALSE(tokenMatches("first", store->tokenHashes()));
    EXPECT_TRUE(tokenMatches("second", store->tokenHashes()));
    EXPECT_EQ(store->revokeToken("tool", true), 0) << "the newest stays";
    EXPECT_EQ(store->revokeToken("tool"), 1);
    EXPECT_FALSE(tokenMatches("second", store->tokenHashes()));
    EXPECT_TRUE(tokenMatches("third", store->tokenHashes()));
}

TEST_F(StoreTest, TokensOfAnOlderStoreStayAliveThroughTheUpgrade) {
    // The first six migrations build the old schema, and the version written with them must also
    // be 6, so that opening the store applies just the later steps.
    std::vector<std::string> steps(migrations(postgres() ? Dialect::Postgres : Dialect::Sqlite).begin(),
                                   migrations(postgres() ? Dialect::Postgres : Dialect::Sqlite).begin() + 6);
    steps.push_back("INSERT INTO tokens (name, token_sha256, created_ms) VALUES ('tool', '" + sha256Hex("old") +
                    "', 5)");
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(dir, steps, 6));
    auto store = open();
    EXPECT_TRUE(tokenMatches("old", store->tokenHashes()));
    // The upgraded row still holds its name, so a plain add is refused as it is for a token made
    // by the current schema.
    EXPECT_FALSE(store->addToken("tool", sha256Hex("new"), kT0));
    EXPECT_TRUE(store->addToken("tool", sha256Hex("new"), kT0, true));
    EXPECT_EQ(store->tokens().size(), 2u);
}

TEST_F(StoreTest, OnlyAnOpeningThatMayCreateMakesAStore) {
    const fs::path missing = dir / "typo";
    OpenOptions noCreate;
    noCreate.create = false;
    EXPECT_THROW(openStore(missing.string(), test::databaseUrl(), StoreSettings{}, noCreate), StoreRefused);
    EXPECT_FALSE(fs::exists(missing / "reports.db"));
    if (postgres()) {
        EXPECT_EQ(test::storeColumn(dir, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0], 0);
    }
    OpenOptions checked;
    checked.check = true;
    // Checking does not rule out creating: this opening makes the store, which is why the same
    // opening with create off succeeds next. The returned store is dropped at once and so closed
    // before that.
    openStore(missing.string(), test::databaseUrl(), StoreSettings{}, checked);
    EXPECT_NO_THROW(openStore(missing.string(), test::databaseUrl(), StoreSettings{}, noCreate));
}

TEST_F(StoreTest, ReopeningKeepsReportsAndTheSchemaVersion) {
    std::string receipt;
    {
        // The inner block closes the store, so the second open() really starts from what was
        // saved.
        auto store = open();
        auto in = incoming(test::sampleReport(), "192.0.2.1", kT0);
        receipt = commitOne(*store, *in);
    }
    auto again = open();
    ASSERT_TRUE(again->get(receipt));
    if (!postgres()) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "reports.db").c_str(), &db), SQLITE_OK);
        auto pragma = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            sqlite3_step(st);
            // The text belongs to the statement and is gone after sqlite3_finalize, so it is
            // copied first.
            std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
            return v;
        };
        EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
        // The version equals the number of migrations applied, so adding a step raises it by one.
        EXPECT_EQ(pragma("PRAGMA user_version"), std::to_string(migrations(Dialect::Sqlite).size()));
        sqlite3_close(db);
    }
}

// A store made by the previous schema keeps the retry rule for its recent reports when the
// receiver opens it; later commits keep the rule's table to the reports of its window.
TEST_F(StoreTest, TheRetryRuleSurvivesTheUpgradeAndItsTableStaysSmall) {
    const Dialect dialect = postgres() ? Dialect::Postgres : Dialect::Sqlite;
    const auto& steps = migrations(dialect);
    // The real clock instead of kT0: opening the store is given no time, yet the upgrade must see
    // one row as recent and the other as old.
    const std::int64_t now = nowMs();
    const std::string body = test::sampleReport("before");
    std::vector<std::string> sql(steps.begin(), steps.begin() + 3);
    // Both rows share sender and hash, so just their age tells them apart: one minute against 40
    // days. Those 40 days are 3456000000 ms, too many for a 32-bit int, hence the LL.
    for (const auto& [receipt, ms] : {std::pair<std::string, std::int64_t>{"VO-0LD00-00001", now - 60000},
                                      {"VO-0LD00-00002", now - 40LL * 86400000}})
        sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec) VALUES ('" + receipt + "', " +
                      std::to_string(ms) + ", '198.51.100.7', 'ua', '" + sha256Hex(body) +
                      "', '', 'Corvantis 1.0', 'before', '', 'Windows 10', '2026-12-24 21:05:09', 480, 3.0)");
    // Reads through a connection of its own while the store is open, so it sees what has been
    // committed.
    auto scalar = [&](const std::string& query) { return test::storeColumn(dir, query).at(0); };
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(dir, sql, 3));

    auto store = open();
    EXPECT_EQ(store->count(), 2);
    auto retry = incoming(body, "198.51.100.7", now);
    // The window is ten minutes and the recent row is one minute old, so the receipt given before
    // the upgrade comes back.
    EXPECT_EQ(commitOne(*store, *retry, now - 600000), "VO-0LD00-00001");
    EXPECT_TRUE(last.duplicate);
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_bodies"), 1) << "only the recent report is copied";

    // A day later: the earlier rows are far past the window and go with the next commit.
    const std::int64_t later = now + 86400000;
    auto next = incoming(test::sampleReport("after"), "198.51.100.7", later);
    const std::string nextReceipt = commitOne(*store, *next, later - 600000);
    // The row copied by the upgrade has been dropped and the new report's row added, which again
    // makes one.
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_bodies"), 1);
    EXPECT_EQ(store->count(), 3) << "the reports themselves stay";
    auto again = incoming(test::sampleReport("after"), "198.51.100.7", later + 1000);
    EXPECT_EQ(commitOne(*store, *again, later - 600000), nextReceipt);
    // The cut is rounded down to the hour, so a full hour is added: the rounded time is then still
    // after later, whatever the minute the test runs at, and all three reports go.
    EXPECT_EQ(store->prune(later + 3600000), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_bodies"), 0) << "a removed report takes its row along";
}
