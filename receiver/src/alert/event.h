// What an alert tells the administrators: an incident opened, grown or resolved (or a test
// message), and the figures behind it. One event becomes one message per configured alert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace receiver {

enum class AlertKind { Open, Escalate, Resolve, Test };

// Whom the event is about: the whole host, or one sender's network of it.
struct AlertScope {
    bool wholeHost = true;
    std::int64_t asn = 0;         // the network's AS number (0: unknown)
    std::string asName;           // as the location database names it
    std::string country;          // ISO 3166-1 alpha-2, "" when none
};

// The figures as the evaluator judged them; a figure not known is left empty.
struct AlertFigures {
    std::optional<double> share;        // share of the series with loss or failure, 0..1
    std::optional<double> usualShare;   // its usual level
    std::optional<double> p95Ms;        // 95th percentile of the averages
    std::optional<double> usualP95Ms;   // its usual level
};

struct AlertEvent {
    AlertKind kind = AlertKind::Test;
    std::string host;             // the game's host
    std::string series;           // "dns", "icmp" or "tcp/PORT"
    AlertScope scope;
    std::int64_t sinceMs = 0;     // when the incident began
    std::optional<std::int64_t> untilMs;   // when it ended (resolve)
    std::int64_t players = 0;     // distinct senders affected
    std::int64_t networks = 0;    // networks affected
    AlertFigures figures;
    std::int64_t incidentId = 0;  // 0: none (a test message)
    std::string alertName;        // a test message: the alert it tests
};

// "open", "escalate", "resolve", "test"; kindOf: false for any other text.
const char* kindName(AlertKind kind);
bool kindOf(const std::string& text, AlertKind& kind);

}  // namespace receiver
