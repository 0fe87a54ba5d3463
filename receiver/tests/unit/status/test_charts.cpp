// The charts' arithmetic: a range into steps (5-minute or hourly, the two-day boundary), rows
// into points with gaps where no report came, and the week before placed under the same steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/charts.h"

using namespace receiver;

namespace {

// Checks the charts in three stages that feed one another: chartSteps turns a time range into
// whole steps, chartSet places rows under those steps, and readCharts queries a store and passes
// the rows on to be placed. Positions are counted in slots from kS0, which is both a slot and an
// hour boundary, so expected step numbers can be worked out by simple division. The week before
// uses the same steps, with its rows' slots shifted forward by kWeekSlots.
constexpr std::int64_t kMin = 60000, kHour = 3600000, kDay = 86400000;
// 2026-12-24 00:00 UTC: a whole hour, so a whole slot.
constexpr std::int64_t kT0 = 1798070400000;
// Divides without a remainder, and the result is a multiple of 12, so hourly steps can begin
// exactly here.
constexpr std::int64_t kS0 = kT0 / kSlotMs;

// Builds a store row with p95 and p99 at fixed distances of 10 and 20 from p50, so a mix-up of the
// three percentiles shows. Without a p50 all three stay absent, as for a row with no measured
// value.
StatusRow row(const std::string& host, const std::string& kind, int port, std::int64_t slot, std::int64_t reports,
              std::int64_t withLoss = 0, std::int64_t lookupFailed = 0, std::optional<double> p50 = std::nullopt) {
    StatusRow r;
    r.slot = slot;
    r.series = SeriesKey{host, kind, port};
    r.figures.reports = reports;
    r.figures.withLoss = withLoss;
    r.figures.lookupFailed = lookupFailed;
    r.p50 = p50;
    r.p95 = p50 ? std::optional<double>(*p50 + 10) : std::nullopt;
    r.p99 = p50 ? std::optional<double>(*p50 + 20) : std::nullopt;
    return r;
}

TEST(ChartSteps, RangesIntoSteps) {
    struct Case {
        const char* what;
        std::int64_t fromMs, toMs;
        int slotsPerStep;
        std::int64_t fromSlot;
        std::size_t count;
    };
    // The start is rounded down and the end up to whole steps. From 2 minutes in to a day and 2
    // minutes in touches slots 0 to 288, hence 289 steps; one millisecond beyond two days switches
    // to hourly and needs a 49th hour just for that millisecond. From 50 minutes in, three days
    // end at 72 h 50 min, hence 73 hours counted from the full hour.
    const StatusSettings s;   // chartsFineMaxHours 48
    for (const Case& c : {
             Case{"a day on slot boundaries", kT0, kT0 + kDay, 1, kS0, 288},
             Case{"a day from inside a slot: its slot and the one in progress", kT0 + 2 * kMin, kT0 + kDay + 2 * kMin,
                  1, kS0, 289},
             Case{"an end on a slot's start leaves that slot out", kT0, kT0 + 10 * kMin, 1, kS0, 2},
             Case{"one millisecond", kT0 + 7 * kMin, kT0 + 7 * kMin + 1, 1, kS0 + 1, 1},
             Case{"exactly two days: still 5-minute steps", kT0, kT0 + 2 * kDay, 1, kS0, 576},
             Case{"two days and a millisecond: hourly", kT0, kT0 + 2 * kDay + 1, 12, kS0, 49},
             Case{"hourly steps start on the hour", kT0 + 50 * kMin, kT0 + 50 * kMin + 3 * kDay, 12, kS0, 73},
             Case{"31 days hourly", kT0, kT0 + 31 * kDay, 12, kS0, 744},
         }) {
        const ChartSteps st = chartSteps(c.fromMs, c.toMs, s);
        EXPECT_EQ(st.slotsPerStep, c.slotsPerStep) << c.what;
        EXPECT_EQ(st.fromSlot, c.fromSlot) << c.what;
        EXPECT_EQ(st.count(), c.count) << c.what;
        // toSlot is exclusive and the range holds whole steps only, so no step is cut short at the
        // end.
        EXPECT_EQ(st.toSlot - st.fromSlot, static_cast<std::int64_t>(c.count) * c.slotsPerStep) << c.what;
        EXPECT_LE(st.startMs(0), c.fromMs) << c.what;
        // Together with the check before it: the steps cover the whole requested range, from its
        // first millisecond to its last.
        EXPECT_GE(st.startMs(st.count() - 1) + c.slotsPerStep * kSlotMs, c.toMs) << c.what;
    }
}

TEST(ChartSteps, SlotsIntoSteps) {
    // The end slot is exclusive: 48 slots in steps of 12 give steps 0 to 3, and slot 48 already
    // lies outside.
    ChartSteps st{kS0, kS0 + 48, 12};   // four hours
    struct Case {
        std::int64_t slot, shift;
        std::optional<std::size_t> step;
    };
    // The slot just before the start needs its own check, because -1 / 12 is 0 in C++ and would
    // land in step 0. The shift is added before the division: 13 slots into the week before
    // becomes 13 and step 1, while a current slot shifted by a week falls past the end.
    for (const Case& c : {Case{kS0, 0, 0}, Case{kS0 + 11, 0, 0}, Case{kS0 + 12, 0, 1}, Case{kS0 + 47, 0, 3},
                          Case{kS0 + 48, 0, std::nullopt}, Case{kS0 - 1, 0, std::nullopt},
                          Case{kS0 - kWeekSlots + 13, kWeekSlots, 1}, Case{kS0 + 13, kWeekSlots, std::nullopt}}) {
        EXPECT_EQ(st.stepOf(c.slot, c.shift), c.step) << c.slot - kS0 << " shifted " << c.shift;
    }
    EXPECT_EQ(st.startMs(2), kT0 + 2 * kHour);
}

TEST(ChartSet, PointsGapsAndTheWeekBefore) {
    // Four steps of one slot each, so a row's distance from kS0 is its point's index.
    const ChartSteps st{kS0, kS0 + 4, 1};
    const std::vector<StatusRow> now = {
        row("b.example", "tcp", 443, kS0, 8, 3, 2, 40.0),
        row("b.example", "tcp", 443, kS0 + 2, 4, 0, 0, 55.5),
        row("a.example", "icmp", 0, kS0 + 3, 1, 1, 0, 12.0),
        row("other.example", "icmp", 0, kS0, 9, 0, 0, 1.0),     // not asked
        row("a.example", "icmp", 0, kS0 + 4, 5, 0, 0, 1.0),     // after the steps
    };
    const std::vector<StatusRow> before = {
        row("b.example", "tcp", 443, kS0 - kWeekSlots + 1, 6, 0, 6),
        row("a.example", "dns", 0, kS0 - kWeekSlots + 3, 2, 0, 1, 3.0),   // only the week before
    };
    const std::vector<StatusRow> totals = {row("b.example", "tcp", 443, 0, 12, 3, 2, 41.0)};
    // Series come in the order of the hosts given, b before a, then dns before icmp. A series with
    // rows in just one of the two periods still gets a chart, which is why the dns one is there.
    const ChartSet set = chartSet(st, {"b.example", "a.example"}, now, before, totals, {});
    ASSERT_EQ(set.series.size(), 3u);
    EXPECT_EQ(set.series[0].series, (SeriesKey{"b.example", "tcp", 443}));
    EXPECT_EQ(set.series[1].series, (SeriesKey{"a.example", "dns", 0}));
    EXPECT_EQ(set.series[2].series, (SeriesKey{"a.example", "icmp", 0}));

    const SeriesChart& b = set.series[0];
    ASSERT_EQ(b.now.size(), 4u);
    ASSERT_EQ(b.weekBefore.size(), 4u);
    EXPECT_EQ(b.now[0].reports, 8);
    EXPECT_EQ(b.now[0].p50, 40.0);
    EXPECT_EQ(b.now[0].p95, 50.0);
    EXPECT_EQ(b.now[0].p99, 60.0);
    // 3 of 8 reports, and 2 of 8 below; both fractions are exact in binary, so a plain equality is
    // enough.
    EXPECT_EQ(b.now[0].lossShare, 0.375);
    EXPECT_EQ(b.now[0].lookupShare, 0.25);
    for (std::size_t gap : {1u, 3u}) {   // no report: a gap, never a zero
        EXPECT_EQ(b.now[gap].reports, 0) << gap;
        EXPECT_FALSE(b.now[gap].p50 || b.now[gap].lossShare || b.now[gap].lookupShare) << gap;
    }
    // Four reports without loss give a share of zero that is present, unlike a gap, where the
    // share is absent.
    EXPECT_EQ(b.now[2].lossShare, 0.0);
    EXPECT_EQ(b.weekBefore[1].reports, 6);   // a week earlier, under the same step
    EXPECT_EQ(b.weekBefore[1].lookupShare, 1.0);
    // All six reports failed their lookup, so there is a point with a share but no percentile.
    EXPECT_FALSE(b.weekBefore[1].p50);
    EXPECT_EQ(b.weekBefore[0].reports, 0);
    EXPECT_EQ(b.total.reports, 12);
    // No totals were passed for the week before, and the chart then keeps zero reports.
    EXPECT_EQ(b.weekBeforeTotal.reports, 0);

    EXPECT_EQ(set.series[1].weekBefore[3].p50, 3.0);
    EXPECT_EQ(set.series[1].now[3].reports, 0);
    EXPECT_EQ(set.series[2].now[3].lossShare, 1.0);
}

TEST(ChartSet, HourlyWeekBeforeAlignsWithItsHours) {
    // The range runs from 00:30 to 00:30 three days later, so its steps start at 00:00 and there
    // are 73 of them, 0 to 72.
    const ChartSteps st = chartSteps(kT0 + 30 * kMin, kT0 + 30 * kMin + 3 * kDay, StatusSettings{});
    ASSERT_EQ(st.slotsPerStep, 12);
    // The store's hourly rows carry their hour's first slot.
    const std::vector<StatusRow> before = {row("a.example", "icmp", 0, st.fromSlot - kWeekSlots + 24, 3),
                                           row("a.example", "icmp", 0, st.fromSlot - kWeekSlots + 72 * 12, 5)};
    const std::vector<StatusRow> now = {row("a.example", "icmp", 0, st.fromSlot + 24, 7)};
    const ChartSet set = chartSet(st, {"a.example"}, now, before, {}, {});
    ASSERT_EQ(set.series.size(), 1u);
    EXPECT_EQ(set.series[0].now[2].reports, 7);
    EXPECT_EQ(set.series[0].weekBefore[2].reports, 3);
    // Row 72 * 12 belongs to the last step, so the shift holds up to the end of the range.
    EXPECT_EQ(set.series[0].weekBefore[72].reports, 5);
    EXPECT_EQ(set.series[0].weekBefore[1].reports, 0);
}

// The store is asked for the steps, the same steps a week earlier, and both merged, of the
// hosts and the network asked.
class Recording : public StatusQueries {
public:
    std::vector<StatusQuery> asked;
    std::vector<StatusRow> statusFigures(const StatusQuery& q) override {
        asked.push_back(q);
        // The answer tells the two kinds of query apart: 2 reports at the range's first slot when
        // asked per step, 20 at slot 0 when asked for the merged total.
        StatusRow r = row("a.example", "icmp", 0, q.perSlot ? q.fromSlot : 0, q.perSlot ? 2 : 20);
        return {r};
    }
    std::vector<SenderCount> statusSenders(std::int64_t, std::int64_t, const std::vector<std::string>&) override {
        return {};
    }
    std::vector<HostCount> hostCounts(std::int64_t, std::int64_t, std::int64_t& total) override {
        total = 0;
        return {};
    }
    std::vector<NetworkName> networkNames(const std::vector<std::int64_t>&) override { return {}; }
};

TEST(ReadCharts, AsksForBothPeriods) {
    Recording store;
    const ChartSteps st{kS0, kS0 + 24, 12};
    const ChartSet set = readCharts(store, st, {"a.example"}, kNetInside);
    ASSERT_EQ(store.asked.size(), 4u);
    int perSlot = 0, before = 0;
    for (const StatusQuery& q : store.asked) {
        EXPECT_EQ(q.nets, StatusQuery::Nets::One);
        EXPECT_EQ(q.net, kNetInside);
        EXPECT_EQ(q.hosts, std::vector<std::string>{"a.example"});
        EXPECT_EQ(q.toSlot - q.fromSlot, 24);
        EXPECT_FALSE(q.withValues);
        // A start off the hour would put the store's hourly rows out of line with the steps.
        EXPECT_EQ(q.fromSlot % kHourSlots, 0);
        perSlot += q.perSlot;
        if (q.perSlot) {
            EXPECT_EQ(q.slotsPerStep, 12);
        }
        before += q.fromSlot == kS0 - kWeekSlots;
        EXPECT_TRUE(q.fromSlot == kS0 || q.fromSlot == kS0 - kWeekSlots);
    }
    // Two of four queries per step and two for the week before do not yet prove the pairing; the
    // 2s and 20s checked below do, one for each combination.
    EXPECT_EQ(perSlot, 2);
    EXPECT_EQ(before, 2);
    ASSERT_EQ(set.series.size(), 1u);
    EXPECT_EQ(set.series[0].now[0].reports, 2);
    EXPECT_EQ(set.series[0].weekBefore[0].reports, 2);
    EXPECT_EQ(set.series[0].total.reports, 20);
    EXPECT_EQ(set.series[0].weekBeforeTotal.reports, 20);

    Recording all;
    readCharts(all, st, {"a.example"}, std::nullopt);
    for (const StatusQuery& q : all.asked) EXPECT_EQ(q.nets, StatusQuery::Nets::All);
    Recording none;
    EXPECT_TRUE(readCharts(none, st, {}, std::nullopt).series.empty());
    // With no hosts the store is not asked at all, even though this double would have answered
    // with a row.
    EXPECT_TRUE(none.asked.empty());
}

}  // namespace
