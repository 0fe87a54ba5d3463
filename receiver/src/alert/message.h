// An alert's message in each format: the event's own document (version 1, the "json" format,
// also what the outbox keeps of an event) and the Discord and Slack payloads made from it,
// each within its service's documented limits.
#pragma once

#include <cstddef>
#include <string>

#include "alert/event.h"

namespace receiver {

// The formats an alert posts in.
enum class AlertFormat { Discord, Slack, Json };
const char* formatName(AlertFormat format);
bool formatOf(const std::string& text, AlertFormat& format);

// The event as its version-1 document (UTF-8 JSON, keys as the administrators' guide lists
// them). eventOf reads one back; false when text is not such a document.
std::string eventDocument(const AlertEvent& event);
bool eventOf(const std::string& document, AlertEvent& event);

// The body posted for the event in format: the document itself (json), with "id" (the
// message's Idempotency-Key) and "link" (the incident on the desk; "" when deskUrl is empty)
// added; an embed (discord); blocks (slack). Texts longer than a limit are cut at a
// character boundary and end with "…".
std::string messageBody(const AlertEvent& event, AlertFormat format, const std::string& messageId,
                        const std::string& deskUrl);

// The incident's page on the desk: deskUrl with one "/" then desk/incidents/ID ("" when
// deskUrl is empty or there is no incident).
std::string incidentLink(const std::string& deskUrl, std::int64_t incidentId);

// text cut to at most maxChars Unicode characters (never inside one), its last one "…" when cut.
std::string cutText(const std::string& text, std::size_t maxChars);
std::size_t charCount(const std::string& text);

}  // namespace receiver
