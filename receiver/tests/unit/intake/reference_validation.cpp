// The tests' reference validator: the receiver's rules on a whole document built by nlohmann
// (refusing duplicate keys and deep nesting while it is built), then checked field by field.
// The receiver's one-pass validator must equal it in verdict, reason and fields.
#include "reference_validation.h"

#include <cmath>
#include <utility>
#include <initializer_list>
#include <nlohmann/json.hpp>

namespace receiver::reference {
namespace {

using nlohmann::json;

// The deepest report is five levels (document, targets, target, tcp, series); a little room.
constexpr std::size_t kMaxDepth = 8;
constexpr int kMaxTargets = 4;
constexpr int kMaxPorts = 8;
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

// Builds the document while refusing duplicate keys and deep nesting; the parser itself
// refuses invalid UTF-8, lone surrogates and trailing bytes.
class Builder : public nlohmann::json_sax<json> {
public:
    json root;
    std::string problem;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary value"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { stack_.pop_back(); return true; }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { stack_.pop_back(); return true; }
    bool key(string_t& k) override {
        if (stack_.back()->contains(k)) return fail("duplicate key " + k);
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(std::string("syntax: ") + e.what());
    }

private:
    std::vector<json*> stack_;
    std::string key_;
    bool started_ = false;

    bool fail(std::string why) {
        if (problem.empty()) problem = std::move(why);
        return false;
    }
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            started_ = true;
            return &root;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        json& slot = (*parent)[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& v) {
        if (stack_.size() >= kMaxDepth) return fail("too deep");
        stack_.push_back(place(std::move(v)));
        return true;
    }
};

struct Bad {
    std::string why;
};

const json& field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Bad{std::string("missing ") + key};
    return *it;
}

void exactKeys(const json& object, const char* what, std::initializer_list<const char*> keys) {
    if (!object.is_object()) throw Bad{std::string(what) + " is not an object"};
    for (const char* k : keys) field(object, k);
    if (object.size() != keys.size()) throw Bad{std::string("unknown key in ") + what};
}

std::string text(const json& object, const char* key, std::size_t maxBytes) {
    const json& v = field(object, key);
    if (!v.is_string()) throw Bad{std::string(key) + " is not a string"};
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > maxBytes) throw Bad{std::string(key) + " is too long"};
    if (s.find('\0') != std::string::npos) throw Bad{std::string(key) + " holds a NUL"};
    return s;
}

long long integer(const json& object, const char* key, long long lo, long long hi) {
    const json& v = field(object, key);
    long long n;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi))
            throw Bad{std::string(key) + " is out of range"};
        n = v.get<long long>();
    } else {
        throw Bad{std::string(key) + " is not an integer"};
    }
    if (n < lo || n > hi) throw Bad{std::string(key) + " is out of range"};
    return n;
}

double number(const json& v, const char* key) {
    if (!v.is_number()) throw Bad{std::string(key) + " is not a number"};
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d > 1e9) throw Bad{std::string(key) + " is out of range"};
    return d;
}

double number(const json& object, const char* key, bool) { return number(field(object, key), key); }

// min, avg and max are numbers with at least one success and null without; jitter needs two.
std::optional<double> figure(const json& object, const char* key, bool present) {
    const json& v = field(object, key);
    if (!present) {
        if (!v.is_null()) throw Bad{std::string(key) + " must be null"};
        return std::nullopt;
    }
    return number(v, key);
}

Series series(const json& object, bool tcp) {
    if (tcp)
        exactKeys(object, "tcp entry", {"port", "sent", "ok", "min", "avg", "max", "jitter", "err"});
    else
        exactKeys(object, "ping", {"sent", "ok", "min", "avg", "max", "jitter", "err"});
    Series s;
    s.tcp = tcp;
    if (tcp) s.port = static_cast<int>(integer(object, "port", 1, 65535));
    s.sent = static_cast<int>(integer(object, "sent", 0, kMaxAttempts));
    s.ok = static_cast<int>(integer(object, "ok", 0, s.sent));
    s.minMs = figure(object, "min", s.ok >= 1);
    s.avgMs = figure(object, "avg", s.ok >= 1);
    s.maxMs = figure(object, "max", s.ok >= 1);
    s.jitterMs = figure(object, "jitter", s.ok >= 2);
    s.err = text(object, "err", kErrMax);
    return s;
}

Target target(const json& object) {
    exactKeys(object, "target", {"host", "dns", "ping", "tcp"});
    Target t;
    t.host = text(object, "host", kHostMax);
    const json& dns = field(object, "dns");
    exactKeys(dns, "dns", {"ok", "ms", "ip", "err"});
    const json& ok = field(dns, "ok");
    if (!ok.is_boolean()) throw Bad{"dns ok is not a boolean"};
    t.dnsOk = ok.get<bool>();
    t.dnsMs = number(dns, "ms", true);
    t.dnsIp = text(dns, "ip", kIpMax);
    t.dnsErr = text(dns, "err", kErrMax);
    t.series.push_back(series(field(object, "ping"), false));
    const json& tcp = field(object, "tcp");
    if (!tcp.is_array()) throw Bad{"tcp is not an array"};
    if (tcp.size() > static_cast<std::size_t>(kMaxPorts)) throw Bad{"too many tcp entries"};
    for (const json& entry : tcp) t.series.push_back(series(entry, true));
    return t;
}

}  // namespace

Validation validateReport(std::string_view body) {
    Validation out;
    // The parser would skip a byte-order mark; the stored bytes must be plain JSON.
    if (body.substr(0, 3) == "\xef\xbb\xbf") {
        out.problem = "byte-order mark";
        return out;
    }
    // JSON never holds a raw NUL (a text escapes it), and the parser takes one for the end of
    // its input: whatever came after it would be stored unread.
    if (body.find('\0') != std::string_view::npos) {
        out.problem = "NUL byte";
        return out;
    }
    Builder builder;
    bool parsed = false;
    try {
        parsed = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        builder.problem = std::string("syntax: ") + e.what();
    }
    if (!parsed) {
        out.problem = builder.problem.empty() ? "not JSON" : builder.problem;
        return out;
    }
    try {
        const json& doc = builder.root;
        exactKeys(doc, "report",
                  {"v", "tool", "name", "note", "os", "localTime", "tzMinutes", "durationSec", "targets"});
        const json& v = field(doc, "v");
        if (!v.is_number_integer() || v.get<long long>() != 1) throw Bad{"not version 1"};
        Report& r = out.report;
        r.tool = text(doc, "tool", kToolMax);
        r.name = text(doc, "name", kNameMax);
        r.note = text(doc, "note", kNoteMax);
        r.os = text(doc, "os", kOsMax);
        r.localTime = text(doc, "localTime", kLocalTimeMax);
        r.tzMinutes = static_cast<int>(integer(doc, "tzMinutes", -24 * 60, 24 * 60));
        r.durationSec = number(doc, "durationSec", true);
        const json& targets = field(doc, "targets");
        if (!targets.is_array()) throw Bad{"targets is not an array"};
        if (targets.size() > static_cast<std::size_t>(kMaxTargets)) throw Bad{"too many targets"};
        for (const json& t : targets) r.targets.push_back(target(t));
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

}  // namespace receiver::reference
