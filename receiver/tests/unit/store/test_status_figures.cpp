// The status views' figures in the store, on SQLite, or on PostgreSQL when
// CORVANTIS_TEST_DATABASE names a (throwaway) database: a small set of reports from senders in
// two AS, an internal range and an unknown network, read back merged, per slot and step, per
// network, for one network and for some hosts; the distinct senders; the hosts' counts over
// whole and partial slots; the networks' names; a report indexed again or after the migration
// counted once; the retention's removal of the slots.
#include <gtest/gtest.h>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "intake/validation.h"
#include "location_file.h"
#include "network/location.h"
#include "store/schema.h"
#include "store/store.h"
#include "store_place.h"
#include "util/crypto.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

using test::postgres;

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kBase = 20000 * kHour;   // a whole hour, so a whole slot
constexpr std::int64_t kB = kBase / kSlotMs;     // its first slot

std::string series(int sent, int ok, const std::string& avg, const std::string& err = "") {
    const std::string v = ok ? avg : "null";
    return "\"sent\":" + std::to_string(sent) + ",\"ok\":" + std::to_string(ok) + ",\"min\":" + v + ",\"avg\":" + v +
           ",\"max\":" + v + ",\"jitter\":" + (ok >= 2 ? "1.0" : "null") + ",\"err\":\"" + err + "\"";
}
std::string target(const std::string& host, const std::string& dnsMs, const std::string& ping,
                   const std::string& tcp443 = "") {
    const bool ok = !dnsMs.empty();
    return "{\"host\":\"" + host + "\",\"dns\":{\"ok\":" + (ok ? "true" : "false") + ",\"ms\":" + (ok ? dnsMs : "3.0") +
           ",\"ip\":\"" + (ok ? "192.0.2.1" : "") + "\",\"err\":\"" + (ok ? "" : "解析失敗") + "\"},\"ping\":{" + ping +
           "},\"tcp\":[" + (tcp443.empty() ? "" : "{\"port\":443," + tcp443 + "}") + "]}";
}
std::string report(const std::vector<std::string>& targets) {
    std::string t;
    for (const std::string& x : targets) t += (t.empty() ? "" : ",") + x;
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"n\",\"note\":\"\",\"os\":\"Windows 10\","
           "\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":480,\"durationSec\":3.0,\"targets\":[" + t + "]}";
}

struct Sent {
    const char* sender;
    std::int64_t slot;   // from kB; received 1 s into it
    std::string body;
};

// AS 3462 (two senders), AS 64500 (whose name needs escaping), an internal and an unknown sender.
const std::vector<Sent>& reports() {
    static const std::vector<Sent> r = {
        // R1: everything through.
        {"168.95.1.1", 0, report({target("a.example", "2.0", series(10, 10, "20.0"), series(4, 4, "30.0"))})},
        // R2: the echo loses some, the port nothing comes through (with an error).
        {"168.95.1.2", 1, report({target("a.example", "4.0", series(10, 8, "40.0"), series(4, 0, "", "連線逾時"))})},
        // R3: a's lookup failed (nothing measured), b through.
        {"45.0.3.4", 1, report({target("a.example", "", series(0, 0, ""), series(0, 0, "")),
                                target("b.example", "1.0", series(10, 10, "5.0"))})},
        // R4: an error on an echo series that came through.
        {"10.1.2.3", 2, report({target("a.example", "6.0", series(10, 10, "60.0", "要求逾時"), series(4, 4, "10.0"))})},
        // R5: unknown network, the slot after.
        {"8.8.8.8", 3, report({target("a.example", "8.0", series(10, 10, "80.0"), series(4, 4, "80.0"))})},
        // R6: R1's sender again, the slot after.
        {"168.95.1.1", 3, report({target("a.example", "2.0", series(10, 10, "20.0"), series(4, 4, "30.0"))})},
    };
    return r;
}

// A row as the cases write it: slot (from kB, "-" merged), series, net, reports measured
// withLoss failed lookupFailed, the values (value*count) and p50/p95/p99.
std::string text(const StatusRow& r, bool perSlot) {
    std::string s = (perSlot ? std::to_string(r.slot - kB) : std::string("-")) + " " + r.series.host + " " +
                    r.series.kind + std::to_string(r.series.port) + " n" + std::to_string(r.net) + " " +
                    std::to_string(r.figures.reports) + " " + std::to_string(r.figures.measured) + " " +
                    std::to_string(r.figures.withLoss) + " " + std::to_string(r.figures.failed) + " " +
                    std::to_string(r.figures.lookupFailed) + " [";
    char buf[64];
    bool first = true;
    for (const auto& [v, c] : r.figures.avgs) {
        std::snprintf(buf, sizeof buf, c == 1 ? "%s%g" : "%s%g*%lld", first ? "" : " ", v, static_cast<long long>(c));
        s += buf;
        first = false;
    }
    s += "]";
    auto p = [&](const std::optional<double>& x) {
        if (!x) return std::string("-");
        std::snprintf(buf, sizeof buf, "%g", *x);
        return std::string(buf);
    };
    return s + " " + p(r.p50) + "/" + p(r.p95) + "/" + p(r.p99);
}

struct FigureCase {
    const char* what;
    StatusQuery query;
    std::vector<std::string> rows;
};

StatusQuery query(std::int64_t from, std::int64_t to, std::vector<std::string> hosts = {},
                  StatusQuery::Nets nets = StatusQuery::Nets::All, std::int64_t net = kNetAll, int step = 0,
                  bool values = true) {
    StatusQuery q;
    q.fromSlot = kB + from;
    q.toSlot = kB + to;
    q.hosts = std::move(hosts);
    q.nets = nets;
    q.net = net;
    q.perSlot = step > 0;
    q.slotsPerStep = std::max(1, step);
    q.withValues = values;
    return q;
}

const std::vector<FigureCase>& figureCases() {
    using N = StatusQuery::Nets;
    static const std::vector<FigureCase> cases = {
        {"merged, every network together", query(0, 3),
         {"- a.example dns0 n-2 4 3 0 1 1 [2 4 6] 4/6/6",
          "- a.example icmp0 n-2 4 3 1 1 1 [20 40 60] 40/60/60",
          "- a.example tcp443 n-2 4 3 1 1 1 [10 30] 10/30/30",
          "- b.example dns0 n-2 1 1 0 0 0 [1] 1/1/1",
          "- b.example icmp0 n-2 1 1 0 0 0 [5] 5/5/5"}},
        {"one host", query(0, 3, {"b.example"}),
         {"- b.example dns0 n-2 1 1 0 0 0 [1] 1/1/1",
          "- b.example icmp0 n-2 1 1 0 0 0 [5] 5/5/5"}},
        {"steps of two slots", query(0, 3, {"a.example"}, N::All, kNetAll, 2),
         {"0 a.example dns0 n-2 3 2 0 1 1 [2 4] 2/4/4",
          "2 a.example dns0 n-2 1 1 0 0 0 [6] 6/6/6",
          "0 a.example icmp0 n-2 3 2 1 0 1 [20 40] 20/40/40",
          "2 a.example icmp0 n-2 1 1 0 1 0 [60] 60/60/60",
          "0 a.example tcp443 n-2 3 2 1 1 1 [30] 30/30/30",
          "2 a.example tcp443 n-2 1 1 0 0 0 [10] 10/10/10"}},
        {"each network", query(0, 3, {"a.example"}, N::Each),
         {"- a.example dns0 n-1 1 1 0 0 0 [6] 6/6/6",
          "- a.example dns0 n3462 2 2 0 0 0 [2 4] 2/4/4",
          "- a.example dns0 n64500 1 0 0 1 1 [] -/-/-",
          "- a.example icmp0 n-1 1 1 0 1 0 [60] 60/60/60",
          "- a.example icmp0 n3462 2 2 1 0 0 [20 40] 20/40/40",
          "- a.example icmp0 n64500 1 0 0 0 1 [] -/-/-",
          "- a.example tcp443 n-1 1 1 0 0 0 [10] 10/10/10",
          "- a.example tcp443 n3462 2 2 1 1 0 [30] 30/30/30",
          "- a.example tcp443 n64500 1 0 0 0 1 [] -/-/-"}},
        {"one network per slot", query(0, 3, {}, N::One, 3462, 1),
         {"0 a.example dns0 n3462 1 1 0 0 0 [2] 2/2/2",
          "1 a.example dns0 n3462 1 1 0 0 0 [4] 4/4/4",
          "0 a.example icmp0 n3462 1 1 0 0 0 [20] 20/20/20",
          "1 a.example icmp0 n3462 1 1 1 0 0 [40] 40/40/40",
          "0 a.example tcp443 n3462 1 1 0 0 0 [30] 30/30/30",
          "1 a.example tcp443 n3462 1 1 1 1 0 [] -/-/-"}},
        {"the unknown network", query(0, 4, {}, N::One, kNetUnknown),
         {"- a.example dns0 n0 1 1 0 0 0 [8] 8/8/8",
          "- a.example icmp0 n0 1 1 0 0 0 [80] 80/80/80",
          "- a.example tcp443 n0 1 1 0 0 0 [80] 80/80/80"}},
        {"a range of no reports", query(4, 12), {}},
        {"the hour's steps with values", query(0, 12, {}, N::All, kNetAll, 12),
         {"0 a.example dns0 n-2 6 5 0 1 1 [2*2 4 6 8] 4/8/8",
          "0 a.example icmp0 n-2 6 5 1 1 1 [20*2 40 60 80] 40/80/80",
          "0 a.example tcp443 n-2 6 5 1 1 1 [10 30*2 80] 30/80/80",
          "0 b.example dns0 n-2 1 1 0 0 0 [1] 1/1/1",
          "0 b.example icmp0 n-2 1 1 0 0 0 [5] 5/5/5"}},
        {"the hour's steps, the kept percentiles only", query(0, 12, {}, N::All, kNetAll, 12, false),
         {"0 a.example dns0 n-2 6 5 0 1 1 [] 4/8/8",
          "0 a.example icmp0 n-2 6 5 1 1 1 [] 40/80/80",
          "0 a.example tcp443 n-2 6 5 1 1 1 [] 30/80/80",
          "0 b.example dns0 n-2 1 1 0 0 0 [] 1/1/1",
          "0 b.example icmp0 n-2 1 1 0 0 0 [] 5/5/5"}},
        {"the slots' kept percentiles only", query(0, 2, {"a.example"}, N::All, kNetAll, 1, false),
         {"0 a.example dns0 n-2 1 1 0 0 0 [] 2/2/2",
          "1 a.example dns0 n-2 2 1 0 1 1 [] 4/4/4",
          "0 a.example icmp0 n-2 1 1 0 0 0 [] 20/20/20",
          "1 a.example icmp0 n-2 2 1 1 0 1 [] 40/40/40",
          "0 a.example tcp443 n-2 1 1 0 0 0 [] 30/30/30",
          "1 a.example tcp443 n-2 2 1 1 1 1 [] -/-/-"}},
        {"merged without values", query(0, 3, {"b.example"}, N::All, kNetAll, 0, false),
         {"- b.example dns0 n-2 1 1 0 0 0 [] 1/1/1",
          "- b.example icmp0 n-2 1 1 0 0 0 [] 5/5/5"}},
    };
    return cases;
}

class StatusFigures : public ::testing::Test {
protected:
    fs::path dir;
    std::unique_ptr<Locator> locator;
    std::unique_ptr<Store> store;
    int serial = 0;

    void SetUp() override {
        dir = test::freshStorePlace("receiver-status-");
        test::writeDatabase(dir / "location.db", "Corvantis test",
                            {{3462, "Chunghwa Telecom"}, {64500, "<script>x</script> Net"}},
                            {{"168.95.0.0/16", 3462, "TW"}, {"45.0.0.0/16", 64500, "US"}});
        LocationSettings ls;
        ls.databaseFile = (dir / "location.db").string();
        ls.checkSec = 0;
        locator = std::make_unique<Locator>(ls);
        open();
    }
    void TearDown() override {
        store.reset();
        fs::remove_all(dir);
    }
    void open() {
        store.reset();
        store = openStore(dir.string(), test::databaseUrl());
        store->useLocator(locator.get());
    }

    void add(const Sent& r) {
        Validation v = validateReport(r.body);
        ASSERT_TRUE(v.ok) << v.problem << r.body;
        Incoming in = makeIncoming(r.body, v.report, r.sender, "Corvantis/1.0", (kB + r.slot) * kSlotMs + 1000);
        in.bodyHash = sha256Hex(r.body + std::to_string(serial++));
        store->commit({&in}, 0);
    }
    void addAll() {
        for (const Sent& r : reports()) ASSERT_NO_FATAL_FAILURE(add(r));
    }
    void indexAll(std::size_t limit = 1000) {
        for (int pass = 0; pass < 1000 && store->indexBatch(limit).indexed > 0; ++pass) {
        }
    }
    void expectFigures(const std::string& when) {
        for (const FigureCase& c : figureCases()) {
            SCOPED_TRACE(when + ": " + c.what);
            std::vector<std::string> got;
            for (const StatusRow& r : store->statusFigures(c.query)) got.push_back(text(r, c.query.perSlot));
            EXPECT_EQ(got, c.rows);
        }
    }
};

// In batches smaller than the set, so that a batch adds to rows an earlier one wrote.
TEST_F(StatusFigures, SlotFiguresAsEachQueryAsks) {
    addAll();
    EXPECT_TRUE(store->statusFigures(query(0, 4)).empty()) << "not yet indexed: in no figures";
    indexAll(2);
    expectFigures("indexed");
}

// Queued again (a crash after the batch, or the queue filled again): nothing counts twice.
TEST_F(StatusFigures, AReportIndexedAgainCountsOnce) {
    addAll();
    indexAll();
    ASSERT_NO_FATAL_FAILURE(test::storeExec(dir, "INSERT INTO unindexed (report_id, queued_ms) SELECT id, 0 FROM reports"));
    indexAll(4);
    expectFigures("indexed again");
    std::int64_t total = 0;
    store->hostCounts(kBase, kBase + kHour, total);
    EXPECT_EQ(total, 6);
}

// A store of the schema before the slots, its reports indexed there: opened now, each is
// queued again and added to the slots once.
TEST_F(StatusFigures, TheMigrationFillsTheSlotsFromTheStoredReports) {
    store.reset();
    const Dialect d = postgres() ? Dialect::Postgres : Dialect::Sqlite;
    const auto& names = migrationNames();
    const auto slotsAt = std::find(names.begin(), names.end(), "status figures") - names.begin();
    ASSERT_LT(slotsAt, static_cast<std::ptrdiff_t>(names.size()));
    std::vector<std::string> sql(migrations(d).begin(), migrations(d).begin() + slotsAt);
    for (std::size_t i = 0; i < reports().size(); ++i) {
        const Sent& r = reports()[i];
        const std::string id = std::to_string(i + 1);
        sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec) VALUES ('VO-OLD" + id + "', " +
                      std::to_string((kB + r.slot) * kSlotMs + 1000) + ", '" + r.sender + "', 'ua', 'h" + id + "', " +
                      (postgres() ? "convert_to('" + r.body + "', 'UTF8')" : "CAST('" + r.body + "' AS BLOB)") +
                      ", 'Corvantis 1.0', 'n', '', 'Windows 10', '2026-12-24 21:05:09', 480, 3.0)");
        sql.push_back("INSERT INTO report_summaries (report_id, worst_loss, failed, lookup_failed, hosts) VALUES (" + id +
                      ", 0, 0, 0, 'a.example')");
    }
    if (!postgres()) fs::remove(dir / "reports.db");
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(dir, sql, static_cast<int>(slotsAt)));
    open();
    indexAll(4);
    expectFigures("after the migration");
}

// Senders counted distinct per host and network and per host; one not yet indexed counts in
// its sender's network.
TEST_F(StatusFigures, DistinctSendersPerHostAndNetwork) {
    addAll();
    indexAll();
    auto senders = [&](std::int64_t from, std::int64_t to, std::vector<std::string> hosts) {
        std::vector<std::string> out;
        for (const SenderCount& s : store->statusSenders((kB + from) * kSlotMs, (kB + to) * kSlotMs, hosts))
            out.push_back(s.host + " n" + std::to_string(s.net) + " " + std::to_string(s.senders));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(senders(0, 4, {"a.example"}),
              (V{"a.example n-2 5", "a.example n-1 1", "a.example n0 1", "a.example n3462 2", "a.example n64500 1"}));
    EXPECT_EQ(senders(0, 4, {}), (V{"a.example n-2 5", "a.example n-1 1", "a.example n0 1", "a.example n3462 2",
                                    "a.example n64500 1", "b.example n-2 1", "b.example n64500 1"}));
    EXPECT_EQ(senders(1, 2, {"b.example"}), (V{"b.example n-2 1", "b.example n64500 1"}));
    EXPECT_EQ(senders(4, 8, {}), V{});
    add(Sent{"45.0.9.9", 2, report({target("b.example", "1.0", series(10, 10, "5.0"))})});   // not indexed
    EXPECT_EQ(senders(1, 3, {"b.example"}), (V{"b.example n-2 2", "b.example n64500 2"}));
}

// Whole hours from the hour rows, whole slots from the slot rows, the parts of slots at the
// ends from the reports.
TEST_F(StatusFigures, HostCountsOverWholeAndPartialSlots) {
    addAll();
    indexAll();
    add(Sent{"8.8.8.8", 1, report({target("b.example", "1.0", series(10, 10, "5.0"))})});   // not indexed: not counted
    struct Case {
        std::int64_t from, to;   // ms from kBase
        std::int64_t total;
        std::vector<std::string> hosts;
    };
    const std::int64_t s = kSlotMs;
    const std::vector<Case> cases = {
        {0, kHour, 6, {"a.example 6", "b.example 1"}},                          // one whole hour
        {-3 * s + 7, 2 * kHour + 2 * s, 6, {"a.example 6", "b.example 1"}},    // hours with slots and parts about them
        {0, 4 * s, 6, {"a.example 6", "b.example 1"}},
        {2000, 4 * s, 5, {"a.example 5", "b.example 1"}},          // R1 (1 s in) left out
        {0, 3 * s + 1000, 4, {"a.example 4", "b.example 1"}},      // R5 and R6 (1 s in) left out
        {s + 500, s + 1500, 2, {"a.example 2", "b.example 1"}},    // within one slot
        {s + 1001, 2 * s + 1000, 0, {}},
        {s, 2 * s, 2, {"a.example 2", "b.example 1"}},
        {5 * s, 4 * s, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        std::int64_t total = -1;
        std::vector<std::string> got;
        for (const HostCount& h : store->hostCounts(kBase + c.from, kBase + c.to, total))
            got.push_back(h.host + " " + std::to_string(h.reports));
        EXPECT_EQ(got, c.hosts);
        EXPECT_EQ(total, c.total);
    }
}

// As the latest report gave them; a network with no report, or no AS, is left out.
TEST_F(StatusFigures, NetworkNamesFromTheLatestReport) {
    addAll();
    indexAll();
    auto names = [&] {
        std::vector<std::string> out;
        for (const NetworkName& n : store->networkNames({64500, 3462, 999, kNetUnknown, kNetInside}))
            out.push_back(std::to_string(n.net) + " " + n.asName + " " + n.country);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(), (V{"3462 Chunghwa Telecom TW", "64500 <script>x</script> Net US"}));
    EXPECT_TRUE(store->networkNames({}).empty());
    // The database renames AS 3462: a newer report gives the new name, an older one does not.
    test::writeDatabase(dir / "location.db", "Corvantis test", {{3462, "CHT"}, {64500, "Other"}},
                        {{"168.95.0.0/16", 3462, "TW"}, {"45.0.0.0/16", 64500, "US"}});
    locator->reload();
    add(Sent{"168.95.1.9", 4, report({target("a.example", "1.0", series(10, 10, "5.0"))})});
    add(Sent{"45.0.1.1", 0, report({target("a.example", "1.0", series(10, 10, "5.0"))})});
    indexAll();
    EXPECT_EQ(names(), (V{"3462 CHT TW", "64500 <script>x</script> Net US"}));
}

// The retention removes the slots of the hours it removes, and nothing of the hours after.
TEST_F(StatusFigures, RetentionRemovesTheSlotsOfItsHours) {
    addAll();
    add(Sent{"168.95.1.2", 12, report({target("a.example", "4.0", series(10, 10, "40.0"))})});   // the next hour
    indexAll();
    EXPECT_EQ(store->prune(kBase + kHour + 1), static_cast<std::int64_t>(reports().size()));
    std::vector<std::string> got;
    for (const StatusRow& r : store->statusFigures(query(0, 24, {}, StatusQuery::Nets::Each, kNetAll, 1)))
        got.push_back(text(r, true));
    EXPECT_EQ(got, (std::vector<std::string>{"12 a.example dns0 n3462 1 1 0 0 0 [4] 4/4/4",
                                             "12 a.example icmp0 n3462 1 1 0 0 0 [40] 40/40/40"}));
    got.clear();
    for (const StatusRow& r : store->statusFigures(query(0, 24, {}, StatusQuery::Nets::All, kNetAll, 12, false)))
        got.push_back(text(r, true));
    EXPECT_EQ(got, (std::vector<std::string>{"12 a.example dns0 n-2 1 1 0 0 0 [] 4/4/4",
                                             "12 a.example icmp0 n-2 1 1 0 0 0 [] 40/40/40"}));
    std::int64_t total = 0;
    EXPECT_EQ(store->hostCounts(kBase, kBase + 2 * kHour, total).size(), 1u);
    EXPECT_EQ(total, 1);
    ASSERT_EQ(store->networkNames({3462, 64500}).size(), 1u);
    EXPECT_EQ(store->networkNames({3462, 64500}).at(0).net, 3462);
}

}  // namespace
