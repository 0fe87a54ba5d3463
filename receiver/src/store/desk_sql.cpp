#include "store/desk_sql.h"
#include "util/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace receiver {
namespace {

std::string cell(const SqlRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

std::int64_t integer(const SqlRow& row, std::size_t i) { return std::strtoll(cell(row, i).c_str(), nullptr, 10); }

std::optional<double> real(const SqlRow& row, std::size_t i) {
    if (i >= row.size() || !row[i]) return std::nullopt;
    return std::strtod(row[i]->c_str(), nullptr);
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::size_t characters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// A pattern for ILIKE that matches the text anywhere, with the pattern's own characters escaped.
std::string anywhere(const std::string& text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

// A phrase for the trigram index: the text in double quotes, its own doubled.
std::string phrase(const std::string& text) { return "\"" + replaced(text, "\"", "\"\"") + "\""; }

}  // namespace

bool deskTextIndexHelps(const DeskQuery& q) { return !q.name.empty() || !q.note.empty() || !q.os.empty(); }

// SQLite's trigram index folds case at least as widely as lower(), so it finds every row
// deskListSql's exact tests keep; texts shorter than a trigram find nothing there: those are looked
// for in an index that has their column (reports_name, reports_note, reports_breakdown),
// much narrower than the reports' rows, with LIKE (which folds ASCII case as lower() does).
static void narrowThroughSqliteTextIndex(const DeskQuery& q, SqlText& out) {
    std::string& sql = out.sql;
    std::string match;
    const std::pair<const char*, const std::string*> columns[] = {{"name", &q.name}, {"note", &q.note}, {"os", &q.os}};
    for (const auto& [col, value] : columns) {
        if (value->empty()) continue;
        if (characters(*value) < kTrigram) {
            sql += std::string(" AND r.id IN (SELECT id FROM reports WHERE ") + col + " LIKE ? ESCAPE '\\')";
            out.params.emplace_back(anywhere(*value));
            continue;
        }
        match += std::string(match.empty() ? "" : " AND ") + "{" + col + "} : " + phrase(*value);
    }
    if (!match.empty()) {
        sql += " AND r.id IN (SELECT rowid FROM reports_text WHERE reports_text MATCH ?)";
        out.params.emplace_back(match);
    }
}

SqlText deskListSql(Dialect d, const DeskQuery& q, bool textIndex) {
    const bool pg = d == Dialect::Postgres;
    SqlText out;
    std::string& sql = out.sql;
    sql = "SELECT r.id, r.receipt, r.received_ms, r.name, r.note, r.os, r.local_time, r.tz_minutes, r.duration_sec,";
    sql += pg ? " (SELECT string_agg(t.host, chr(10) ORDER BY t.position) FROM targets t WHERE t.report_id = r.id),"
              : " (SELECT group_concat(h, char(10)) FROM (SELECT t.host AS h FROM targets t"
                " WHERE t.report_id = r.id ORDER BY t.position)),";
    sql += " (SELECT MAX(CAST(s.sent - s.ok AS DOUBLE PRECISION) / s.sent) FROM series s"
           " WHERE s.report_id = r.id AND s.sent > 0),"
           // Per row through the keys: as EXISTS, PostgreSQL may choose to hash every series once.
           " CASE WHEN (SELECT MAX(CASE WHEN s.err <> '' THEN 1 ELSE 0 END) FROM series s WHERE s.report_id = r.id) = 1"
           " OR (SELECT MAX(CASE WHEN t.dns_ok THEN 0 ELSE 1 END) FROM targets t WHERE t.report_id = r.id) = 1"
           " THEN 1 ELSE 0 END";
    sql += ", (SELECT MAX(CASE WHEN t.dns_ok THEN 0 ELSE 1 END) FROM targets t WHERE t.report_id = r.id)";
    if (q.withBody) sql += pg ? ", encode(r.body, 'hex')" : ", hex(r.body)";
    sql += " FROM reports r WHERE 1 = 1";
    const std::string contains = pg ? "strpos(lower({col}), lower(CAST(? AS TEXT))) > 0"
                                    : "instr(lower({col}), lower(CAST(? AS TEXT))) > 0";
    if (q.fromMs) {
        sql += " AND r.received_ms >= ?";
        out.params.emplace_back(*q.fromMs);
    }
    if (q.toMs) {
        sql += " AND r.received_ms < ?";
        out.params.emplace_back(*q.toMs);
    }
    const std::pair<const char*, const std::string*> texts[] = {{"r.name", &q.name}, {"r.note", &q.note}, {"r.os", &q.os}};
    for (const auto& [col, value] : texts) {
        if (value->empty()) continue;
        sql += " AND " + replaced(contains, "{col}", col);
        out.params.emplace_back(*value);
        // The same match again in a form an index takes; the exact test above stays and
        // decides. A trigram or longer: ILIKE for the trigram index (it lowers both sides as
        // lower() does). Shorter nicknames and notes: every character of the lowered text is
        // among the lowered column's characters (reports_name_chars, reports_note_chars).
        if (pg && textIndex) {
            if (characters(*value) < kTrigram && std::string(col) != "r.os") {
                sql += std::string(" AND regexp_split_to_array(lower(") + col +
                       "), '') @> regexp_split_to_array(lower(CAST(? AS TEXT)), '')";
                out.params.emplace_back(*value);
            } else {
                sql += std::string(" AND ") + col + " ILIKE ?";
                out.params.emplace_back(anywhere(*value));
            }
        }
    }
    if (!pg && textIndex) narrowThroughSqliteTextIndex(q, out);
    if (!q.host.empty()) {
        sql += " AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND t.host = ?)";
        out.params.emplace_back(q.host);
    }
    if (q.onlyLoss) sql += " AND EXISTS (SELECT 1 FROM series s WHERE s.report_id = r.id AND s.ok < s.sent)";
    if (q.onlyFailures)
        sql += " AND (EXISTS (SELECT 1 FROM series s WHERE s.report_id = r.id AND s.err <> '')"
               " OR EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND NOT t.dns_ok))";
    if (q.beforeMs && q.beforeId) {
        sql += " AND (r.received_ms < ? OR (r.received_ms = ? AND r.id < ?))";
        out.params.emplace_back(*q.beforeMs);
        out.params.emplace_back(*q.beforeMs);
        out.params.emplace_back(*q.beforeId);
    }
    sql += " ORDER BY r.received_ms DESC, r.id DESC LIMIT ?";
    out.params.emplace_back(static_cast<std::int64_t>(q.limit));
    return out;
}

DeskRow deskRowFrom(const SqlRow& row) {
    DeskRow r;
    r.id = integer(row, 0);
    r.receipt = cell(row, 1);
    r.receivedMs = integer(row, 2);
    r.name = cell(row, 3);
    r.note = cell(row, 4);
    r.os = cell(row, 5);
    r.localTime = cell(row, 6);
    r.tzMinutes = static_cast<int>(integer(row, 7));
    r.durationSec = real(row, 8).value_or(0);
    const std::string hosts = cell(row, 9);
    for (std::size_t start = 0; !hosts.empty() && start <= hosts.size();) {
        auto end = hosts.find('\n', start);
        if (end == std::string::npos) end = hosts.size();
        r.hosts.push_back(hosts.substr(start, end - start));
        start = end + 1;
    }
    r.worstLoss = real(row, 10);
    r.failed = integer(row, 11) != 0;
    r.lookupFailed = integer(row, 12) != 0;
    if (row.size() > 13) {   // the body, in hexadecimal
        const std::string hex = cell(row, 13);
        r.body.reserve(hex.size() / 2);
        auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            r.body += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return r;
}

// SQLite has the aggregate nearest_rank (registered by the store); PostgreSQL's
// percentile_disc takes the value at rank ceil(fraction n), which for these fractions (0.5 and
// 0.95 in double precision) is the same rank as the integer rule (the tests check it).
std::string deskRankSql(Dialect d, const std::string& expr, int percent) {
    if (d == Dialect::Sqlite) return "nearest_rank(" + expr + ", " + std::to_string(percent) + ")";
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%d.%02d", percent / 100, percent % 100);
    return std::string("percentile_disc(") + fraction + ") WITHIN GROUP (ORDER BY " + expr + ")";
}

DeskKeptHours deskKeptHours(std::int64_t fromMs, std::int64_t toMs, std::int64_t nowMs) {
    DeskKeptHours h;
    h.first = (fromMs + kHourMs - 1) / kHourMs;
    h.last = std::min(toMs, nowMs - kDeskSettleMs) / kHourMs - 1;   // its end at or before both
    return h;
}

SqlText deskHourMarksSql(const DeskKeptHours& h) {
    return {"SELECT received_ms / 3600000, COUNT(*), MAX(id) FROM reports WHERE received_ms >= ? AND received_ms < ?"
            " GROUP BY received_ms / 3600000 ORDER BY 1",
            {h.first * kHourMs, (h.last + 1) * kHourMs}};
}

SqlText deskKeptMarksSql(const DeskKeptHours& h) {
    return {"SELECT hour, reports, last_id FROM desk_hours WHERE hour >= ? AND hour <= ? ORDER BY hour", {h.first, h.last}};
}

std::vector<DeskHourMark> deskStaleHours(const std::vector<SqlRow>& now, const std::vector<SqlRow>& kept) {
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> was, is;
    for (const SqlRow& r : kept) was[integer(r, 0)] = {integer(r, 1), integer(r, 2)};
    for (const SqlRow& r : now) is[integer(r, 0)] = {integer(r, 1), integer(r, 2)};
    std::vector<DeskHourMark> out;
    for (const auto& [hour, mark] : is)
        if (auto w = was.find(hour); w == was.end() || w->second != mark) out.push_back({hour, mark.first, mark.second});
    for (const auto& [hour, mark] : was)
        if (!is.count(hour)) out.push_back({hour, 0, 0});
    return out;
}

namespace {

// A measured series' loss; NULL for one not measured (sent 0), which no percentile takes.
const char* const kLoss = "CASE WHEN s.sent > 0 THEN CAST(s.sent - s.ok AS DOUBLE PRECISION) / s.sent END";
// 1 for a series not measured because its target's lookup failed: it counts in the figures
// as a report of the host that reached nothing (lookup_failed), never as a measured one.
const char* const kLookupFailed =
    "CASE WHEN s.sent = 0 AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = s.report_id"
    " AND t.position = s.target_position AND NOT t.dns_ok) THEN 1 ELSE 0 END";

// The series of [fromMs, toMs) for each host, kind and port: one stretch of the covering index
// series_hours each (the series carry their report's time and hour and their target's host),
// in hour order, with no join to the reports and no sort.
std::string seriesWhere(std::vector<SqlParam>& params, std::int64_t fromMs, std::int64_t toMs) {
    params.insert(params.end(), {fromMs / kHourMs, (toMs - 1) / kHourMs, fromMs, toMs});
    return " WHERE s.host = g.host AND s.kind = g.kind AND s.port = g.port"
           " AND s.hour >= ? AND s.hour <= ? AND s.received_ms >= ? AND s.received_ms < ?";
}

std::string seriesOf(std::vector<SqlParam>& params, std::int64_t fromMs, std::int64_t toMs) {
    return " FROM series_groups g CROSS JOIN series s" + seriesWhere(params, fromMs, toMs);
}

// The same series of one host, kind and port g (the outer query's), joined as join says.
std::string seriesOfGroup(std::vector<SqlParam>& params, std::int64_t fromMs, std::int64_t toMs,
                          const std::string& join = "") {
    return " FROM series s" + join + seriesWhere(params, fromMs, toMs);
}

// One row per host, kind, port and hour: reports, with loss, median and p95 of the average,
// median loss.
std::string hourFigures(Dialect d) {
    return "SUM(CASE WHEN s.sent > 0 THEN 1 ELSE 0 END) AS reports,"
           " SUM(CASE WHEN s.sent > 0 AND s.ok < s.sent THEN 1 ELSE 0 END) AS with_loss, " +
           deskRankSql(d, "s.avg_ms", 50) + " AS median_avg, " + deskRankSql(d, "s.avg_ms", 95) + " AS p95_avg, " +
           deskRankSql(d, kLoss, 50) + " AS median_loss, SUM(" + kLookupFailed + ") AS lookup_failed";
}

// The parts of [fromMs, toMs) outside the kept hours: before them and after them.
std::vector<std::pair<std::int64_t, std::int64_t>> unkept(std::int64_t fromMs, std::int64_t toMs, const DeskKeptHours& kept) {
    if (!kept.any()) return {{fromMs, toMs}};
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (fromMs < kept.first * kHourMs) out.emplace_back(fromMs, kept.first * kHourMs);
    if ((kept.last + 1) * kHourMs < toMs) out.emplace_back((kept.last + 1) * kHourMs, toMs);
    return out;
}

}  // namespace

std::vector<SqlText> deskKeepHourSql(Dialect d, const DeskHourMark& m) {
    std::vector<SqlText> out = {{"DELETE FROM desk_hour_figures WHERE hour = ?", {m.hour}},
                                {"DELETE FROM desk_hours WHERE hour = ?", {m.hour}}};
    if (m.reports == 0) return out;
    const std::string loss = kLoss;
    const std::string values = d == Dialect::Sqlite
        ? "desk_values(s.avg_ms), desk_values(" + loss + ")"
        : "array_agg(s.avg_ms) FILTER (WHERE s.avg_ms IS NOT NULL), array_agg(" + loss + ") FILTER (WHERE s.sent > 0)";
    SqlText keep;
    keep.sql = "INSERT INTO desk_hour_figures (hour, host, kind, port, series, with_loss, median_avg, p95_avg,"
               " median_loss, lookup_failed, avgs, losses) SELECT * FROM (SELECT s.hour, g.host, g.kind, g.port, " +
               hourFigures(d) + ", " + values + seriesOf(keep.params, m.hour * kHourMs, (m.hour + 1) * kHourMs) +
               " GROUP BY g.host, g.kind, g.port, s.hour) f WHERE f.reports > 0 OR f.lookup_failed > 0";
    out.push_back(std::move(keep));
    out.push_back({"INSERT INTO desk_hours (hour, reports, last_id) VALUES (?, ?, ?)", {m.hour, m.reports, m.lastId}});
    return out;
}

std::vector<SqlText> deskForgetHoursSql(Dialect d, std::int64_t beforeMs) {
    const std::int64_t hour = beforeMs / kHourMs;   // begins before beforeMs when beforeMs is not its start
    const std::int64_t last = beforeMs % kHourMs ? hour : hour - 1;
    std::vector<SqlText> out = {{"DELETE FROM desk_hour_figures WHERE hour <= ?", {last}},
                                {"DELETE FROM desk_hours WHERE hour <= ?", {last}}};
    if (d == Dialect::Postgres) {
        out.push_back({"DELETE FROM desk_range_values WHERE first_hour <= ?", {last}});
        out.push_back({"DELETE FROM desk_ranges WHERE first_hour <= ?", {last}});
    }
    return out;
}

std::string deskMarksText(const std::vector<SqlRow>& keptMarks) {
    std::string out;
    for (const SqlRow& r : keptMarks) out += cell(r, 0) + ":" + cell(r, 1) + ":" + cell(r, 2) + " ";
    return out;
}

SqlText deskRangeFoundSql(const DeskKeptHours& h, const std::string& marks) {
    return {"SELECT 1 FROM desk_ranges WHERE first_hour = ? AND last_hour = ? AND marks = ?", {h.first, h.last, marks}};
}

// The range's values: the distinct values of its hours' arrays with their counts.
std::vector<SqlText> deskKeepRangeSql(const DeskKeptHours& h, const std::string& marks, std::int64_t nowMs) {
    const std::int64_t old = nowMs - kDeskRangeLifeMs;
    const std::string range = "first_hour = ? AND last_hour = ?";
    std::vector<SqlText> out = {
        {"DELETE FROM desk_range_values WHERE (first_hour, last_hour) IN"
         " (SELECT first_hour, last_hour FROM desk_ranges WHERE made_ms < ?)", {old}},
        {"DELETE FROM desk_ranges WHERE made_ms < ?", {old}},
        {"DELETE FROM desk_range_values WHERE " + range, {h.first, h.last}},
        {"DELETE FROM desk_ranges WHERE " + range, {h.first, h.last}}};
    SqlText values;
    values.sql = "INSERT INTO desk_range_values (first_hour, last_hour, host, kind, port, what, v, c)";
    for (const auto& [what, column] : {std::pair<const char*, const char*>{"0", "avgs"}, {"1", "losses"}}) {
        values.sql += std::string(*what == '0' ? "" : " UNION ALL") + " SELECT CAST(? AS BIGINT), CAST(? AS BIGINT),"
                      " k.host, k.kind, k.port, " + what + ", v, COUNT(*) FROM desk_hour_figures k, unnest(k." + column +
                      ") v WHERE k.hour >= ? AND k.hour <= ? GROUP BY k.host, k.kind, k.port, v";
        values.params.insert(values.params.end(), {h.first, h.last, h.first, h.last});
    }
    // what 2: the failed lookups, counted (as value 1).
    values.sql += " UNION ALL SELECT CAST(? AS BIGINT), CAST(? AS BIGINT), k.host, k.kind, k.port, 2, 1,"
                  " SUM(k.lookup_failed) FROM desk_hour_figures k WHERE k.hour >= ? AND k.hour <= ?"
                  " GROUP BY k.host, k.kind, k.port HAVING SUM(k.lookup_failed) > 0";
    values.params.insert(values.params.end(), {h.first, h.last, h.first, h.last});
    out.push_back(std::move(values));
    out.push_back({"INSERT INTO desk_ranges (first_hour, last_hour, marks, made_ms) VALUES (?, ?, ?, ?)",
                   {h.first, h.last, marks, nowMs}});
    return out;
}

namespace {

// PostgreSQL's totals, per host, kind and port on their own: each distinct average (what 0)
// and loss (what 1) of the kept range and of the series outside it, with its count, ranked
// by the running count (the smallest value whose count so far c has 100 c >= p n). Every
// measured series has a loss, so those give the counts too; what 2 counts the failed lookups.
SqlText postgresTotalsSql(std::int64_t fromMs, std::int64_t toMs, const DeskKeptHours& kept) {
    SqlText out;
    std::string values;
    if (kept.any()) {
        values = "SELECT k.what, k.v, k.c FROM desk_range_values k WHERE k.first_hour = ? AND k.last_hour = ?"
                 " AND k.host = g.host AND k.kind = g.kind AND k.port = g.port";
        out.params.insert(out.params.end(), {kept.first, kept.last});
    }
    for (const auto& [from, to] : unkept(fromMs, toMs, kept))
        values += (values.empty() ? "" : " UNION ALL ") +
                  std::string("SELECT u.what, u.v, 1") +
                  seriesOfGroup(out.params, from, to,
                                std::string(" CROSS JOIN LATERAL (VALUES (0, s.avg_ms), (1, ") + kLoss +
                                    "), (2, CASE WHEN " + kLookupFailed + " = 1 THEN 1.0 END)) u (what, v)") +
                  " AND u.v IS NOT NULL";
    const std::string part = "PARTITION BY what";
    out.sql = "SELECT g.host, g.kind, g.port, 0, f.* FROM series_groups g CROSS JOIN LATERAL (SELECT"
              " SUM(CASE WHEN what = 1 THEN c END) AS reports, SUM(CASE WHEN what = 1 AND v > 0 THEN c END),"
              " MIN(CASE WHEN what = 0 AND 100 * below >= 50 * n THEN v END),"
              " MIN(CASE WHEN what = 0 AND 100 * below >= 95 * n THEN v END),"
              " MIN(CASE WHEN what = 1 AND 100 * below >= 50 * n THEN v END),"
              " SUM(CASE WHEN what = 2 THEN c END) AS lookup_failed"
              " FROM (SELECT what, v, c, SUM(c) OVER (" + part + " ORDER BY v ROWS UNBOUNDED PRECEDING) AS below,"
              " SUM(c) OVER (" + part + ") AS n FROM (SELECT what, v, SUM(c) AS c FROM (" + values +
              ") y GROUP BY what, v) d) w) f WHERE f.reports > 0 OR f.lookup_failed > 0"
              " ORDER BY f.reports DESC NULLS LAST, g.host, g.kind, g.port";
    return out;
}

}  // namespace

// Per hour, the kept hours' figures and the other hours' from their series; PostgreSQL
// computes each host, kind and port's on their own (LATERAL), their series coming in hour order
// from the index, so that it need not sort them all by host, kind and port first. Over the
// range, SQLite's nearest_rank takes the kept hours' values (blobs of desk_values) together
// with the other series; PostgreSQL's totals are postgresTotalsSql.
SqlText deskFiguresSql(Dialect d, std::int64_t fromMs, std::int64_t toMs, const DeskKeptHours& kept, bool hourly) {
    const bool pg = d == Dialect::Postgres;
    if (pg && !hourly) return postgresTotalsSql(fromMs, toMs, kept);
    SqlText out;
    std::string all;
    auto add = [&](const std::string& part) { all += (all.empty() ? "" : " UNION ALL ") + part; };
    const std::string keptRows = std::string(" FROM desk_hour_figures k WHERE ") +
                                 (pg ? "k.host = g.host AND k.kind = g.kind AND k.port = g.port AND " : "") +
                                 "k.hour >= ? AND k.hour <= ?";
    const std::string keptGroup = pg ? "" : "k.host AS host, k.kind AS kind, k.port AS port, ";
    if (hourly) {
        if (kept.any()) {
            add("SELECT " + keptGroup + "k.hour AS hour, k.series AS reports, k.with_loss AS with_loss,"
                " k.median_avg AS median_avg, k.p95_avg AS p95_avg, k.median_loss AS median_loss,"
                " k.lookup_failed AS lookup_failed" + keptRows);
            out.params.insert(out.params.end(), {kept.first, kept.last});
        }
        for (const auto& [from, to] : unkept(fromMs, toMs, kept)) {
            if (pg)
                add("SELECT s.hour AS hour, " + hourFigures(d) + seriesOfGroup(out.params, from, to) + " GROUP BY s.hour");
            else
                add("SELECT g.host AS host, g.kind AS kind, g.port AS port, s.hour AS hour, " + hourFigures(d) +
                    seriesOf(out.params, from, to) + " GROUP BY g.host, g.kind, g.port, s.hour");
        }
        if (pg)
            out.sql = "SELECT g.host, g.kind, g.port, f.* FROM series_groups g CROSS JOIN LATERAL (" + all +
                      ") f WHERE f.reports > 0 OR f.lookup_failed > 0 ORDER BY f.reports DESC, g.host, g.kind, g.port, f.hour";
        else
            out.sql = "SELECT * FROM (" + all + ") f WHERE reports > 0 OR lookup_failed > 0"
                      " ORDER BY reports DESC, host, kind, port, hour";
        return out;
    }
    // SQLite over the range: every kept hour gives its counts and its values, the rest its series.
    if (kept.any()) {
        add("SELECT " + keptGroup + "k.series AS n, k.with_loss AS wl, k.avgs AS a, k.losses AS l,"
            " k.lookup_failed AS lf" + keptRows);
        out.params.insert(out.params.end(), {kept.first, kept.last});
    }
    for (const auto& [from, to] : unkept(fromMs, toMs, kept))
        add("SELECT g.host AS host, g.kind AS kind, g.port AS port, CASE WHEN s.sent > 0 THEN 1 ELSE 0 END AS n,"
            " CASE WHEN s.sent > 0 AND s.ok < s.sent THEN 1 ELSE 0 END AS wl, s.avg_ms AS a, " + std::string(kLoss) +
            " AS l, " + kLookupFailed + " AS lf" + seriesOf(out.params, from, to));
    out.sql = "SELECT host, kind, port, 0, SUM(n) AS reports, SUM(wl), " + deskRankSql(d, "a", 50) + ", " +
              deskRankSql(d, "a", 95) + ", " + deskRankSql(d, "l", 50) + ", SUM(lf) FROM (" + all +
              ") f GROUP BY host, kind, port HAVING SUM(n) > 0 OR SUM(lf) > 0 ORDER BY reports DESC, host, kind, port";
    return out;
}

DeskFigures deskFiguresFrom(const SqlRow& row) {
    DeskFigures f;
    f.host = cell(row, 0);
    f.kind = cell(row, 1);
    f.port = static_cast<int>(integer(row, 2));
    f.hour = integer(row, 3);
    f.reports = integer(row, 4);
    f.withLoss = integer(row, 5);
    f.medianAvgMs = real(row, 6);
    f.p95AvgMs = real(row, 7);
    f.medianLoss = real(row, 8);
    f.lookupFailed = integer(row, 9);
    return f;
}

// Only SQLite's reports_breakdown has the id (every SQLite index has the rowid): PostgreSQL
// would read the reports' rows for it.
SqlText deskCountsSql(Dialect d, std::int64_t fromMs, std::int64_t toMs) {
    return {std::string("WITH x AS MATERIALIZED (SELECT received_ms / 3600000 AS h, os, tz_minutes AS tz, COUNT(*) AS c, ") +
            (d == Dialect::Sqlite ? "MAX(id)" : "0") + " AS m FROM reports WHERE received_ms >= ? AND received_ms < ?"
            " GROUP BY received_ms / 3600000, os, tz_minutes)"
            " SELECT 0 AS part, CAST(h AS TEXT), SUM(c), h AS o, MAX(m) FROM x GROUP BY h"
            " UNION ALL SELECT 1, os, SUM(c), -SUM(c), NULL FROM x GROUP BY os"
            " UNION ALL SELECT 2, CAST(tz AS TEXT), SUM(c), tz, NULL FROM x GROUP BY tz"
            " ORDER BY 1, 4, 2",
            {fromMs, toMs}};
}

std::optional<DeskOverview> deskOverviewIfKept(Dialect d, std::int64_t fromMs, std::int64_t toMs,
                                               const DeskKeptHours& kept,
                                               const std::function<std::vector<SqlRow>(const SqlText&)>& run) {
    DeskOverview o;
    const std::vector<SqlRow> counts = run(deskCountsSql(d, fromMs, toMs));
    if (kept.any()) {
        std::vector<SqlRow> marks;   // hour, count, largest id: as deskHourMarksSql gives them
        if (d == Dialect::Postgres) {
            marks = run(deskHourMarksSql(kept));
        } else {
            for (const SqlRow& row : counts) {
                const std::int64_t hour = integer(row, 1);
                if (integer(row, 0) == 0 && hour >= kept.first && hour <= kept.last) marks.push_back({row[1], row[2], row[4]});
            }
        }
        const std::vector<SqlRow> keptMarks = run(deskKeptMarksSql(kept));
        if (!deskStaleHours(marks, keptMarks).empty()) return std::nullopt;
        if (d == Dialect::Postgres && run(deskRangeFoundSql(kept, deskMarksText(keptMarks))).empty()) return std::nullopt;
    }
    for (const SqlRow& row : counts) {
        const std::int64_t by = integer(row, 0);
        (by == 0 ? o.perHour : by == 1 ? o.byOs : o.byTz).push_back({cell(row, 1), integer(row, 2)});
    }
    for (const DeskCount& c : o.perHour) o.reports += c.count;
    for (const SqlRow& row : run(deskFiguresSql(d, fromMs, toMs, kept, false))) o.totals.push_back(deskFiguresFrom(row));
    for (const SqlRow& row : run(deskFiguresSql(d, fromMs, toMs, kept, true))) o.hourly.push_back(deskFiguresFrom(row));
    return o;
}

std::string numberedParams(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

}  // namespace receiver
