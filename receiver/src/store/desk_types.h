// What the administrators' desk asks of the store: accounts, sessions, the filtered list
// and the overview's figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/location.h"

namespace receiver {

struct DeskSession {
    std::string idHash;      // SHA-256 hex of the cookie's value
    std::string user;
    std::string csrf;
    std::int64_t createdMs = 0;
    std::int64_t expiresMs = 0;
};

struct DeskQuery {
    std::optional<std::int64_t> fromMs, toMs;   // received time, from inclusive, to exclusive
    std::string name, note, host, os;           // empty: no filter (each contained, case ignored)
    std::optional<std::int64_t> asn;            // the sender's autonomous system (indexed reports only)
    std::string country;                        // the sender's country, ISO 3166-1 alpha-2; empty: any
    bool onlyLoss = false;                      // some series lost a packet or a connect
    bool onlyFailures = false;                  // a lookup failed or a series has an error
    std::optional<std::int64_t> beforeMs, beforeId;   // cursor: strictly older than this
    // Worst loss first (then newest first; reports without a measured series last) instead of
    // newest first; the cursor then also holds the last row's worst loss (beforeLoss: -1 for none).
    bool byLoss = false;
    std::optional<double> beforeLoss;
    int limit = 50;
    bool withBody = false;                      // the rows carry the stored report's bytes too
};

struct DeskRow {
    std::int64_t id = 0;
    std::string receipt;
    std::int64_t receivedMs = 0;
    std::string name, note, os, localTime;
    int tzMinutes = 0;
    double durationSec = 0;
    std::vector<std::string> hosts;
    std::optional<double> worstLoss;   // 0..1 over the measured series
    bool failed = false;
    bool lookupFailed = false;         // a target's lookup failed: that host was not reached at all
    std::string sender;                // the address the report came from (after the trusted proxies)
    std::optional<Network> network;    // the sender's network; none until the report is indexed
    std::string body;                  // the stored bytes, with DeskQuery::withBody
};

// One target host and port: icmp with port 0 is the echo series.
struct DeskFigures {
    std::string host, kind;
    int port = 0;
    std::int64_t hour = 0;             // hours since 1970 (UTC); 0 in the totals
    std::int64_t reports = 0;          // measured series (sent > 0)
    std::int64_t withLoss = 0;         // of those, the ones that lost anything
    std::int64_t lookupFailed = 0;     // reports of the host whose lookup failed (nothing measured)
    std::optional<double> medianAvgMs, p95AvgMs, medianLoss;
};

struct DeskCount {
    std::string key;                   // the hour, the system text or the offset in minutes
    std::int64_t count = 0;
};

struct DeskOverview {
    std::vector<DeskFigures> totals, hourly;
    std::vector<DeskCount> perHour, byOs, byTz;
    std::int64_t reports = 0;
};

}  // namespace receiver
