// Counters for GET /metrics, in the Prometheus text format.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace receiver {

enum class Refusal { Invalid, TooLarge, RateLimited, Unavailable, HeadersTooLarge, Timeout, Malformed, Count };

struct Metrics {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> duplicates{0};
    std::atomic<std::uint64_t> refused[static_cast<int>(Refusal::Count)]{};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::int64_t> openConnections{0};
    std::atomic<std::uint64_t> connectionsRefused{0};   // over the cap, overall or per address
    std::atomic<std::int64_t> queueDepth{0};
    std::atomic<std::uint64_t> commits{0};
    std::atomic<std::uint64_t> commitFailures{0};
    // Commit latency histogram, in seconds.
    static constexpr double kBuckets[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
    static constexpr int kBucketCount = sizeof kBuckets / sizeof kBuckets[0];
    std::atomic<std::uint64_t> commitBucket[kBucketCount + 1]{};
    std::atomic<std::uint64_t> commitMicrosTotal{0};
    // The indexer: reports it derived, and its queue as last read (the oldest report's queued
    // time, 0 when none): the lag on /metrics is the time since then.
    std::atomic<std::uint64_t> indexed{0};
    std::atomic<std::int64_t> indexPending{0};
    std::atomic<std::int64_t> indexOldestQueuedMs{0};

    // The build (corvantis_build_info): set once before serving.
    std::string version;
    int schemaVersion = 0;
    // The store's size on disk in bytes (SQLite: its file and its log; PostgreSQL: the
    // database), refreshed while serving; -1 until first measured (then not shown).
    std::atomic<std::int64_t> storeBytes{-1};

    // Alerts: messages this receiver delivered and marked failed, and the outbox's waiting
    // messages (every receiver's) as last counted.
    std::atomic<std::uint64_t> alertsSent{0};
    std::atomic<std::uint64_t> alertsFailed{0};
    std::atomic<std::int64_t> alertsWaiting{0};

    // The incidents' evaluator: per game host and series, the last window's figures of every
    // network together (labels host and series only), and the open incidents as last read
    // (-1 until read).
    struct SeriesFigures {
        std::string host, series;      // series: dns, icmp, tcp/PORT
        std::int64_t reports = 0;
        double lossShare = 0;          // reports with loss or failure (the lookup: failed lookups), 0..1
        std::optional<double> p95Ms;
    };
    void setSeriesFigures(std::vector<SeriesFigures> figures);
    std::atomic<std::int64_t> openIncidents{-1};

    void refuse(Refusal r) { refused[static_cast<int>(r)]++; }
    void observeCommit(double seconds);
    std::string render() const;

private:
    mutable std::mutex seriesMu_;
    std::vector<SeriesFigures> series_;
};

}  // namespace receiver
