/*
 * Takes uploaded reports into a bounded queue and has one commit thread per store slot write them
 * in batches, each report's callback getting its outcome once its batch has been tried. Posted
 * store tasks share those threads and run ahead of the batch taken in the same round. A separate
 * thread answers health requests by reading the store, one read serving all that wait. mu_ guards
 * the queues, the waiters and the probe state, and is released before callbacks, tasks and store
 * calls. stop drains what is queued before joining, and the indexer ends last.
 */
#include "commit/commit_queue.h"

#include <chrono>

#include "util/clock.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {

CommitQueue::CommitQueue(Store& store, const Config& config, Metrics& metrics)
    : store_(store), config_(config), metrics_(metrics), indexer_(store, config, metrics) {
    // The threads start in the body, once every member is constructed, because run uses indexer_,
    // which is declared last.
    for (int slot = 0; slot < store.commitSlots(); ++slot) threads_.emplace_back([this, slot] {
        nameThisThread("commit-" + std::to_string(slot));
        run(slot);
    });
    prober_ = std::thread([this] {
        nameThisThread("probe");
        probe();
    });
}

CommitQueue::~CommitQueue() { stop(); }

bool CommitQueue::submit(std::unique_ptr<Incoming> report, Done done) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A refused report is destroyed with the parameter and its callback is never called, so
        // the caller has to answer from the false.
        if (queue_.size() >= config_.maxQueue) return false;
        queue_.push_back(Item{std::move(report), std::move(done)});
        metrics_.queueDepth = static_cast<std::int64_t>(queue_.size());
    }
    wake_.notify_one();
    return true;
}

void CommitQueue::post(std::function<void(Store&)> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void CommitQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The destructor calls stop as well; joined_ makes the second call return, since joining a
        // thread twice throws.
        if (joined_) return;
        joined_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    probeWake_.notify_all();
    for (auto& t : threads_) t.join();
    prober_.join();
    // Stopped after the joins, because commit threads may still step or wake the indexer while
    // they drain.
    indexer_.stop();
}

void CommitQueue::health(HealthDone done) {
    // Checked before the cached read: a store can be readable and still refuse commits.
    if (commitFailing_) {
        queueWriteProbe();
        return done(Health::CommitFailing);
    }
    std::unique_lock<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (probed_ && now - probedAt_ < std::chrono::milliseconds(config_.healthProbeReuseMs)) {
        const bool ok = probeOk_;
        // Unlocked before the callback, which could otherwise deadlock by calling back into the
        // queue.
        lock.unlock();
        return done(ok ? Health::Ok : Health::Unreadable);
    }
    if (stopping_ || healthWaiters_.size() >= config_.healthWaitersMax) {
        lock.unlock();
        return done(Health::Slow);
    }
    healthWaiters_.push_back(std::move(done));
    lock.unlock();
    probeWake_.notify_one();
}

void CommitQueue::queueWriteProbe() {
    std::unique_lock<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ || writeProbeQueued_ || now - writeProbedAt_ < std::chrono::milliseconds(config_.healthProbeReuseMs))
        return;
    // Set until the task has run, so that many health requests during an outage queue a single
    // write.
    writeProbeQueued_ = true;
    tasks_.push_back([this](Store& s) {
        bool ok = false;
        try {
            s.probeWrite();
            ok = true;
        } catch (const std::exception&) {
        }
        std::lock_guard<std::mutex> probeLock(mu_);
        writeProbeQueued_ = false;
        writeProbedAt_ = std::chrono::steady_clock::now();
        if (ok && commitFailing_.exchange(false)) logInfo("store available again (a write probe committed)");
    });
    lock.unlock();
    wake_.notify_one();
}

void CommitQueue::probe() {
    for (;;) {
        std::vector<HealthDone> waiting;
        {
            std::unique_lock<std::mutex> lock(mu_);
            probeWake_.wait(lock, [&] { return stopping_ || !healthWaiters_.empty(); });
            // Takes all waiters at once, so one read answers them together. Those present when
            // stopping begins are still answered, as the loop ends only on an empty list.
            waiting.swap(healthWaiters_);
            if (waiting.empty()) return;   // stopping
        }
        // Twice: a connection left broken by a database restart fails its first use.
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
            try {
                ok = store_.healthy();
            } catch (const std::exception&) {
                ok = false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            probed_ = true;
            probeOk_ = ok;
            probedAt_ = std::chrono::steady_clock::now();
        }
        const bool failing = commitFailing_;
        for (auto& done : waiting) {
            if (failing)
                done(Health::CommitFailing);
            else
                done(ok ? Health::Ok : Health::Unreadable);
        }
    }
}

void CommitQueue::run(int slot) {
    using Clock = std::chrono::steady_clock;
    // Only slot 0 may index here, so two commit threads never step the indexer at once.
    const bool indexHere = indexer_.onCommitThread() && slot == 0;
    for (;;) {
        std::vector<Item> batch;
        std::deque<std::function<void(Store&)>> tasks;
        {
            std::unique_lock<std::mutex> lock(mu_);
            const auto ready = [&] { return stopping_ || !queue_.empty() || !tasks_.empty(); };
            if (!indexHere)
                wake_.wait(lock, ready);
            else if (!indexer_.wantsStep())
                wake_.wait_for(lock, std::chrono::milliseconds(config_.indexerIdleMs), ready);
            // Besides stopping, this is reached when the idle wait times out, when the indexer
            // wants a step without waiting, or when another thread took the work first.
            if (queue_.empty() && tasks_.empty()) {
                if (stopping_) return;   // nothing left
                lock.unlock();
                if (indexHere) indexer_.step();   // no upload waits: index
                continue;
            }
            // A short window for more to come, so that the batch and its statements are larger.
            if (store_.gathersBatches() && !stopping_ && queue_.size() < config_.commitGatherReports)
                wake_.wait_for(lock, std::chrono::milliseconds(config_.commitGatherMs),
                               [&] { return stopping_ || queue_.size() >= config_.commitGatherReports; });
            // The gathering wait releases the lock, so another commit thread may have emptied both
            // queues by now; then this round does nothing.
            tasks.swap(tasks_);
            while (!queue_.empty() && batch.size() < config_.maxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            metrics_.queueDepth = static_cast<std::int64_t>(queue_.size());
        }
        for (auto& task : tasks) {
            try {
                task(store_);
            } catch (const std::exception& e) {
                logError("store task failed: %s", e.what());
            }
        }
        if (batch.empty()) continue;

        const auto started = Clock::now();
        std::vector<const Incoming*> reports;
        reports.reserve(batch.size());
        for (const Item& item : batch) reports.push_back(item.report.get());
        // The window is measured back from the batch's first report: with 600 seconds, one
        // received at 1,000,000 ms gives 400,000.
        const std::int64_t dedupSince = batch.front().report->receivedMs - config_.dedupWindowSec * 1000LL;
        std::vector<Committed> results;
        bool stored = false;
        try {
            results = store_.commit(reports, dedupSince, slot);
            // Results are matched to reports by index below, so a short answer fails the whole
            // batch rather than reading past the end.
            if (results.size() != batch.size()) throw StoreUnavailable("the store answered a batch in part");
            stored = true;
            if (commitFailing_.exchange(false)) logInfo("store available again");
        } catch (const std::exception& e) {
            metrics_.commitFailures++;
            // exchange returns the previous value, so an outage is logged at its first failure
            // only.
            if (!commitFailing_.exchange(true)) logError("store unavailable: %s", e.what());
        }
        metrics_.observeCommit(std::chrono::duration<double>(Clock::now() - started).count());
        if (stored) {   // queued for the indexer before anyone hears of them (its next pass reads the queue again)
            std::int64_t fresh = 0;
            for (const Committed& r : results) fresh += !r.duplicate;
            metrics_.indexPending += fresh;
            std::int64_t none = 0;
            // Sets the time only if it is still 0, so an older waiting report keeps its earlier
            // mark.
            if (fresh) metrics_.indexOldestQueuedMs.compare_exchange_strong(none, nowMs());
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!stored)
                batch[i].done(Outcome::Unavailable, std::string());
            else
                batch[i].done(results[i].duplicate ? Outcome::Duplicate : Outcome::Stored, results[i].receipt);
        }
        if (!stored) continue;
        if (!indexHere)
            indexer_.wake();
        else if (indexer_.noteStored())
            indexer_.step();   // uploads keep coming: a step now and then all the same
    }
}

}  // namespace receiver
