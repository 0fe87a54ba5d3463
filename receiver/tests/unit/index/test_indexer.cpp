// The indexer on SQLite, or on PostgreSQL when CORVANTIS_TEST_DATABASE names a (throwaway)
// database: after a batch cut by a crash, two indexers at once, reports queued again, a report
// stored late into a kept hour and a retention, the derived data (summaries, targets and
// series, hourly figures and the overview's percentiles, text-filter results) equal what this
// test computes on its own from the stored bodies, read straight from the database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "index/indexer.h"
#include "location_file.h"
#include "network/location.h"
#include "intake/validation.h"
#include "store/schema.h"
#include "store/store.h"
#include "store_place.h"
#include "util/crypto.h"

using namespace receiver;
namespace fs = std::filesystem;

namespace {

using test::postgres;

constexpr std::int64_t kHour = 3600000;
// Counted from the epoch this is hour 20000, so dividing by the length of an hour gives back
// exactly 20000, the number the hourly tables are checked against.
constexpr std::int64_t kBase = 20000 * kHour;   // a whole hour

// Rows of a query as text, straight from the store's database (the folder's SQLite file or the
// PostgreSQL test database); blobs and bytea as their bytes.
std::vector<std::vector<std::string>> storeRows(const fs::path& folder, const std::string& query) {
    std::vector<std::vector<std::string>> out;
    if (postgres()) {
        pqxx::connection c(postgres());
        // A plain read needs no transaction block, so nothing has to be committed afterwards.
        pqxx::nontransaction t(c);
        for (const auto& row : t.exec(query)) {
            std::vector<std::string> cells;
            // NULL becomes an empty string, the same as in the SQLite branch below. Type 17 is
            // PostgreSQL's bytea, which arrives as escaped text and has to be decoded to give the
            // bytes that were stored.
            for (const auto& f : row)
                cells.push_back(f.is_null() ? "" : f.type() == 17 ? pqxx::binarystring(f).str() : f.c_str());
            out.push_back(std::move(cells));
        }
        return out;
    }
    // This opens a second connection to the file beside the store's own, so what it reads is what
    // was committed and not what the store may hold in memory.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((folder / "reports.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> cells;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // Asking for a blob makes SQLite hand out numbers as their text, so one path serves
            // all column types. The pointer is null for NULL and for an empty value, where the
            // length is 0. The length is asked for after the value, because the conversion can
            // change it, and using it keeps zero bytes inside a body.
            const void* p = sqlite3_column_blob(st, i);
            cells.emplace_back(p ? static_cast<const char*>(p) : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        }
        out.push_back(std::move(cells));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Meant for queries that give one number, such as a COUNT; the first value of the column is the
// result.
std::int64_t storeCount(const fs::path& folder, const std::string& query) {
    return test::storeColumn(folder, query).at(0);
}

void storeExec(const fs::path& folder, const std::string& sql) {
    if (postgres()) {
        pqxx::connection c(postgres());
        pqxx::work w(c);
        w.exec(sql);
        // Without the commit the transaction would be rolled back when it goes out of scope. The
        // SQLite branch needs no such step, as a statement outside a transaction commits by
        // itself.
        w.commit();
        return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "reports.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Reports of many shapes from a seed: Chinese and Latin nicknames of two or three characters,
// notes, systems, targets that resolve or not, series that lose some, all or nothing, with
// averages of one decimal and errors now and then.
std::string variedReport(unsigned seed) {
    static const char* names[] = {"小明", "阿華", "Alice", "alicia", "王小明", "Zed", "明a"};
    static const char* notes[] = {"", "晚上九點後卡頓", "lag after 9", "100% lag", "a_b"};
    static const char* systems[] = {"Windows 10 (10.0.19045) x64", "Windows 11 (10.0.22631) x64",
                                    "Windows 7 (6.1.7601) x86"};
    // A linear congruential generator: the multiplication wraps on unsigned overflow, which is
    // well defined, and the result lies between 0 and n - 1. The upper bits are used because the
    // low bits of such a generator repeat after a short period.
    auto pick = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto series = [&](bool measured) {
        // A target whose name did not resolve has nothing sent and null figures. This is the shape
        // that the expected figures count as a failed lookup and leave out of the loss.
        if (!measured) return std::string("\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,\"err\":\"\"");
        const unsigned sent = 4 + pick(8);
        // Between 4 and 11 are sent. Three times in four all come back; otherwise the number is
        // drawn from 0 up to all of them, so a total loss, with its null average, occurs as well.
        const unsigned ok = pick(4) == 0 ? pick(sent + 1) : sent;
        char avg[32];
        std::snprintf(avg, sizeof avg, "%.1f", 10.0 + pick(400) / 10.0);
        // Minimum, average and maximum share one value, from 10.0 to 49.9, since the average is
        // the one the overview is compared on. With no reply they are null, and jitter needs at
        // least two replies.
        const std::string v = ok ? avg : "null";
        return "\"sent\":" + std::to_string(sent) + ",\"ok\":" + std::to_string(ok) + ",\"min\":" + v + ",\"avg\":" + v +
               ",\"max\":" + v + ",\"jitter\":" + (ok >= 2 ? "1.0" : "null") + ",\"err\":\"" +
               (ok < sent && pick(2) ? "要求逾時" : "") + "\"";
    };
    std::string targets;
    const unsigned count = 1 + pick(2);
    for (unsigned t = 0; t < count; ++t) {
        // About one target in five does not resolve. Its ping and its port 443 series are then
        // both unmeasured.
        const bool resolves = pick(5) != 0;
        // The first target is the same host in all reports, so its figures gather many values for
        // the percentiles. The second is one of two other hosts, so a report does not name a host
        // twice.
        const std::string host = t == 0 ? "game.example" : (pick(2) ? "login.example" : "cdn.example");
        targets += std::string(t ? "," : "") + "{\"host\":\"" + host + "\",\"dns\":{\"ok\":" + (resolves ? "true" : "false") +
                   ",\"ms\":1.5,\"ip\":\"" + (resolves ? "192.0.2.1" : "") + "\",\"err\":\"" + (resolves ? "" : "解析失敗") +
                   "\"},\"ping\":{" + series(resolves) + "},\"tcp\":[{\"port\":443," + series(resolves) + "}]}";
    }
    return std::string("{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"") + names[pick(7)] + "\",\"note\":\"" +
           notes[pick(5)] + "\",\"os\":\"" + systems[pick(3)] +
           "\",\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":" + (pick(3) ? "480" : "540") +
           ",\"durationSec\":3.0,\"targets\":[" + targets + "]}";
}

// What the desk should show, computed here from the stored rows and bodies alone.
struct Expected {
    struct Report {
        std::int64_t id = 0, receivedMs = 0;
        std::string name, note, os;
        std::vector<std::string> hosts;
        std::optional<double> worstLoss;
        bool failed = false, lookupFailed = false;
        int targets = 0, series = 0;
    };
    struct Figures {
        std::int64_t series = 0, withLoss = 0, lookupFailed = 0;
        std::vector<double> avgs, losses;
    };
    std::vector<Report> reports;   // by id

    static Expected from(const fs::path& dir) {
        Expected e;
        for (const auto& row : storeRows(dir, "SELECT id, received_ms, name, note, os, body FROM reports ORDER BY id")) {
            Report r;
            r.id = std::stoll(row[0]);
            r.receivedMs = std::stoll(row[1]);
            r.name = row[2];
            r.note = row[3];
            r.os = row[4];
            const auto doc = nlohmann::json::parse(row[5]);
            for (const auto& t : doc["targets"]) {
                r.hosts.push_back(t["host"].get<std::string>());
                ++r.targets;
                // A failed lookup marks the report as failed as well. An error text on a series,
                // checked below, marks it as failed but not as a failed lookup.
                if (!t["dns"]["ok"].get<bool>()) r.failed = r.lookupFailed = true;
                std::vector<nlohmann::json> all = {t["ping"]};
                for (const auto& p : t["tcp"]) all.push_back(p);
                for (const auto& s : all) {
                    ++r.series;
                    if (!s["err"].get<std::string>().empty()) r.failed = true;
                    const int sent = s["sent"].get<int>(), ok = s["ok"].get<int>();
                    // The worst loss stays empty when nothing was sent at all, which differs from
                    // a loss of 0. With 10 sent and 7 back the series gives 0.3, and the largest
                    // value over all series of the report is kept.
                    if (sent > 0) r.worstLoss = std::max(r.worstLoss.value_or(0.0), static_cast<double>(sent - ok) / sent);
                }
            }
            e.reports.push_back(std::move(r));
        }
        return e;
    }

    // Per host, kind, port and hour (hour -1: the whole range) over the hours [first, last].
    std::map<std::tuple<std::string, std::string, int, std::int64_t>, Figures> figures(const fs::path& dir,
                                                                                      std::int64_t first,
                                                                                      std::int64_t last) const {
        std::map<std::tuple<std::string, std::string, int, std::int64_t>, Figures> out;
        for (const auto& row : storeRows(dir, "SELECT received_ms, body FROM reports")) {
            // Whole division gives the hour since the epoch, and both ends of the range are
            // included. If the first hour is after the last, no report passes and the result is
            // empty.
            const std::int64_t hour = std::stoll(row[0]) / kHour;
            if (hour < first || hour > last) continue;
            const auto doc = nlohmann::json::parse(row[1]);
            for (const auto& t : doc["targets"]) {
                // Port 0 stands for the ping series, which is how the kind is chosen when the key
                // is built below.
                std::vector<std::pair<int, nlohmann::json>> all = {{0, t["ping"]}};
                for (const auto& p : t["tcp"]) all.emplace_back(p["port"].get<int>(), p);
                for (const auto& [port, s] : all) {
                    // A series is entered twice, under its own hour and under -1 for the whole
                    // range. Percentiles of the range cannot be derived from those of its hours,
                    // so the values themselves have to be gathered in both places.
                    for (std::int64_t h : {hour, std::int64_t{-1}}) {
                        Figures& f = out[{t["host"].get<std::string>(), port ? "tcp" : "icmp", port, h}];
                        const int sent = s["sent"].get<int>(), ok = s["ok"].get<int>();
                        if (sent > 0) {
                            ++f.series;
                            f.withLoss += ok < sent;
                            // A series that lost everything has no average but still has a loss of
                            // 1, so the list of averages can be shorter than the list of losses.
                            if (!s["avg"].is_null()) f.avgs.push_back(s["avg"].get<double>());
                            f.losses.push_back(static_cast<double>(sent - ok) / sent);
                        } else if (!t["dns"]["ok"].get<bool>()) {
                            ++f.lookupFailed;
                        }
                    }
                }
            }
        }
        return out;
    }
};

// Percentile by nearest rank, with no interpolation: the position is p percent of the count,
// rounded up. For the median of 4 values, (200 + 99) / 100 gives the 2nd, the lower of the two
// middle ones; for the 95th percentile of 10 values, (950 + 99) / 100 gives the 10th. An empty
// list has no percentile. The list is taken by value because it is sorted.
std::optional<double> rank(std::vector<double> v, int p) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t r = std::max<std::size_t>(1, (static_cast<std::size_t>(p) * v.size() + 99) / 100);
    return v[r - 1];
}

std::string lowered(std::string s) {   // the test's texts differ in ASCII case only
    // The cast is needed because bytes of the Chinese texts are negative where char is signed, and
    // tolower accepts only values of an unsigned char or EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class IndexerTest : public ::testing::Test {
public:   // the cases of the table below work on it
    fs::path dir;
    std::unique_ptr<Store> store;
    // It runs on over several calls within one test, so reports added later get new seeds and do
    // not repeat the earlier ones.
    unsigned serial = 0;

    void SetUp() override {
        dir = test::freshStorePlace("receiver-index-");
        store = open();
    }
    void TearDown() override {
        // The store is closed before its folder is removed, as an open database file cannot be
        // deleted on Windows.
        store.reset();
        fs::remove_all(dir);
    }
    // Text filters narrowed by grams whenever they can (the path that reads the indexer's grams).
    std::unique_ptr<Store> open() {
        StoreSettings settings;
        settings.deskGramPostingsMax = 1000000000000LL;
        return openStore(dir.string(), test::databaseUrl(), settings);
    }

    // count reports spread over the hours [firstHour, firstHour + hours), committed in batches.
    void add(int count, std::int64_t firstHour, int hours) {
        // The reports are built completely before pointers to them are handed out, since the
        // batches below hold only addresses into this list.
        std::vector<Incoming> owned;
        owned.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::string body = variedReport(++serial * 7919u);
            Validation v = validateReport(body);
            // A body that the receiver's own validation refuses ends the helper at once, with the
            // problem and the body in the message.
            ASSERT_TRUE(v.ok) << v.problem << body;
            // Reports go round the hours in turn: 120 over 4 hours puts 30 in each, and ids do not
            // follow the received time. Within its hour a report lies i times 977 ms after the
            // start, under two minutes for the 120 of the cases. The retention case relies on
            // both.
            const std::int64_t ms = (firstHour + i % hours) * kHour + (i * 977) % kHour;
            owned.push_back(makeIncoming(body, v.report, "192.0.2." + std::to_string(serial % 200 + 1), "ua", ms));
        }
        for (std::size_t at = 0; at < owned.size(); at += 16) {
            std::vector<const Incoming*> batch;
            for (std::size_t i = at; i < std::min(owned.size(), at + 16); ++i) batch.push_back(&owned[i]);
            store->commit(batch, 0);
        }
    }

    // A pass that indexes nothing ends the loop, so a limit of 0 stops after one pass. The bound
    // of 1000 passes keeps a queue that does not shrink from hanging the test.
    void indexAll(Store& s, std::size_t limit = 1000) {
        for (int pass = 0; pass < 1000 && s.indexBatch(limit).indexed > 0; ++pass) {
        }
    }

    // The derived data against the test's own computation from the stored bodies.
    void expectDerived() {
        // An empty queue is the precondition of all that follows: a report still waiting has no
        // derived rows, and the comparisons would fail for that reason alone.
        EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM unindexed"), 0);
        const Expected e = Expected::from(dir);
        ASSERT_FALSE(e.reports.empty());
        // The totals catch rows written twice when a report is indexed again, as well as rows left
        // behind after a retention.
        std::int64_t targets = 0, series = 0;
        for (const auto& r : e.reports) {
            targets += r.targets;
            series += r.series;
        }
        EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM targets"), targets);
        EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM series"), series);
        EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM report_summaries"), static_cast<std::int64_t>(e.reports.size()));
        // No row may point to a report that is gone. The number of grams itself is not compared;
        // the text filters further down check what they are for.
        for (const char* table : {"report_grams", "report_systems"})
            EXPECT_EQ(storeCount(dir, std::string("SELECT COUNT(*) FROM ") + table +
                                          " WHERE report_id NOT IN (SELECT id FROM reports)"), 0) << table;
        EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM report_systems"), static_cast<std::int64_t>(e.reports.size()));

        // The list's summaries.
        DeskQuery all;
        // The limit lies far above the number of reports a test stores, so the list is complete
        // and its size can be compared.
        all.limit = 100000;
        std::map<std::int64_t, DeskRow> rows;
        for (DeskRow& r : store->deskList(all)) rows[r.id] = std::move(r);
        // Equal sizes, together with the lookup by id below, which throws for an id not found,
        // show that the list holds exactly the stored reports.
        ASSERT_EQ(rows.size(), e.reports.size());
        for (const auto& r : e.reports) {
            SCOPED_TRACE("report " + std::to_string(r.id));
            const DeskRow& got = rows.at(r.id);
            EXPECT_EQ(got.hosts, r.hosts);
            ASSERT_EQ(got.worstLoss.has_value(), r.worstLoss.has_value());
            if (r.worstLoss) {
                EXPECT_NEAR(*got.worstLoss, *r.worstLoss, 1e-12);   // the list reads it as text
            }
            EXPECT_EQ(got.failed, r.failed);
            EXPECT_EQ(got.lookupFailed, r.lookupFailed);
        }

        // The text filters, newest first.
        struct Filter {
            std::string name, note, os;
        };
        // The filters cover one, two and more characters, both scripts, and case that differs from
        // the stored text. The underscore must match itself and not act as the wildcard it is in
        // SQL LIKE, so only the note a_b qualifies. Two filters find nothing, and one combines all
        // three fields, which must then all match.
        for (const Filter& f : {Filter{"小明", "", ""}, Filter{"明", "", ""}, Filter{"ALI", "", ""}, Filter{"z", "", ""},
                                Filter{"", "九點", ""}, Filter{"", "LAG", ""}, Filter{"", "_", ""},
                                Filter{"", "", "x86"}, Filter{"", "", "7"}, Filter{"", "", "windows 12"},
                                Filter{"a", "lag", "windows 1"}, Filter{"nobody", "", ""}}) {
            SCOPED_TRACE(f.name + "|" + f.note + "|" + f.os);
            DeskQuery q = all;
            q.name = f.name;
            q.note = f.note;
            q.os = f.os;
            std::vector<std::int64_t> want, got;
            for (const auto& r : e.reports)
                if (lowered(r.name).find(lowered(f.name)) != std::string::npos &&
                    lowered(r.note).find(lowered(f.note)) != std::string::npos &&
                    lowered(r.os).find(lowered(f.os)) != std::string::npos)
                    want.push_back(r.id);
            // Newest first by received time, with the higher id first on a tie. The expected list
            // starts in id order, which is not time order because the reports go round the hours.
            // Comparing the two lists as a whole checks the order along with the content.
            std::sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
                const auto& ra = e.reports[static_cast<std::size_t>(
                    std::find_if(e.reports.begin(), e.reports.end(), [&](const auto& x) { return x.id == a; }) - e.reports.begin())];
                const auto& rb = e.reports[static_cast<std::size_t>(
                    std::find_if(e.reports.begin(), e.reports.end(), [&](const auto& x) { return x.id == b; }) - e.reports.begin())];
                return std::make_pair(ra.receivedMs, ra.id) > std::make_pair(rb.receivedMs, rb.id);
            });
            for (const DeskRow& r : store->deskList(q)) got.push_back(r.id);
            EXPECT_EQ(got, want);
        }

        // The overview over every stored hour, and over a range inside them.
        std::int64_t first = INT64_MAX, last = INT64_MIN;
        for (const auto& r : e.reports) {
            first = std::min(first, r.receivedMs / kHour);
            last = std::max(last, r.receivedMs / kHour);
        }
        // The inner range drops the first and the last stored hour: hours 20000 to 20003 become
        // 20001 to 20002. After the retention that leaves two hours, its start comes after its
        // end, and both the expected figures and the overview have to be empty.
        for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{first, last}, {first + 1, last - 1}}) {
            SCOPED_TRACE("hours " + std::to_string(from - first) + ".." + std::to_string(to - first));
            const auto want = e.figures(dir, from, to);
            // The ends lie inside their hours on purpose. A report received at the very start of
            // the first hour comes before the given start, and most of the last hour's come after
            // the given end, yet all of them are expected: the overview works in whole hours.
            const DeskOverview o = store->deskOverview(from * kHour + 1234, to * kHour + 5678);
            std::size_t seen = 0;
            auto check = [&](const DeskFigures& f, std::int64_t hour) {
                SCOPED_TRACE(f.host + " " + f.kind + " " + std::to_string(f.port) + " hour " + std::to_string(hour));
                const auto it = want.find({f.host, f.kind, f.port, hour});
                // A group the overview shows but the bodies do not contain stops here, before the
                // iterator is read.
                ASSERT_NE(it, want.end());
                EXPECT_EQ(f.reports, it->second.series);
                EXPECT_EQ(f.withLoss, it->second.withLoss);
                EXPECT_EQ(f.lookupFailed, it->second.lookupFailed);
                // These are compared exactly and not within a tolerance, because a nearest rank is
                // one of the stored values and not a calculated one.
                EXPECT_EQ(f.medianAvgMs, rank(it->second.avgs, 50));
                EXPECT_EQ(f.p95AvgMs, rank(it->second.avgs, 95));
                EXPECT_EQ(f.medianLoss, rank(it->second.losses, 50));
                ++seen;
            };
            for (const DeskFigures& f : o.totals) check(f, -1);
            for (const DeskFigures& f : o.hourly) check(f, f.hour);
            // The check above finds groups that are wrong or too many; this count finds those that
            // are missing. A group with neither a measured series nor a failed lookup is not
            // expected to appear.
            std::size_t nonEmpty = 0;
            for (const auto& kv : want) nonEmpty += kv.second.series > 0 || kv.second.lookupFailed > 0;
            EXPECT_EQ(seen, nonEmpty);
            std::int64_t inRange = 0;
            std::map<std::string, std::int64_t> byOs;
            for (const auto& r : e.reports)
                if (r.receivedMs / kHour >= from && r.receivedMs / kHour <= to) {
                    ++inRange;
                    ++byOs[r.os];
                }
            EXPECT_EQ(o.reports, inRange);
            std::map<std::string, std::int64_t> gotOs;
            for (const DeskCount& c : o.byOs) gotOs[c.key] = c.count;
            EXPECT_EQ(gotOs, byOs);
        }
    }
};

// What the commit writes: the report's row, its retry row and its place in the queue; none
// of the derived rows, which come with the indexer.
TEST_F(IndexerTest, TheCommitQueuesAndTheIndexerDerives) {
    add(40, kBase / kHour, 3);
    EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM unindexed"), 40);
    for (const char* table : {"targets", "series", "report_summaries", "report_grams", "report_systems", "hour_figures",
                              "hour_counts"})
        EXPECT_EQ(storeCount(dir, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // The backlog reported by the store has to agree with the number of rows in the queue table.
    EXPECT_EQ(store->indexBacklog().pending, 40);
    DeskQuery q;
    q.name = "小明";
    EXPECT_FALSE(store->deskList(q).empty()) << "a report not yet indexed is found by the exact test";
    // Batches of 7 do not divide 40: five full ones are followed by one of 5 and then an empty
    // pass, which ends the loop.
    indexAll(*store, 7);
    EXPECT_EQ(store->indexBacklog().pending, 0);
    // With nothing queued there is no oldest entry, and this is told by an empty value and not by
    // a time of 0.
    EXPECT_FALSE(store->indexBacklog().oldestQueuedMs.has_value());
    expectDerived();
}

// The table of cases: each leaves the store with every report indexed, one way or another.
struct Case {
    const char* what;
    std::function<void(IndexerTest&)> run;
};

class IndexerCases : public IndexerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(IndexerCases, DerivedDataEqualsTheBodies) {
    // 30 reports land in each of four hours; the numbers expected in the cases below follow from
    // this.
    add(120, kBase / kHour, 4);
    GetParam().run(*this);
    expectDerived();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexerCases,
    ::testing::Values(
        Case{"a batch cut by a crash between its derived rows and its commit",
             [](IndexerTest& fx) {
                 fx.indexAll(*fx.store, 0);   // nothing: a pass of none
                 // Exactly 30 of the 120 are indexed first, which makes the 90 still queued and
                 // the 30 summaries after the crash exact figures.
                 EXPECT_EQ(fx.store->indexBatch(30).indexed, 30u);
                 // The function passed in throws after the derived rows are written but before
                 // they are committed. Rows and queue entries belong to one transaction, so
                 // neither the new summaries nor the removal from the queue may remain.
                 EXPECT_THROW(fx.store->indexBatch(50, [] { throw std::runtime_error("crash"); }), std::runtime_error);
                 EXPECT_EQ(storeCount(fx.dir, "SELECT COUNT(*) FROM unindexed"), 90) << "the cut batch stays queued";
                 EXPECT_EQ(storeCount(fx.dir, "SELECT COUNT(*) FROM report_summaries"), 30);
                 // The old store is closed before a new one opens the same database, so the rest
                 // is indexed with nothing carried over in memory.
                 fx.store.reset();   // the receiver restarts
                 fx.store = fx.open();
                 fx.indexAll(*fx.store, 50);
             }},
        Case{"two indexers at once",
             [](IndexerTest& fx) {
                 auto other = fx.open();
                 // The first store to index takes the lead. On PostgreSQL the second one must then
                 // index nothing and say that it is not the leader.
                 const IndexPass a = fx.store->indexBatch(9), b = other->indexBatch(9);
                 if (postgres()) {
                     EXPECT_TRUE(a.leader);
                     EXPECT_FALSE(b.leader) << "one indexer among the receivers sharing the database";
                     EXPECT_EQ(b.indexed, 0u);
                     // Closing the first store ends its session and with it the lead, after which
                     // the second store's next batch must be led by that store.
                     fx.store.reset();   // its session ends: the other takes over
                     fx.store = std::move(other);
                     EXPECT_TRUE(fx.store->indexBatch(9).leader);
                 } else {
                     // The two stores alternate in batches of 11. An empty pass ends the loop,
                     // though not among the first three, and 100 passes are the limit. After the
                     // 18 of the two first batches, 102 remain, which is ten passes.
                     for (int pass = 0; pass < 100; ++pass)   // SQLite's one writer: passes in turn
                         if ((pass % 2 ? *other : *fx.store).indexBatch(11).indexed == 0 && pass > 2) break;
                 }
                 fx.indexAll(*fx.store);
             }},
        Case{"indexed reports queued again",
             [](IndexerTest& fx) {
                 fx.indexAll(*fx.store);
                 // A third of the reports go back into the queue while their derived rows still
                 // exist. Indexing them again has to replace those rows: adding them a second time
                 // would raise the counts of targets and series and the hourly figures.
                 storeExec(fx.dir, "INSERT INTO unindexed (report_id, queued_ms) SELECT id, 0 FROM reports WHERE id % 3 = 0");
                 fx.indexAll(*fx.store, 13);
             }},
        Case{"reports stored late into kept hours",
             [](IndexerTest& fx) {
                 fx.indexAll(*fx.store);
                 // The figures of these hours were already complete. The 25 new reports, 13 in the
                 // first hour and 12 in the second, change their counts and percentiles, so the
                 // indexer has to bring both hours up to date.
                 fx.add(25, kBase / kHour, 2);   // back-dated into the first two hours
                 fx.indexAll(*fx.store);
             }},
        Case{"a retention of whole hours",
             [](IndexerTest& fx) {
                 fx.indexAll(*fx.store, 40);
                 const std::int64_t before = storeCount(fx.dir, "SELECT COUNT(*) FROM reports");
                 // The limit is half past the third hour, and all of that hour's reports lie in
                 // its first two minutes, so they are older than the limit. They must stay
                 // nevertheless: a retention removes whole hours, here two of 30 reports each, so
                 // that the figures of an hour keep matching its reports.
                 const std::int64_t gone = fx.store->prune(kBase + 2 * kHour + 1800000);
                 EXPECT_EQ(gone, 60) << "the first two hours, whole";
                 EXPECT_EQ(storeCount(fx.dir, "SELECT COUNT(*) FROM reports"), before - gone);
                 // The hourly figures of the removed hours have to go too. They are stored per
                 // hour, so the check for rows of missing reports would not notice them.
                 EXPECT_EQ(storeCount(fx.dir, "SELECT COUNT(*) FROM hour_figures WHERE hour < " +
                                                 std::to_string(kBase / kHour + 2)), 0);
             }},
        Case{"a retention with reports still queued",
             [](IndexerTest& fx) {
                 EXPECT_EQ(fx.store->indexBatch(20).indexed, 20u);
                 // The first hour holds 30 reports and just 20 have been indexed, so at least ten
                 // of those removed were still queued. The queue has to end empty all the same,
                 // with no derived rows for them.
                 EXPECT_EQ(fx.store->prune(kBase + kHour), 30);
                 fx.indexAll(*fx.store);
             }}),
    [](const ::testing::TestParamInfo<Case>& param) {
        // GoogleTest accepts only letters, digits and underscores in these names, so other
        // characters become underscores: "two indexers at once" turns into two_indexers_at_once.
        // The names must also differ from one another.
        std::string name;
        for (const char* c = param.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// The receiver's indexer completes the queue by itself (SQLite: steps on the caller's thread,
// as the commit thread runs them; PostgreSQL: its own thread) and tells /metrics.
TEST_F(IndexerTest, TheIndexerCompletesTheQueueAndShowsItsBacklog) {
    add(300, kBase / kHour, 3);
    Config config;
    // A short idle time lets the indexer's own thread look again soon, which keeps the waiting
    // below brief.
    config.indexerIdleMs = 20;
    config.indexerBacklogMs = 0;
    Metrics metrics;
    Indexer indexer(*store, config, metrics);
    if (indexer.onCommitThread()) {
        // The steps run on this thread, so no waiting is needed. The bound of 100 steps ends the
        // loop if the indexer goes on asking for more.
        for (int i = 0; i < 100 && indexer.wantsStep(); ++i) indexer.step();
    } else {
        indexer.wake();
        // The queue is read from the database itself, since the work is done on another thread.
        for (int i = 0; i < 500 && storeCount(dir, "SELECT COUNT(*) FROM unindexed") > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));   // bounded: 10 s at most
        // The figure for /metrics may follow a moment after the last queue row is gone, so it is
        // waited for separately, two seconds at most. Without this the check of the backlog could
        // run too early.
        for (int i = 0; i < 100 && metrics.indexPending.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopping before the checks means that no further pass runs while the metrics and the derived
    // data are compared.
    indexer.stop();
    EXPECT_EQ(metrics.indexed.load(), 300u);
    EXPECT_EQ(metrics.indexPending.load(), 0);
    EXPECT_NE(metrics.render().find("corvantis_index_lag_seconds 0.000\n"), std::string::npos) << metrics.render();
    expectDerived();
}

// Each report's network, from its stored sender in a location database this test writes:
// IPv4 and IPv6 in one AS, an IPv4-mapped sender, a country without an AS, an internal
// address, one the database does not hold and one of the documentation ranges. Stored in the
// summary row with its received time, read back by the list's filters and the report page;
// and a store of the schema before networks has every report queued again and filled in by
// the batches.
TEST_F(IndexerTest, EachReportsNetworkFromItsSender) {
    const fs::path db = dir / "location.db";
    // One name contains markup and has to come back from the store character for character. The
    // last range has a country but the AS number 0, which stands for none.
    test::writeDatabase(db, "Corvantis test", {{3462, "Chunghwa Telecom"}, {64500, "<script>x</script> Net"}},
                  {{"168.95.0.0/16", 3462, "TW"}, {"2001:b000::/20", 3462, "TW"}, {"45.0.0.0/16", 64500, "US"},
                   {"61.216.0.0/14", 0, "JP"}});
    LocationSettings ls;
    ls.databaseFile = db.string();
    ls.checkSec = 0;
    Locator locator(ls);
    struct Sender {
        const char* address;
        const char* kind;
        std::int64_t asn;   // 0: NULL
        const char* name;
        const char* country;
    };
    // The order counts: a sender's position sets its received time, one second apart, so newest
    // first is this list read backwards.
    const std::vector<Sender> senders = {
        {"168.95.1.1", "known", 3462, "Chunghwa Telecom", "TW"},
        {"2001:b000::7", "known", 3462, "Chunghwa Telecom", "TW"},
        {"::ffff:45.0.3.4", "known", 64500, "<script>x</script> Net", "US"},
        {"61.217.0.1", "known", 0, "", "JP"},
        {"10.1.2.3", "inside", 0, "", ""},
        {"::1", "inside", 0, "", ""},
        {"8.8.8.8", "unknown", 0, "", ""},
        {"198.51.100.7", "unknown", 0, "", ""},
    };
    auto commitAll = [&](Store& s) {
        std::vector<Incoming> owned;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            const std::string body = variedReport(++serial * 7919u);
            Validation v = validateReport(body);
            ASSERT_TRUE(v.ok) << v.problem;
            owned.push_back(makeIncoming(body, v.report, senders[i].address, "ua",
                                         kBase + static_cast<std::int64_t>(i) * 1000));
        }
        std::vector<const Incoming*> batch;
        for (const Incoming& in : owned) batch.push_back(&in);
        s.commit(batch, 0);
    };
    auto expectNetworks = [&](const std::string& when) {
        SCOPED_TRACE(when);
        // A missing AS is stored as NULL and read as 0 to fit the table of senders. The last
        // column is the difference between the summary's received time and the report's own, which
        // has to be 0.
        const auto rows = storeRows(dir, "SELECT r.sender, m.net_kind, COALESCE(m.asn, 0), m.as_name, m.country,"
                                         " m.received_ms - r.received_ms FROM report_summaries m JOIN reports r"
                                         " ON r.id = m.report_id ORDER BY r.id");
        ASSERT_EQ(rows.size(), senders.size());
        for (std::size_t i = 0; i < senders.size(); ++i) {
            const Sender& w = senders[i];
            SCOPED_TRACE(w.address);
            EXPECT_EQ(rows[i], (std::vector<std::string>{w.address, w.kind, std::to_string(w.asn), w.name, w.country, "0"}));
        }
        struct Filter {
            std::optional<std::int64_t> asn;
            std::string country;
            std::vector<std::string> senders;   // newest first
        };
        // AS and country must both match when both are given: AS 3462 and the country US each
        // occur, but no sender has the two together. The last filter asks for an AS that the
        // database does not contain.
        const std::vector<Filter> filters = {
            {3462, "", {"2001:b000::7", "168.95.1.1"}},
            {64500, "", {"::ffff:45.0.3.4"}},
            {std::nullopt, "TW", {"2001:b000::7", "168.95.1.1"}},
            {std::nullopt, "JP", {"61.217.0.1"}},
            {3462, "US", {}},
            {64999, "", {}},
        };
        for (const Filter& f : filters) {
            DeskQuery q;
            q.asn = f.asn;
            q.country = f.country;
            q.fromMs = kBase;
            // All eight reports lie within the first eight seconds of this hour, so the time range
            // excludes none of them and the result depends on the network alone.
            q.toMs = kBase + kHour;
            std::vector<std::string> got;
            for (const DeskRow& r : store->deskList(q)) {
                got.push_back(r.sender);
                ASSERT_TRUE(r.network.has_value());
                if (f.asn) {
                    EXPECT_EQ(r.network->asn, static_cast<std::uint32_t>(*f.asn));
                }
            }
            EXPECT_EQ(got, f.senders) << "AS " << f.asn.value_or(0) << " country " << f.country;
        }
        DeskQuery all;
        const auto listed = store->deskList(all);
        ASSERT_EQ(listed.size(), senders.size());
        // The list is newest first, so its last row is the oldest report, sent from 168.95.1.1.
        // Its receipt leads to the same report by the other path, the one for a single report.
        const std::optional<Stored> first = store->get(listed.back().receipt);
        ASSERT_TRUE(first && first->network);
        EXPECT_EQ(*first->network, locator.lookup("168.95.1.1"));
        EXPECT_EQ(first->network->asName, "Chunghwa Telecom");
    };

    // The locator has to be set before the indexer runs, since networks are looked up while
    // indexing and not at the commit.
    store->useLocator(&locator);
    commitAll(*store);
    EXPECT_TRUE(store->deskList(DeskQuery{}).at(0).network == std::nullopt) << "not yet indexed: no network";
    // Eight reports in batches of 3 take three passes, so the networks must come out right across
    // batches.
    indexAll(*store, 3);   // in batches smaller than the reports
    expectNetworks("indexed at intake");

    // A store of the schema before networks, every report indexed there (a summary without
    // network): opened now, every report is queued again, and the batches fill them in.
    store.reset();
    const Dialect d = postgres() ? Dialect::Postgres : Dialect::Sqlite;
    const auto& names = migrationNames();
    // The position of this migration equals the number of those before it. That number selects the
    // statements to run and is also given to the old store as its schema version, so that opening
    // it applies this migration and the later ones.
    const auto networks = std::find(names.begin(), names.end(), "report networks") - names.begin();
    std::vector<std::string> sql(migrations(d).begin(), migrations(d).begin() + networks);
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        const std::string body = variedReport(static_cast<unsigned>(i + 1) * 7919u);
        // The body is placed between single quotes as it is, which works because the generated
        // texts contain no single quote.
        sql.push_back("INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name,"
                      " note, os, local_time, tz_minutes, duration_sec) VALUES ('VO-OLD" + id + "', " +
                      std::to_string(kBase + static_cast<std::int64_t>(i) * 1000) + ", '" + senders[i].address +
                      "', 'ua', 'h" + id + "', '" + body + "', 'Corvantis 1.0', 'n', '', 'Windows 10',"
                      " '2026-12-24 21:05:09', 480, 3.0)");
        // The summary refers to its report by number, which relies on the reports being inserted
        // in this order into an empty table and numbered from 1. Network columns do not exist yet
        // at this version.
        sql.push_back("INSERT INTO report_summaries (report_id, worst_loss, failed, lookup_failed, hosts) VALUES (" + id +
                      ", 0, 0, 0, 'game.example')");
    }
    if (!postgres()) fs::remove(dir / "reports.db");
    // A fatal failure inside a helper ends just that helper. The macro passes it on, so the test
    // does not continue with a half-written store.
    ASSERT_NO_FATAL_FAILURE(test::writeOldStore(dir, sql, static_cast<int>(networks)));
    store = open();
    // Opening the store has run the migration: all eight reports are queued although they had
    // summaries, and none has a known network until the batches run.
    EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM unindexed"), static_cast<std::int64_t>(senders.size()));
    EXPECT_EQ(storeCount(dir, "SELECT COUNT(*) FROM report_summaries WHERE net_kind = 'known'"), 0);
    // This is a new store object, so the locator given to the earlier one has to be set again
    // before indexing.
    store->useLocator(&locator);
    indexAll(*store, 3);
    expectNetworks("after the migration");
}

}  // namespace
