// The desk's list in SQL for both stores, and the overview merged from the kept hours.
#include "store/desk_sql.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "store/rules.h"

namespace receiver {
namespace {

// Builds the desk's parameterized SQL and turns the rows that come back into list rows and
// overview figures; running the queries is left to the caller. The grams of deskFilterGrams and
// the texts found by deskSystemsSql are what a DeskNarrowing holds for deskListSql, whose rows
// deskRowFrom reads. For the overview, deskHoursOf sets the range of the two hour queries and
// deskOverviewFrom merges their rows. Parameters have to be pushed in the order of their question
// marks, since numberedParams numbers them by position.
std::string cell(const SqlRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

std::int64_t integer(const SqlRow& row, std::size_t i) { return std::strtoll(cell(row, i).c_str(), nullptr, 10); }

std::optional<double> real(const SqlRow& row, std::size_t i) {
    if (i >= row.size() || !row[i]) return std::nullopt;
    return std::strtod(row[i]->c_str(), nullptr);
}



// A double as text that reads back as the same double.
std::string realText(double v) {
    // 17 significant digits bring any double back exactly, which the loss cursor needs for its
    // equality test.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The result holds one question mark, so the caller has to push one parameter with it. strpos and
// instr take the text literally, where LIKE would treat % and _ as wildcards.
std::string containsSql(Dialect d, const std::string& col) {
    return (d == Dialect::Postgres ? "strpos(lower(" : "instr(lower(") + col + "), lower(CAST(? AS TEXT))) > 0";
}

}  // namespace

std::vector<std::string> deskFilterGrams(const DeskQuery& q) {
    std::set<std::string> all;
    for (const auto& [field, text] : {std::pair<char, const std::string*>{'n', &q.name}, {'o', &q.note}})
        for (std::string& g : filterGrams(field, *text)) all.insert(std::move(g));
    return {all.begin(), all.end()};
}

// The inner LIMIT stops the count at cap rows, so a result equal to cap means cap or more.
SqlText deskPostingsSql(const std::string& gram, std::int64_t cap) {
    return {"SELECT COUNT(*) FROM (SELECT 1 FROM report_grams WHERE gram = ? LIMIT ?) x", {gram, cap}};
}

SqlText deskSystemsSql(Dialect d, const std::string& os) { return {"SELECT os FROM systems WHERE " + containsSql(d, "os"), {os}}; }

SqlText deskSystemPostingsSql(const std::vector<std::string>& systems, std::int64_t cap) {
    SqlText out{"SELECT COUNT(*) FROM (SELECT 1 FROM report_systems WHERE os IN (", {}};
    for (std::size_t i = 0; i < systems.size(); ++i) {
        out.sql += i ? ", ?" : "?";
        out.params.emplace_back(systems[i]);
    }
    out.sql += ") LIMIT ?) x";
    out.params.emplace_back(cap);
    return out;
}

SqlText deskListSql(Dialect d, const DeskQuery& q, const DeskNarrowing& narrowing) {
    const bool pg = d == Dialect::Postgres;
    SqlText out;
    std::string& sql = out.sql;
    // deskRowFrom reads these columns by position, so both have to change together. The body comes
    // last because its presence is told by the row's length.
    sql = "SELECT r.id, r.receipt, r.received_ms, r.name, r.note, r.os, r.local_time, r.tz_minutes, r.duration_sec,"
          " m.hosts, m.worst_loss, COALESCE(m.failed, 0), COALESCE(m.lookup_failed, 0), r.sender, m.net_kind, m.asn,"
          " m.as_name, m.country";
    if (q.withBody) sql += pg ? ", encode(r.body, 'hex')" : ", hex(r.body)";
    if (!narrowing.any()) {
        sql += " FROM reports r";
    } else {
        // The candidates first (SQLite: CROSS JOIN keeps them the outer loop), then their rows.
        std::vector<std::string> parts;
        for (const std::string& g : narrowing.grams) {
            parts.push_back("SELECT report_id FROM report_grams WHERE gram = ?");
            out.params.emplace_back(g);
        }
        if (narrowing.systems) {
            std::string in;
            for (const std::string& os : *narrowing.systems) {
                in += in.empty() ? "?" : ", ?";
                out.params.emplace_back(os);
            }
            // An empty list of systems means that no indexed report matches: 1 = 0 yields no ids,
            // and only the unindexed reports added below remain candidates.
            parts.push_back("SELECT report_id FROM report_systems WHERE " + (in.empty() ? "1 = 0" : "os IN (" + in + ")"));
        }
        sql += " FROM (";
        // The INTERSECTs have to stand before the UNION: SQLite groups compound selects from the
        // left while PostgreSQL binds INTERSECT tighter, and in this order both mean the same.
        // UNION also drops duplicate ids, so a report is listed once.
        for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? " INTERSECT " : "") + parts[i];
        // (PostgreSQL: OFFSET 0 keeps the row of each candidate a lookup by its key.)
        sql += std::string(" UNION SELECT report_id FROM unindexed) c ") +
               (pg ? "CROSS JOIN LATERAL (SELECT * FROM reports r0 WHERE r0.id = c.report_id OFFSET 0) r"
                   : "CROSS JOIN reports r ON r.id = c.report_id");
    }
    sql += " LEFT JOIN report_summaries m ON m.report_id = r.id WHERE 1 = 1";
    if (q.fromMs) {
        sql += " AND r.received_ms >= ?";
        out.params.emplace_back(*q.fromMs);
    }
    if (q.toMs) {
        sql += " AND r.received_ms < ?";
        out.params.emplace_back(*q.toMs);
    }
    // These exact tests are needed even after narrowing, since grams only give candidates: cabc
    // has the pairs ab, bc and ca of the filter abca without containing it. Unindexed reports also
    // arrive here with their texts untested.
    const std::pair<const char*, const std::string*> texts[] = {{"r.name", &q.name}, {"r.note", &q.note}, {"r.os", &q.os}};
    for (const auto& [col, value] : texts) {
        if (value->empty()) continue;
        sql += " AND " + containsSql(d, col);
        out.params.emplace_back(*value);
    }
    if (!q.host.empty()) {
        sql += " AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND " + containsSql(d, "t.host") + ")";
        out.params.emplace_back(q.host);
    }
    // The network filters read the summaries' own received time too: their indexes' order.
    const std::pair<const char*, std::optional<SqlParam>> nets[] = {
        {"m.asn", q.asn ? std::optional<SqlParam>(*q.asn) : std::nullopt},
        {"m.country", q.country.empty() ? std::nullopt : std::optional<SqlParam>(q.country)}};
    for (const auto& [col, value] : nets) {
        if (!value) continue;
        sql += std::string(" AND ") + col + " = ?";
        out.params.push_back(*value);
        if (q.fromMs) {
            sql += " AND m.received_ms >= ?";
            out.params.emplace_back(*q.fromMs);
        }
        if (q.toMs) {
            sql += " AND m.received_ms < ?";
            out.params.emplace_back(*q.toMs);
        }
    }
    if (q.onlyLoss) sql += " AND m.worst_loss > 0";
    if (q.onlyFailures) sql += " AND m.failed = 1";
    // Worst loss first: a report with no measured series ranks as -1, below every loss.
    const std::string loss = "COALESCE(m.worst_loss, -1)";
    const std::string lossParam = pg ? "CAST(? AS DOUBLE PRECISION)" : "CAST(? AS REAL)";
    // Resumes after the last row shown, so the comparison has to follow the ORDER BY below. By
    // loss, after a row of 0.2, it admits lower losses, and at exactly 0.2 only rows that are
    // older, or of the same time with a smaller id.
    if (q.beforeMs && q.beforeId) {
        const std::string older = "(r.received_ms < ? OR (r.received_ms = ? AND r.id < ?))";
        if (q.byLoss) {
            const double l = q.beforeLoss.value_or(-1);
            sql += " AND (" + loss + " < " + lossParam + " OR (" + loss + " = " + lossParam + " AND " + older + "))";
            out.params.emplace_back(realText(l));
            out.params.emplace_back(realText(l));
        } else {
            sql += " AND " + older;
        }
        out.params.emplace_back(*q.beforeMs);
        out.params.emplace_back(*q.beforeMs);
        out.params.emplace_back(*q.beforeId);
    }
    if (q.byLoss) sql += " ORDER BY " + loss + " DESC, r.received_ms DESC, r.id DESC LIMIT ?";
    else sql += " ORDER BY r.received_ms DESC, r.id DESC LIMIT ?";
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
    // The text a, newline, b gives two hosts. An empty text, as for an unindexed report, gives
    // none rather than one empty host.
    for (std::size_t start = 0; !hosts.empty() && start <= hosts.size();) {
        auto end = hosts.find('\n', start);
        if (end == std::string::npos) end = hosts.size();
        r.hosts.push_back(hosts.substr(start, end - start));
        start = end + 1;
    }
    r.worstLoss = real(row, 10);
    r.failed = integer(row, 11) != 0;
    r.lookupFailed = integer(row, 12) != 0;
    r.sender = cell(row, 13);
    if (row.size() > 17 && row[14])   // indexed: the summary carries the network
        r.network = networkFrom(row[15] ? std::optional<std::int64_t>(integer(row, 15)) : std::nullopt, cell(row, 16),
                                cell(row, 17), cell(row, 14));
    if (row.size() > 18) {   // the body, in hexadecimal
        const std::string hex = cell(row, 18);
        r.body.reserve(hex.size() / 2);
        // Takes both letter cases, since SQLite's hex writes capitals and PostgreSQL's encode
        // small letters: setting bit 0x20 turns A into a, and 4A becomes 4 * 16 + 10 = 74.
        auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            r.body += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return r;
}

DeskHours deskHoursOf(std::int64_t fromMs, std::int64_t toMs) {
    DeskHours h;
    h.first = fromMs / kHourMs;
    // toMs is exclusive: 3600000 to 7200000 gives hour 1 alone, as 7199999 / 3600000 = 1. An empty
    // range gets a last below its first, which matches no row in the hour queries.
    h.last = toMs > fromMs ? (toMs - 1) / kHourMs : h.first - 1;
    return h;
}

SqlText deskHourFiguresSql(const DeskHours& h) {
    return {"SELECT hour, host, kind, port, series, with_loss, lookup_failed, avgs, losses FROM hour_figures"
            " WHERE hour >= ? AND hour <= ?",
            {h.first, h.last}};
}

SqlText deskHourCountsSql(const DeskHours& h) {
    return {"SELECT hour, what, key, reports FROM hour_counts WHERE hour >= ? AND hour <= ?", {h.first, h.last}};
}

namespace {

DeskFigures figuresOf(const std::string& host, const std::string& kind, int port, std::int64_t hour,
                      const HourFigures& f) {
    DeskFigures out;
    out.host = host;
    out.kind = kind;
    out.port = port;
    out.hour = hour;
    out.reports = f.series;
    out.withLoss = f.withLoss;
    out.lookupFailed = f.lookupFailed;
    out.medianAvgMs = nearestRank(f.avgs, 50);
    out.p95AvgMs = nearestRank(f.avgs, 95);
    out.medianLoss = nearestRank(f.losses, 50);
    return out;
}

// Most measured first, then by host, kind, port and hour.
bool before(const DeskFigures& a, const DeskFigures& b) {
    // The minus sign puts larger counts first while the other fields ascend. The hour orders the
    // hourly rows of one host, kind and port; in the totals it is 0 throughout.
    return std::make_tuple(-a.reports, std::cref(a.host), std::cref(a.kind), a.port, a.hour) <
           std::make_tuple(-b.reports, std::cref(b.host), std::cref(b.kind), b.port, b.hour);
}

}  // namespace

DeskOverview deskOverviewFrom(const std::vector<HourRow>& figures, const std::vector<CountRow>& counts) {
    DeskOverview o;
    std::map<std::tuple<std::string, std::string, int>, HourFigures> totals;
    for (const HourRow& row : figures) {
        const HourFigures& f = row.figures;
        if (f.series == 0 && f.lookupFailed == 0) continue;
        o.hourly.push_back(figuresOf(row.key.host, row.key.kind, row.key.port, row.key.hour, f));
        // Merging the value counts keeps a total's percentiles exact, which averaging the hourly
        // ones would not: averages 10, 10, 10 in one hour and 50 in another give a median of rank
        // 2, so 10, and a p95 of rank 4, so 50.
        totals[{row.key.host, row.key.kind, row.key.port}].add(f);
    }
    for (const auto& [key, f] : totals)
        o.totals.push_back(figuresOf(std::get<0>(key), std::get<1>(key), std::get<2>(key), 0, f));
    std::sort(o.totals.begin(), o.totals.end(), before);
    std::sort(o.hourly.begin(), o.hourly.end(), before);

    std::map<std::int64_t, std::int64_t> perHour;
    std::map<std::string, std::int64_t> byOs;
    std::map<std::pair<long, std::string>, std::int64_t> byTz;
    for (const CountRow& c : counts) {
        if (c.key.what == kCountBySystem) {
            // addToHours counts a report once by system and once by offset, so only the system
            // rows feed the hours and, through them, the total; taking both would double it.
            perHour[c.key.hour] += c.reports;
            byOs[c.key.key] += c.reports;
        } else if (c.key.what == kCountByOffset) {
            // The number leads the key, so offsets sort as -60, 0, 60, 120 rather than as text,
            // where 120 comes before 60.
            byTz[{std::strtol(c.key.key.c_str(), nullptr, 10), c.key.key}] += c.reports;
        }
    }
    for (const auto& [hour, n] : perHour) {
        o.perHour.push_back({std::to_string(hour), n});
        o.reports += n;
    }
    for (const auto& [os, n] : byOs) o.byOs.push_back({os, n});
    // A stable sort leaves systems with equal counts in the map's order, by text.
    std::stable_sort(o.byOs.begin(), o.byOs.end(), [](const DeskCount& a, const DeskCount& b) { return a.count > b.count; });
    for (const auto& [tz, n] : byTz) o.byTz.push_back({tz.second, n});
    return o;
}

// Integer division drops the part of an hour: 7300000 gives 7200000, so the hour that holds
// beforeMs is not among those before the result.
std::int64_t deskPruneBeforeMs(std::int64_t beforeMs) { return beforeMs / kHourMs * kHourMs; }

std::string numberedParams(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        // Each question mark is replaced, within quotes too, so the SQL may use it for parameters
        // only.
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

}  // namespace receiver
