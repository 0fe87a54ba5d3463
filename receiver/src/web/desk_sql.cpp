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

// The measured series of the range, each with its target's host and the loss as a share.
const char* kMeasured =
    "SELECT t.host AS host, s.kind AS kind, s.port AS port, s.avg_ms AS avg_ms, {bucket} AS hour,"
    " CAST(s.sent - s.ok AS DOUBLE PRECISION) / s.sent AS loss"
    " FROM reports r"
    " JOIN targets t ON t.report_id = r.id"
    " JOIN series s ON s.report_id = t.report_id AND s.target_position = t.position"
    " WHERE r.received_ms >= ? AND r.received_ms < ? AND s.sent > 0";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

SqlText deskListSql(Dialect d, const DeskQuery& q) {
    const bool pg = d == Dialect::Postgres;
    SqlText out;
    std::string& sql = out.sql;
    sql = "SELECT r.id, r.receipt, r.received_ms, r.name, r.note, r.os, r.local_time, r.tz_minutes, r.duration_sec,";
    sql += pg ? " (SELECT string_agg(t.host, chr(10) ORDER BY t.position) FROM targets t WHERE t.report_id = r.id),"
              : " (SELECT group_concat(h, char(10)) FROM (SELECT t.host AS h FROM targets t"
                " WHERE t.report_id = r.id ORDER BY t.position)),";
    sql += " (SELECT MAX(CAST(s.sent - s.ok AS DOUBLE PRECISION) / s.sent) FROM series s"
           " WHERE s.report_id = r.id AND s.sent > 0),"
           " CASE WHEN EXISTS (SELECT 1 FROM series s WHERE s.report_id = r.id AND s.err <> '')"
           " OR EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND NOT t.dns_ok) THEN 1 ELSE 0 END"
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

SqlText deskFiguresSql(std::int64_t fromMs, std::int64_t toMs, bool hourly) {
    SqlText out;
    const std::string bucket = hourly ? "r.received_ms / 3600000" : "0";
    const std::string part = "PARTITION BY host, kind, port, hour";
    out.sql =
        "WITH v AS (" + replaced(kMeasured, "{bucket}", bucket) + "),"
        " lat AS (SELECT host, kind, port, hour, avg_ms,"
        "  ROW_NUMBER() OVER (" + part + " ORDER BY avg_ms) AS rn, COUNT(*) OVER (" + part + ") AS n"
        "  FROM v WHERE avg_ms IS NOT NULL),"
        " los AS (SELECT host, kind, port, hour, loss,"
        "  ROW_NUMBER() OVER (" + part + " ORDER BY loss) AS rn, COUNT(*) OVER (" + part + ") AS n FROM v),"
        " latp AS (SELECT host, kind, port, hour,"
        "  MIN(CASE WHEN rn * 100 >= 50 * n THEN avg_ms END) AS p50,"
        "  MIN(CASE WHEN rn * 100 >= 95 * n THEN avg_ms END) AS p95"
        "  FROM lat GROUP BY host, kind, port, hour),"
        " losp AS (SELECT host, kind, port, hour, COUNT(*) AS reports,"
        "  SUM(CASE WHEN loss > 0 THEN 1 ELSE 0 END) AS lossy,"
        "  MIN(CASE WHEN rn * 100 >= 50 * n THEN loss END) AS p50"
        "  FROM los GROUP BY host, kind, port, hour)"
        " SELECT losp.host, losp.kind, losp.port, losp.hour, losp.reports, losp.lossy, latp.p50, latp.p95, losp.p50"
        " FROM losp LEFT JOIN latp ON latp.host = losp.host AND latp.kind = losp.kind AND latp.port = losp.port"
        "  AND latp.hour = losp.hour"
        " ORDER BY losp.reports DESC, losp.host, losp.kind, losp.port, losp.hour";
    out.params = {fromMs, toMs};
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

DeskOverview deskOverviewWith(std::int64_t fromMs, std::int64_t toMs,
                              const std::function<std::vector<SqlRow>(const SqlText&)>& run) {
    DeskOverview o;
    for (const SqlRow& row : run(deskFiguresSql(fromMs, toMs, false))) o.totals.push_back(deskFiguresFrom(row));
    for (const SqlRow& row : run(deskFiguresSql(fromMs, toMs, true))) o.hourly.push_back(deskFiguresFrom(row));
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
