// The receiver's one-pass validator against the reference validator (same_verdict.h): the
// fuzzer's seed corpus and a bounded number of mutations of it, every value in every place
// of a report, and a table of byte-level cases. Same verdict, same reason, same fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "intake/validation.h"
#include "same_verdict.h"
#include "sample.h"

using receiver::validateReport;
using receiver::test::differsFromReference;

namespace {

// A body shown in a failure: printable ASCII as is, every other byte as \xNN, cut at 300.
std::string shown(std::string_view body) {
    std::ostringstream out;
    // The limit counts bytes of the body, not characters printed: 300 unprintable bytes give 1200
    // characters, four for each.
    for (std::size_t i = 0; i < body.size() && i < 300; ++i) {
        // Where plain char is signed, a byte such as 0xff would be negative, and c >> 4 would then
        // index before the digit string. As unsigned it is 255, which gives digits 15 and 15, so
        // \xff.
        const unsigned char c = static_cast<unsigned char>(body[i]);
        // A backslash is printable and goes out as is, so \xff in a message can be one raw byte or
        // four characters of the body.
        if (c >= 0x20 && c < 0x7f) out << c;
        else out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    if (body.size() > 300) out << "... (" << body.size() << " bytes)";
    return out.str();
}

// Compares both validators on body; returns false (and records the failure) when they differ.
bool agree(std::string_view body, const std::string& what) {
    // The result is a description of the first thing to look at in a failure; an empty string
    // means that the two verdicts agree.
    const std::string d = differsFromReference(body, validateReport(body));
    // EXPECT, not ASSERT: the failure is recorded and the caller goes on, so one run can show
    // several differing bodies.
    EXPECT_EQ(d, "") << what << ": " << shown(body);
    return d.empty();
}

std::vector<std::pair<std::string, std::string>> corpus() {
    std::vector<std::pair<std::string, std::string>> out;
    // A folder that can't be opened makes the iterator throw, which fails the test instead of
    // giving an empty corpus.
    for (const auto& entry : std::filesystem::directory_iterator(CORVANTIS_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        // An empty file inserts nothing and sets the stream's failbit, but str() still returns the
        // empty body, so it stays in the corpus.
        bytes << in.rdbuf();
        out.emplace_back(entry.path().filename().string(), bytes.str());
    }
    // The iterator's order is unspecified, and the mutation test draws from one random sequence
    // across all the seeds. Without the sort, the same seed could get other mutations on another
    // machine.
    std::sort(out.begin(), out.end());
    return out;
}

// Bytes a mutation puts in: JSON's own punctuation, digits and letters of its literals and
// numbers, escapes, and bytes that break UTF-8.
const std::string kInteresting = std::string("{}[],:\"\\ \t\r\n0123456789-+.eEtrufalsn/xu") + '\0' +
                                 "\x01\x1f\x7f\x80\xbf\xc0\xc3\xe6\xed\xef\xf0\xf4\xf8\xff";

// Numbers and values that each parser reads its own way, as raw JSON text.
const char* const kValues[] = {
    "0", "-0", "1", "-1", "2", "1.0", "-0.0", "0.5", "1e2", "1E2", "1e+2", "1E-2", "-1e-2", "0e0", "1e-999",
    "1e999", "-1e999", "1e308", "4.9e-324", "1000000000", "1000000000.0000001", "999999999.99999999999",
    "200", "201", "65535", "65536", "1440", "1441", "-1440", "-1441", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "123456789012345678901234567890", "01", "-", "1.", ".5", "+1", "1e", "0x10",
    "1e-99999999999999999999", "1e99999999999999999999", "NaN", "Infinity", "true", "false", "null", "nul", "truex", "\"\"", "\"x\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"",
    "\"\\ud800\"", "\"\\x\"", "\"\xe6\xb8\xac\"", "\"\xff\"", "[]", "{}", "[1]", "{\"a\":1}", "[[[[[[[[1]]]]]]]]",
    "{\"a\":1,\"a\":2}", "[1,]", "{\"a\":1,}",
};

// Every object of the document, by JSON pointer.
void objects(const nlohmann::ordered_json& j, const std::string& path, std::vector<std::string>& out) {
    // A parent comes before what it holds. For {"targets":[{"ping":{}}]} the paths are "" for the
    // root, then /targets/0, then /targets/0/ping; the array itself adds none. Keys go into the
    // path unescaped, so a key with / or ~ in it would give a wrong pointer.
    if (j.is_object()) {
        out.push_back(path);
        for (auto& [k, v] : j.items()) objects(v, path + "/" + k, out);
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) objects(j[i], path + "/" + std::to_string(i), out);
    }
}

// doc with the value at pointer (an object's key, which may be new) replaced by raw text.
std::string withRaw(nlohmann::ordered_json doc, const std::string& object, const std::string& key,
                    const std::string& raw) {
    // The library can't hold text such as 01 or [1,] as a value, so a marker string is stored
    // first and swapped for the raw text after the dump. doc is a by-value copy, so the caller's
    // document stays as it was.
    doc[nlohmann::ordered_json::json_pointer(object)][key] = "@@RAW@@";
    // Indent -1 writes no whitespace, and false leaves non-ASCII characters unescaped.
    std::string text = doc.dump(-1, ' ', false);
    // The 9 is the marker's seven characters and its two quotes, which must go too, or the raw
    // text would end up inside a string.
    return text.replace(text.find("\"@@RAW@@\""), 9, raw);
}

}  // namespace

TEST(ValidationReference, TheCorpusAndBoundedMutationsOfIt) {
    const auto seeds = corpus();
    // With a wrong or nearly empty folder the loop below would compare almost nothing and still
    // pass.
    ASSERT_GE(seeds.size(), 5u);
    // A fixed seed and a generator whose output the standard defines: the same corpus gives the
    // same mutations in each run, so a failure can be repeated. Adding a draw or a seed file
    // changes the mutations that follow it.
    std::mt19937 random(20261224);
    constexpr int kMutationsPerSeed = 6000;
    int accepted = 0, failures = 0;
    for (const auto& [name, seed] : seeds) {
        if (!agree(seed, name)) ++failures;
        if (validateReport(seed).ok) ++accepted;
        // The count of failures is shared by the seeds. Once it reaches 20 no more mutations are
        // made, but the remaining seeds are still compared unchanged.
        for (int n = 0; n < kMutationsPerSeed && failures < 20; ++n) {
            std::string body = seed;
            // One to three edits: a byte replaced, put in, taken out, or a span repeated.
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits; ++e) {
                // The position may equal the size, which lets an insertion append. Replacing and
                // erasing need an existing byte, so those cases test at < body.size() and
                // otherwise leave the body as it is.
                const std::size_t at = body.empty() ? 0 : random() % (body.size() + 1);
                const char c = kInteresting[random() % kInteresting.size()];
                switch (random() % 5) {
                    case 0: if (at < body.size()) body[at] = c; break;
                    case 1: body.insert(at, 1, c); break;
                    // Takes out one to four bytes; erase stops at the end of the body if fewer are
                    // left.
                    case 2: if (at < body.size()) body.erase(at, 1 + random() % 4); break;
                    case 3: {
                        const std::size_t from = random() % (body.size() + 1);
                        // Copies up to 39 bytes from one place to another, which can double keys,
                        // values or brackets. substr returns a string of its own, so inserting
                        // into the body it came from is fine, and from equal to the size gives an
                        // empty span.
                        body.insert(at, body.substr(from, random() % 40));
                        break;
                    }
                    default: if (at < body.size()) body[at] = static_cast<char>(random() & 0xff); break;
                }
            }
            const bool ok = agree(body, name + " mutated");
            if (!ok) ++failures;
            // Counted only where both validators agree, so a wrongly accepted body can't help to
            // reach the minimum below.
            if (ok && validateReport(body).ok) ++accepted;
        }
    }
    // The corpus holds real reports, and some mutations (a digit changed) keep them reports.
    EXPECT_GT(accepted, 100);
}

TEST(ValidationReference, EveryValueInEveryPlaceOfAReport) {
    // ordered_json keeps the keys in the sample's order; plain json would sort them, and the
    // bodies would no longer follow the sample.
    const auto original = nlohmann::ordered_json::parse(receiver::test::sampleReport());
    std::vector<std::string> places;
    objects(original, "", places);
    int cases = 0, accepted = 0;
    for (const std::string& object : places) {
        std::vector<std::string> keys;
        // The keys are collected before any case is built, so that "extra" can be added to the
        // list without touching the original.
        for (auto& [k, _] : original.at(nlohmann::ordered_json::json_pointer(object)).items()) keys.push_back(k);
        keys.push_back("extra");   // a key no report has
        for (const std::string& key : keys) {
            for (const char* raw : kValues) {
                const std::string body = withRaw(original, object, key, raw);
                agree(body, object + "/" + key + " = " + raw);
                accepted += validateReport(body).ok;
                ++cases;
            }
            // The key twice (its value, then another), and the key missing.
            nlohmann::ordered_json doc = original;
            // A reference into doc, not a copy: erasing the key through it below is what changes
            // the text that doc.dump() then gives.
            auto& parent = doc[nlohmann::ordered_json::json_pointer(object)];
            if (parent.contains(key)) {
                const std::string value = parent[key].dump();
                std::string twice = doc.dump(-1, ' ', false);
                // Key and value are written just as the compact dump writes them, so the pair can
                // be found as text. A JSON object can't hold a key twice, hence the edit on the
                // text: {"v":1, becomes {"v":1,"v":1, with the same value both times.
                const std::string needle = "\"" + key + "\":" + value;
                const auto at = twice.find(needle);
                if (at != std::string::npos) {
                    twice.insert(at, needle + ",");
                    agree(twice, object + "/" + key + " twice");
                }
                parent.erase(key);
                agree(doc.dump(-1, ' ', false), object + "/" + key + " missing");
                cases += 2;
            }
        }
    }
    // Both minimums guard the test itself: if the sample lost its objects or no value was
    // accepted, the comparisons could all agree and show little.
    EXPECT_GT(cases, 3000);
    EXPECT_GT(accepted, 100);   // the values that fit a place are accepted there
}

TEST(ValidationReference, BytesAndShapes) {
    const std::string good = receiver::test::sampleReport();
    const std::string name = "\"name\":\"";
    // The position just after the opening quote of the first name, so that inserted bytes become
    // the start of that text. It relies on the sample having no space around the colon.
    const auto namePos = good.find(name) + name.size();
    auto inName = [&](const std::string& bytes) { return std::string(good).insert(namePos, bytes); };
    // nested(2, "[", "]", "1") gives [[1]]; an empty close leaves the brackets open.
    auto nested = [](int levels, const char* open, const char* close, const char* inner) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += inner;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    // Position 1 is just after the report's opening brace, so the unknown key is met before the
    // real ones. raw may carry further pairs: 1,"extra":2 gives the key twice.
    auto extra = [&](const std::string& raw) { return std::string(good).insert(1, "\"extra\":" + raw + ","); };
    // body is a std::string because several bodies hold NUL bytes, at which a C string would end.
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"the sample", good},
        {"empty", ""},
        {"only spaces", "  \t\r\n"},
        {"spaces around", " \t\r\n" + good + " \t\r\n"},
        {"byte-order mark", "\xef\xbb\xbf" + good},
        {"byte-order mark after a space", " \xef\xbb\xbf" + good},
        {"NUL first", std::string(1, '\0') + good},
        {"NUL after", good + std::string(1, '\0')},
        {"NUL in a text", inName(std::string(1, '\0'))},
        {"escaped NUL in a text", inName("\\u0000")},
        {"escaped NUL in a key", std::string(good).insert(1, "\"a\\u0000\":1,")},
        {"invalid UTF-8 in a text", inName("\xff")},
        {"invalid UTF-8 in a key", std::string(good).insert(1, "\"\xff\":1,")},
        {"invalid UTF-8 between values", std::string(good).insert(1, "\xff")},
        {"truncated UTF-8", inName("\xe6\xb8")},
        {"overlong UTF-8", inName("\xc0\xaf")},
        {"UTF-16 surrogate as UTF-8", inName("\xed\xa0\x80")},
        {"beyond U+10FFFF", inName("\xf4\x90\x80\x80")},
        {"four-byte character", inName("\xf0\x9f\x98\x80")},
        {"escaped surrogate pair", inName("\\ud83d\\ude00")},
        {"lone escaped surrogate", inName("\\ud800")},
        {"low surrogate first", inName("\\udc00\\ud800")},
        {"escaped solidus and controls", inName("\\/\\b\\f\\n\\r\\t")},
        {"raw control character", inName("\x01")},
        {"raw DEL", inName("\x7f")},
        {"unclosed text", good.substr(0, namePos + 2)},
        {"escaped key", std::string(good).replace(1, 3, "\"\\u0076\"")},
        {"escaped key twice", std::string(good).insert(1, "\"\\u0076\":1,")},
        {"duplicate key", "{\"v\":1,\"v\":1" + good.substr(6)},
        {"duplicate unknown key", extra("1,\"extra\":2")},
        {"duplicate key, then invalid UTF-8", "{\"v\":1,\"v\":\"\xff\"}"},
        {"duplicate key, then trailing bytes", "{\"v\":1,\"v\":2} x"},
        {"too deep, then an unclosed text", nested(9, "[", "]", "\"x")},
        {"depth 8 in an unknown key", extra(nested(7, "[", "]", "1"))},
        {"depth 9 in an unknown key", extra(nested(8, "[", "]", "1"))},
        {"depth 9 of objects", extra(nested(8, "{\"a\":", "}", "1"))},
        {"arrays 8 deep", nested(8, "[", "]", "")},
        {"arrays 9 deep", nested(9, "[", "]", "")},
        {"depth bomb of arrays", nested(100000, "[", "]", "")},
        {"depth bomb of objects", nested(5000, "{\"a\":", "}", "1")},
        {"unbalanced", nested(20, "[", "", "")},
        {"too many closing", good + "}"},
        {"trailing bytes", good + "x"},
        {"a second document", good + "{}"},
        {"a second number", "1 2"},
        {"a lone number", "1"},
        {"a lone text", "\"x\""},
        {"a lone literal", "true"},
        {"a lone null", "null"},
        {"a lone broken literal", "nul"},
        {"a lone literal and spaces", "true\t\t\t"},
        {"a lone null between spaces", " null  "},
        {"a lone number and spaces", "1\t\t"},
        {"a lone number of a long exponent", "5e-99999999999999999999 "},
        {"a long exponent, then another number", "5e-99999999999999999999 2"},
        {"an array of reports", "[" + good + "]"},
        {"single quotes", "{'v':1}"},
        {"a comment", "/* */" + good},
        {"missing comma", std::string(good).replace(good.find(",\"tool\""), 1, " ")},
        {"missing colon", std::string(good).replace(good.find(":1,"), 1, " ")},
        {"trailing comma in an object", std::string(good).insert(good.size() - 1, ",")},
        {"trailing comma in an array", std::string(good).insert(good.rfind("]"), ",")},
        {"cut short", good.substr(0, good.size() - 1)},
        {"cut in a number", good.substr(0, good.find("37.4") + 2)},
        {"key without a value", "{\"v\"}"},
        {"NaN", std::string(good).replace(good.find("37.4"), 4, "NaN")},
        {"number too large", std::string(good).replace(good.find("37.4"), 4, "1e999")},
        {"huge integer in an unknown key", extra("123456789012345678901234567890")},
        {"huge number in an unknown key", extra("1e999")},
        {"five targets", [&] {
             auto d = nlohmann::ordered_json::parse(good);
             // The added entries are copies of the sample's own first target, so each is well
             // formed and only their number is unusual.
             for (int i = 0; i < 3; ++i) d["targets"].push_back(d["targets"][0]);
             return d.dump(-1, ' ', false);
         }()},
        {"nine tcp entries", [&] {
             auto d = nlohmann::ordered_json::parse(good);
             // t refers into d, so the entries added through it appear in the dump.
             auto& t = d["targets"][0]["tcp"];
             while (t.size() < 9) t.push_back(t[0]);
             return d.dump(-1, ' ', false);
         }()},
        {"five targets, the fifth not an object", [&] {
             auto d = nlohmann::ordered_json::parse(good);
             for (int i = 0; i < 3; ++i) d["targets"].push_back(d["targets"][0]);
             // A wrong type comes after the surplus of targets, so the reason depends on which the
             // validator reports first.
             d["targets"].push_back(1);
             return d.dump(-1, ' ', false);
         }()},
        {"a port in a ping", [&] {
             auto d = nlohmann::ordered_json::parse(good);
             d["targets"][0]["ping"]["port"] = 1;
             return d.dump(-1, ' ', false);
         }()},
        {"a port in a ping twice", std::string(good).insert(good.find("\"sent\":50"), "\"port\":1,\"port\":1,")},
    };
    for (const Case& c : cases) agree(c.body, c.what);
    // The reference's verdicts on a few of them, so that the table shows what it covers.
    EXPECT_TRUE(validateReport(good).ok);
    // The key is unknown as well as doubled; the duplicate is the reason given.
    EXPECT_EQ(validateReport(extra("1,\"extra\":2")).problem, "duplicate key extra");
    // The report's own object counts as a level: 8 arrays inside it make 9, one more than is
    // allowed. With 7 the depth is 8, and the reason becomes the unknown key.
    EXPECT_EQ(validateReport(extra(nested(8, "[", "]", "1"))).problem, "too deep");
    EXPECT_EQ(validateReport(extra(nested(7, "[", "]", "1"))).problem, "unknown key in report");
}

TEST(ValidationReference, ReadsInPlaceOrFromACopyAlike) {
    // A body with room after it is read where it is; one without is copied first. Bytes after
    // the body, whatever they are, change nothing.
    const std::string good = receiver::test::sampleReport();
    // Each of these would change the verdict or the reading if the validator took it as part of
    // the body, such as a second closing brace or a byte that is not UTF-8.
    for (const char* after : {"", "x", "}", "\"", "[", "\xff"}) {
        std::string buffer = good + after;
        // This must come before data() is taken, since reserve may move the buffer and leave the
        // view dangling.
        buffer.reserve(buffer.size() + receiver::kBodyPadding);
        // The view ends where the report ends, so the byte in after lies just beyond it, within
        // the spare room.
        const std::string_view body(buffer.data(), good.size());
        // The second argument is the room counted from the start of the body, not what is left
        // after it; the body starts at the buffer's start, so the capacity is that number.
        const auto inPlace = validateReport(body, buffer.capacity());
        const auto copied = validateReport(body);
        EXPECT_TRUE(inPlace.ok) << after << inPlace.problem;
        // Comparing the fields as well catches a text or number read differently though both calls
        // accept the report.
        EXPECT_EQ(receiver::test::reportDifference(inPlace.report, copied.report), "");
        EXPECT_EQ(differsFromReference(body, inPlace), "");
    }
}
