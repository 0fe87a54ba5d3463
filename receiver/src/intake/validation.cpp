// The one-pass validator: simdjson's On-Demand parser walks the body once, in order, checking
// every byte of it as JSON and noting each field of a report in a slot; the report's rules
// are then checked on the slots in the order of its fields.
#include "intake/validation.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

namespace receiver {
namespace {

namespace od = simdjson::ondemand;

static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING, "the parser reads further past a body's end");

// The deepest report is five levels (document, targets, target, tcp, series); a little room.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxTargets = 4;
constexpr std::size_t kMaxPorts = 8;
constexpr int kMaxAttempts = 200;

// Limits of the texts the player's program writes, in bytes (each below its buffer).
constexpr std::size_t kToolMax = 63;
constexpr std::size_t kNameMax = 127;
constexpr std::size_t kNoteMax = 399;
constexpr std::size_t kOsMax = 199;
constexpr std::size_t kLocalTimeMax = 63;
constexpr std::size_t kHostMax = 255;
constexpr std::size_t kIpMax = 45;
constexpr std::size_t kErrMax = 63;

// ---- what the walk notes ----------------------------------------------------------------

enum class Kind : unsigned char { Missing, Null, Bool, Integer, Float, String, Array, Object };

// One value as JSON has it. An integer is one without fraction or exponent that fits 64
// bits (a negative one in i, any other in u); a larger one is a Float, as JSON's parsers
// commonly read it.
struct Value {
    Kind kind = Kind::Missing;
    bool flag = false;
    bool negative = false;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    std::string_view s;   // in the parser's string buffer, valid until its next document
};

// An object's known keys in slots, and how many others it had.
struct SeriesSlots {
    Kind kind = Kind::Missing;
    Value port, sent, ok, min, avg, max, jitter, err;
    int unknown = 0;
};

struct DnsSlots {
    Kind kind = Kind::Missing;
    Value ok, ms, ip, err;
    int unknown = 0;
};

struct TargetSlots {
    Kind kind = Kind::Missing;
    Value host;
    DnsSlots dns;
    SeriesSlots ping;
    Kind tcpKind = Kind::Missing;
    std::size_t tcpCount = 0;
    SeriesSlots tcp[kMaxPorts];   // the first kMaxPorts entries
    int unknown = 0;
};

struct ReportSlots {
    Kind kind = Kind::Missing;
    Value v, tool, name, note, os, localTime, tzMinutes, durationSec;
    Kind targetsKind = Kind::Missing;
    std::size_t targetsCount = 0;
    TargetSlots targets[kMaxTargets];   // the first kMaxTargets
    int unknown = 0;
};

// ---- the walk: every byte checked as JSON, in order --------------------------------------

// Stops at the first fault a parser meets: a syntax error, a duplicate key, nesting deeper
// than kMaxDepth. Each step returns false once one is found (problem says which).
class Walk {
public:
    explicit Walk(std::string_view body) : body_(body) {}

    std::string problem;

    bool report(od::document& doc, ReportSlots& r) {
        od::json_type type;
        if (auto e = doc.type().get(type)) return syntax(e);
        if (type == od::json_type::object) {
            od::object object;
            if (auto e = doc.get_object().get(object)) return syntax(e);
            r.kind = Kind::Object;
            if (!reportFields(object, r)) return false;
        } else if (type == od::json_type::array) {
            od::array array;
            if (auto e = doc.get_array().get(array)) return syntax(e);
            r.kind = Kind::Array;
            if (!anyArray(array, 1)) return false;
        } else {
            Value root;
            if (!scalar(doc, type, root)) return false;
            r.kind = root.kind;
            // A number read from its text: that text must be all the document holds.
            if (fellBack_) return jsonNumber(trimmed(body_)) || fail("syntax: trailing bytes");
        }
        // Nothing may follow the document.
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return fail("syntax: trailing bytes");
        return true;
    }

private:
    std::string_view body_;
    bool fellBack_ = false;   // the last number was read from its text (not consumed by the parser)
    // Keys met so far in each open object that has others than its report's, by depth.
    std::unordered_set<std::string_view> keys_[kMaxDepth];

    bool fail(std::string why) {
        problem = std::move(why);
        return false;
    }
    bool syntax(simdjson::error_code e) { return fail(std::string("syntax: ") + simdjson::error_message(e)); }
    bool open(int depth) { return depth < kMaxDepth || fail("too deep"); }

    // A scalar of the given type, from a value or the document itself.
    template <class V>
    bool scalar(V& v, od::json_type type, Value& out) {
        switch (type) {
            case od::json_type::number: return number(v, out);
            case od::json_type::string:
                if (auto e = v.get_string().get(out.s)) return syntax(e);
                out.kind = Kind::String;
                return true;
            case od::json_type::boolean:
                if (auto e = v.get_bool().get(out.flag)) return syntax(e);
                out.kind = Kind::Bool;
                return true;
            case od::json_type::null: {
                bool null = false;
                if (auto e = v.is_null().get(null)) return syntax(e);
                if (!null) return fail("syntax: not a literal");
                out.kind = Kind::Null;
                return true;
            }
            default: return fail("syntax: not a value");
        }
    }

    template <class V>
    bool number(V& v, Value& out) {
        od::number_type type;
        if (auto e = v.get_number_type().get(type)) return syntax(e);
        if (type == od::number_type::signed_integer) {
            int64_t i;
            if (!v.get_int64().get(i)) {
                out.kind = Kind::Integer;
                out.negative = i < 0;
                out.i = i;
                out.u = i < 0 ? 0 : static_cast<unsigned long long>(i);
                return true;
            }
        } else if (type == od::number_type::unsigned_integer) {
            uint64_t u;
            if (!v.get_uint64().get(u)) {
                out.kind = Kind::Integer;
                out.u = u;
                return true;
            }
        }
        // A fraction, an exponent, or an integer beyond 64 bits.
        if (!v.get_double().get(out.d)) {
            out.kind = Kind::Float;
            return true;
        }
        // What the fast path does not take (an exponent of many digits): the number as JSON
        // writes it, read by strtod; an infinite one is refused.
        const std::string_view raw = trimmed(v.raw_json_token());
        if (!jsonNumber(raw)) return fail("syntax: not a number");
        out.d = std::strtod(std::string(raw).c_str(), nullptr);
        if (!std::isfinite(out.d)) return fail("syntax: number overflow");
        out.kind = Kind::Float;
        fellBack_ = true;
        return true;
    }

    static std::string_view trimmed(std::string_view t) {
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!t.empty() && space(t.front())) t.remove_prefix(1);
        while (!t.empty() && space(t.back())) t.remove_suffix(1);
        return t;
    }

    // JSON's grammar of a number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    static bool jsonNumber(std::string_view t) {
        std::size_t i = 0;
        auto digits = [&] {
            const std::size_t from = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            return i > from;
        };
        if (i < t.size() && t[i] == '-') ++i;
        if (i < t.size() && t[i] == '0') ++i;
        else if (!digits()) return false;
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (!digits()) return false;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (!digits()) return false;
        }
        return i == t.size();
    }

    // Any value: noted as out (its kind; a scalar's value), containers walked through.
    bool any(od::value v, int depth, Value& out) {
        od::json_type type;
        if (auto e = v.type().get(type)) return syntax(e);
        if (type == od::json_type::object) {
            od::object object;
            if (auto e = v.get_object().get(object)) return syntax(e);
            out.kind = Kind::Object;
            return anyObject(object, depth + 1);
        }
        if (type == od::json_type::array) {
            od::array array;
            if (auto e = v.get_array().get(array)) return syntax(e);
            out.kind = Kind::Array;
            return anyArray(array, depth + 1);
        }
        return scalar(v, type, out);
    }

    bool anyArray(od::array array, int depth) {
        if (!open(depth - 1)) return false;
        for (auto element : array) {
            od::value v;
            if (auto e = element.get(v)) return syntax(e);
            Value ignored;
            if (!any(v, depth, ignored)) return false;
        }
        return true;
    }

    bool anyObject(od::object object, int depth) {
        return fields(object, depth, [](std::string_view) { return -1; },
                      [](int, od::value, int) { return true; });
    }

    // Walks an object whose values are containers at depth (the object itself at depth - 1).
    // known(key) is the index of a key the caller reads (-1: any other key, walked through),
    // read(index, value, depth) reads it; each key at most once.
    template <class Known, class Read>
    bool fields(od::object object, int depth, Known known, Read read) {
        if (!open(depth - 1)) return false;
        unsigned seen = 0;
        std::unordered_set<std::string_view>* others = nullptr;
        for (auto entry : object) {
            od::field field;
            if (auto e = std::move(entry).get(field)) return syntax(e);
            std::string_view key;
            if (auto e = field.unescaped_key().get(key)) return syntax(e);
            const int index = known(key);
            if (index >= 0) {
                if (seen & (1u << index)) return fail("duplicate key " + std::string(key));
                seen |= 1u << index;
                if (!read(index, field.value(), depth)) return false;
                continue;
            }
            if (!others) {
                others = &keys_[depth - 1];
                others->clear();
            }
            if (!others->insert(key).second) return fail("duplicate key " + std::string(key));
            Value ignored;
            if (!any(field.value(), depth, ignored)) return false;
        }
        return true;
    }

    template <std::size_t N>
    static int indexOf(std::string_view key, const std::string_view (&names)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            if (key == names[i]) return static_cast<int>(i);
        return -1;
    }

    // An object in a report's place: its fields read by fill, or any other value noted.
    template <class Fill>
    bool objectOr(od::value v, int depth, Kind& kind, Fill fill) {
        od::json_type type;
        if (auto e = v.type().get(type)) return syntax(e);
        if (type != od::json_type::object) {
            Value other;
            if (!any(v, depth, other)) return false;
            kind = other.kind;
            return true;
        }
        od::object object;
        if (auto e = v.get_object().get(object)) return syntax(e);
        kind = Kind::Object;
        return fill(object, depth + 1);
    }

    // An array in a report's place: the first `keep` elements read by each(index, value,
    // depth), the rest walked through, count set; or any other value noted.
    template <class Each>
    bool arrayOr(od::value v, int depth, Kind& kind, std::size_t& count, std::size_t keep, Each each) {
        od::json_type type;
        if (auto e = v.type().get(type)) return syntax(e);
        if (type != od::json_type::array) {
            Value other;
            if (!any(v, depth, other)) return false;
            kind = other.kind;
            return true;
        }
        od::array array;
        if (auto e = v.get_array().get(array)) return syntax(e);
        kind = Kind::Array;
        if (!open(depth)) return false;
        for (auto element : array) {
            od::value next;
            if (auto e = element.get(next)) return syntax(e);
            if (count < keep) {
                if (!each(count, next, depth + 1)) return false;
            } else {
                Value ignored;
                if (!any(next, depth + 1, ignored)) return false;
            }
            ++count;
        }
        return true;
    }

    bool seriesFields(od::object object, int depth, SeriesSlots& s) {
        static constexpr std::string_view names[] = {"port", "sent", "ok", "min", "avg", "max", "jitter", "err"};
        Value* slots[] = {&s.port, &s.sent, &s.ok, &s.min, &s.avg, &s.max, &s.jitter, &s.err};
        return fields(
            object, depth,
            [&](std::string_view key) {
                const int i = indexOf(key, names);
                if (i < 0) ++s.unknown;
                return i;
            },
            [&](int i, od::value v, int d) { return any(v, d, *slots[i]); });
    }

    bool series(od::value v, int depth, SeriesSlots& s) {
        return objectOr(v, depth, s.kind, [&](od::object o, int d) { return seriesFields(o, d, s); });
    }

    bool dnsFields(od::object object, int depth, DnsSlots& dns) {
        static constexpr std::string_view names[] = {"ok", "ms", "ip", "err"};
        Value* slots[] = {&dns.ok, &dns.ms, &dns.ip, &dns.err};
        return fields(
            object, depth,
            [&](std::string_view key) {
                const int i = indexOf(key, names);
                if (i < 0) ++dns.unknown;
                return i;
            },
            [&](int i, od::value v, int d) { return any(v, d, *slots[i]); });
    }

    bool targetFields(od::object object, int depth, TargetSlots& t) {
        return fields(
            object, depth,
            [&](std::string_view key) {
                static constexpr std::string_view names[] = {"host", "dns", "ping", "tcp"};
                const int i = indexOf(key, names);
                if (i < 0) ++t.unknown;
                return i;
            },
            [&](int i, od::value v, int d) {
                switch (i) {
                    case 0: return any(v, d, t.host);
                    case 1: return objectOr(v, d, t.dns.kind, [&](od::object o, int dd) { return dnsFields(o, dd, t.dns); });
                    case 2: return series(v, d, t.ping);
                    default:
                        return arrayOr(v, d, t.tcpKind, t.tcpCount, kMaxPorts,
                                       [&](std::size_t n, od::value entry, int dd) { return series(entry, dd, t.tcp[n]); });
                }
            });
    }

    bool reportFields(od::object object, ReportSlots& r) {
        static constexpr std::string_view names[] = {"v",  "tool",      "name",      "note",       "os",
                                                "localTime", "tzMinutes", "durationSec", "targets"};
        Value* slots[] = {&r.v, &r.tool, &r.name, &r.note, &r.os, &r.localTime, &r.tzMinutes, &r.durationSec};
        return fields(
            object, 1,
            [&](std::string_view key) {
                const int i = indexOf(key, names);
                if (i < 0) ++r.unknown;
                return i;
            },
            [&](int i, od::value v, int d) {
                if (i < 8) return any(v, d, *slots[i]);
                return arrayOr(v, d, r.targetsKind, r.targetsCount, kMaxTargets, [&](std::size_t n, od::value entry, int dd) {
                    TargetSlots& t = r.targets[n];
                    return objectOr(entry, dd, t.kind, [&](od::object o, int ddd) { return targetFields(o, ddd, t); });
                });
            });
    }
};

// ---- the report's rules, on the slots ----------------------------------------------------

struct Bad {
    std::string why;
};

const Value& field(const Value& v, const char* key) {
    if (v.kind == Kind::Missing) throw Bad{std::string("missing ") + key};
    return v;
}

// The object's keys (each given with the kind of its value), each present, and no other.
void exactKeys(Kind kind, const char* what, std::initializer_list<std::pair<const char*, Kind>> keys, int unknown) {
    if (kind != Kind::Object) throw Bad{std::string(what) + " is not an object"};
    for (const auto& [k, present] : keys)
        if (present == Kind::Missing) throw Bad{std::string("missing ") + k};
    if (unknown != 0) throw Bad{std::string("unknown key in ") + what};
}

std::string text(const Value& slot, const char* key, std::size_t maxBytes) {
    const Value& v = field(slot, key);
    if (v.kind != Kind::String) throw Bad{std::string(key) + " is not a string"};
    if (v.s.size() > maxBytes) throw Bad{std::string(key) + " is too long"};
    if (v.s.find('\0') != std::string_view::npos) throw Bad{std::string(key) + " holds a NUL"};
    return std::string(v.s);
}

long long integer(const Value& slot, const char* key, long long lo, long long hi) {
    const Value& v = field(slot, key);
    if (v.kind != Kind::Integer) throw Bad{std::string(key) + " is not an integer"};
    if (!v.negative && v.u > static_cast<unsigned long long>(hi)) throw Bad{std::string(key) + " is out of range"};
    const long long n = v.negative ? v.i : static_cast<long long>(v.u);
    if (n < lo || n > hi) throw Bad{std::string(key) + " is out of range"};
    return n;
}

double number(const Value& v, const char* key) {
    if (v.kind != Kind::Integer && v.kind != Kind::Float) throw Bad{std::string(key) + " is not a number"};
    const double d = v.kind == Kind::Float ? v.d
                     : v.negative          ? static_cast<double>(v.i)
                                           : static_cast<double>(v.u);
    if (!std::isfinite(d) || d < 0 || d > 1e9) throw Bad{std::string(key) + " is out of range"};
    return d;
}

// min, avg and max are numbers with at least one success and null without; jitter needs two.
std::optional<double> figure(const Value& slot, const char* key, bool present) {
    const Value& v = field(slot, key);
    if (!present) {
        if (v.kind != Kind::Null) throw Bad{std::string(key) + " must be null"};
        return std::nullopt;
    }
    return number(v, key);
}

Series series(const SeriesSlots& o, bool tcp) {
    if (tcp)
        exactKeys(o.kind, "tcp entry",
                  {{"port", o.port.kind}, {"sent", o.sent.kind}, {"ok", o.ok.kind}, {"min", o.min.kind},
                   {"avg", o.avg.kind}, {"max", o.max.kind}, {"jitter", o.jitter.kind}, {"err", o.err.kind}},
                  o.unknown);
    else
        exactKeys(o.kind, "ping",
                  {{"sent", o.sent.kind}, {"ok", o.ok.kind}, {"min", o.min.kind}, {"avg", o.avg.kind},
                   {"max", o.max.kind}, {"jitter", o.jitter.kind}, {"err", o.err.kind}},
                  o.unknown + (o.port.kind == Kind::Missing ? 0 : 1));   // a port is no key of a ping
    Series s;
    s.tcp = tcp;
    if (tcp) s.port = static_cast<int>(integer(o.port, "port", 1, 65535));
    s.sent = static_cast<int>(integer(o.sent, "sent", 0, kMaxAttempts));
    s.ok = static_cast<int>(integer(o.ok, "ok", 0, s.sent));
    s.minMs = figure(o.min, "min", s.ok >= 1);
    s.avgMs = figure(o.avg, "avg", s.ok >= 1);
    s.maxMs = figure(o.max, "max", s.ok >= 1);
    s.jitterMs = figure(o.jitter, "jitter", s.ok >= 2);
    s.err = text(o.err, "err", kErrMax);
    return s;
}

Target target(const TargetSlots& o) {
    exactKeys(o.kind, "target", {{"host", o.host.kind}, {"dns", o.dns.kind}, {"ping", o.ping.kind}, {"tcp", o.tcpKind}},
              o.unknown);
    Target t;
    t.host = text(o.host, "host", kHostMax);
    const DnsSlots& dns = o.dns;
    exactKeys(dns.kind, "dns", {{"ok", dns.ok.kind}, {"ms", dns.ms.kind}, {"ip", dns.ip.kind}, {"err", dns.err.kind}},
              dns.unknown);
    if (dns.ok.kind != Kind::Bool) throw Bad{"dns ok is not a boolean"};
    t.dnsOk = dns.ok.flag;
    t.dnsMs = number(field(dns.ms, "ms"), "ms");
    t.dnsIp = text(dns.ip, "ip", kIpMax);
    t.dnsErr = text(dns.err, "err", kErrMax);
    t.series.reserve(1 + o.tcpCount);
    t.series.push_back(series(o.ping, false));
    if (o.tcpKind != Kind::Array) throw Bad{"tcp is not an array"};
    if (o.tcpCount > kMaxPorts) throw Bad{"too many tcp entries"};
    for (std::size_t i = 0; i < o.tcpCount; ++i) t.series.push_back(series(o.tcp[i], true));
    return t;
}

void checkReport(const ReportSlots& r, Report& out) {
    exactKeys(r.kind, "report",
              {{"v", r.v.kind}, {"tool", r.tool.kind}, {"name", r.name.kind}, {"note", r.note.kind},
               {"os", r.os.kind}, {"localTime", r.localTime.kind}, {"tzMinutes", r.tzMinutes.kind},
               {"durationSec", r.durationSec.kind}, {"targets", r.targetsKind}},
              r.unknown);
    if (r.v.kind != Kind::Integer || r.v.negative || r.v.u != 1) throw Bad{"not version 1"};
    out.tool = text(r.tool, "tool", kToolMax);
    out.name = text(r.name, "name", kNameMax);
    out.note = text(r.note, "note", kNoteMax);
    out.os = text(r.os, "os", kOsMax);
    out.localTime = text(r.localTime, "localTime", kLocalTimeMax);
    out.tzMinutes = static_cast<int>(integer(r.tzMinutes, "tzMinutes", -24 * 60, 24 * 60));
    out.durationSec = number(field(r.durationSec, "durationSec"), "durationSec");
    if (r.targetsKind != Kind::Array) throw Bad{"targets is not an array"};
    if (r.targetsCount > kMaxTargets) throw Bad{"too many targets"};
    out.targets.reserve(r.targetsCount);
    for (std::size_t i = 0; i < r.targetsCount; ++i) out.targets.push_back(target(r.targets[i]));
}

// Each thread's parser and, for a body without room after it, the padded copy.
struct Reader {
    od::parser parser;
    std::string copy;
};

Reader& reader() {
    thread_local Reader r;
    return r;
}

}  // namespace

Validation validateReport(std::string_view body, std::size_t capacity) {
    Validation out;
    // The stored bytes must be plain JSON: a byte-order mark is refused, not skipped.
    if (body.substr(0, 3) == "\xef\xbb\xbf") {
        out.problem = "byte-order mark";
        return out;
    }
    // JSON never holds a raw NUL (a text escapes it).
    if (std::memchr(body.data(), '\0', body.size()) != nullptr) {
        out.problem = "NUL byte";
        return out;
    }
    // Spaces after the document are JSON's own and change nothing; the parser reads a lone
    // literal followed by them wrongly, so they are left out.
    std::string_view doc = body;
    while (!doc.empty() && (doc.back() == ' ' || doc.back() == '\t' || doc.back() == '\n' || doc.back() == '\r'))
        doc.remove_suffix(1);
    Reader& rd = reader();
    std::string_view padded = doc;
    std::size_t allocated = capacity;
    if (capacity < doc.size() + kBodyPadding) {
        rd.copy.reserve(doc.size() + kBodyPadding);
        rd.copy.assign(doc.data(), doc.size());
        padded = rd.copy;
        allocated = rd.copy.capacity();
    }
    ReportSlots slots;
    Walk walk(doc);
    od::document parsed;
    if (auto e = rd.parser.iterate(padded.data(), padded.size(), allocated).get(parsed)) {
        out.problem = std::string("syntax: ") + simdjson::error_message(e);
        return out;
    }
    if (!walk.report(parsed, slots)) {
        out.problem = std::move(walk.problem);
        return out;
    }
    try {
        checkReport(slots, out.report);
        out.ok = true;
    } catch (const Bad& bad) {
        out.problem = bad.why;
        out.report = Report{};
    } catch (const std::exception& e) {
        out.problem = e.what();
        out.report = Report{};
    }
    return out;
}

std::optional<Report> readStoredReport(std::string_view body) {
    Validation v = validateReport(body);
    if (!v.ok) return std::nullopt;
    return std::move(v.report);
}

}  // namespace receiver
