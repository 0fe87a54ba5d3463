// The indexer's passes: when they run, their failures and role in the log, the queue on /metrics.
#include "index/indexer.h"

#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {

Indexer::Indexer(ReportStore& store, const Config& config, Metrics& metrics)
    : store_(store), config_(config), metrics_(metrics), onCommitThread_(store.indexesOnCommitThread()) {
    updateBacklog(true);   // what an earlier run or another program left queued, on /metrics from the start
    if (!onCommitThread_)
        thread_ = std::thread([this] {
            nameThisThread("index");
            run();
        });
}

Indexer::~Indexer() { stop(); }

void Indexer::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Indexer::wake() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        woken_ = true;
    }
    wake_.notify_one();
}

bool Indexer::noteStored() {
    wanted_ = true;
    return ++commitsSinceStep_ >= config_.sqliteIndexEveryCommits;
}

IndexPass Indexer::pass(std::size_t limit) {
    IndexPass p;
    try {
        p = store_.indexBatch(limit);
        metrics_.indexed += p.indexed;
        if (failing_) logInfo("indexer: indexing again");
        failing_ = false;
    } catch (const std::exception& e) {
        if (!failing_) logError("indexer: a pass failed, tried again later: %s", e.what());
        failing_ = true;
        p.indexed = 0;
    }
    if (p.leader != leading_ && !failing_) {
        leading_ = p.leader;
        logInfo(leading_ ? "indexer: this receiver indexes the store"
                          : "indexer: another receiver indexes the store");
    }
    return p;
}

void Indexer::step() {
    commitsSinceStep_ = 0;
    const IndexPass p = pass(config_.sqliteIndexStep);
    wanted_ = !failing_ && p.indexed >= config_.sqliteIndexStep;
    updateBacklog(!wanted_);
}

void Indexer::updateBacklog(bool now) {
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - backlogAt_ < std::chrono::milliseconds(config_.indexerBacklogMs)) return;
    backlogAt_ = t;
    try {
        const IndexBacklog b = store_.indexBacklog();
        metrics_.indexPending = b.pending;
        metrics_.indexOldestQueuedMs = b.oldestQueuedMs.value_or(0);
    } catch (const std::exception&) {
        // The figures stay as they were; the pass's own failure is in the log.
    }
}

void Indexer::run() {
    for (;;) {
        const IndexPass p = pass(config_.indexerBatch);
        const bool more = !failing_ && p.leader && p.indexed >= config_.indexerBatch;
        updateBacklog(!more);
        const int waitMs = more ? 0 : (!p.leader && !failing_) ? config_.indexerRetryMs : config_.indexerIdleMs;
        std::unique_lock<std::mutex> lock(mu_);
        // A wake from this receiver's commits counts only while this receiver indexes.
        wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stopping_ || (woken_ && leading_); });
        woken_ = false;
        if (stopping_) return;
    }
}

}  // namespace receiver
