// The alerts' messages: the Discord and Slack payloads within the services' documented limits
// for events with very long texts, cut at character boundaries; the version-1 document read
// back; the masked address; sealing with the key file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "alert/message.h"
#include "alert/secrets.h"

using namespace receiver;
using nlohmann::json;

namespace {

std::size_t chars(const json& v) { return v.is_string() ? charCount(v.get<std::string>()) : 0; }

// Valid UTF-8 throughout: a cut never splits a character.
bool wholeUtf8(const std::string& s) {
    std::int32_t i = 0, c = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

AlertEvent longEvent(const std::string& filler) {
    AlertEvent e;
    e.kind = AlertKind::Open;
    e.host = repeat(filler, 3000);
    e.series = "tcp/" + repeat(filler, 500);
    e.scope.wholeHost = false;
    e.scope.asn = 3462;
    e.scope.asName = repeat(filler, 5000);
    e.scope.country = "TW";
    e.sinceMs = 1798243200000;
    e.untilMs = 1798246800000;
    e.players = 1234;
    e.networks = 56;
    e.figures = {0.42, 0.02, 180.5, 60.0};
    e.incidentId = 77;
    return e;
}

// Fillers whose characters take 1, 3 and 4 bytes, and ones that the formats escape.
const std::vector<std::string> kFillers = {"a", "網", "😀", "<&>", "*_~`|"};

TEST(AlertMessage, DiscordEmbedKeepsEveryLimitForVeryLongTexts) {
    for (const std::string& filler : kFillers) {
        SCOPED_TRACE(filler);
        const std::string body = messageBody(longEvent(filler), AlertFormat::Discord, "k-1", "https://desk_ops.example/");
        ASSERT_TRUE(wholeUtf8(body));
        const json doc = json::parse(body);
        ASSERT_LE(doc.at("embeds").size(), 10u);
        std::size_t total = 0;
        for (const json& e : doc["embeds"]) {
            EXPECT_LE(chars(e.at("title")), 256u);
            EXPECT_LE(chars(e.at("description")), 4096u);
            EXPECT_LE(chars(e.at("footer").at("text")), 2048u);
            EXPECT_LE(e.at("fields").size(), 25u);
            total += chars(e["title"]) + chars(e["description"]) + chars(e["footer"]["text"]);
            for (const json& f : e["fields"]) {
                EXPECT_LE(chars(f.at("name")), 256u);
                EXPECT_LE(chars(f.at("value")), 1024u);
                EXPECT_GT(chars(f["value"]), 0u);
                total += chars(f["name"]) + chars(f["value"]);
            }
            const std::string link = "https://desk_ops.example/desk/incidents/77";
            EXPECT_EQ(e.value("url", ""), link);
            bool linked = false;   // as a field too, not escaped as markdown
            for (const json& f : e["fields"]) linked = linked || f["value"] == link;
            EXPECT_TRUE(linked);
        }
        EXPECT_LE(total, 6000u);
        EXPECT_GT(total, 3000u);   // cut to the limits, not emptied
    }
}

TEST(AlertMessage, SlackBlocksKeepEveryLimitForVeryLongTexts) {
    for (const std::string& filler : kFillers) {
        SCOPED_TRACE(filler);
        const std::string body = messageBody(longEvent(filler), AlertFormat::Slack, "k-1", "https://desk.example");
        ASSERT_TRUE(wholeUtf8(body));
        const json doc = json::parse(body);
        const json& blocks = doc.at("blocks");
        ASSERT_LE(blocks.size(), 50u);
        EXPECT_LE(chars(doc.at("text")), 3000u);
        bool linked = false;
        for (const json& b : blocks) {
            const std::string type = b.at("type");
            if (type == "header") {
                EXPECT_LE(chars(b.at("text").at("text")), 150u);
            }
            if (type == "section" && b.contains("text")) {
                EXPECT_LE(chars(b["text"]["text"]), 3000u);
                linked = linked || b["text"]["text"].get<std::string>().find("https://desk.example/desk/incidents/77") !=
                                       std::string::npos;
            }
            if (type == "section" && b.contains("fields")) {
                EXPECT_LE(b["fields"].size(), 10u);
                for (const json& f : b["fields"]) EXPECT_LE(chars(f.at("text")), 2000u);
            }
            if (type == "context") {
                for (const json& el : b.at("elements")) EXPECT_LE(chars(el.at("text")), 3000u);
            }
            // Slack's mrkdwn: the player's and the database's texts never open a link or a mention.
            // (a header is plain text, which Slack shows as it is)
            const std::string shown = b.dump();
            if (filler == "<&>" && type != "header") {
                EXPECT_EQ(shown.find("<&>"), std::string::npos) << shown.substr(0, 200);
            }
        }
        EXPECT_TRUE(linked);
    }
}

TEST(AlertMessage, CutStopsAtACharacterAndMarksIt) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"}, {"abcd", 3, "ab…"}, {"網路異常", 3, "網路…"}, {"😀😀😀", 2, "😀…"}, {"網", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cutText(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(AlertMessage, TheDocumentReadsBackAsTheEvent) {
    const AlertEvent e = longEvent("網");
    AlertEvent back;
    ASSERT_TRUE(eventOf(eventDocument(e), back));
    EXPECT_EQ(back.host, e.host);
    EXPECT_EQ(back.scope.asName, e.scope.asName);
    EXPECT_EQ(back.scope.asn, 3462);
    EXPECT_EQ(back.sinceMs, e.sinceMs);
    EXPECT_EQ(back.untilMs, e.untilMs);
    EXPECT_EQ(back.figures.p95Ms, e.figures.p95Ms);
    EXPECT_EQ(back.incidentId, 77);
    const json body = json::parse(messageBody(e, AlertFormat::Json, "key-9", "https://desk.example/"));
    EXPECT_EQ(body.at("version"), 1);
    EXPECT_EQ(body.at("id"), "key-9");
    EXPECT_EQ(body.at("link"), "https://desk.example/desk/incidents/77");
    EXPECT_EQ(body.at("kind"), "open");
    for (const char* bad : {"", "{}", "{\"version\":2}", "[1]"}) EXPECT_FALSE(eventOf(bad, back)) << bad;
}

TEST(AlertSecrets, AnAddressIsShownOnlyUpToItsHost) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://discord.example/api/webhooks/123/SECRET", "https://discord.example/***"},
        {"http://127.0.0.1:8080/hook?token=SECRET", "http://127.0.0.1:8080/***"},
        {"https://user:SECRET@hooks.example/x", "https://hooks.example/***"},
        {"https://hooks.example", "https://hooks.example/***"},
        {"SECRET", "***"},
        {"https:///SECRET", "***"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskedUrl(c.url), c.shown) << c.url;
}

TEST(AlertSecrets, SealedTextOpensOnlyWithItsKeyFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("receiver-alert-key-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "alert.key").string();
    EXPECT_THROW(AlertKey::load(path, false), AlertKeyError);
    const AlertKey key = AlertKey::load(path, true);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = "https://hooks.example/SECRET-PATH";
    const std::string sealed = key.seal(secret);
    EXPECT_EQ(sealed.find("SECRET"), std::string::npos);
    EXPECT_NE(sealed, key.seal(secret));   // a fresh nonce each time
    EXPECT_EQ(AlertKey::load(path, true).open(sealed), secret);   // the same file, read again
    fs::remove(path);
    const AlertKey other = AlertKey::load(path, true);
    EXPECT_THROW(other.open(sealed), AlertKeyError);
    std::string changed = sealed;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_THROW(key.open(changed), AlertKeyError);
    fs::remove_all(dir);
}

}  // namespace
