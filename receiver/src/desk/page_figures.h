// Figures and text as the desk's pages write them: numbers, shares, levels against the
// thresholds, series labels. Pure functions: any thread; never throw but std::bad_alloc.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace receiver {

// JSON in one line, ill-formed UTF-8 replaced (for the charts' data in a page).
std::string dumped(const nlohmann::json& j);

// One number through printf's fmt ("%.1f").
std::string format(const char* fmt, double v);
std::string msText(const std::optional<double>& v);   // "12.3", or "—" for none
std::string pctText(double share);                    // 0.123 as "12.3 %"
std::string exact(const std::optional<double>& v);    // "%.9g" for a sortable cell; "" for none

// "good", "warn" or "bad" of a value against its two thresholds.
std::string level(double value, double warn, double bad);

// "TCP 443" for kind "tcp", else "Ping".
std::string seriesLabel(const std::string& kind, int port);

std::string joined(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace receiver
