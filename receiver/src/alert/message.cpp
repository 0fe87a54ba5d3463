// The alert's texts in Traditional Chinese, the version-1 document, and the Discord embed and
// Slack blocks made from them within the services' limits.
#include "alert/message.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "util/clock.h"

namespace receiver {
namespace {

using nlohmann::json;

// Discord's documented limits of an embed, and of all embeds of a message together.
constexpr std::size_t kDiscordTitle = 256, kDiscordDescription = 4096, kDiscordFields = 25, kDiscordFieldName = 256,
                      kDiscordFieldValue = 1024, kDiscordFooter = 2048, kDiscordTotal = 6000;
// Slack's documented limits: blocks of a message, a header's text, a section's text, the
// fields of a section and each field's text.
constexpr std::size_t kSlackBlocks = 50, kSlackHeader = 150, kSlackSection = 3000, kSlackFields = 10,
                      kSlackField = 2000, kSlackFallback = 3000;

// The length of the UTF-8 sequence that begins with lead (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    // Tested from the longest lead down, because a four-byte lead passes the lower bounds as well.
    // The first byte of "主", 0xe4, falls through to the second test and gives 3.
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

// Each character of text, as a view of its bytes.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        // The length is capped at the bytes left, so a sequence cut short at the end of text
        // yields a shorter last piece and i never passes the end.
        const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// text with escape(character) for each character, cut so that the result (counted in
// characters, "…" included) is at most maxChars.
std::string escapedCut(const std::string& text, std::size_t maxChars,
                       const std::function<std::string(const std::string&)>& escape) {
    // Escaping comes before counting, so the limit holds for the text as sent. Each character and
    // its escape form one piece that is kept or dropped whole, so a cut never splits an "&amp;".
    const auto chars = characters(text);
    std::vector<std::string> pieces;
    std::size_t total = 0;
    for (const auto& c : chars) {
        // An empty escape function (callers pass nullptr) leaves the character as it is.
        pieces.push_back(escape ? escape(c) : c);
        total += charCount(pieces.back());
    }
    if (total <= maxChars) {
        std::string out;
        for (const auto& p : pieces) out += p;
        return out;
    }
    // This must come before the loop: maxChars is unsigned, so maxChars - 1 would wrap to a huge
    // value for 0.
    if (maxChars == 0) return "";
    std::string out;
    std::size_t used = 0;
    for (const auto& p : pieces) {
        const std::size_t n = charCount(p);
        // One character is held back for the "…". With slackEscape, "a&b" and maxChars 6, the
        // pieces count 1, 5 and 1, which is 7 and too long; "a" fits, "&amp;" would make 6 against
        // the 5 allowed, and the result is "a…".
        if (used + n > maxChars - 1) break;
        out += p;
        used += n;
    }
    return out + "…";
}

// Slack reads these three as control characters in mrkdwn text. "|" passes unchanged, so slackBody
// replaces it itself inside a link.
std::string slackEscape(const std::string& c) {
    if (c == "&") return "&amp;";
    if (c == "<") return "&lt;";
    if (c == ">") return "&gt;";
    return c;
}

std::string discordEscape(const std::string& c) {
    // The size test lets multi-byte characters through untouched. Each escape adds one character:
    // "a_b" becomes "a\_b" and counts as 4 against the limit.
    if (c.size() == 1 && std::string("\\*_~`|>#[]()").find(c[0]) != std::string::npos) return "\\" + c;
    return c;
}

std::string percent(double share) {
    char buf[32];
    // The share is a fraction, so 0.123 gives "12.3%".
    std::snprintf(buf, sizeof buf, "%.1f%%", share * 100.0);
    return buf;
}

std::string millis(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
    return buf;
}

std::string utcText(std::int64_t ms) {
    std::string t = isoTime(ms);   // 2026-12-24T20:19:28.123Z
    // Fixed positions in isoTime's text: 10 characters of date, then 8 of time from position 11,
    // which drops the "T", the milliseconds and the "Z". The example above becomes "2026-12-24
    // 20:19:28 UTC".
    return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

const char* kindText(AlertKind k) {
    switch (k) {
    case AlertKind::Open: return "事件開始";
    case AlertKind::Escalate: return "事件擴大";
    case AlertKind::Resolve: return "事件結束";
    case AlertKind::Test: return "測試訊息";
    }
    return "";
}

// One message's texts before any format: its title, its description and its named fields.
struct Texts {
    std::string title, description, footer;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::string scopeText(const AlertScope& s) {
    if (s.wholeHost) return "整個主機（所有網路）";
    // An unknown AS number still lets the name and country follow. With number 64500, name
    // "Example" and country "TW" the text is "AS64500 Example（TW）"; with number 0 it starts with
    // "未知網路" instead.
    std::string out = s.asn > 0 ? "AS" + std::to_string(s.asn) : std::string("未知網路");
    if (!s.asName.empty()) out += " " + s.asName;
    if (!s.country.empty()) out += "（" + s.country + "）";
    return out;
}

Texts textsOf(const AlertEvent& e, const std::string& messageId, const std::string& link) {
    Texts t;
    // A test message gets no fields at all, so its host, figures, times and link are ignored here.
    // The formats below must therefore cope with an empty field list.
    if (e.kind == AlertKind::Test) {
        t.title = std::string(kindText(e.kind)) + "：警報「" + e.alertName + "」";
        t.description = "這是 Corvantis 接收器送出的測試訊息。收到這則訊息，代表這個警報的網址與格式設定正確。";
    } else {
        t.title = std::string(kindText(e.kind)) + "：" + e.host + " " + e.series;
        t.description = "範圍：" + scopeText(e.scope) + "\n受影響玩家 " + std::to_string(e.players) + " 人、網路 " +
                        std::to_string(e.networks) + " 個。";
        t.fields.push_back({"主機", e.host});
        t.fields.push_back({"項目", e.series});
        t.fields.push_back({"範圍", scopeText(e.scope)});
        t.fields.push_back({"開始", utcText(e.sinceMs)});
        // Decided by the value and not by the kind: any event that carries an end time shows it.
        if (e.untilMs) t.fields.push_back({"結束", utcText(*e.untilMs)});
        t.fields.push_back({"受影響玩家", std::to_string(e.players) + " 人"});
        t.fields.push_back({"受影響網路", std::to_string(e.networks) + " 個"});
        const AlertFigures& f = e.figures;
        // The usual level appears only in brackets behind a known figure, as in "12.3%（平常 1.0%）";
        // a usual level without its figure is not shown.
        if (f.share)
            t.fields.push_back({"遺失或失敗比例", percent(*f.share) + (f.usualShare ? "（平常 " + percent(*f.usualShare) + "）" : "")});
        if (f.p95Ms)
            t.fields.push_back({"p95", millis(*f.p95Ms) + (f.usualP95Ms ? "（平常 " + millis(*f.usualP95Ms) + "）" : "")});
        if (e.incidentId > 0) t.fields.push_back({"事件編號", "#" + std::to_string(e.incidentId)});
        // The name "桌面" also serves as a marker: discordBody leaves this field's value unescaped
        // and slackBody skips the field. Change the name in all three places together.
        if (!link.empty()) t.fields.push_back({"桌面", link});
    }
    t.footer = "Corvantis 接收器・訊息 " + messageId;
    return t;
}

int colourOf(AlertKind k) {
    switch (k) {
    case AlertKind::Open: return 0xd93025;
    case AlertKind::Escalate: return 0xb3261e;
    case AlertKind::Resolve: return 0x188038;
    case AlertKind::Test: return 0x1a73e8;
    }
    return 0;
}

// Works in two stages: each text is first cut to its own limit, then the embed as a whole is
// brought under the total. The description and the field values are escaped; title, names and
// footer are not.
json discordBody(const AlertEvent& e, const Texts& t, const std::string& link) {
    std::string title = escapedCut(t.title, kDiscordTitle, nullptr);
    std::string description = escapedCut(t.description, kDiscordDescription, discordEscape);
    std::string footer = escapedCut(t.footer, kDiscordFooter, nullptr);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : t.fields) {
        if (fields.size() == kDiscordFields) break;
        // The link stays as it is, so that Discord makes it a link.
        const bool isLink = name == "桌面";
        fields.push_back({escapedCut(name, kDiscordFieldName, nullptr),
                          escapedCut(value, kDiscordFieldValue, isLink ? nullptr : discordEscape)});
    }
    // The whole embed within its total: the longest text gives way first, one at a time.
    for (;;) {
        std::size_t total = charCount(title) + charCount(description) + charCount(footer);
        for (const auto& [n, v] : fields) total += charCount(n) + charCount(v);
        if (total <= kDiscordTotal) break;
        // The comparisons are strict, so on equal lengths the description gives way first. Field
        // names are counted in the total but are not candidates for cutting.
        std::string* longest = &description;
        for (auto& f : fields)
            if (charCount(f.second) > charCount(*longest)) longest = &f.second;
        if (charCount(footer) > charCount(*longest)) longest = &footer;
        if (charCount(title) > charCount(*longest)) longest = &title;
        // Takes the whole excess from the longest text if it can: with a total of 6500 and a
        // description of 4096, the description is cut to 3596. At least one character stays, so a
        // shorter text may not cover the excess and the loop goes round again.
        const std::size_t n = charCount(*longest);
        *longest = cutText(*longest, n - std::min(n - 1, total - kDiscordTotal));
    }
    // The embed's time is the end of the incident when known, otherwise its beginning.
    json embed = {{"title", title}, {"description", description}, {"color", colourOf(e.kind)},
                  {"footer", {{"text", footer}}}, {"timestamp", isoTime(e.untilMs ? *e.untilMs : e.sinceMs)}};
    // A test event has no incident time; the value built above would come from a sinceMs that
    // means nothing.
    if (e.kind == AlertKind::Test) embed.erase("timestamp");
    // Discord turns the embed's title into a link to this url.
    if (!link.empty()) embed["url"] = link;
    json list = json::array();
    for (const auto& [n, v] : fields) list.push_back({{"name", n}, {"value", v}, {"inline", true}});
    if (!list.empty()) embed["fields"] = list;
    // The empty parse list tells Discord to resolve no mentions, so text such as "@everyone" in a
    // host or network name notifies nobody.
    return {{"username", "Corvantis"}, {"embeds", json::array({embed})}, {"allowed_mentions", {{"parse", json::array()}}}};
}

json slackBody(const Texts& t, const std::string& link) {
    json blocks = json::array();
    // The header is plain_text, which Slack does not read as mrkdwn, so its title goes unescaped,
    // unlike the texts below.
    blocks.push_back({{"type", "header"}, {"text", {{"type", "plain_text"}, {"text", escapedCut(t.title, kSlackHeader, nullptr)}}}});
    std::string description = t.description;
    blocks.push_back({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", escapedCut(description, kSlackSection, slackEscape)}}}});
    json fields = json::array();
    for (const auto& [name, value] : t.fields) {
        if (name == "桌面") continue;   // the link is a block of its own
        // A full section is flushed only when another field arrives. A resolved incident with both
        // figures and an id makes exactly ten fields without the link, which still fit in one
        // section.
        if (fields.size() == kSlackFields) {
            if (blocks.size() + 3 > kSlackBlocks) break;
            blocks.push_back({{"type", "section"}, {"fields", fields}});
            fields = json::array();
        }
        // The limit covers name and value together. For "主機" the head is 5 characters with its two
        // asterisks and line break, leaving 1995 for the value. Cutting the name to 100 keeps the
        // subtraction below from wrapping.
        const std::string head = "*" + escapedCut(name, 100, slackEscape) + "*\n";
        fields.push_back({{"type", "mrkdwn"}, {"text", head + escapedCut(value, kSlackField - charCount(head), slackEscape)}});
    }
    if (!fields.empty()) blocks.push_back({{"type", "section"}, {"fields", fields}});
    if (!link.empty()) {
        std::string url;
        // In Slack's <url|label> form the first "|" ends the address, so one inside the link is
        // percent-encoded.
        for (const auto& c : characters(link)) url += (c == "|" ? "%7C" : slackEscape(c));
        blocks.push_back({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", cutText("<" + url + "|在桌面上查看事件>", kSlackSection)}}}});
    }
    blocks.push_back({{"type", "context"}, {"elements", json::array({{{"type", "mrkdwn"}, {"text", escapedCut(t.footer, kSlackSection, slackEscape)}}})}});
    // Beside blocks, Slack uses the top-level text as the fallback, for example in notifications.
    return {{"text", escapedCut(t.title, kSlackFallback, slackEscape)}, {"blocks", blocks}};
}

// An unknown figure is written as null, so its key is still there for eventOf, which requires it;
// numberOf turns null back into an empty figure.
json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

std::optional<double> numberOf(const json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

}  // namespace

std::size_t charCount(const std::string& text) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "主機" has six bytes and
    // counts 2.
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

std::string cutText(const std::string& text, std::size_t maxChars) { return escapedCut(text, maxChars, nullptr); }

const char* kindName(AlertKind k) {
    switch (k) {
    case AlertKind::Open: return "open";
    case AlertKind::Escalate: return "escalate";
    case AlertKind::Resolve: return "resolve";
    case AlertKind::Test: return "test";
    }
    return "";
}

bool kindOf(const std::string& text, AlertKind& kind) {
    // Compares with kindName, so the spelling lives in one place, but a new kind must also be
    // added to this list. On false, kind is left unchanged.
    for (AlertKind k : {AlertKind::Open, AlertKind::Escalate, AlertKind::Resolve, AlertKind::Test})
        if (text == kindName(k)) {
            kind = k;
            return true;
        }
    return false;
}

const char* formatName(AlertFormat f) {
    switch (f) {
    case AlertFormat::Discord: return "discord";
    case AlertFormat::Slack: return "slack";
    case AlertFormat::Json: return "json";
    }
    return "";
}

bool formatOf(const std::string& text, AlertFormat& format) {
    for (AlertFormat f : {AlertFormat::Discord, AlertFormat::Slack, AlertFormat::Json})
        if (text == formatName(f)) {
            format = f;
            return true;
        }
    return false;
}

std::string incidentLink(const std::string& deskUrl, std::int64_t incidentId) {
    if (deskUrl.empty() || incidentId <= 0) return "";
    // All trailing slashes go, so a deskUrl with none, one or several gives the same link.
    std::string base = deskUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/desk/incidents/" + std::to_string(incidentId);
}

std::string eventDocument(const AlertEvent& e) {
    // eventOf requires these keys by name: a network scope always carries asn, name and country,
    // even when they are 0 or empty.
    json scope = e.scope.wholeHost ? json{{"type", "host"}}
                                   : json{{"type", "network"}, {"asn", e.scope.asn}, {"name", e.scope.asName},
                                          {"country", e.scope.country}};
    // This document is also read back by eventOf, so unknown values are written as null and not
    // left out. The title is for readers only; eventOf ignores it.
    json doc = {{"version", 1},
                {"kind", kindName(e.kind)},
                {"title", textsOf(e, "", "").title},
                {"host", e.host},
                {"series", e.series},
                {"scope", scope},
                {"since", e.kind == AlertKind::Test ? json(nullptr) : json(isoTime(e.sinceMs))},
                {"until", e.untilMs ? json(isoTime(*e.untilMs)) : json(nullptr)},
                {"players", e.players},
                {"networks", e.networks},
                {"figures",
                 {{"share", optionalNumber(e.figures.share)},
                  {"usual_share", optionalNumber(e.figures.usualShare)},
                  {"p95_ms", optionalNumber(e.figures.p95Ms)},
                  {"usual_p95_ms", optionalNumber(e.figures.usualP95Ms)}}},
                {"incident", e.incidentId > 0 ? json(e.incidentId) : json(nullptr)}};
    if (e.kind == AlertKind::Test) doc["alert"] = e.alertName;
    // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
    // throw and no document would be made.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool eventOf(const std::string& document, AlertEvent& e) {
    // The event is filled in step by step, so after false it may hold a mix of old and new values
    // and must not be used. A missing key or a wrong type throws from at() or get() and ends in
    // the catch below.
    try {
        const json doc = json::parse(document);
        if (doc.at("version") != 1 || !kindOf(doc.at("kind").get<std::string>(), e.kind)) return false;
        e.host = doc.at("host").get<std::string>();
        e.series = doc.at("series").get<std::string>();
        const json& scope = doc.at("scope");
        // Clears what the caller's event held before, so a host scope does not keep an old
        // network's number or name.
        e.scope = AlertScope{};
        if (scope.at("type") == "network") {
            e.scope.wholeHost = false;
            e.scope.asn = scope.at("asn").get<std::int64_t>();
            e.scope.asName = scope.at("name").get<std::string>();
            e.scope.country = scope.at("country").get<std::string>();
        }
        e.sinceMs = 0;
        // at() comes first on purpose: it throws for a missing key, whereas operator[] on a const
        // document requires the key to exist. A null, as in a test event, leaves 0.
        if (doc.at("since").is_string() && !parseTime(doc["since"].get<std::string>(), e.sinceMs)) return false;
        e.untilMs.reset();
        if (std::int64_t until = 0; doc.at("until").is_string()) {
            if (!parseTime(doc["until"].get<std::string>(), until)) return false;
            e.untilMs = until;
        }
        e.players = doc.at("players").get<std::int64_t>();
        e.networks = doc.at("networks").get<std::int64_t>();
        const json& f = doc.at("figures");
        // Filled by position, so the order must match the members of AlertFigures.
        e.figures = {numberOf(f.at("share")), numberOf(f.at("usual_share")), numberOf(f.at("p95_ms")),
                     numberOf(f.at("usual_p95_ms"))};
        e.incidentId = doc.at("incident").is_number() ? doc["incident"].get<std::int64_t>() : 0;
        // Only test documents have this key, hence a default in place of at().
        e.alertName = doc.value("alert", "");
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

std::string messageBody(const AlertEvent& e, AlertFormat format, const std::string& messageId,
                        const std::string& deskUrl) {
    const std::string link = incidentLink(deskUrl, e.incidentId);
    const Texts t = textsOf(e, messageId, link);
    json body;
    switch (format) {
    case AlertFormat::Json:
        // Starts from the same document that eventDocument makes for the outbox, so the posted
        // keys cannot drift from the stored ones; only id and link are added.
        body = json::parse(eventDocument(e));
        body["id"] = messageId;
        body["link"] = link;
        break;
    case AlertFormat::Discord: body = discordBody(e, t, link); break;
    case AlertFormat::Slack: body = slackBody(t, link); break;
    }
    // The Discord and Slack bodies hold the event's raw texts, so invalid bytes are replaced here
    // too.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace receiver
