// The status board's figures from a scripted store: the window's slots and the usual days'
// (merged before ranking), the hosts' order, the rows' verdicts, the most affected networks
// with their names; and that a snapshot is made once and then given without a build.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "status/board.h"

using namespace receiver;

namespace {

// Drives makeBoard and Board against ScriptedFigures, a StatusQueries double whose rows follow
// from the query's first slot and its networks. The window is the three slots from kCurrent - 2 up
// to but not including kCurrent + 1, and a usual day is the same three slots a whole number of
// kDaySlots earlier. The scripted rows and the expected values are two halves of one calculation,
// so a changed row has to be followed through the assertions on ranks, shares, senders and
// verdicts.
constexpr std::int64_t kCurrent = 5'000'000;                 // the slot in progress
// The extra 123,456 ms puts now about two minutes into its slot, so the expected bounds come out
// only if now is rounded to whole slots.
constexpr std::int64_t kNow = kCurrent * kSlotMs + 123'456;
constexpr std::int64_t kDaySlots = 86400000 / kSlotMs;

// A report whose lookup failed has no measurement, so measured is derived here: slot(20, 0, 4, 4)
// gives 16, which is also the number of values its scripted avgs hold.
SlotFigures slot(std::int64_t reports, std::int64_t withLoss, std::int64_t failed, std::int64_t lookupFailed,
                 ValueCounts avgs = {}) {
    SlotFigures f;
    f.reports = reports;
    f.measured = reports - lookupFailed;
    f.withLoss = withLoss;
    f.failed = failed;
    f.lookupFailed = lookupFailed;
    f.avgs = std::move(avgs);
    return f;
}

StatusRow row(const SeriesKey& k, std::int64_t net, SlotFigures f) {
    StatusRow r;
    r.series = k;
    r.net = net;
    r.figures = std::move(f);
    // Ranked from r.figures and not from f, which has been moved from by this line and can no
    // longer be relied on to hold the values.
    r.p50 = nearestRank(r.figures.avgs, 50);
    r.p95 = nearestRank(r.figures.avgs, 95);
    return r;
}

const SeriesKey kGameDns{"game.example", "dns", 0};
const SeriesKey kGameIcmp{"game.example", "icmp", 0};
const SeriesKey kLoginIcmp{"login.example", "icmp", 0};
const SeriesKey kLoginTcp{"login.example", "tcp", 443};

// Answers by the query's first slot and networks; records what it was asked.
struct ScriptedFigures : StatusQueries {
    std::vector<StatusQuery> asked;
    std::vector<std::pair<std::int64_t, std::int64_t>> senderRanges;
    std::vector<std::int64_t> namesAsked;
    bool down = false;

    std::vector<StatusRow> statusFigures(const StatusQuery& q) override {
        // Thrown before the query is recorded, so asked holds just the queries that got an answer;
        // the snapshot test's count depends on that.
        if (down) throw StoreUnavailable("down");
        asked.push_back(q);
        // Whole days back from the window, 0 for the window itself. The division drops a
        // remainder, so the condition on the usual days below compares the exact slot as well.
        const std::int64_t day = (kCurrent - 2 - q.fromSlot) / kDaySlots;
        if (q.fromSlot == kCurrent - 2 && q.nets == StatusQuery::Nets::All)
            return {row(kGameDns, kNetAll, slot(20, 0, 4, 4, {{1.0, 16}})),
                    row(kGameIcmp, kNetAll, slot(20, 1, 0, 4, {{10.0, 14}, {30.0, 2}})),
                    row(kLoginTcp, kNetAll, slot(12, 0, 0, 0, {{40.0, 12}})),
                    row({"other.example", "dns", 0}, kNetAll, slot(50, 0, 50, 50))};   // not a game host
        // Affected reports per network are 3, 1, 1 and 0: networks 9924 and 17421 tie on the count
        // and differ in their share, and the unknown network has nothing to show.
        if (q.fromSlot == kCurrent - 2 && q.nets == StatusQuery::Nets::Each)
            return {row(kGameDns, 3462, slot(10, 0, 3, 3)), row(kGameDns, 9924, slot(5, 0, 1, 1)),
                    row(kGameDns, 17421, slot(2, 0, 1, 1)), row(kGameDns, kNetUnknown, slot(3, 0, 0, 0)),
                    row(kGameIcmp, kNetInside, slot(4, 1, 0, 0))};
        // Three days of ten values each, placed far apart so that a wrong merge shows in the
        // percentiles. Days 4 to 7 fall through to the empty answer, so the usual level rests on 3
        // of the 7 days asked.
        const std::map<std::int64_t, ValueCounts> usualAvgs = {
            {1, {{2.0, 10}}}, {2, {{4.0, 10}}}, {3, {{100.0, 10}}}};
        if (q.nets == StatusQuery::Nets::All && usualAvgs.count(day) && q.fromSlot == kCurrent - 2 - day * kDaySlots)
            return {row(kGameDns, kNetAll, slot(10, 0, 0, 0, usualAvgs.at(day))),
                    row(kLoginIcmp, kNetAll, slot(8, 0, 0, 0, {{50.0, 8}}))};
        return {};
    }
    std::vector<SenderCount> statusSenders(std::int64_t fromMs, std::int64_t toMs,
                                           const std::vector<std::string>&) override {
        if (down) throw StoreUnavailable("down");
        senderRanges.emplace_back(fromMs, toMs);
        // Senders are counted per host and network, not per series, so the dns and icmp rows of
        // game.example share the same 6. Each earlier range gives 4, also on days without figures.
        if (fromMs == (kCurrent - 2) * kSlotMs)
            return {{"game.example", kNetAll, 6}, {"game.example", 3462, 4}, {"login.example", kNetAll, 2}};
        return {{"game.example", kNetAll, 4}};
    }
    std::vector<HostCount> hostCounts(std::int64_t, std::int64_t, std::int64_t& total) override {
        total = 0;
        return {};
    }
    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>& nets) override {
        namesAsked = nets;
        return {{3462, "Chunghwa", "TW"}, {17421, "SEEDNET <b>", "TW"}};
    }
};

StatusSettings settings() {
    StatusSettings s;
    s.gameHosts = {"login.example", "game.example"};
    // One fewer than the dns row's three affected networks, so the cap has something to cut.
    s.boardTopNetworks = 2;
    return s;
}

}  // namespace

TEST(Board, TheWindowBesideTheUsualDaysMerged) {
    const StatusSettings s = settings();
    ScriptedFigures store;
    GameHosts hosts(s, store);
    const BoardSnapshot b = makeBoard(s, store, hosts, kNow);

    EXPECT_EQ(b.madeMs, kNow);
    EXPECT_EQ(b.fromMs, (kCurrent - 2) * kSlotMs);
    EXPECT_EQ(b.toMs, (kCurrent + 1) * kSlotMs);
    EXPECT_TRUE(b.hostsConfigured);
    // The window twice (all networks, each network), then each of the 7 preceding days.
    ASSERT_EQ(store.asked.size(), 9u);
    for (std::size_t i = 0; i < store.asked.size(); ++i) {
        // Queries 0 and 1 are both the window; query 2 is one day back and query 8 is seven.
        const std::int64_t back = i < 2 ? 0 : static_cast<std::int64_t>(i - 1) * kDaySlots;
        EXPECT_EQ(store.asked[i].fromSlot, kCurrent - 2 - back) << i;
        EXPECT_EQ(store.asked[i].toSlot, kCurrent + 1 - back) << i;
        EXPECT_EQ(store.asked[i].hosts, s.gameHosts) << i;
        EXPECT_FALSE(store.asked[i].perSlot);
        EXPECT_EQ(store.asked[i].nets, i == 1 ? StatusQuery::Nets::Each : StatusQuery::Nets::All) << i;
        EXPECT_EQ(store.asked[i].withValues, i != 1) << i;   // the usual days' values are merged
    }
    // Senders are asked for once for the window and once for each preceding day: 1 + 7.
    ASSERT_EQ(store.senderRanges.size(), 8u);
    EXPECT_EQ(store.senderRanges.back().first, b.fromMs - 7 * 86400000LL);
    EXPECT_EQ(store.senderRanges.back().second, b.toMs - 7 * 86400000LL);

    // The configured order of the hosts, then dns, icmp, tcp; a host outside them left out.
    std::vector<SeriesKey> keys;
    for (const BoardRow& r : b.rows) keys.push_back(r.series);
    EXPECT_EQ(keys, (std::vector<SeriesKey>{kLoginIcmp, kLoginTcp, kGameDns, kGameIcmp}));

    const BoardRow& dns = b.rows[2];
    EXPECT_EQ(dns.now.reports, 20);
    EXPECT_EQ(dns.now.senders, 6);
    EXPECT_DOUBLE_EQ(dns.now.lookupShare, 0.2);
    // The share of 4 in 20 is exactly the default bad share of 20 %, and the usual days had no
    // failures to excuse it.
    EXPECT_EQ(dns.judgement.verdict, Verdict::Red);
    ASSERT_TRUE(dns.usual);
    EXPECT_EQ(dns.usualDays, 3);
    EXPECT_EQ(dns.usual->reports, 30);
    // Senders are summed over all seven days, 7 x 4, while the reports come from the three days
    // that have rows.
    EXPECT_EQ(dns.usual->senders, 28);
    // Ranked over the 30 merged values (2 ms x10, 4 ms x10, 100 ms x10), not day by day.
    EXPECT_EQ(*dns.usual->p50, 4.0);
    // The nearest rank for 95 is 28.5 rounded up, the 29th of 30 values, which lies among the ten
    // of 100 ms.
    EXPECT_EQ(*dns.usual->p95, 100.0);
    // Most affected first, ties by share; only affected networks; names attached.
    ASSERT_EQ(dns.networks.size(), 2u);
    EXPECT_EQ(dns.networks[0].net, 3462);
    EXPECT_EQ(dns.networks[0].affected, 3);
    EXPECT_EQ(dns.networks[0].asName, "Chunghwa");
    EXPECT_DOUBLE_EQ(dns.networks[0].share, 0.3);
    EXPECT_EQ(dns.networks[1].net, 17421);
    EXPECT_EQ(dns.networks[1].asName, "SEEDNET <b>");
    // 1 of 2 reports, against 1 of 5 for network 9924 with the same single affected report; that
    // one is cut, and its name is not asked for either.
    EXPECT_DOUBLE_EQ(dns.networks[1].share, 0.5);
    EXPECT_EQ(store.namesAsked, (std::vector<std::int64_t>{3462, 17421}));

    const BoardRow& icmp = b.rows[3];
    EXPECT_FALSE(icmp.usual);
    // 1 lost in 20 is 5 %, under the default warn share of 10 %, with no usual level needed to
    // decide it.
    EXPECT_EQ(icmp.judgement.verdict, Verdict::Green);
    EXPECT_EQ(*icmp.now.p95, 30.0);
    ASSERT_EQ(icmp.networks.size(), 1u);
    EXPECT_EQ(icmp.networks[0].net, kNetInside);
    EXPECT_EQ(b.rows[0].now.reports, 0);   // seen only on the usual days
    EXPECT_EQ(b.rows[0].judgement.verdict, Verdict::Quiet);
    EXPECT_EQ(b.rows[1].judgement.verdict, Verdict::Quiet);   // 2 senders
}

TEST(Board, AffectedReports) {
    struct Case {
        SeriesKey series;
        SlotFigures f;
        std::int64_t want;
    } cases[] = {
        {kGameDns, slot(10, 0, 3, 3), 3},
        {kGameIcmp, slot(10, 4, 1, 0), 4},
        {kLoginTcp, slot(10, 1, 5, 0), 5},
    };
    // The cases set both counts where they could be confused: the icmp case yields its 4 with loss
    // and not its 1 failed, the tcp case its 5 failed and not its 1 with loss.
    for (const Case& c : cases) EXPECT_EQ(affectedReports(c.series, c.f), c.want) << c.series.kind;
}

TEST(Board, ASnapshotIsMadeOnceThenGivenAsItIs) {
    const StatusSettings s = settings();
    ScriptedFigures store;
    Board board(s, store);
    store.down = true;
    // A failed first build must leave nothing behind: the next call has to build again and
    // succeed.
    EXPECT_THROW(board.snapshot(), StoreUnavailable);
    store.down = false;
    const auto first = board.snapshot();
    const std::size_t asked = store.asked.size();
    store.down = true;   // a reader after the first build never asks the store
    const auto again = board.snapshot();
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(store.asked.size(), asked);
    EXPECT_EQ(first->hosts, s.gameHosts);
    // One full build asks 9 figure queries, so neither the failed attempt nor the second reader
    // added any.
    EXPECT_EQ(asked, 9u);
}
