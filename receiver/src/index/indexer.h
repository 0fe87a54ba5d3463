// The indexer: after the commit has stored a report's one row (and answered its sender), the
// indexer derives the desk's data from it in batches through ReportStore::indexBatch, and
// keeps the queue's length and age on /metrics. On SQLite, whose one writer is the commit
// thread, the commit queue runs its steps between commits (step, noteStored); on PostgreSQL
// it has a thread of its own, which indexes while this receiver holds the lock of the one
// indexer among the receivers sharing the database and otherwise tries for it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "store/store.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver {

class Indexer {
public:
    // PostgreSQL (the store does not index on the commit thread): starts the indexer's thread.
    Indexer(ReportStore& store, const Config& config, Metrics& metrics);
    ~Indexer();
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    // SQLite: the steps run on the caller's thread (the commit thread).
    bool onCommitThread() const { return onCommitThread_; }
    // SQLite: whether the queue is known to hold reports (a step would find work).
    bool wantsStep() const { return wanted_; }
    // SQLite: after a commit that stored reports; true when a step is due although uploads
    // wait (sqliteIndexEveryCommits commits since the last step).
    bool noteStored();
    // SQLite: one pass of at most sqliteIndexStep reports on this thread. Never throws: a
    // failure is logged once (and again when it passes) and tried again after indexerIdleMs.
    void step();
    // PostgreSQL: this receiver stored reports (the thread looks at once).
    void wake();

    // Ends the thread (a pass in progress finishes or fails first).
    void stop();

private:
    ReportStore& store_;
    const Config& config_;
    Metrics& metrics_;
    const bool onCommitThread_;
    bool wanted_ = true;              // SQLite: the commit thread's own
    int commitsSinceStep_ = 0;
    bool failing_ = false;
    bool leading_ = false;
    std::chrono::steady_clock::time_point backlogAt_{};

    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false, woken_ = false;
    std::thread thread_;

    IndexPass pass(std::size_t limit);
    void updateBacklog(bool now);
    void run();
};

}  // namespace receiver
