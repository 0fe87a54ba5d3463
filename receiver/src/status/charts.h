// The charts per host and series: for a range (and optionally one network), every game
// host's series step by step, in 5-minute steps for a range of at most chartsFineMaxHours and
// hour by hour beyond, with the same steps one week earlier beside them. The arithmetic of
// the steps and the charts' points is pure; readCharts asks the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/status_types.h"
#include "store/store.h"
#include "util/config.h"

namespace receiver {

constexpr std::int64_t kWeekSlots = 7LL * 24 * 3600 * 1000 / kSlotMs;   // 2016 slots
constexpr int kHourSlots = 12;

// The steps of a chart: [fromSlot, toSlot), both multiples of slotsPerStep (1 or kHourSlots),
// so that a step is whole 5-minute slots or a whole hour (UTC, and so of the desk's UTC+8).
struct ChartSteps {
    std::int64_t fromSlot = 0, toSlot = 0;
    int slotsPerStep = 1;
    std::size_t count() const;                       // (toSlot - fromSlot) / slotsPerStep
    std::int64_t startMs(std::size_t step) const;    // when step begins
    // The step holding slot once the slot is moved shiftSlots later (kWeekSlots for a row of
    // the week before); none when it falls outside the steps.
    std::optional<std::size_t> stepOf(std::int64_t slot, std::int64_t shiftSlots = 0) const;
};

// The steps of [fromMs, toMs) (fromMs < toMs): 5-minute steps when the range is at most
// settings.chartsFineMaxHours long, else hourly ones; from the start of the step holding
// fromMs to the end of the step holding toMs - 1 (the step in progress included).
ChartSteps chartSteps(std::int64_t fromMs, std::int64_t toMs, const StatusSettings& settings);

// One step of a series (or the whole range). reports 0: no report, a gap in the chart, and
// nothing else is set.
struct ChartPoint {
    std::int64_t reports = 0;
    std::optional<double> p50, p95, p99;             // of the averages (ms), nearest rank
    std::optional<double> lossShare, lookupShare;    // withLoss and lookupFailed over reports
};
ChartPoint pointOf(const StatusRow& row);

struct SeriesChart {
    SeriesKey series;
    std::vector<ChartPoint> now, weekBefore;   // one per step; weekBefore[i]: step i's slots a week earlier
    ChartPoint total, weekBeforeTotal;         // merged over the range and over it a week earlier
};

struct ChartSet {
    ChartSteps steps;
    std::vector<std::string> hosts;     // as asked
    std::vector<SeriesChart> series;    // per host in the order asked, then in SeriesKey order; a
                                        // series with no report in either period is left out
};

// The rows the store gave (now: per step over steps; weekBefore: per step over the steps
// moved kWeekSlots back; the totals merged over each period) made into the charts of hosts.
// Rows of other hosts, or outside the steps, are left out.
ChartSet chartSet(const ChartSteps& steps, const std::vector<std::string>& hosts, const std::vector<StatusRow>& now,
                  const std::vector<StatusRow>& weekBefore, const std::vector<StatusRow>& totals,
                  const std::vector<StatusRow>& weekBeforeTotals);

// The charts of hosts (none: an empty set, nothing asked) over steps, of every network
// together (net none) or of one network (an AS number, kNetUnknown or kNetInside): four
// queries of StatusQueries::statusFigures, without the values (the steps are whole slots or
// whole hours, whose percentiles the store keeps). Blocks for them; throws StoreUnavailable.
ChartSet readCharts(StatusQueries& store, const ChartSteps& steps, const std::vector<std::string>& hosts,
                    std::optional<std::int64_t> net);

}  // namespace receiver
