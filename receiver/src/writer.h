// The commit threads (one for SQLite, a few for PostgreSQL): each takes whatever has
// queued, commits it in one transaction, then answers every report of that batch. A report
// is answered accepted only after its commit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config.h"
#include "metrics.h"
#include "store.h"

namespace receiver {

enum class Outcome { Stored, Duplicate, Unavailable };

class Writer {
public:
    using Done = std::function<void(Outcome, const std::string& receipt)>;

    Writer(Store& store, const Config& config, Metrics& metrics);
    ~Writer();

    // False when the queue is full (the caller answers 503 at once); else done is called
    // later, from the commit thread.
    bool submit(std::unique_ptr<Incoming> report, Done done);

    // Runs a task on a commit thread between batches (retention).
    void post(std::function<void(Store&)> task);

    // Commits what is queued, then ends the threads.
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

    void run(int slot);
};

}  // namespace receiver
