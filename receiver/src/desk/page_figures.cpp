// Numbers, shares, levels and labels as the desk's pages write them.
#include "desk/page_figures.h"

#include <cstdio>

namespace receiver {

// The replace handler matters because the default one throws on ill-formed UTF-8, and one bad name
// would then cost the whole page.
std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// fmt must take exactly one double; anything else is undefined behaviour. Text beyond 63
// characters is cut.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string msText(const std::optional<double>& v) { return v ? format("%.1f", *v) : std::string("—"); }
std::string pctText(double share) { return format("%.1f %%", share * 100.0); }
std::string exact(const std::optional<double>& v) { return v ? format("%.9g", *v) : std::string(); }

// Both limits are exclusive, and bad is tested first. With warn 5 and bad 10, 5 is good, 10 is
// warn and 10.1 is bad.
std::string level(double value, double warn, double bad) {
    if (value > bad) return "bad";
    if (value > warn) return "warn";
    return "good";
}

std::string seriesLabel(const std::string& kind, int port) {
    return kind == "tcp" ? "TCP " + std::to_string(port) : std::string("Ping");
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

}  // namespace receiver
