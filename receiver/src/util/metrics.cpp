/*
 * Counts what the receiver does and turns the figures into the Prometheus text format.
 * observeCommit() sorts a commit's time into a histogram, setSeriesFigures() replaces the table of
 * per-host figures, and render() writes all of it into one string. The single figures are atomics
 * that render() loads one after another without a common lock, so a page may mix values from
 * slightly different moments. The table is a vector and is guarded by seriesMu_, both when it is
 * replaced and when it is read.
 */
#include "util/metrics.h"

#include <algorithm>
#include <cstdio>

#include "util/clock.h"

namespace receiver {

// Counts the commit in one bucket, the first whose bound is not below its time; render() does the
// adding up. A time equal to a bound belongs to that bound's bucket, as the format's "le" (less or
// equal) asks. A time above all bounds leaves i at kBucketCount, the extra last slot, which
// render() adds for +Inf.
void Metrics::observeCommit(double seconds) {
    int i = 0;
    while (i < kBucketCount && seconds > kBuckets[i]) ++i;
    commitBucket[i]++;
    // The sum is kept in whole microseconds, so that it can be an integer counter; the fraction is
    // cut off. 0.0025 s adds 2500, and render() divides by 1e6 to get seconds again.
    commitMicrosTotal += static_cast<std::uint64_t>(seconds * 1e6);
    commits++;
}

std::string Metrics::render() const {
    // Indexed by Refusal's value: the names must stand in the enum's order, and a new Refusal
    // needs its name here, or the loop below reads past the end of the array.
    static const char* kReasons[] = {"invalid", "too_large", "rate_limited", "unavailable", "headers_too_large",
                                     "timeout", "malformed"};
    std::string out;
    char line[256];
    // Formats one short sample line. snprintf cuts what does not fit into the 256 bytes, newline
    // included, so HELP texts and labels of free length are appended to out directly instead.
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
    // A reason that has not occurred yet is written too, with 0, so its series exists from the
    // first scrape.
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
    // The format wants each bucket to include all smaller ones, while commitBucket holds separate
    // counts. Counts of 3, 2 and 0 are written as 3, 5 and 5; one slower commit in the last slot
    // then makes +Inf 6.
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
            // A quote or backslash in a label value must be escaped, or it would end the value
            // early or change the character after it.
            if (ch == '"' || ch == '\\') label += '\\';
            label += ch;
        }
        out += "# HELP corvantis_build_info The program's version and the schema version of its store.\n"
               "# TYPE corvantis_build_info gauge\n";
        out += "corvantis_build_info{version=\"" + label + "\",schema=\"" + std::to_string(schemaVersion) + "\"} 1\n";
    }
    // A negative size means that there is no figure: the metric is left out, where a 0 would read
    // as an empty store.
    if (const std::int64_t bytes = storeBytes.load(); bytes >= 0) {
        out += "# HELP corvantis_store_bytes Size of the store on disk (SQLite: the file and its log; PostgreSQL: "
               "the database).\n# TYPE corvantis_store_bytes gauge\n";
        add("corvantis_store_bytes %lld\n", static_cast<long long>(bytes));
    }
    out += "# HELP corvantis_index_pending Stored reports waiting for the indexer (the desk's figures lack them).\n"
           "# TYPE corvantis_index_pending gauge\n";
    add("corvantis_index_pending %lld\n", static_cast<long long>(indexPending.load()));
    const std::int64_t oldest = indexOldestQueuedMs.load();
    // An oldest time of 0 or less stands for an empty queue and gives 0. The max keeps the lag
    // from going negative when the stored time lies ahead of this clock. A report queued 2500 ms
    // ago gives 2.500.
    const double lag = oldest > 0 ? static_cast<double>(std::max<std::int64_t>(0, nowMs() - oldest)) / 1000.0 : 0.0;
    out += "# HELP corvantis_index_lag_seconds Time since the oldest report waiting for the indexer was stored "
           "(0 when none waits).\n# TYPE corvantis_index_lag_seconds gauge\n";
    add("corvantis_index_lag_seconds %.3f\n", lag);
    {
        // Held until the table's rows are rendered, so that setSeriesFigures() cannot replace the
        // vector during the loop.
        std::lock_guard<std::mutex> lock(seriesMu_);
        auto label = [](const std::string& text) {
            std::string outText;
            for (char ch : text) {
                if (ch == '"' || ch == '\\') outText += '\\';
                // A raw line break would split the sample in two, so it becomes a backslash and an
                // n.
                if (ch == '\n') {
                    outText += "\\n";
                    continue;
                }
                outText += ch;
            }
            return outText;
        };
        if (!series_.empty()) {
            // One pass fills three texts, because the format wants all samples of a metric
            // together under its HELP and TYPE lines.
            std::string reports, loss, p95;
            for (const auto& f : series_) {
                const std::string labels = "{host=\"" + label(f.host) + "\",series=\"" + label(f.series) + "\"}";
                reports += "corvantis_status_reports" + labels + " " + std::to_string(f.reports) + "\n";
                char buf[64];
                std::snprintf(buf, sizeof buf, " %.6f\n", f.lossShare);
                loss += "corvantis_status_loss_share" + labels + buf;
                // A row without a percentile gets no p95 sample but keeps its other two.
                if (f.p95Ms) {
                    std::snprintf(buf, sizeof buf, " %.3f\n", *f.p95Ms);
                    p95 += "corvantis_status_p95_ms" + labels + buf;
                }
            }
            out += "# HELP corvantis_status_reports Reports of the incidents' last window per game host and series.\n"
                   "# TYPE corvantis_status_reports gauge\n" + reports;
            out += "# HELP corvantis_status_loss_share Share of the last window's reports with loss or failure "
                   "(the lookup: failed lookups), 0 to 1.\n# TYPE corvantis_status_loss_share gauge\n" + loss;
            out += "# HELP corvantis_status_p95_ms 95th percentile of the last window's averages in milliseconds.\n"
                   "# TYPE corvantis_status_p95_ms gauge\n" + p95;
        }
    }
    // As with the store's size, a negative value leaves the metric out; 0 is a real figure and is
    // written.
    if (const std::int64_t open = openIncidents.load(); open >= 0) {
        out += "# HELP corvantis_incidents_open Incidents open (every receiver's, as last read).\n"
               "# TYPE corvantis_incidents_open gauge\n";
        add("corvantis_incidents_open %lld\n", static_cast<long long>(open));
    }
    out += "# HELP corvantis_indexed_total Reports whose desk data this receiver's indexer derived.\n"
           "# TYPE corvantis_indexed_total counter\n";
    add("corvantis_indexed_total %llu\n", static_cast<unsigned long long>(indexed.load()));
    return out;
}

// Replaces the whole table, so a host or series missing from the new figures disappears from the
// next page; an empty vector removes all three metrics.
void Metrics::setSeriesFigures(std::vector<SeriesFigures> figures) {
    std::lock_guard<std::mutex> lock(seriesMu_);
    series_ = std::move(figures);
}

}  // namespace receiver
