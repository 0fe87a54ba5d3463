// The fields of an accepted report that the store keeps for searching, beside its bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace receiver {

struct Series {
    bool tcp = false;
    int port = 0;                      // 0 for the echo series
    int sent = 0;
    int ok = 0;
    std::optional<double> minMs, avgMs, maxMs, jitterMs;
    std::string err;
};

struct Target {
    std::string host;
    bool dnsOk = false;
    double dnsMs = 0;
    std::string dnsIp;
    std::string dnsErr;
    std::vector<Series> series;        // the echo series first, then one per port
};

struct Report {
    std::string tool;
    std::string name;
    std::string note;
    std::string os;
    std::string localTime;
    int tzMinutes = 0;
    double durationSec = 0;
    std::vector<Target> targets;
};

}  // namespace receiver
