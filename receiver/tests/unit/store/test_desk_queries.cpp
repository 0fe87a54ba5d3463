// The desk's queries in the store, on SQLite, or on PostgreSQL when CORVANTIS_TEST_DATABASE
// names a (throwaway) database: figures, kept hours, filters, migrations, users and sessions.
#include <gtest/gtest.h>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "store/schema.h"
#include "store/store.h"
#include "store_place.h"
#include "intake/validation.h"
#include "desk/desk_pages.h"
#include "desk/views.h"
#include "store/desk_sql.h"
#include "util/clock.h"
#include "util/crypto.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

using test::postgres;

std::string seriesJson(int sent, int ok, const std::string& avg, const std::string& err = "") {
    const std::string v = ok ? avg : "null";
    const std::string jitter = ok >= 2 ? "1.0" : "null";
    return "{\"sent\":" + std::to_string(sent) + ",\"ok\":" + std::to_string(ok) + ",\"min\":" + v + ",\"avg\":" + v +
           ",\"max\":" + v + ",\"jitter\":" + jitter + ",\"err\":\"" + err + "\"}";
}

// One target "h.example" with a ping series and one TCP port 443.
// name, os and note go into the JSON as they are (escape them there).
std::string reportJson(const std::string& pingAvg, int sent, int ok, const std::string& name = "n",
                       const std::string& os = "Windows 10", const std::string& note = "") {
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"" + name + "\",\"note\":\"" + note + "\",\"os\":\"" + os +
           "\",\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":480,\"durationSec\":3.0,\"targets\":["
           "{\"host\":\"h.example\",\"dns\":{\"ok\":true,\"ms\":1.0,\"ip\":\"192.0.2.1\",\"err\":\"\"},"
           "\"ping\":" + seriesJson(sent, ok, pingAvg) + ",\"tcp\":[" +
           "{\"port\":443," + seriesJson(4, 4, "10.0").substr(1) + "]}]}";
}

class DeskStore : public ::testing::Test {
protected:
    fs::path dir;
    std::unique_ptr<Store> store;
    int serial = 0;

    void SetUp() override {
        dir = test::freshStorePlace("receiver-desk-");
        store = openStore(dir.string(), test::databaseUrl());
    }
    void TearDown() override {
        store.reset();
        fs::remove_all(dir);
    }

    void reopen(const StoreSettings& settings) {
        store.reset();
        store = openStore(dir.string(), test::databaseUrl(), settings);
    }

    // Every queued report indexed first: the desk reads what the indexer derives.
    void indexAll() {
        for (int pass = 0; pass < 1000 && store->indexBatch(1000).indexed > 0; ++pass) {
        }
    }
    DeskOverview overview(std::int64_t fromMs, std::int64_t toMs) {
        indexAll();
        return store->deskOverview(fromMs, toMs);
    }
    std::vector<DeskRow> list(const DeskQuery& q) {
        indexAll();
        return store->deskList(q);
    }

    std::string add(const std::string& body, std::int64_t ms) {
        Validation v = validateReport(body);
        EXPECT_TRUE(v.ok) << v.problem << body;
        Incoming in = makeIncoming(body, v.report, "192.0.2.1", "Corvantis/1.0", ms);
        in.bodyHash = sha256Hex(body + std::to_string(serial++));   // each one a report of its own, never a retry
        return store->commit({&in}, 0).at(0).receipt;
    }
};

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kBase = 20000 * kHour;   // a whole hour

// Nearest rank: the smallest value whose 1-based rank r has 100 r >= p n.
double nearestRank(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    std::size_t r = (static_cast<std::size_t>(p) * n + 99) / 100;
    return v[std::max<std::size_t>(r, 1) - 1];
}

TEST_F(DeskStore, PercentilesAreTheNearestRankOnBothStores) {
    const std::vector<std::vector<double>> cases = {
        {42.5},
        {10, 20},
        {3, 1, 2},
        {5, 5, 5, 1},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
        {0.1, 250.7, 33.3, 33.3, 99.9, 12.0, 180.4},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const std::int64_t from = kBase + static_cast<std::int64_t>(c) * 10 * kHour;
        for (double v : cases[c]) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f", v);
            add(reportJson(text, 10, 10), from + 60000);
        }
        DeskOverview o = overview(from, from + kHour);
        ASSERT_EQ(o.reports, static_cast<std::int64_t>(cases[c].size()));
        auto ping = std::find_if(o.totals.begin(), o.totals.end(), [](const DeskFigures& f) { return f.kind == "icmp"; });
        ASSERT_NE(ping, o.totals.end());
        EXPECT_EQ(ping->reports, static_cast<std::int64_t>(cases[c].size()));
        EXPECT_DOUBLE_EQ(*ping->medianAvgMs, nearestRank(cases[c], 50));
        EXPECT_DOUBLE_EQ(*ping->p95AvgMs, nearestRank(cases[c], 95));
        EXPECT_EQ(*ping->medianLoss, 0.0);
        EXPECT_EQ(ping->withLoss, 0);
    }
}

TEST_F(DeskStore, LossSharesHoursAndBreakdowns) {
    // Hour 0: losses 0, 0.5, 0.1 (one null average); hour 2: one report lost everything.
    add(reportJson("20.0", 10, 10, "a", "Windows 7"), kBase + 1000);
    add(reportJson("30.0", 10, 5, "b", "Windows 10"), kBase + 2000);
    add(reportJson("40.0", 10, 9, "c", "Windows 10"), kBase + 3000);
    add(reportJson("0", 10, 0, "d", "Windows 10"), kBase + 2 * kHour + 5);
    add(reportJson("50.0", 10, 10, "outside"), kBase + 3 * kHour);   // to is exclusive
    DeskOverview o = overview(kBase, kBase + 3 * kHour);
    EXPECT_EQ(o.reports, 4);
    auto ping = std::find_if(o.totals.begin(), o.totals.end(), [](const DeskFigures& f) { return f.kind == "icmp"; });
    ASSERT_NE(ping, o.totals.end());
    EXPECT_EQ(ping->host, "h.example");
    EXPECT_EQ(ping->reports, 4);
    EXPECT_EQ(ping->withLoss, 3);
    EXPECT_DOUBLE_EQ(*ping->medianLoss, 0.1);      // of 0, 0.1, 0.5, 1
    EXPECT_DOUBLE_EQ(*ping->medianAvgMs, 30.0);    // of 20, 30, 40: the null one has no average
    std::vector<std::int64_t> hours;
    for (const DeskFigures& f : o.hourly)
        if (f.kind == "icmp") hours.push_back(f.hour);
    std::sort(hours.begin(), hours.end());
    EXPECT_EQ(hours, (std::vector<std::int64_t>{kBase / kHour, kBase / kHour + 2}));
    for (const DeskFigures& f : o.hourly)
        if (f.kind == "icmp" && f.hour == kBase / kHour + 2) {
            EXPECT_FALSE(f.medianAvgMs.has_value());
        }
    ASSERT_EQ(o.byOs.size(), 2u);
    EXPECT_EQ(o.byOs[0].key, "Windows 10");
    EXPECT_EQ(o.byOs[0].count, 3);
    ASSERT_EQ(o.byTz.size(), 1u);
    EXPECT_EQ(o.byTz[0].key, "480");
}

// The percentile over values with their counts against the integer rule for every count up
// to 400: the values 1..n, once each and also as one value with a count, so the value is the rank.
TEST(NearestRank, RanksValueCountsAsTheIntegerRule) {
    for (long long n = 1; n <= 400; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        ValueCounts once, split;
        for (long long x = 1; x <= n; ++x) once[static_cast<double>(x)] = 1;
        EXPECT_EQ(*receiver::nearestRank(once, 50), static_cast<double>(std::max(1LL, (50 * n + 99) / 100)));
        EXPECT_EQ(*receiver::nearestRank(once, 95), static_cast<double>(std::max(1LL, (95 * n + 99) / 100)));
        // n copies of 7 and one 9: the 9 is the top rank only.
        split[7.0] = n;
        split[9.0] = 1;
        EXPECT_EQ(*receiver::nearestRank(split, 95), (95 * (n + 1) + 99) / 100 > n ? 9.0 : 7.0);
        ValueCounts round;
        unpackValues(packValues(once), round);
        EXPECT_EQ(round, once) << "kept and read back as they were";
    }
    EXPECT_FALSE(receiver::nearestRank(ValueCounts{}, 50).has_value());
}

// The overview's hours: from the hour of from to the hour of to - 1, whole.
TEST(DeskHoursOf, WholeHoursFromTheHourOfFromToTheHourBeforeTo) {
    struct Case {
        std::int64_t from, to, first, last;
    };
    const std::int64_t h = kHour;
    for (const Case& c : {Case{10 * h, 13 * h, 10, 12}, Case{10 * h + 1, 13 * h - 1, 10, 12},
                          Case{10 * h + 1, 13 * h + 1, 10, 13}, Case{10 * h, 10 * h + 1, 10, 10},
                          Case{10 * h, 10 * h, 10, 9}}) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.to));
        const DeskHours k = deskHoursOf(c.from, c.to);
        EXPECT_EQ(k.first, c.first);
        EXPECT_EQ(k.last, c.last);
    }
}

// A report whose h.example was measured (no loss) and whose gone.example could not be looked up.
std::string lookupFailedJson() {
    const std::string none = seriesJson(0, 0, "null");
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"f\",\"note\":\"\",\"os\":\"Windows 10\","
           "\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":480,\"durationSec\":3.0,\"targets\":["
           "{\"host\":\"h.example\",\"dns\":{\"ok\":true,\"ms\":1.0,\"ip\":\"192.0.2.1\",\"err\":\"\"},"
           "\"ping\":" + seriesJson(10, 10, "20.0") + ",\"tcp\":[{\"port\":443," + seriesJson(4, 4, "10.0").substr(1) + "]},"
           "{\"host\":\"gone.example\",\"dns\":{\"ok\":false,\"ms\":3.5,\"ip\":\"\",\"err\":\"解析失敗 (11001)\"},"
           "\"ping\":" + none + ",\"tcp\":[{\"port\":443," + none.substr(1) + "]}]}";
}

// A failed lookup counts in its host's figures, computed from the series and kept by the
// hour alike, and the list does not show its report as a loss of 0.
TEST_F(DeskStore, FailedLookupsCountInTheOverviewAndTheList) {
    for (int hour = 0; hour < 3; ++hour) {
        add(reportJson("20.0", 10, 10, "a"), kBase + hour * kHour + 1000);
        add(lookupFailedJson(), kBase + hour * kHour + 2000);
    }
    auto find = [](const std::vector<DeskFigures>& rows, const std::string& host, const std::string& kind,
                   std::int64_t hour) -> const DeskFigures* {
        for (const DeskFigures& f : rows)
            if (f.host == host && f.kind == kind && f.hour == hour) return &f;
        return nullptr;
    };
    for (const char* pass : {"computed", "kept"}) {
        SCOPED_TRACE(pass);
        for (std::int64_t from : {kBase, kBase + 1500}) {   // all hours kept, or the first from its series
            SCOPED_TRACE(from - kBase);
            const std::int64_t n = 3;   // a start inside the first hour takes all of it
            DeskOverview o = overview(from, kBase + 3 * kHour);
            const DeskFigures* gone = find(o.totals, "gone.example", "icmp", 0);
            ASSERT_NE(gone, nullptr) << "a host whose lookups all failed has its row";
            EXPECT_EQ(gone->reports, 0);
            EXPECT_EQ(gone->lookupFailed, 3);
            EXPECT_FALSE(gone->medianLoss.has_value());
            const DeskFigures* measured = find(o.totals, "h.example", "icmp", 0);
            ASSERT_NE(measured, nullptr);
            EXPECT_EQ(measured->reports, n + 3);
            EXPECT_EQ(measured->lookupFailed, 0);
            ASSERT_NE(find(o.totals, "gone.example", "tcp", 0), nullptr);
            EXPECT_EQ(find(o.totals, "gone.example", "tcp", 0)->lookupFailed, 3);
            for (int hour = 0; hour < 3; ++hour) {
                const DeskFigures* h = find(o.hourly, "gone.example", "icmp", kBase / kHour + hour);
                ASSERT_NE(h, nullptr) << hour;
                EXPECT_EQ(h->lookupFailed, 1);
            }
        }
    }
    DeskQuery q;
    auto rows = list(q);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_TRUE(rows[0].lookupFailed);
    EXPECT_FALSE(rows[1].lookupFailed);
    ASSERT_TRUE(rows[0].worstLoss.has_value());
    EXPECT_EQ(*rows[0].worstLoss, 0.0) << "the measured host lost nothing";
    const std::string page = renderTemplate("list.mustache", listPage(DeskFilter{}, {rows[0]}, false, Config{}));
    EXPECT_NE(page.find("<td class=\"bad\">DNS 失敗</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("0.0 %"), std::string::npos) << "no green 0.0 % for a host not reached";
}


// The indexer keeps every hour's figures as reports arrive; a range that begins and ends
// inside hours takes those hours whole, and ranks their values together, exactly; a report
// stored late into a kept hour and the retention's removal of whole hours both show in the
// figures, and the retention removes the figures of its hours.
TEST_F(DeskStore, KeptHoursGiveTheExactFiguresAndFollowTheReports) {
    struct Sent {
        std::int64_t ms;
        double avg;
        int ok;
    };
    std::vector<Sent> sent;
    auto send = [&](std::int64_t ms, double avg, int ok) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", avg);
        add(reportJson(text, 10, ok, "p"), ms);
        sent.push_back({ms, std::atof(text), ok});
    };
    for (int hour = 0; hour < 4; ++hour)
        for (int i = 0; i < 6; ++i) send(kBase + hour * kHour + i * 600000 + 1000, 10.0 + (i * 37 + hour * 11) % 50, 10 - i % 3);
    auto expect = [&](std::int64_t from, std::int64_t to) {
        DeskOverview o = overview(from, to);
        std::map<std::int64_t, std::vector<Sent>> byHour;
        std::vector<Sent> all;
        for (const Sent& x : sent)
            if (x.ms / kHour >= from / kHour && x.ms / kHour <= (to - 1) / kHour) {
                byHour[x.ms / kHour].push_back(x);
                all.push_back(x);
            }
        auto check = [](const DeskFigures& f, const std::vector<Sent>& xs) {
            std::vector<double> avgs, losses;
            std::int64_t withLoss = 0;
            for (const Sent& x : xs) {
                avgs.push_back(x.avg);
                losses.push_back((10 - x.ok) / 10.0);
                withLoss += x.ok < 10;
            }
            EXPECT_EQ(f.reports, static_cast<std::int64_t>(xs.size()));
            EXPECT_EQ(f.withLoss, withLoss);
            EXPECT_DOUBLE_EQ(*f.medianAvgMs, nearestRank(avgs, 50));
            EXPECT_DOUBLE_EQ(*f.p95AvgMs, nearestRank(avgs, 95));
            EXPECT_DOUBLE_EQ(*f.medianLoss, nearestRank(losses, 50));
        };
        auto ping = std::find_if(o.totals.begin(), o.totals.end(), [](const DeskFigures& f) { return f.kind == "icmp"; });
        ASSERT_NE(ping, o.totals.end());
        check(*ping, all);
        std::size_t hours = 0;
        for (const DeskFigures& f : o.hourly) {
            if (f.kind != "icmp") continue;
            SCOPED_TRACE("hour " + std::to_string(f.hour));
            ASSERT_TRUE(byHour.count(f.hour));
            check(f, byHour[f.hour]);
            ++hours;
        }
        EXPECT_EQ(hours, byHour.size());
        EXPECT_EQ(o.reports, static_cast<std::int64_t>(all.size()));
    };
    auto keptHours = [&] {
        indexAll();
        std::vector<std::int64_t> out = test::storeColumn(dir, "SELECT DISTINCT hour FROM hour_figures ORDER BY hour");
        for (std::int64_t& hour : out) hour -= kBase / kHour;
        return out;
    };
    const std::int64_t from = kBase + 25 * 60000, to = kBase + 3 * kHour + 25 * 60000;
    {
        SCOPED_TRACE("computed");
        expect(from, to);
    }
    EXPECT_EQ(keptHours(), (std::vector<std::int64_t>{0, 1, 2, 3}));
    {
        SCOPED_TRACE("kept");
        expect(from, to);
        expect(kBase, kBase + 4 * kHour);
    }
    EXPECT_EQ(keptHours(), (std::vector<std::int64_t>{0, 1, 2, 3}));
    send(kBase + kHour + 1, 99.5, 3);
    send(kBase + kHour + 2, 98.5, 10);
    {
        SCOPED_TRACE("stored late");
        expect(from, to);
    }
    EXPECT_EQ(store->prune(kBase + kHour + 30 * 60000), 6) << "whole hours only: the first";
    sent.erase(std::remove_if(sent.begin(), sent.end(), [](const Sent& x) { return x.ms < kBase + kHour; }), sent.end());
    EXPECT_EQ(keptHours(), (std::vector<std::int64_t>{1, 2, 3}));
    {
        SCOPED_TRACE("pruned");
        expect(from, to);
        expect(kBase, kBase + 4 * kHour);
    }
}

TEST_F(DeskStore, ListFiltersAndCursor) {
    add(reportJson("20.0", 10, 10, "Alice"), kBase + 1);
    add(reportJson("20.0", 10, 9, "bob"), kBase + 2);
    add(reportJson("20.0", 10, 10, "alicia"), kBase + 3);
    struct Case {
        const char* what;
        DeskQuery q;
        std::vector<std::string> names;
    };
    DeskQuery all, name, loss, from;
    name.name = "ALI";
    loss.onlyLoss = true;
    from.fromMs = kBase + 2;
    for (const Case& c : {Case{"all", all, {"alicia", "bob", "Alice"}}, Case{"name", name, {"alicia", "Alice"}},
                          Case{"loss", loss, {"bob"}}, Case{"from", from, {"alicia", "bob"}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got;
        for (const DeskRow& r : list(c.q)) got.push_back(r.name);
        EXPECT_EQ(got, c.names);
    }
    DeskQuery page;
    page.limit = 2;
    auto first = list(page);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].hosts, (std::vector<std::string>{"h.example"}));
    EXPECT_DOUBLE_EQ(*first[1].worstLoss, 0.1);
    page.beforeMs = first.back().receivedMs;
    page.beforeId = first.back().id;
    auto second = list(page);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].name, "Alice");
}

// The text filters match any part ignoring case, the same whether the store reads the rows
// one by one or narrows them by their grams first (decided by the grams' postings: a cap of 0
// reads one by one, a huge one always narrows); short texts, quotes, LIKE's own characters
// and several filters at once.
TEST_F(DeskStore, TextFiltersMatchTheSameByScanAndByIndex) {
    add(reportJson("20.0", 10, 10, "Alice", "Windows 10 (10.0.19045) x64", "say \\\"hi\\\" 100%_done"), kBase + 1);
    add(reportJson("20.0", 10, 10, "bob", "Windows 11 (10.0.22631) x64", "lag after 9"), kBase + 2);
    add(reportJson("20.0", 10, 10, "alicia", "Windows 7 (6.1.7601) x86", "100% lag"), kBase + 3);
    add(reportJson("20.0", 10, 10, "小明alice", "Windows 10 (10.0.19045) x64", "晚上九點後卡頓"), kBase + 4);
    add(reportJson("20.0", 10, 10, "ZED", "Windows 11 (10.0.22631) x64", "a_b"), kBase + 5);
    struct Case {
        const char *name, *note, *os;
        std::vector<std::string> names;   // newest first
    };
    const std::vector<Case> cases = {
        {"ALI", "", "", {"小明alice", "alicia", "Alice"}},
        {"alice", "", "", {"小明alice", "Alice"}},
        {"li", "", "", {"小明alice", "alicia", "Alice"}},
        {"z", "", "", {"ZED"}},
        {"zed", "", "", {"ZED"}},
        {"小明", "", "", {"小明alice"}},
        {"明a", "", "", {"小明alice"}},
        {"nobody", "", "", {}},
        {"", "\"hi\"", "", {"Alice"}},
        {"", "0%_d", "", {"Alice"}},
        {"", "%", "", {"alicia", "Alice"}},
        {"", "a_b", "", {"ZED"}},
        {"", "_", "", {"ZED", "Alice"}},
        {"", "九點後", "", {"小明alice"}},
        {"", "LAG", "", {"alicia", "bob"}},
        {"", "", "windows 1", {"ZED", "小明alice", "bob", "Alice"}},
        {"", "", "X86", {"alicia"}},
        {"ali", "lag", "", {"alicia"}},
        {"li", "100%", "x64", {"Alice"}},
        {"ali", "", "Windows 11", {}},
    };
    std::vector<std::vector<std::string>> byScan;
    for (long long steps : {0LL, 1000000000000LL}) {
        StoreSettings settings;
        settings.deskGramPostingsMax = steps;
        reopen(settings);
        for (std::size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE("case " + std::to_string(c) + ", steps " + std::to_string(steps));
            DeskQuery q;
            q.name = cases[c].name;
            q.note = cases[c].note;
            q.os = cases[c].os;
            std::vector<std::string> got;
            for (const DeskRow& r : list(q)) got.push_back(r.name);
            EXPECT_EQ(got, cases[c].names);
            if (!steps)
                byScan.push_back(got);
            else
                EXPECT_EQ(got, byScan[c]);
        }
    }
}

// A paged text filter through the index keeps the order and the cursor.
TEST_F(DeskStore, TextFilterByIndexPages) {
    for (int i = 0; i < 7; ++i) add(reportJson("20.0", 10, 10, "player" + std::to_string(i)), kBase + i);
    add(reportJson("20.0", 10, 10, "other"), kBase + 100);
    StoreSettings settings;
    settings.deskGramPostingsMax = 1000000000000LL;
    reopen(settings);
    DeskQuery q;
    q.name = "PLAYER";
    q.limit = 3;
    std::vector<std::string> got;
    for (int page = 0; page < 4; ++page) {
        auto rows = list(q);
        for (const DeskRow& r : rows) got.push_back(r.name);
        if (rows.empty()) break;
        q.beforeMs = rows.back().receivedMs;
        q.beforeId = rows.back().id;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"player6", "player5", "player4", "player3", "player2", "player1", "player0"}));
}

// The indexer's rows of a report's texts may be there already when it comes to the report:
// left by an earlier pass over the same id (a summaries table restored without them, a
// report queued again). The batch still goes through, and the list finds the report by its
// grams.
TEST_F(DeskStore, TheIndexerTakesAReportWhoseTextRowsAreThereAlready) {
    const std::string fresh = add(reportJson("20.0", 10, 10, "Stale", "Windows 10", "延遲很高"), kBase + 1);
    const std::string again = add(reportJson("20.0", 10, 10, "Restored", "Windows 10", "斷線"), kBase + 2);
    indexAll();
    const std::string fresher = add(reportJson("20.0", 10, 10, "Stale2", "Windows 10", "延遲很高"), kBase + 3);
    const std::string next = std::to_string(test::storeColumn(dir, "SELECT max(id) FROM reports").at(0));
    const std::string restored = std::to_string(test::storeColumn(dir, "SELECT max(id) FROM reports").at(0) - 1);
    // The not yet indexed report's gram and system rows written ahead of the indexer; the
    // indexed one's summary gone and the report queued again, its text rows left.
    ASSERT_NO_FATAL_FAILURE(test::storeExec(
        dir, "INSERT INTO report_grams (gram, report_id) VALUES ('nst', " + next + "), ('o延遲', " + next + ");"
             "INSERT INTO report_systems (os, report_id) VALUES ('Windows 10', " + next + ");"
             "DELETE FROM report_summaries WHERE report_id = " + restored + ";"
             "INSERT INTO unindexed (report_id, queued_ms) VALUES (" + restored + ", 0)"));
    StoreSettings settings;
    settings.deskGramPostingsMax = 1000000000000LL;   // always through the grams
    reopen(settings);
    EXPECT_NO_THROW(indexAll());
    EXPECT_EQ(test::storeColumn(dir, "SELECT COUNT(*) FROM unindexed"), std::vector<std::int64_t>{0});
    struct Case {
        const char *name, *note, *os;
        std::vector<std::string> receipts;   // newest first
    };
    const std::vector<Case> cases = {
        {"stale", "", "", {fresher, fresh}},
        {"stale2", "延遲", "windows 10", {fresher}},
        {"restored", "", "", {again}},
        {"", "斷線", "Windows", {again}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.note + "/" + c.os);
        DeskQuery q;
        q.name = c.name;
        q.note = c.note;
        q.os = c.os;
        std::vector<std::string> got;
        for (const DeskRow& r : list(q)) {
            got.push_back(r.receipt);
            EXPECT_FALSE(r.hosts.empty()) << "indexed: its summary is there";
        }
        EXPECT_EQ(got, c.receipts);
    }
}

// Every text of a filter gives the grams its reports all have, one character included: a
// filter is never left to read the reports one by one for want of grams.
TEST(FilterGrams, EveryTextNarrowsByTheGramsItsReportsHave) {
    struct Case {
        char field;
        const char* text;
        std::vector<std::string> grams;
    };
    const std::vector<Case> cases = {
        {'n', "", {}},
        {'o', "", {}},
        {'n', "Z", {"nz"}},
        {'o', "Q", {"oq"}},
        {'o', "九", {"o九"}},
        {'o', "É", {"oé"}},
        {'n', "小明", {"n小明"}},
        {'o', "LaG", {"oag", "ola"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.field) + c.text);
        const std::vector<std::string> grams = filterGrams(c.field, c.text);
        EXPECT_EQ(grams, c.grams);
        // A report of that very text as its nickname and note has them all.
        const std::vector<std::string> all = reportGrams(c.text, c.text);
        for (const std::string& g : grams) EXPECT_TRUE(std::count(all.begin(), all.end(), g)) << g;
    }
}

// A store whose reports were indexed before a note's single characters were grams: opened
// now, the reports with a note are queued again, and once indexed a one-character note
// filter finds them through the grams.
TEST_F(DeskStore, MigrationAddsTheNotesCharacters) {
    store.reset();
    const Dialect d = postgres() ? Dialect::Postgres : Dialect::Sqlite;
    const auto& names = migrationNames();
    const auto version = std::find(names.begin(), names.end(), "note characters") - names.begin();
    ASSERT_LT(static_cast<std::size_t>(version), names.size());
    std::vector<std::string> sql(migrations(d).begin(), migrations(d).begin() + version);
    const char* notes[] = {"q", ""};
    for (int i = 0; i < 2; ++i) {
        const std::string id = std::to_string(i + 1);
        sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec) VALUES ('VO-OLD" + id + "', " +
                      std::to_string(kBase + i) + ", '192.0.2.1', 'ua', 'h" + id + "', '" +
                      reportJson("20.0", 10, 10, "n" + id, "Windows 10", notes[i]) + "', 'Corvantis 1.0', 'n" + id +
                      "', '" + notes[i] + "', 'Windows 10', '2026-12-24 21:05:09', 480, 3.0)");
        sql.push_back("INSERT INTO report_summaries (report_id, worst_loss, failed, lookup_failed, hosts) VALUES (" + id +
                      ", 0, 0, 0, 'h.example')");
        sql.push_back("INSERT INTO report_grams (gram, report_id) VALUES ('nn', " + id + "), ('n" + id + "', " + id +
                      "), ('nn" + id + "', " + id + ")");
        sql.push_back("INSERT INTO report_systems (os, report_id) VALUES ('Windows 10', " + id + ")");
    }
    sql.push_back("INSERT INTO systems (os) VALUES ('Windows 10')");
    const fs::path old = dir / "old";
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(old, sql, static_cast<int>(version)));
    StoreSettings settings;
    settings.deskGramPostingsMax = 1000000000000LL;   // always through the grams
    store = openStore(old.string(), test::databaseUrl(), settings);
    EXPECT_EQ(test::storeColumn(old, "SELECT report_id FROM unindexed"), std::vector<std::int64_t>{1});
    DeskQuery q;
    q.note = "Q";
    auto rows = list(q);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].receipt, "VO-OLD1");
    EXPECT_EQ(test::storeColumn(old, "SELECT report_id FROM report_grams WHERE gram = 'oq'"),
              std::vector<std::int64_t>{1});
    store.reset();
}

// The store's PostgreSQL sessions never compile their statements, even on a server set to
// compile every one (jit_above_cost 0 for the database): the server writes what it compiled
// to its data folder (jit_dump_bitcode), and the desk's pages and the indexer leave nothing.
TEST_F(DeskStore, PostgresSessionsCompileNothing) {
    if (!postgres()) GTEST_SKIP() << "PostgreSQL only";
    pqxx::connection admin(postgres());
    const std::string db = admin.quote_name(pqxx::nontransaction(admin).exec("SELECT current_database()")[0][0].c_str());
    auto compiled = [&] {
        pqxx::nontransaction t(admin);
        return t.exec("SELECT count(*) FROM pg_ls_dir('.') AS f WHERE f LIKE '%.bc'")[0][0].as<int>();
    };
    pqxx::nontransaction(admin).exec("ALTER DATABASE " + db + " SET jit = on; ALTER DATABASE " + db +
                                     " SET jit_above_cost = 0; ALTER DATABASE " + db + " SET jit_dump_bitcode = on");
    struct Reset {
        pqxx::connection& c;
        std::string db;
        ~Reset() { pqxx::nontransaction(c).exec("ALTER DATABASE " + db + " RESET ALL"); }
    } reset{admin, db};
    const int before = compiled();
    {
        pqxx::connection probe(postgres());
        pqxx::nontransaction(probe).exec("SELECT count(*) FROM pg_class");
    }
    if (compiled() == before) GTEST_SKIP() << "this server compiles nothing (no JIT)";
    reopen(StoreSettings{});
    const int opened = compiled();
    add(reportJson("20.0", 10, 10, "Alice", "Windows 10", "lag"), kBase + 1);
    DeskQuery q;
    q.name = "ali";
    q.note = "l";
    EXPECT_EQ(list(q).size(), 1u);
    EXPECT_EQ(overview(kBase, kBase + kHour).totals.size(), 2u);
    EXPECT_EQ(compiled(), opened);
}

// A report of one target and its ping series only, as an older receiver stored it; the
// text goes into SQL between single quotes.
std::string pingOnlyJson(const std::string& name, const std::string& host, bool dnsOk, const std::string& ping) {
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"" + name + "\",\"note\":\"\",\"os\":\"Windows 10\","
           "\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":480,\"durationSec\":3.0,\"targets\":["
           "{\"host\":\"" + host + "\",\"dns\":{\"ok\":" + (dnsOk ? "true" : "false") + ",\"ms\":1.0,\"ip\":\"" +
           (dnsOk ? "192.0.2.1" : "") + "\",\"err\":\"" + (dnsOk ? "" : "no such host") + "\"},\"ping\":" + ping +
           ",\"tcp\":[]}]}";
}

// A store made by an older schema has every report indexed again by the indexer after the
// receiver opens it (from the stored bodies): the figures and filters take in the old reports.
TEST_F(DeskStore, MigrationFillsInTheOldReports) {
    store.reset();
    std::vector<std::string> sql(migrations(postgres() ? Dialect::Postgres : Dialect::Sqlite).begin(),
                                 migrations(postgres() ? Dialect::Postgres : Dialect::Sqlite).begin() + 2);
    for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(i + 1), ms = std::to_string(kBase + 1000 * i);
        const std::string avg[] = {"10.0", "30.0", "20.0"}, ok[] = {"10", "10", "8"};
        sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec) VALUES ('VO-OLD" + id + "', " + ms +
                      ", '192.0.2.1', 'ua', 'h" + id + "', '" +
                      pingOnlyJson("Migrated" + id, "old.example", true, seriesJson(10, std::stoi(ok[i]), avg[i])) +
                      "', 'Corvantis 1.0', 'Migrated" + id +
                      "', '', 'Windows 10', '2026-12-24 21:05:09', 480, 3.0)");
        sql.push_back("INSERT INTO targets (report_id, position, host, dns_ok, dns_ms, dns_ip, dns_err) VALUES (" + id +
                      ", 0, 'old.example', TRUE, 1.0, '192.0.2.1', '')");
        sql.push_back("INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms,"
                      " max_ms, jitter_ms, err) VALUES (" + id + ", 0, 0, 'icmp', 0, 10, " + ok[i] + ", 1.0, " + avg[i] +
                      ", 50.0, 1.0, '')");
    }
    const fs::path old = dir / "old";
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(old, sql, 2));
    for (long long steps : {0LL, 1000000000000LL}) {
        SCOPED_TRACE("gram postings " + std::to_string(steps));
        StoreSettings settings;
        settings.deskGramPostingsMax = steps;
        store = openStore(old.string(), test::databaseUrl(), settings);
        DeskOverview o = overview(kBase, kBase + kHour);
        ASSERT_EQ(o.totals.size(), 1u);
        EXPECT_EQ(o.totals[0].host, "old.example");
        EXPECT_EQ(o.totals[0].reports, 3);
        EXPECT_EQ(o.totals[0].withLoss, 1);
        EXPECT_DOUBLE_EQ(*o.totals[0].medianAvgMs, 20.0);
        EXPECT_DOUBLE_EQ(*o.totals[0].p95AvgMs, 30.0);
        ASSERT_EQ(o.hourly.size(), 1u);
        EXPECT_EQ(o.hourly[0].hour, kBase / kHour);
        DeskQuery q;
        q.name = "GRATED2";
        auto rows = list(q);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].receipt, "VO-OLD2");
        store.reset();
    }
}

// A store whose hours were kept before failed lookups counted: opened by this receiver, the
// hours are computed again and the failed lookup is in them.
TEST_F(DeskStore, MigrationDropsTheHoursKeptWithoutFailedLookups) {
    store.reset();
    const auto& all = migrations(postgres() ? Dialect::Postgres : Dialect::Sqlite);
    std::vector<std::string> sql(all.begin(), all.begin() + 6);
    const std::string ms = std::to_string(kBase + 1000), hour = std::to_string(kBase / kHour);
    sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                  " note, os, local_time, tz_minutes, duration_sec) VALUES ('VO-OLD01', " + ms +
                  ", '192.0.2.1', 'ua', 'h1', '" + pingOnlyJson("n", "gone.example", false, seriesJson(0, 0, "null")) +
                  "', 'Corvantis 1.0', 'n', '', 'Windows 10', '2026-12-24 21:05:09', 480, 3.0)");
    sql.push_back("INSERT INTO targets (report_id, position, host, dns_ok, dns_ms, dns_ip, dns_err) VALUES"
                  " (1, 0, 'gone.example', FALSE, 3.5, '', 'no such host')");
    sql.push_back("INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms,"
                  " max_ms, jitter_ms, err, received_ms, hour, host) VALUES (1, 0, 0, 'icmp', 0, 0, 0, NULL, NULL,"
                  " NULL, NULL, '', " + ms + ", " + hour + ", 'gone.example')");
    sql.push_back("INSERT INTO series_groups (host, kind, port) VALUES ('gone.example', 'icmp', 0)");
    sql.push_back("INSERT INTO desk_hours (hour, reports, last_id) VALUES (" + hour + ", 1, 1)");   // kept, no figures
    const fs::path old = dir / "old";
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(old, sql, 6));
    store = openStore(old.string(), test::databaseUrl());
    DeskOverview o = overview(kBase, kBase + kHour);
    ASSERT_EQ(o.totals.size(), 1u);
    EXPECT_EQ(o.totals[0].host, "gone.example");
    EXPECT_EQ(o.totals[0].lookupFailed, 1);
    store.reset();
}

// While reports wait for the indexer longer than deskIndexLagNoticeSec, the list and the
// overview say so; the list shows those reports already (their header columns), and once
// indexed the notice goes.
TEST_F(DeskStore, TheListAndTheOverviewSayWhenTheIndexerIsBehind) {
    const std::string receipt = add(reportJson("20.0", 10, 10, "等待中"), nowMs());
    add(reportJson("20.0", 10, 10, "b"), nowMs());
    Config config;
    config.deskIndexLagNoticeSec = 5;
    Views views(config, *store, *store);
    const std::string notice = "統計資料落後";
    EXPECT_EQ(views.list(std::nullopt, {}).body.find(notice), std::string::npos) << "queued just now: not behind";
    const std::string old = std::to_string(nowMs() - 60000);
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::work w(c);
        w.exec("UPDATE unindexed SET queued_ms = " + old);
        w.commit();
    } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "reports.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("UPDATE unindexed SET queued_ms = " + old).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string list = views.list(std::nullopt, {}).body;
    EXPECT_NE(list.find(notice), std::string::npos) << list;
    EXPECT_NE(list.find("最新的 2 份回報尚未計入"), std::string::npos) << list;
    EXPECT_NE(list.find(receipt), std::string::npos) << "a report not yet indexed is listed";
    EXPECT_NE(list.find("等待中"), std::string::npos);
    EXPECT_NE(views.overview(std::nullopt, {}).body.find(notice), std::string::npos);
    indexAll();
    EXPECT_EQ(views.list(std::nullopt, {}).body.find(notice), std::string::npos);
    EXPECT_EQ(views.overview(std::nullopt, {}).body.find(notice), std::string::npos);
}

TEST_F(DeskStore, UsersAndSessions) {
    EXPECT_TRUE(store->addUser("ann", "h1", 1));
    EXPECT_FALSE(store->addUser("ann", "h2", 2));
    EXPECT_EQ(store->userPasswordHash("ann"), std::optional<std::string>("h1"));
    EXPECT_FALSE(store->userPasswordHash("nobody"));
    store->addSession({"s1", "ann", "c1", 1000, 5000});
    store->addSession({"s2", "ann", "c2", 1000, 9000});
    EXPECT_EQ(store->findSession("s1", 4999)->csrf, "c1");
    EXPECT_FALSE(store->findSession("s1", 5000)) << "expired";
    store->endSession("s2");
    EXPECT_FALSE(store->findSession("s2", 2000));
    store->addSession({"s3", "ann", "c3", 2000, 9000});
    EXPECT_TRUE(store->setUserPassword("ann", "h3"));
    EXPECT_FALSE(store->findSession("s3", 3000)) << "a new password ends the sessions";
    EXPECT_FALSE(store->setUserPassword("nobody", "h"));
    store->addSession({"s4", "ann", "c4", 3000, 9000});
    EXPECT_TRUE(store->removeUser("ann"));
    EXPECT_FALSE(store->findSession("s4", 3000)) << "removing the user ends the sessions";
    EXPECT_FALSE(store->removeUser("ann"));
    EXPECT_TRUE(store->userNames().empty());
}

}  // namespace

