// The validator against a real report and a table of everything that must be refused.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "sample.h"
#include "intake/validation.h"

using nlohmann::json;
using receiver::validateReport;
using receiver::test::sampleReport;

namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false); }

// The path of every object of the document, so that the table covers each key.
void objects(const json& j, const std::string& path, std::vector<std::string>& out) {
    if (j.is_object()) {
        out.push_back(path);
        for (auto& [k, v] : j.items()) objects(v, path + "/" + k, out);
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) objects(j[i], path + "/" + std::to_string(i), out);
    }
}

json wrongTypeFor(const json& v) {
    if (v.is_string()) return 5;
    if (v.is_number()) return "5";
    if (v.is_boolean()) return 1;
    if (v.is_array()) return json::object();
    if (v.is_object()) return json::array();
    return "x";   // null
}

}  // namespace

TEST(Validation, AcceptsTheReportOfThePlayersProgram) {
    auto v = validateReport(sampleReport());
    ASSERT_TRUE(v.ok) << v.problem;
    EXPECT_EQ(v.report.name, "小明");
    EXPECT_EQ(v.report.note, "晚上九點後\"卡頓\"");
    EXPECT_EQ(v.report.tzMinutes, 480);
    ASSERT_EQ(v.report.targets.size(), 2u);
    const auto& t = v.report.targets[0];
    EXPECT_EQ(t.host, "game.velmora.example");
    ASSERT_EQ(t.series.size(), 3u);
    EXPECT_FALSE(t.series[0].tcp);
    EXPECT_EQ(t.series[2].port, 10141);
    EXPECT_FALSE(t.series[2].jitterMs.has_value());
    EXPECT_DOUBLE_EQ(*t.series[0].avgMs, 35.2);
    EXPECT_FALSE(v.report.targets[1].dnsOk);
}

TEST(Validation, AcceptsNoTargetsAndTargetsWithoutPorts) {
    json doc = json::parse(sampleReport());
    doc["targets"][0]["tcp"] = json::array();
    EXPECT_TRUE(validateReport(dump(doc)).ok);
    doc["targets"] = json::array();
    EXPECT_TRUE(validateReport(dump(doc)).ok);
}

TEST(Validation, RefusesEachMissingKeyEachWrongTypeAndEachUnknownKey) {
    const json original = json::parse(sampleReport());
    json probe = original;
    std::vector<std::string> all;
    objects(original, "", all);
    int cases = 0;
    for (const std::string& path : all) {
        json* object = &probe.at(json::json_pointer(path));
        std::vector<std::string> keys;
        for (auto& [k, _] : object->items()) keys.push_back(k);
        for (const std::string& key : keys) {
            const json saved = (*object)[key];
            object->erase(key);
            EXPECT_FALSE(validateReport(dump(probe)).ok) << "missing " << path << "/" << key;
            (*object)[key] = wrongTypeFor(saved);
            EXPECT_FALSE(validateReport(dump(probe)).ok) << "wrong type " << path << "/" << key;
            (*object)[key] = saved;
            cases += 2;
        }
        (*object)["extra"] = 1;
        EXPECT_FALSE(validateReport(dump(probe)).ok) << "unknown key in " << path;
        object->erase("extra");
        ASSERT_EQ(probe, original);
    }
    EXPECT_GT(cases, 80);
}

TEST(Validation, TextWidthsAreBytesAndHeldAtTheirLimits) {
    struct Case {
        std::function<json&(json&)> at;
        const char* key;
        std::size_t maxBytes;
    };
    const Case cases[] = {
        {[](json& d) -> json& { return d; }, "name", 127},
        {[](json& d) -> json& { return d; }, "note", 399},
        {[](json& d) -> json& { return d; }, "os", 199},
        {[](json& d) -> json& { return d; }, "localTime", 63},
        {[](json& d) -> json& { return d; }, "tool", 63},
        {[](json& d) -> json& { return d["targets"][0]; }, "host", 255},
        {[](json& d) -> json& { return d["targets"][0]["dns"]; }, "ip", 45},
        {[](json& d) -> json& { return d["targets"][0]["dns"]; }, "err", 63},
        {[](json& d) -> json& { return d["targets"][0]["ping"]; }, "err", 63},
        {[](json& d) -> json& { return d["targets"][0]["tcp"][1]; }, "err", 63},
    };
    for (const Case& c : cases) {
        json doc = json::parse(sampleReport());
        // Three-byte characters and ASCII padding: the limit counts bytes, not characters.
        std::string fits(c.maxBytes % 3, 'a');
        while (fits.size() < c.maxBytes) fits += "測";
        c.at(doc)[c.key] = fits;
        EXPECT_TRUE(validateReport(dump(doc)).ok) << c.key << " at " << c.maxBytes;
        c.at(doc)[c.key] = fits + "a";
        EXPECT_FALSE(validateReport(dump(doc)).ok) << c.key << " over " << c.maxBytes;
    }
}

TEST(Validation, RefusesCountsAndFiguresThatDoNotAddUp) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    const Case cases[] = {
        {"five targets", [](json& d) { for (int i = 0; i < 3; ++i) d["targets"].push_back(d["targets"][0]); }},
        {"nine tcp entries", [](json& d) { auto& t = d["targets"][0]["tcp"]; while (t.size() < 9) t.push_back(t[0]); }},
        {"version 2", [](json& d) { d["v"] = 2; }},
        {"version 1.0", [](json& d) { d["v"] = 1.0; }},
        {"ok above sent", [](json& d) { d["targets"][0]["ping"]["ok"] = 51; }},
        {"negative sent", [](json& d) { d["targets"][0]["ping"]["sent"] = -1; }},
        {"sent above 200", [](json& d) { d["targets"][0]["ping"]["sent"] = 201; }},
        {"fractional sent", [](json& d) { d["targets"][0]["ping"]["sent"] = 50.5; }},
        {"port 0", [](json& d) { d["targets"][0]["tcp"][0]["port"] = 0; }},
        {"port 65536", [](json& d) { d["targets"][0]["tcp"][0]["port"] = 65536; }},
        {"null min with successes", [](json& d) { d["targets"][0]["ping"]["min"] = nullptr; }},
        {"null jitter with two successes", [](json& d) { d["targets"][0]["ping"]["jitter"] = nullptr; }},
        {"a figure without successes", [](json& d) { d["targets"][1]["ping"]["avg"] = 1.0; }},
        {"jitter with one success", [](json& d) { d["targets"][0]["tcp"][1]["jitter"] = 0.0; }},
        {"negative time", [](json& d) { d["targets"][0]["dns"]["ms"] = -1.0; }},
        {"time zone beyond a day", [](json& d) { d["tzMinutes"] = 1441; }},
        {"huge integer", [](json& d) { d["tzMinutes"] = 18446744073709551615ULL; }},
        {"a document that is an array", [](json& d) { d = json::array({d}); }},
        {"a target that is a string", [](json& d) { d["targets"][0] = "x"; }},
        {"a tcp entry that is a number", [](json& d) { d["targets"][0]["tcp"][0] = 1; }},
    };
    for (const Case& c : cases) {
        json doc = json::parse(sampleReport());
        c.change(doc);
        EXPECT_FALSE(validateReport(dump(doc)).ok) << c.what;
    }
}

TEST(Validation, RefusesMalformedBytes) {
    const std::string good = sampleReport();
    const std::string at = "\"name\":\"";
    const auto namePos = good.find(at) + at.size();
    auto inName = [&](const std::string& bytes) { return std::string(good).insert(namePos, bytes); };
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty", ""},
        {"the empty object a buffer without storage sends", "{}"},
        {"invalid UTF-8 byte", inName("\xff")},
        {"truncated UTF-8 sequence", inName("\xe6\xb8")},
        {"overlong encoding", inName("\xc0\xaf")},
        {"UTF-16 surrogate as UTF-8", inName("\xed\xa0\x80")},
        {"lone escaped surrogate", inName("\\ud800")},
        {"raw control character", inName("\x01")},
        {"NUL escaped into a text", inName("\\u0000")},
        {"trailing bytes", good + "x"},
        {"a NUL byte and anything after the document", good + std::string(1, '\0') + std::string(60000, 'x')},
        {"a NUL byte alone after the document", good + std::string(1, '\0')},
        {"a NUL byte between two values", std::string(good).insert(good.find(",\"tool\""), std::string(1, '\0'))},
        {"a raw NUL byte in a text", inName(std::string(1, '\0'))},
        {"a second document", good + "{}"},
        {"byte-order mark", "\xef\xbb\xbf" + good},
        {"cut short", good.substr(0, good.size() - 1)},
        {"duplicate key", "{\"v\":1,\"v\":1" + good.substr(6)},
        {"duplicate nested key", std::string(good).insert(good.find("\"sent\":50"), "\"sent\":50,")},
        {"depth bomb of arrays", std::string(100000, '[') + std::string(100000, ']')},
        {"depth bomb of objects", [] { std::string s; for (int i = 0; i < 5000; ++i) s += "{\"a\":"; s += "1"; for (int i = 0; i < 5000; ++i) s += "}"; return s; }()},
        {"single quotes", "{'v':1}"},
        {"NaN", std::string(good).replace(good.find("37.4"), 4, "NaN")},
        {"number too large", std::string(good).replace(good.find("37.4"), 4, "1e999")},
    };
    for (const Case& c : cases) EXPECT_FALSE(validateReport(c.body).ok) << c.what;
    EXPECT_TRUE(validateReport(good).ok);
}
