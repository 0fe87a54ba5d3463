// The desk's queries, one text for both stores: '?' marks a parameter (PostgreSQL's
// store numbers them), the few functions that differ are chosen by the dialect.
//
// Percentiles are the nearest-rank kind on both stores: the p-th percentile of n sorted
// values is the smallest value whose rank r (1-based) has 100 r >= p n; the median is p = 50.
// Each is one aggregate: no window, no second sort.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/schema.h"
#include "store/desk_types.h"
#include "util/clock.h"

struct sqlite3;

namespace receiver {

using SqlParam = std::variant<std::int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;   // each cell as text, nullopt for NULL

struct SqlText {
    std::string sql;
    std::vector<SqlParam> params;
};

// textIndex: also narrow the nickname, note and system filters through an index (the
// trigram index; on SQLite, texts shorter than a trigram through an index of their column);
// the result is the same, whether it is faster depends on how many rows match.
SqlText deskListSql(Dialect d, const DeskQuery& q, bool textIndex = false);
constexpr std::size_t kTrigram = 3;   // characters: shorter texts are not in the trigram index
bool deskTextIndexHelps(const DeskQuery& q);   // any text filter
DeskRow deskRowFrom(const SqlRow& row);

constexpr std::int64_t kHourMs = 3600000;   // a series row's hour is its received_ms / kHourMs

// The p-th percentile (nearest rank) of the group's non-null values of expr, in the dialect.
std::string deskRankSql(Dialect d, const std::string& expr, int percent);

// The figures of an hour are kept in the store once it has ended, received times being the
// server's clock; kDeskSettleMs later, so that a batch still in flight, or one from another
// receiver whose clock is a little behind, is in them. A kept hour is still checked against
// its reports' count and largest id (deskHourMarksSql), and computed again when they differ.
constexpr std::int64_t kDeskSettleMs = 10 * 60000;

struct DeskKeptHours {
    std::int64_t first = 0, last = -1;   // hours since 1970; none when first > last
    bool any() const { return first <= last; }
};
// The whole hours inside [fromMs, toMs) that ended kDeskSettleMs before nowMs.
DeskKeptHours deskKeptHours(std::int64_t fromMs, std::int64_t toMs, std::int64_t nowMs);

struct DeskHourMark {
    std::int64_t hour = 0, reports = 0, lastId = 0;
};
SqlText deskHourMarksSql(const DeskKeptHours& h);   // the hours' reports now: hour, count, largest id
SqlText deskKeptMarksSql(const DeskKeptHours& h);   // the marks of the hours as kept
// The hours whose kept figures are missing or stale, with their marks now (0 reports: none to keep).
std::vector<DeskHourMark> deskStaleHours(const std::vector<SqlRow>& now, const std::vector<SqlRow>& kept);
// Statements that replace what is kept of the hour by its figures computed from its series.
std::vector<SqlText> deskKeepHourSql(Dialect d, const DeskHourMark& m);
// Statements that remove what is kept of the hours that begin before beforeMs (with the reports).
std::vector<SqlText> deskForgetHoursSql(Dialect d, std::int64_t beforeMs);

// PostgreSQL: a range's kept hours together (the desk_ranges table), made with the marks of
// its hours (deskMarksText of deskKeptMarksSql's rows) and made again when they differ;
// ranges made over kDeskRangeLifeMs before are removed when another is made.
constexpr std::int64_t kDeskRangeLifeMs = 2 * kHourMs;
std::string deskMarksText(const std::vector<SqlRow>& keptMarks);
SqlText deskRangeFoundSql(const DeskKeptHours& h, const std::string& marks);   // a row when it is kept
std::vector<SqlText> deskKeepRangeSql(const DeskKeptHours& h, const std::string& marks, std::int64_t nowMs);

// hourly: grouped by hour as well; otherwise over the whole range. The kept hours' figures
// come from the store's desk_hour_figures, the rest of the range from its series.
SqlText deskFiguresSql(Dialect d, std::int64_t fromMs, std::int64_t toMs, const DeskKeptHours& kept, bool hourly);
DeskFigures deskFiguresFrom(const SqlRow& row);

// The reports per hour, per system and per time-zone offset in one pass over the range's
// reports: rows of (0 hour | 1 system | 2 offset, key, count, order, largest id of the hour
// on SQLite), each kind in the page's order.
SqlText deskCountsSql(Dialect d, std::int64_t fromMs, std::int64_t toMs);

// The whole overview from the queries above, run by the store in one snapshot, when run
// shows the kept hours (and PostgreSQL's range) up to date, which SQLite checks from the same
// pass over the reports as the counts. Nothing when they are not: the store keeps them and asks
// again (with DeskKeptHours{}, every figure comes from the series).
std::optional<DeskOverview> deskOverviewIfKept(Dialect d, std::int64_t fromMs, std::int64_t toMs,
                                               const DeskKeptHours& kept,
                                               const std::function<std::vector<SqlRow>(const SqlText&)>& run);

// Registers on an SQLite connection nearest_rank(value, percent), whose values may also be
// blobs of desk_values(value), which gives the group's non-null values as one blob.
void registerNearestRank(sqlite3* db);

// '?' becomes $1, $2, ... in order.
std::string numberedParams(const std::string& sql);

}  // namespace receiver
