// The comparison of the receiver's validator with the reference (reference_validation.h):
// the same verdict, the same reason and the same fields, bit for bit. Shared by the unit
// test and the fuzz target.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intake/validation.h"
#include "reference_validation.h"

namespace receiver::test {

inline bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Two reasons agree when they are the same text. Syntax errors are worded by each parser
// in its own way: any two agree. The reference meets faults strictly in the order of the
// bytes; the receiver's parser checks the bytes' encoding (UTF-8, raw control characters in
// texts, an unclosed text) and what follows the document before it reads the first value, so
// a duplicate key or deep nesting ahead of such a fault is reported as the syntax error it
// also is. That is allowed only when the body really is not JSON, which an independent
// check (nlohmann's accept, without the rules of keys and depth) says.
inline bool sameReason(std::string_view body, const std::string& ours, const std::string& theirs) {
    if (ours == theirs) return true;
    if (startsWith(ours, "syntax: ") && startsWith(theirs, "syntax: ")) return true;
    if (startsWith(ours, "syntax: ") && (startsWith(theirs, "duplicate key ") || theirs == "too deep"))
        return !nlohmann::json::accept(body.begin(), body.end());
    return false;
}

inline bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameFigure(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || sameDouble(*a, *b));
}

// Where two reports differ ("" when they are equal).
inline std::string reportDifference(const Report& a, const Report& b) {
    if (a.tool != b.tool || a.name != b.name || a.note != b.note || a.os != b.os || a.localTime != b.localTime)
        return "a text field";
    if (a.tzMinutes != b.tzMinutes) return "tzMinutes";
    if (!sameDouble(a.durationSec, b.durationSec)) return "durationSec";
    if (a.targets.size() != b.targets.size()) return "the number of targets";
    for (std::size_t i = 0; i < a.targets.size(); ++i) {
        const Target &x = a.targets[i], &y = b.targets[i];
        const std::string at = "target " + std::to_string(i) + ": ";
        if (x.host != y.host || x.dnsOk != y.dnsOk || !sameDouble(x.dnsMs, y.dnsMs) || x.dnsIp != y.dnsIp ||
            x.dnsErr != y.dnsErr)
            return at + "host or dns";
        if (x.series.size() != y.series.size()) return at + "the number of series";
        for (std::size_t j = 0; j < x.series.size(); ++j) {
            const Series &s = x.series[j], &t = y.series[j];
            if (s.tcp != t.tcp || s.port != t.port || s.sent != t.sent || s.ok != t.ok || s.err != t.err ||
                !sameFigure(s.minMs, t.minMs) || !sameFigure(s.avgMs, t.avgMs) || !sameFigure(s.maxMs, t.maxMs) ||
                !sameFigure(s.jitterMs, t.jitterMs))
                return at + "series " + std::to_string(j);
        }
    }
    return "";
}

// "" when got (the receiver's verdict on body) equals the reference's; else what differs.
inline std::string differsFromReference(std::string_view body, const Validation& got) {
    const Validation want = reference::validateReport(body);
    std::ostringstream out;
    if (got.ok != want.ok) {
        out << "verdict: ours " << (got.ok ? "accepts" : "refuses (" + got.problem + ")") << ", the reference "
            << (want.ok ? "accepts" : "refuses (" + want.problem + ")");
        return out.str();
    }
    if (!got.ok) {
        if (sameReason(body, got.problem, want.problem)) return "";
        out << "reason: ours \"" << got.problem << "\", the reference \"" << want.problem << "\"";
        return out.str();
    }
    const std::string d = reportDifference(got.report, want.report);
    return d.empty() ? "" : "fields: " + d;
}

}  // namespace receiver::test
