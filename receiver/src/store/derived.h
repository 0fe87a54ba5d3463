// What the indexer derives from one stored report, written once for both stores: its summary
// (largest loss, failures, hosts), the grams of its texts for the desk's filters, and what it
// adds to the hourly figures; and the hourly figures' values as they are kept (a blob of sorted
// value and count pairs), merged and ranked. Pure computation: nothing here blocks or throws
// beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "intake/report.h"

namespace receiver {

// The per-report summary the desk's list reads (report_summaries).
struct ReportSummary {
    std::optional<double> worstLoss;   // largest (sent - ok) / sent over the measured series
    bool failed = false;               // a lookup failed or a series has an error
    bool lookupFailed = false;         // a target's lookup failed
    std::string hosts;                 // the targets' hosts in order, one per line
};
ReportSummary summarize(const Report& r);

// A measured series' loss: (sent - ok) / sent, as the desk has always computed it.
inline double seriesLoss(const Series& s) { return static_cast<double>(s.sent - s.ok) / s.sent; }

// Values with their counts, ascending (the hour's averages or losses of one host, kind and port).
using ValueCounts = std::map<double, std::int64_t>;
// As kept in the store: 16 bytes per pair, the value's IEEE-754 bits then the count, each
// little-endian, in ascending order of value. unpackValues adds the pairs of a blob into out
// (a blob of the wrong length adds its whole pairs only).
std::string packValues(const ValueCounts& v);
void unpackValues(std::string_view blob, ValueCounts& out);
// The nearest rank: the smallest value whose 1-based rank r has 100 r >= percent n; nothing
// when there are no values.
std::optional<double> nearestRank(const ValueCounts& v, int percent);

// One host, kind and port in one hour (hours since 1970, UTC).
struct HourKey {
    std::int64_t hour = 0;
    std::string host, kind;
    int port = 0;
    bool operator<(const HourKey& o) const {
        return std::tie(hour, host, kind, port) < std::tie(o.hour, o.host, o.kind, o.port);
    }
};
struct HourFigures {
    std::int64_t series = 0;        // measured series (sent > 0)
    std::int64_t withLoss = 0;      // of those, the ones that lost anything
    std::int64_t lookupFailed = 0;  // series not measured because their target's lookup failed
    ValueCounts avgs, losses;       // the measured series' averages (when any) and losses
    void add(const HourFigures& o);
};
// Reports per hour by system (what 1) and by time-zone offset in minutes (what 2).
struct CountKey {
    std::int64_t hour = 0;
    int what = 0;
    std::string key;
    bool operator<(const CountKey& o) const { return std::tie(hour, what, key) < std::tie(o.hour, o.what, o.key); }
};
constexpr int kCountBySystem = 1;
constexpr int kCountByOffset = 2;

// What one report received at receivedMs adds to the hourly figures and counts.
void addToHours(const Report& r, std::int64_t receivedMs, std::map<HourKey, HourFigures>& figures,
                std::map<CountKey, std::int64_t>& counts);

// The desk's nickname and note filters (contained, case ignored) through grams: a text is
// lowered one code point at a time (Unicode's simple lower case, which takes in every fold of
// SQL's lower()), and indexed by its overlapping pairs of code points, each tagged by its
// field (n nickname, o note), and by its single code points (one-character filters). (The
// system texts are few: a system filter finds them in a table of their own.) A report's
// grams, each once:
std::vector<std::string> reportGrams(const std::string& name, const std::string& note);
// The grams every report containing text in the field has (field 'n' or 'o'); empty for an
// empty text.
std::vector<std::string> filterGrams(char field, const std::string& text);

}  // namespace receiver
