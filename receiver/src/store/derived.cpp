// What the indexer derives from a stored report: summary, grams, hourly figures.
#include "store/derived.h"
#include "store/status_types.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace receiver {
namespace {

// Turns a stored report into what is kept beside it: a summary, search grams and additions to the
// hourly figures. Report texts and filter texts both pass through loweredPoints, so the grams of
// one can be matched against the other's. addToHours collects exact values with their counts,
// packValues and unpackValues carry those to and from a blob, and nearestRank reads percentiles
// from them. The hour unit has to equal the kHourMs of desk_sql.h, which selects hours by the same
// division.
constexpr std::int64_t kHourMs = 3600000;

void putLe(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t getLe(const char* p) {
    std::uint64_t v = 0;
    // The step through unsigned char matters where char is signed: a byte 0xff would otherwise
    // widen to all ones and overwrite the higher bytes.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// The text's code points lowered one at a time, each as its UTF-8 bytes.
std::vector<std::string> loweredPoints(const std::string& text) {
    std::vector<std::string> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;   // stored texts are valid UTF-8; a stray byte stands for itself no more
        c = u_tolower(c);
        char buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
        out.emplace_back(buf, static_cast<std::size_t>(len));
    }
    return out;
}

// The text's pairs of code points, and with singles its single code points too.
void addGrams(char field, const std::string& text, bool singles, std::set<std::string>& out) {
    const std::vector<std::string> points = loweredPoints(text);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (singles) out.insert(field + points[i]);
        // For field n and the text Abc, with singles, the set gets na, nb, nc, nab and nbc. A
        // one-point text has no pair, so without singles it gives nothing.
        if (i + 1 < points.size()) out.insert(field + points[i] + points[i + 1]);
    }
}

}  // namespace

ReportSummary summarize(const Report& r) {
    ReportSummary s;
    for (std::size_t t = 0; t < r.targets.size(); ++t) {
        const Target& target = r.targets[t];
        if (t) s.hosts += '\n';
        s.hosts += target.host;
        if (!target.dnsOk) s.lookupFailed = s.failed = true;
        for (const Series& x : target.series) {
            if (!x.err.empty()) s.failed = true;
            // seriesLoss divides by sent, so an unmeasured series is skipped. With 10 sent and 8
            // ok the loss is 0.2; a measured series without loss still sets 0, which keeps it
            // apart from no measurement at all.
            if (x.sent > 0) s.worstLoss = std::max(s.worstLoss.value_or(0.0), seriesLoss(x));
        }
    }
    return s;
}

std::string packValues(const ValueCounts& v) {
    std::string out;
    out.reserve(v.size() * 16);
    for (const auto& [value, count] : v) {
        std::uint64_t bits = 0;
        static_assert(sizeof bits == sizeof value, "IEEE-754 doubles");
        std::memcpy(&bits, &value, sizeof bits);
        putLe(out, bits);
        putLe(out, static_cast<std::uint64_t>(count));
    }
    return out;
}

void unpackValues(std::string_view blob, ValueCounts& out) {
    for (std::size_t at = 0; at + 16 <= blob.size(); at += 16) {
        const std::uint64_t bits = getLe(blob.data() + at);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Adding rather than assigning lets several blobs be unpacked into one map: a value found
        // in two of them gets the sum of its counts.
        out[value] += static_cast<std::int64_t>(getLe(blob.data() + at + 8));
    }
}

std::optional<double> nearestRank(const ValueCounts& v, int percent) {
    std::int64_t n = 0;
    for (const auto& kv : v) n += kv.second;
    if (n == 0) return std::nullopt;
    const std::int64_t p = std::clamp(percent, 0, 100);
    // Rounds p * n / 100 up: 4 values at 50 percent give (200 + 99) / 100 = 2, and 10 values at 95
    // give 10. The lower bound of 1 serves percent 0.
    const std::int64_t rank = std::max<std::int64_t>(1, (p * n + 99) / 100);
    std::int64_t below = 0;
    for (const auto& [value, count] : v) {
        below += count;
        if (below >= rank) return value;
    }
    return v.rbegin()->first;
}

void HourFigures::add(const HourFigures& o) {
    series += o.series;
    withLoss += o.withLoss;
    lookupFailed += o.lookupFailed;
    for (const auto& [v, c] : o.avgs) avgs[v] += c;
    for (const auto& [v, c] : o.losses) losses[v] += c;
}

void SlotFigures::add(const SlotFigures& o) {
    reports += o.reports;
    measured += o.measured;
    withLoss += o.withLoss;
    failed += o.failed;
    lookupFailed += o.lookupFailed;
    for (const auto& [v, c] : o.avgs) avgs[v] += c;
}

void addToHours(const Report& r, std::int64_t receivedMs, std::map<HourKey, HourFigures>& figures,
                std::map<CountKey, std::int64_t>& counts) {
    const std::int64_t hour = receivedMs / kHourMs;
    for (const Target& target : r.targets) {
        for (const Series& s : target.series) {
            // The entry is made even when the series is neither measured nor under a failed
            // lookup; deskOverviewFrom passes over such all-zero figures.
            HourFigures& f = figures[HourKey{hour, target.host, s.tcp ? "tcp" : "icmp", s.port}];
            if (s.sent > 0) {
                ++f.series;
                if (s.ok < s.sent) ++f.withLoss;
                if (s.avgMs) ++f.avgs[*s.avgMs];
                ++f.losses[seriesLoss(s)];
            } else if (!target.dnsOk) {
                ++f.lookupFailed;
            }
        }
    }
    ++counts[CountKey{hour, kCountBySystem, r.os}];
    ++counts[CountKey{hour, kCountByOffset, std::to_string(r.tzMinutes)}];
}

std::vector<std::string> reportGrams(const std::string& name, const std::string& note) {
    std::set<std::string> grams;
    addGrams('n', name, true, grams);
    addGrams('o', note, true, grams);
    return {grams.begin(), grams.end()};
}

std::vector<std::string> filterGrams(char field, const std::string& text) {
    const std::vector<std::string> points = loweredPoints(text);
    std::set<std::string> grams;
    // One code point forms no pair, so its single gram is used, which reportGrams includes as
    // well. Longer texts need only their pairs, and an empty text takes the other branch and
    // yields no grams.
    if (points.size() == 1) {
        grams.insert(field + points[0]);
    } else {
        addGrams(field, text, false, grams);
    }
    return {grams.begin(), grams.end()};
}

}  // namespace receiver
