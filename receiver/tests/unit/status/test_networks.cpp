// The networks report: the verdict rule as a table of cases, the other networks' figures by
// subtraction, the range in whole slots, and the report made from a store's rows (now, the
// preceding days, senders and names) through a scripted store.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "status/networks.h"

using namespace receiver;

namespace {

// Tests the networks report from its parts up to the whole. verdictOf, networkLabel, worseFirst,
// without and networksRange are checked on hand-made values first, then Networks::report runs them
// over ScriptedStatus, which merges scripted cells into rows. The totals over all networks are
// cells of their own under kNetAll and are not summed by the double, so a test that adds a
// network's cell has to add the matching total too. Networks sees later changes to the settings
// object it was built with, and two tests depend on that.
NetworkLine line(std::int64_t net, Verdict v, double bad = 0.0, const std::string& name = "") {
    NetworkLine l;
    l.net = net;
    l.asName = name;
    l.judgement.verdict = v;
    l.now.reports = 100;
    l.now.lossShare = bad;
    return l;
}

}  // namespace

TEST(NetworksVerdict, ByTheRule) {
    // Quiet networks are left out of the judged count, and amber ones are judged but never count
    // as red. Half of the judged being red is enough for the server side (2 of 4), while 4 of 9
    // still points at the networks. All together red blames the server only when the single
    // networks do not explain it: with 1 of 4 red, that network is named instead. Up to two red
    // networks are listed in full here; with four, the first three are named and the total is
    // given.
    const Verdict R = Verdict::Red, A = Verdict::Amber, G = Verdict::Green, Q = Verdict::Quiet;
    struct Case {
        const char* what;
        Verdict all;
        std::vector<Verdict> nets;   // networks 1.. in order (worst first as given)
        Cause cause;
        const char* text;
        int judged, red;
    };
    const std::vector<Case> cases = {
        {"all together red, no network red", R, {A, A, G, Q}, Cause::ServerSide, "大多數網路都變差：可能是伺服器端", 3, 0},
        {"all together red, nothing else judged", R, {Q, Q}, Cause::ServerSide, "大多數網路都變差：可能是伺服器端", 0, 0},
        {"all together red from one large network", R, {R, G, G, G}, Cause::Networks,
         "只有 中華電信 (AS1) 變差：可能是該網路業者", 4, 1},
        {"half the judged red", A, {R, R, G, G, Q}, Cause::ServerSide, "大多數網路都變差：可能是伺服器端", 4, 2},
        {"one of five red", A, {R, G, G, G, G}, Cause::Networks, "只有 中華電信 (AS1) 變差：可能是該網路業者", 5, 1},
        {"two of seven red", G, {R, R, G, G, G, G, G}, Cause::Networks,
         "只有 中華電信 (AS1)、AS2 變差：可能是這些網路業者", 7, 2},
        {"four of nine red", A, {R, R, R, R, G, G, G, G, G}, Cause::Networks,
         "中華電信 (AS1)、AS2、AS3 等 4 個網路變差：可能是這些網路業者", 9, 4},
        {"nothing judged", Q, {Q, Q}, Cause::Unknown, "資料不足", 0, 0},
        {"no networks", Q, {}, Cause::Unknown, "資料不足", 0, 0},
        {"only all together judged", G, {Q, Q}, Cause::Normal, "正常", 0, 0},
        {"amber networks are no cause", A, {A, A, G}, Cause::Normal, "正常", 3, 0},
        {"quiet networks do not count", G, {R, Q, Q, Q, G, G}, Cause::Networks,
         "只有 中華電信 (AS1) 變差：可能是該網路業者", 3, 1},
    };
    StatusSettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NetworkLine> lines;
        // Networks are numbered from 1 and just the first has a name, so the expected texts cover
        // both the label with a name and the bare AS number.
        for (std::size_t i = 0; i < c.nets.size(); ++i)
            lines.push_back(line(static_cast<std::int64_t>(i + 1), c.nets[i], 0.0, i == 0 ? "中華電信" : ""));
        Judgement all;
        all.verdict = c.all;
        const SeriesVerdict v = verdictOf(all, lines, settings);
        EXPECT_EQ(v.cause, c.cause);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.judged, c.judged);
        EXPECT_EQ(v.red, c.red);
        // The list keeps every red network, also when the text names only the first three.
        EXPECT_EQ(v.redNets.size(), static_cast<std::size_t>(c.red));
        EXPECT_NE(v.figures.find("判斷了 " + std::to_string(c.judged) + " 個網路，其中 " + std::to_string(c.red) + " 個異常"),
                  std::string::npos)
            << v.figures;
    }
}

TEST(NetworksVerdict, LabelsAndOrder) {
    EXPECT_EQ(networkLabel(3462, "中華電信"), "中華電信 (AS3462)");
    EXPECT_EQ(networkLabel(64500, ""), "AS64500");
    // The two special networks have fixed labels, and the name passed along with them is ignored.
    EXPECT_EQ(networkLabel(kNetInside, "x"), "內網");
    EXPECT_EQ(networkLabel(kNetUnknown, "x"), "未知");
    // Covers each level of the ordering: red before green before quiet, then the larger bad share
    // (0.40 before 0.25), then the lower network number (1 before 5 at 0.01). The quiet line comes
    // last in spite of its 0.9, as it has too little data to rank.
    std::vector<NetworkLine> lines = {line(5, Verdict::Green, 0.01), line(4, Verdict::Quiet, 0.9),
                                      line(3, Verdict::Red, 0.25), line(2, Verdict::Red, 0.40),
                                      line(1, Verdict::Green, 0.01)};
    std::sort(lines.begin(), lines.end(), worseFirst);
    std::vector<std::int64_t> order;
    for (const auto& l : lines) order.push_back(l.net);
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 3, 1, 5, 4}));
}

// The other networks: the counts and each value's count taken away, none below zero.
TEST(NetworksFigures, OthersAreAllWithoutOne) {
    SlotFigures all, one;
    all.reports = 10, all.measured = 9, all.withLoss = 4, all.failed = 2, all.lookupFailed = 1;
    // Value 20.0 keeps 5 - 3 = 2. Value 30.0 falls to 1 - 1 = 0 and must vanish from the map,
    // since the comparison below would fail on an entry left with a zero count.
    all.avgs = {{10.0, 3}, {20.0, 5}, {30.0, 1}};
    one.reports = 4, one.measured = 4, one.withLoss = 3, one.failed = 2, one.lookupFailed = 0;
    one.avgs = {{20.0, 3}, {30.0, 1}};
    const SlotFigures o = without(all, one);
    EXPECT_EQ(o.reports, 6);
    EXPECT_EQ(o.measured, 5);
    EXPECT_EQ(o.withLoss, 1);
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.lookupFailed, 1);
    EXPECT_EQ(o.avgs, (ValueCounts{{10.0, 3}, {20.0, 2}}));
}

TEST(NetworksRange, WholeSlotsAndBounds) {
    StatusSettings s;
    // Seven milliseconds into the slot, so the default range has to end at 1001 to include the
    // slot in progress, and it reaches back 12 slots, one hour.
    const std::int64_t now = 1000 * kSlotMs + 7;   // inside slot 1000
    std::string problem;
    NetworksRange r = networksRange(std::nullopt, std::nullopt, now, s, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(r.toSlot, 1001);
    EXPECT_EQ(r.fromSlot, 1001 - 12);
    // The start is rounded down, 10 slots and 1 ms to slot 10, and an end exactly on a boundary
    // adds no slot; one millisecond more, as in the next call, takes in slot 20 and ends at 21.
    r = networksRange(10 * kSlotMs + 1, 20 * kSlotMs, now, s, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(r.fromSlot, 10);
    EXPECT_EQ(r.toSlot, 20);
    r = networksRange(10 * kSlotMs, 20 * kSlotMs + 1, now, s, problem);
    EXPECT_EQ(r.toSlot, 21);
    networksRange(20 * kSlotMs, 20 * kSlotMs, now, s, problem);
    EXPECT_EQ(problem, "開始時間要早於結束時間。");
    // 31 days are 31 x 288 = 8928 slots; one slot more is refused, and exactly that many is
    // accepted below.
    networksRange(0, (31 * 288 + 1) * kSlotMs, now, s, problem);
    EXPECT_EQ(problem, "一次最多看 31 天。");
    networksRange(0, 31 * 288 * kSlotMs, now, s, problem);
    // The same string still held the message of the call before, so a valid range must clear it.
    EXPECT_EQ(problem, "");
}

namespace {

// A store whose figures are scripted per (slot, series, network); merged as the real one merges.
class ScriptedStatus : public StatusQueries {
public:
    struct Cell {
        std::int64_t slot, net;
        std::string kind;
        SlotFigures f;
    };
    std::vector<Cell> cells;
    std::vector<SenderCount> senders;
    std::vector<NetworkName> names;

    std::vector<StatusRow> statusFigures(const StatusQuery& q) override {
        // Keyed by kind and network, so cells of several slots merge into one row, as a range
        // query needs. The query's hosts and its per-slot flag play no part here.
        std::map<std::pair<std::string, std::int64_t>, StatusRow> out;
        for (const Cell& c : cells) {
            // Half-open like the ranges themselves: a cell at toSlot belongs to the next range.
            if (c.slot < q.fromSlot || c.slot >= q.toSlot) continue;
            if (q.nets == StatusQuery::Nets::All && c.net != kNetAll) continue;
            if (q.nets == StatusQuery::Nets::Each && c.net == kNetAll) continue;
            StatusRow& r = out[{c.kind, c.net}];
            r.series = {"game.example", c.kind, 0};
            r.net = c.net;
            r.figures.add(c.f);
        }
        std::vector<StatusRow> rows;
        for (auto& [k, r] : out) {
            // Ranked after all cells are added, because percentiles of single slots cannot be
            // combined into those of the range.
            r.p50 = nearestRank(r.figures.avgs, 50);
            r.p95 = nearestRank(r.figures.avgs, 95);
            rows.push_back(r);
        }
        return rows;
    }
    std::vector<SenderCount> statusSenders(std::int64_t, std::int64_t, const std::vector<std::string>&) override {
        // The same counts for whatever period is asked, so the tests look at senders for the
        // current range only.
        return senders;
    }
    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>&) override { return names; }
    std::vector<HostCount> hostCounts(std::int64_t, std::int64_t, std::int64_t& total) override {
        total = 0;
        return {};
    }
};

// Every report is measured and has the same average, so each percentile of one cell is simply avg,
// and what a merge does to them stays easy to predict.
SlotFigures figures(std::int64_t reports, std::int64_t withLoss, double avg) {
    SlotFigures f;
    f.reports = reports;
    f.measured = reports;
    f.withLoss = withLoss;
    f.avgs[avg] = reports;
    return f;
}

}  // namespace

// One network lost echoes now and none on the preceding days (the eighth day before, which
// lost everything, is not among them); two others are fine: only the first is red, its usual
// level merges the seven days, its others' figures are the other two's, and the verdict names it.
TEST(NetworksReport, FromTheStoresRows) {
    StatusSettings s;
    s.gameHosts = {"game.example"};
    ScriptedStatus store;
    // The first slot of a day counted from zero; eight days back is still a positive slot.
    const std::int64_t slot = 100 * 288;
    auto put = [&](std::int64_t at, std::int64_t net, SlotFigures f) {
        store.cells.push_back({at, net, "icmp", f});
    };
    for (int day = 0; day <= 8; ++day) {   // day 8: outside the usual level
        const std::int64_t at = slot - day * 288;
        // Today 8 of 20 reports lose echoes, a share of 0.4. Days 1 to 7 lose none, and day 8
        // loses all 20, so one day too many in the usual level would show as 160 reports and a
        // loss share above zero.
        const SlotFigures a = day == 0 ? figures(20, 8, 40.0) : figures(20, day == 8 ? 20 : 0, 20.0);
        const SlotFigures b = figures(30, 0, 15.0);
        put(at, 3462, a);
        put(at, 64500, b);
        put(at, 64501, b);
        // The total is built from the same three cells, 20 + 30 + 30 = 80 reports, so taking one
        // network away leaves exactly the other two.
        SlotFigures every = a;
        every.add(b);
        every.add(b);
        put(at, kNetAll, every);
    }
    store.senders = {{"game.example", 3462, 6},
                     {"game.example", 64500, 7},
                     {"game.example", 64501, 7},
                     {"game.example", kNetAll, 20}};
    store.names = {{3462, "<b>中華電信</b>", "TW"}};
    Networks networks(s, store);
    const NetworksReport r = networks.report({slot, slot + 1}, "", slot * kSlotMs);
    ASSERT_EQ(r.hosts, (std::vector<std::string>{"game.example"}));
    ASSERT_EQ(r.series.size(), 1u);
    const SeriesNetworks& icmp = r.series[0];
    ASSERT_EQ(icmp.lines.size(), 3u);
    const NetworkLine& hinet = icmp.lines[0];
    EXPECT_EQ(hinet.net, 3462);
    EXPECT_EQ(hinet.asName, "<b>中華電信</b>");
    EXPECT_EQ(hinet.country, "TW");
    // 0.4 is over the bad share, the usual share is zero, and 20 reports from 6 senders clear the
    // floor of 10 and 5.
    EXPECT_EQ(hinet.judgement.verdict, Verdict::Red);
    EXPECT_EQ(hinet.now.reports, 20);
    EXPECT_EQ(hinet.now.senders, 6);
    EXPECT_DOUBLE_EQ(hinet.now.lossShare, 0.4);
    ASSERT_TRUE(hinet.usual);
    // Seven days of 20 reports: neither today nor day 8 is counted in.
    EXPECT_EQ(hinet.usual->reports, 7 * 20);
    EXPECT_DOUBLE_EQ(hinet.usual->lossShare, 0.0);
    // All without this network: 80 - 20 reports and, below, 20 - 6 senders. Its own 40 ms values
    // are gone as well, which leaves 15 ms as the others' p95.
    EXPECT_EQ(hinet.others.reports, 60);
    EXPECT_EQ(hinet.others.senders, 14);
    EXPECT_EQ(*hinet.others.p95, 15.0);
    EXPECT_EQ(icmp.lines[1].judgement.verdict, Verdict::Green);
    EXPECT_EQ(icmp.lines[2].judgement.verdict, Verdict::Green);
    EXPECT_EQ(icmp.all.now.reports, 80);
    // One red of three judged is under half, so the cause is the network and not the server side.
    EXPECT_EQ(icmp.verdict.cause, Cause::Networks);
    // The name appears exactly as the store gave it; the report itself does not escape markup.
    EXPECT_EQ(icmp.verdict.text, "只有 <b>中華電信</b> (AS3462) 變差：可能是該網路業者");

    // Capped: the worst line stays, the rest is counted.
    s.networksMaxRows = 1;
    const NetworksReport capped = networks.report({slot, slot + 1}, "game.example", slot * kSlotMs);
    ASSERT_EQ(capped.series.size(), 1u);
    ASSERT_EQ(capped.series[0].lines.size(), 1u);
    EXPECT_EQ(capped.series[0].lines[0].net, 3462);
    // Three lines less the one shown.
    EXPECT_EQ(capped.series[0].moreLines, 2u);
}

// A report is kept for networksKeepSec per range and host: asked again within it, the store is
// not read and the same figures (with when they were read) come back; past it, or for another
// range, they are read anew and show what the store holds then.
TEST(NetworksReport, KeptForAWhilePerRangeAndHost) {
    StatusSettings s;
    s.gameHosts = {"game.example"};
    s.networksKeepSec = 60;
    ScriptedStatus store;
    const std::int64_t slot = 100 * 288, at = slot * kSlotMs;
    store.cells.push_back({slot, 3462, "icmp", figures(20, 0, 30.0)});
    store.cells.push_back({slot, kNetAll, "icmp", figures(20, 0, 30.0)});
    Networks networks(s, store);
    const NetworksReport first = networks.report({slot, slot + 1}, "", at);
    ASSERT_EQ(first.series.size(), 1u);
    EXPECT_EQ(first.madeMs, at);
    // The stored figures grow from 20 to 30 reports after the first reading, so the number that
    // comes back tells a kept report from a fresh one. Network and total grow together to stay
    // consistent.
    store.cells.push_back({slot, 3462, "icmp", figures(10, 10, 90.0)});
    store.cells.push_back({slot, kNetAll, "icmp", figures(10, 10, 90.0)});

    struct Ask {
        std::int64_t fromSlot;
        std::string host;
        std::int64_t atMs, madeMs, reports;
    };
    // The limit is exact: 59,999 ms after the reading the report is still the kept one, at 60,000
    // ms it is read again. Being given out in between does not extend its time. An empty host and
    // the only configured host count as different keys, although both show the same figures.
    for (const Ask& a : {Ask{slot, "", at + 59999, at, 20},                       // kept
                         Ask{slot, "game.example", at + 1000, at + 1000, 30},     // another host: read
                         Ask{slot - 1, "", at + 1000, at + 1000, 30},             // another range: read
                         Ask{slot, "", at + 60000, at + 60000, 30}}) {            // past its time: read
        const NetworksReport r = networks.report({a.fromSlot, slot + 1}, a.host, a.atMs);
        ASSERT_EQ(r.series.size(), 1u);
        // A kept report carries the time of its reading, not the time it was asked for.
        EXPECT_EQ(r.madeMs, a.madeMs) << a.fromSlot << " " << a.host << " " << a.atMs;
        EXPECT_EQ(r.series[0].all.now.reports, a.reports) << a.fromSlot << " " << a.host << " " << a.atMs;
    }
    s.networksKeepSec = 0;   // nothing kept
    store.cells.push_back({slot, kNetAll, "icmp", figures(5, 0, 30.0)});
    // Just 1 ms after the last reading, which would still give 30 reports if it were kept; 20 + 10
    // + 5 = 35 shows that the store was read.
    EXPECT_EQ(networks.report({slot, slot + 1}, "", at + 60001).series[0].all.now.reports, 35);
}
