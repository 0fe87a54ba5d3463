#include "util/metrics.h"

#include <algorithm>
#include <cstdio>

#include "util/clock.h"

namespace receiver {

void Metrics::observeCommit(double seconds) {
    int i = 0;
    while (i < kBucketCount && seconds > kBuckets[i]) ++i;
    commitBucket[i]++;
    commitMicrosTotal += static_cast<std::uint64_t>(seconds * 1e6);
    commits++;
}

std::string Metrics::render() const {
    static const char* kReasons[] = {"invalid", "too_large", "rate_limited", "unavailable", "headers_too_large",
                                     "timeout", "malformed"};
    std::string out;
    char line[256];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    out += "# HELP corvantis_reports_accepted_total Reports stored and answered with a new receipt.\n"
           "# TYPE corvantis_reports_accepted_total counter\n";
    add("corvantis_reports_accepted_total %llu\n", static_cast<unsigned long long>(accepted.load()));
    out += "# HELP corvantis_reports_duplicate_total Retries answered with their first receipt.\n"
           "# TYPE corvantis_reports_duplicate_total counter\n";
    add("corvantis_reports_duplicate_total %llu\n", static_cast<unsigned long long>(duplicates.load()));
    out += "# HELP corvantis_reports_refused_total Uploads refused, by reason.\n"
           "# TYPE corvantis_reports_refused_total counter\n";
    for (int i = 0; i < static_cast<int>(Refusal::Count); ++i)
        add("corvantis_reports_refused_total{reason=\"%s\"} %llu\n", kReasons[i],
            static_cast<unsigned long long>(refused[i].load()));
    out += "# HELP corvantis_requests_total HTTP requests answered.\n# TYPE corvantis_requests_total counter\n";
    add("corvantis_requests_total %llu\n", static_cast<unsigned long long>(requests.load()));
    out += "# HELP corvantis_open_connections Connections open now.\n# TYPE corvantis_open_connections gauge\n";
    add("corvantis_open_connections %lld\n", static_cast<long long>(openConnections.load()));
    out += "# HELP corvantis_connections_refused_total Connections closed at once: over the cap, overall or "
           "per address.\n# TYPE corvantis_connections_refused_total counter\n";
    add("corvantis_connections_refused_total %llu\n", static_cast<unsigned long long>(connectionsRefused.load()));
    out += "# HELP corvantis_queue_depth Reports waiting for their commit.\n# TYPE corvantis_queue_depth gauge\n";
    add("corvantis_queue_depth %lld\n", static_cast<long long>(queueDepth.load()));
    out += "# HELP corvantis_commit_failures_total Commits that failed (answered 503).\n"
           "# TYPE corvantis_commit_failures_total counter\n";
    add("corvantis_commit_failures_total %llu\n", static_cast<unsigned long long>(commitFailures.load()));
    out += "# HELP corvantis_commit_seconds Time of one group commit.\n# TYPE corvantis_commit_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (int i = 0; i < kBucketCount; ++i) {
        cumulative += commitBucket[i].load();
        add("corvantis_commit_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i],
            static_cast<unsigned long long>(cumulative));
    }
    cumulative += commitBucket[kBucketCount].load();
    add("corvantis_commit_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
    add("corvantis_commit_seconds_sum %.6f\n", static_cast<double>(commitMicrosTotal.load()) / 1e6);
    add("corvantis_commit_seconds_count %llu\n", static_cast<unsigned long long>(commits.load()));
    out += "# HELP corvantis_alerts_sent_total Alert messages delivered (answered 2xx).\n"
           "# TYPE corvantis_alerts_sent_total counter\n";
    add("corvantis_alerts_sent_total %llu\n", static_cast<unsigned long long>(alertsSent.load()));
    out += "# HELP corvantis_alerts_failed_total Alert messages given up on.\n"
           "# TYPE corvantis_alerts_failed_total counter\n";
    add("corvantis_alerts_failed_total %llu\n", static_cast<unsigned long long>(alertsFailed.load()));
    out += "# HELP corvantis_alerts_waiting Alert messages in the outbox waiting for delivery.\n"
           "# TYPE corvantis_alerts_waiting gauge\n";
    add("corvantis_alerts_waiting %lld\n", static_cast<long long>(alertsWaiting.load()));
    if (!version.empty()) {
        std::string label;
        for (char ch : version) {
            if (ch == '"' || ch == '\\') label += '\\';
            label += ch;
        }
        out += "# HELP corvantis_build_info The program's version and the schema version of its store.\n"
               "# TYPE corvantis_build_info gauge\n";
        out += "corvantis_build_info{version=\"" + label + "\",schema=\"" + std::to_string(schemaVersion) + "\"} 1\n";
    }
    if (const std::int64_t bytes = storeBytes.load(); bytes >= 0) {
        out += "# HELP corvantis_store_bytes Size of the store on disk (SQLite: the file and its log; PostgreSQL: "
               "the database).\n# TYPE corvantis_store_bytes gauge\n";
        add("corvantis_store_bytes %lld\n", static_cast<long long>(bytes));
    }
    out += "# HELP corvantis_index_pending Stored reports waiting for the indexer (the desk's figures lack them).\n"
           "# TYPE corvantis_index_pending gauge\n";
    add("corvantis_index_pending %lld\n", static_cast<long long>(indexPending.load()));
    const std::int64_t oldest = indexOldestQueuedMs.load();
    const double lag = oldest > 0 ? static_cast<double>(std::max<std::int64_t>(0, nowMs() - oldest)) / 1000.0 : 0.0;
    out += "# HELP corvantis_index_lag_seconds Time since the oldest report waiting for the indexer was stored "
           "(0 when none waits).\n# TYPE corvantis_index_lag_seconds gauge\n";
    add("corvantis_index_lag_seconds %.3f\n", lag);
    out += "# HELP corvantis_indexed_total Reports whose desk data this receiver's indexer derived.\n"
           "# TYPE corvantis_indexed_total counter\n";
    add("corvantis_indexed_total %llu\n", static_cast<unsigned long long>(indexed.load()));
    return out;
}

}  // namespace receiver
