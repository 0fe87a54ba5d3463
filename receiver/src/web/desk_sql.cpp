#include "web/desk_sql.h"

#include <cstdlib>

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

bool deskTextIndexHelps(const DeskQuery& q) {
    for (const std::string* v : {&q.name, &q.note, &q.os})
        if (characters(*v) >= kTrigram) return true;
    return false;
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
           " THEN 1 ELSE 0 END"
           " FROM reports r WHERE 1 = 1";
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
        // The same match again in a form the trigram index takes (PostgreSQL's ILIKE lowers
        // both sides as lower() does); the exact test above stays and decides.
        if (pg && textIndex) {
            sql += std::string(" AND ") + col + " ILIKE ?";
            out.params.emplace_back(anywhere(*value));
        }
    }
    // SQLite's trigram index folds case at least as widely as lower(), so it finds every row
    // the tests above keep; texts shorter than a trigram find nothing there and are left out.
    if (!pg && textIndex) {
        std::string match;
        const std::pair<const char*, const std::string*> columns[] = {{"name", &q.name}, {"note", &q.note}, {"os", &q.os}};
        for (const auto& [col, value] : columns) {
            if (characters(*value) < kTrigram) continue;
            match += std::string(match.empty() ? "" : " AND ") + "{" + col + "} : " + phrase(*value);
        }
        if (!match.empty()) {
            sql += " AND r.id IN (SELECT rowid FROM reports_text WHERE reports_text MATCH ?)";
            out.params.emplace_back(match);
        }
    }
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
    return r;
}

// The p-th percentile of the group's non-null values of expr, by nearest rank: SQLite has
// the aggregate nearest_rank (registered by the store), PostgreSQL picks it from the
// sorted array with the same integer arithmetic.
std::string rankOf(Dialect d, const std::string& expr, int percent) {
    const std::string p = std::to_string(percent);
    if (d == Dialect::Sqlite) return "nearest_rank(" + expr + ", " + p + ")";
    return "(array_agg(" + expr + " ORDER BY " + expr + ") FILTER (WHERE " + expr + " IS NOT NULL))"
           "[GREATEST(1, (" + p + " * count(" + expr + ") + 99) / 100)]";
}

// The series carry their report's received time and hour and their target's host: for each
// host, kind and port the range is one stretch of the covering index series_hours, already
// in hour order, with no join to the reports and no sort.
SqlText deskFiguresSql(Dialect d, std::int64_t fromMs, std::int64_t toMs, bool hourly) {
    SqlText out;
    const std::string loss = "CAST(s.sent - s.ok AS DOUBLE PRECISION) / s.sent";
    out.sql = std::string("SELECT g.host, g.kind, g.port, ") + (hourly ? "s.hour" : "0") +
              " AS hour, COUNT(*) AS reports, SUM(CASE WHEN s.ok < s.sent THEN 1 ELSE 0 END), " +
              rankOf(d, "s.avg_ms", 50) + ", " + rankOf(d, "s.avg_ms", 95) + ", " + rankOf(d, loss, 50) +
              " FROM series_groups g CROSS JOIN series s"
              " WHERE s.host = g.host AND s.kind = g.kind AND s.port = g.port"
              " AND s.hour >= ? AND s.hour <= ? AND s.received_ms >= ? AND s.received_ms < ? AND s.sent > 0"
              " GROUP BY g.host, g.kind, g.port" + std::string(hourly ? ", s.hour" : "") +
              " ORDER BY reports DESC, g.host, g.kind, g.port, hour";
    out.params = {fromMs / kHourMs, (toMs - 1) / kHourMs, fromMs, toMs};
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
    return f;
}

SqlText deskCountSql(std::int64_t fromMs, std::int64_t toMs, DeskCountBy by) {
    const char* key = by == DeskCountBy::Hour ? "received_ms / 3600000" : by == DeskCountBy::Os ? "os" : "tz_minutes";
    const char* order = by == DeskCountBy::Os ? "2 DESC, 1" : "1";
    SqlText out;
    out.sql = std::string("SELECT ") + key + ", COUNT(*) FROM reports WHERE received_ms >= ? AND received_ms < ?"
              " GROUP BY " + key + " ORDER BY " + order;
    out.params = {fromMs, toMs};
    return out;
}

DeskCount deskCountFrom(const SqlRow& row) { return {cell(row, 0), integer(row, 1)}; }

DeskOverview deskOverviewWith(Dialect d, std::int64_t fromMs, std::int64_t toMs,
                              const std::function<std::vector<SqlRow>(const SqlText&)>& run) {
    DeskOverview o;
    for (const SqlRow& row : run(deskFiguresSql(d, fromMs, toMs, false))) o.totals.push_back(deskFiguresFrom(row));
    for (const SqlRow& row : run(deskFiguresSql(d, fromMs, toMs, true))) o.hourly.push_back(deskFiguresFrom(row));
    for (const SqlRow& row : run(deskCountSql(fromMs, toMs, DeskCountBy::Hour))) o.perHour.push_back(deskCountFrom(row));
    for (const SqlRow& row : run(deskCountSql(fromMs, toMs, DeskCountBy::Os))) o.byOs.push_back(deskCountFrom(row));
    for (const SqlRow& row : run(deskCountSql(fromMs, toMs, DeskCountBy::Tz))) o.byTz.push_back(deskCountFrom(row));
    for (const DeskCount& c : o.perHour) o.reports += c.count;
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
