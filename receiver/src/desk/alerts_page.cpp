// The alerts page: what is configured and what the outbox did, newest first.
#include "desk/alerts_page.h"

#include "desk/desk_pages.h"
#include "desk/replies.h"

namespace receiver {
namespace {

// Any state other than sent or failed reads as still to be delivered.
const char* stateText(const std::string& state) {
    if (state == "sent") return "已送達";
    if (state == "failed") return "失敗";
    return "待送";
}

// A kind outside the three incident steps is shown as a test message.
const char* kindText(const std::string& kind) {
    if (kind == "open") return "事件開始";
    if (kind == "escalate") return "事件擴大";
    if (kind == "resolve") return "事件結束";
    return "測試";
}

// Builds one table for the template, used for both the failed and the newest messages. Rows keep
// the order the outbox gave; the "empty" flag is set beside them so that the template can tell an
// empty table.
PageData section(const std::string& id, const std::string& heading, const std::vector<OutboxMessage>& rows,
                 const Config& c) {
    PageData s;
    s.set("id", id);
    s.set("heading", heading);
    s.set("empty", rows.empty());
    PageData list{PageData::type::list};
    for (const OutboxMessage& m : rows) {
        PageData r;
        r.set("id", std::to_string(m.id));
        r.set("alert", m.alertName);
        r.set("kind", kindText(m.kind));
        r.set("created", deskTime(m.createdMs, c.deskUtcOffsetMin));
        r.set("state", stateText(m.state));
        // Only "waiting" is amber, so a state unknown here reads as waiting but gets no colour.
        r.set("stateClass", m.state == "failed" ? "bad" : m.state == "waiting" ? "warn" : "");
        r.set("attempts", std::to_string(m.attempts));
        r.set("result", m.lastResult);
        // doneMs is optional and is read only when present; a message not yet finished shows a
        // dash.
        r.set("done", m.doneMs ? deskTime(*m.doneMs, c.deskUtcOffsetMin) : std::string("—"));
        list.push_back(r);
    }
    s.set("rows", list);
    return s;
}

}  // namespace

// Each outbox call may throw, and nothing here catches it, so the caller must handle a store
// failure. Rendering starts only after all reads, so a failure leaves no half-made page.
DeskResponse alertsPage(const Config& c, AlertOutbox& outbox, const std::optional<DeskSession>& session) {
    PageData d;
    const OutboxCounts counts = outbox.counts();
    d.set("offset", offsetText(c.deskUtcOffsetMin));
    d.set("waiting", std::to_string(counts.waiting));
    d.set("sent", std::to_string(counts.sent));
    d.set("failed", std::to_string(counts.failed));
    const auto alerts = outbox.alerts();
    d.set("noAlerts", alerts.empty());
    PageData list{PageData::type::list};
    for (const AlertTarget& t : alerts) {
        PageData r;
        r.set("name", t.name);
        r.set("format", t.format);
        r.set("url", t.urlShown);
        // The page tells only whether a secret exists; the sealed value itself is not handed to
        // the template.
        r.set("signed", t.secretSealed.empty() ? "無" : "有");
        r.set("created", deskTime(t.createdMs, c.deskUtcOffsetMin));
        list.push_back(r);
    }
    d.set("alerts", list);
    PageData sections{PageData::type::list};
    // The flag selects the failed messages for the first table; both tables are capped by the same
    // deskRows.
    sections.push_back(section("failed", "失敗的訊息", outbox.recent(c.alert.deskRows, true), c));
    sections.push_back(section("recent", "最近的訊息", outbox.recent(c.alert.deskRows, false), c));
    d.set("sections", sections);
    return html(200, chrome(session, "警報", "alerts"), renderTemplate("alerts.mustache", d));
}

}  // namespace receiver
