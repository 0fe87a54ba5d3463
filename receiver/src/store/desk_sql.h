// The desk's queries, one text for both stores: '?' marks a parameter (PostgreSQL's
// store numbers them), the few functions that differ are chosen by the dialect; and the
// overview merged from the hourly figures the indexer keeps.
//
// Percentiles are the nearest-rank kind: the p-th percentile of n sorted values is the
// smallest value whose rank r (1-based) has 100 r >= p n; the median is p = 50. A range's
// percentiles rank the exact values of its hours together (each hour keeps its values with
// their counts), whatever the number of reports in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/derived.h"
#include "store/desk_types.h"
#include "store/schema.h"

namespace receiver {

using SqlParam = std::variant<std::int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;   // each cell as text, nullopt for NULL

struct SqlText {
    std::string sql;
    std::vector<SqlParam> params;
};

constexpr std::int64_t kHourMs = 3600000;   // a series row's hour is its received_ms / kHourMs

// How the list narrows its text filters before their exact tests: to the reports having all
// the grams and, with systems, of one of those system texts (the ones the system filter
// matches; none: no indexed report matches), and those not yet indexed. Nothing to narrow
// by: the reports are read newest first.
struct DeskNarrowing {
    std::vector<std::string> grams;
    std::optional<std::vector<std::string>> systems;
    bool any() const { return !grams.empty() || systems.has_value(); }
};

// The list, newest first, from the reports with their summaries (a report not yet indexed
// has none: its hosts are empty and it matches no host, loss or failure filter). The
// nickname, note and system filters are exact tests of the reports' columns.
SqlText deskListSql(Dialect d, const DeskQuery& q, const DeskNarrowing& narrowing = {});
// Every gram of the query's nickname and note filters (filterGrams of each).
std::vector<std::string> deskFilterGrams(const DeskQuery& q);
// How many reports have the gram, counted up to cap.
SqlText deskPostingsSql(const std::string& gram, std::int64_t cap);
// The system texts that contain os (the exact test), and how many reports have one of them,
// counted up to cap.
SqlText deskSystemsSql(Dialect d, const std::string& os);
SqlText deskSystemPostingsSql(const std::vector<std::string>& systems, std::int64_t cap);
DeskRow deskRowFrom(const SqlRow& row);

// The whole hours of an overview of [fromMs, toMs): from fromMs's hour to the hour of toMs - 1.
struct DeskHours {
    std::int64_t first = 0, last = -1;   // hours since 1970
};
DeskHours deskHoursOf(std::int64_t fromMs, std::int64_t toMs);
// The hours' figures (hour, host, kind, port, series, with_loss, lookup_failed, avgs, losses)
// and counts (hour, what, key, reports).
SqlText deskHourFiguresSql(const DeskHours& h);
SqlText deskHourCountsSql(const DeskHours& h);

struct HourRow {
    HourKey key;
    HourFigures figures;
};
struct CountRow {
    CountKey key;
    std::int64_t reports = 0;
};
// The overview from its hours' rows: totals per host, kind and port (most measured first),
// the same per hour, and the reports per hour, by system (most first) and by offset.
DeskOverview deskOverviewFrom(const std::vector<HourRow>& figures, const std::vector<CountRow>& counts);

// Hours whose start is before beforeMs's hour: what the retention removes whole.
std::int64_t deskPruneBeforeMs(std::int64_t beforeMs);

// '?' becomes $1, $2, ... in order.
std::string numberedParams(const std::string& sql);

}  // namespace receiver
