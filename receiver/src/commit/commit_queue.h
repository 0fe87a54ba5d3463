// The commit threads (one for SQLite, a few for PostgreSQL): each takes whatever has
// queued (on PostgreSQL gathering for a short window first), commits it in one transaction,
// then answers every report of that batch. A report is answered accepted only after its
// commit. The indexer derives the desk's data after the commits: on SQLite its steps run
// on the commit thread, when no upload waits and every few commits; on PostgreSQL on a
// thread of its own. Beside them one probe thread answers whether the store takes reports
// (GET /healthz).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "index/indexer.h"
#include "store/store.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver {

enum class Outcome { Stored, Duplicate, Unavailable };

class CommitQueue {
public:
    using Done = std::function<void(Outcome, const std::string& receipt)>;

    CommitQueue(Store& store, const Config& config, Metrics& metrics);
    ~CommitQueue();

    // False when the queue is full (the caller answers 503 at once); else done is called
    // later, from the commit thread.
    bool submit(std::unique_ptr<Incoming> report, Done done);

    // Runs a task on a commit thread between batches (retention).
    void post(std::function<void(Store&)> task);

    // Whether the store takes reports, answered through done (at once, or later from the
    // probe thread): Ok, or why not: CommitFailing while the last
    // commit failed, when the probe's read of the store failed, or when too many requests
    // wait already. Until a commit has failed a probe reads the store; a probe that hangs
    // (a lock wait) answers late or never, so the caller bounds its own wait. While the last
    // commit failed, a request also has a commit thread try a write (at most one waiting,
    // one per healthProbeReuseMs): once one commits, the store counts as taking reports
    // again, so a receiver that a load balancer stopped sending uploads to can come back.
    enum class Health { Ok, CommitFailing, Unreadable, Slow };
    using HealthDone = std::function<void(Health)>;
    void health(HealthDone done);

    // Commits what is queued, then ends the threads (the indexer's too; what it has not
    // indexed stays queued in the store for the next start).
    void stop();

private:
    struct Item {
        std::unique_ptr<Incoming> report;
        Done done;
    };
    Store& store_;
    const Config& config_;
    Metrics& metrics_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::deque<std::function<void(Store&)>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    bool joined_ = false;
    std::atomic<bool> commitFailing_{false};   // the last commit (or write probe) failed
    bool writeProbeQueued_ = false;            // under mu_
    std::chrono::steady_clock::time_point writeProbedAt_{};

    // The probe (under mu_): requests waiting for it, and its last answer.
    std::condition_variable probeWake_;
    std::vector<HealthDone> healthWaiters_;
    std::chrono::steady_clock::time_point probedAt_{};
    bool probed_ = false, probeOk_ = false;
    std::thread prober_;
    Indexer indexer_;

    void run(int slot);
    void probe();
    // While commits fail: a write tried on a commit thread, at most one waiting and one per
    // healthProbeReuseMs; one that commits clears commitFailing_.
    void queueWriteProbe();
};

}  // namespace receiver
