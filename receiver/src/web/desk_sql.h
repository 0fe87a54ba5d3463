// The desk's queries, one text for both stores: '?' marks a parameter (PostgreSQL's
// store numbers them), the few functions that differ are chosen by the dialect.
//
// Percentiles are the nearest-rank kind on both stores: the p-th percentile of n sorted
// values is the smallest value whose rank r (1-based) has 100 r >= p n; the median is p = 50.
// Each is one aggregate in one pass over the range's series: no window, no second sort.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schema.h"
#include "web/desk_types.h"

struct sqlite3;

namespace receiver {

using SqlParam = std::variant<std::int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;   // each cell as text, nullopt for NULL

struct SqlText {
    std::string sql;
    std::vector<SqlParam> params;
};

// textIndex: also narrow the nickname, note and system filters through the trigram index
// (the result is the same; whether it is faster depends on how many rows match).
SqlText deskListSql(Dialect d, const DeskQuery& q, bool textIndex = false);
constexpr std::size_t kTrigram = 3;   // characters: shorter texts are not in the trigram index
bool deskTextIndexHelps(const DeskQuery& q);
DeskRow deskRowFrom(const SqlRow& row);

constexpr std::int64_t kHourMs = 3600000;   // a series row's hour is its received_ms / kHourMs

// hourly: grouped by hour as well; otherwise over the whole range.
SqlText deskFiguresSql(Dialect d, std::int64_t fromMs, std::int64_t toMs, bool hourly);
DeskFigures deskFiguresFrom(const SqlRow& row);

enum class DeskCountBy { Hour, Os, Tz };
SqlText deskCountSql(std::int64_t fromMs, std::int64_t toMs, DeskCountBy by);
DeskCount deskCountFrom(const SqlRow& row);

// The whole overview from the queries above, run by the store.
DeskOverview deskOverviewWith(Dialect d, std::int64_t fromMs, std::int64_t toMs,
                              const std::function<std::vector<SqlRow>(const SqlText&)>& run);

// Registers nearest_rank(value, percent) on an SQLite connection.
void registerNearestRank(sqlite3* db);

// '?' becomes $1, $2, ... in order.
std::string numberedParams(const std::string& sql);

}  // namespace receiver
