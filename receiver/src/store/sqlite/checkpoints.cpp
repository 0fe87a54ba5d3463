// The embedded store's checkpoints: the log copied into the data file beside the writer.
#include "store/sqlite/checkpoints.h"

#include <algorithm>

#include "store/sqlite/statement.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver::sqlite {
namespace {

// The log is copied back into the data file by a thread of its own once it holds this many
// pages, so that no commit waits for that copy and its sync. The thread copies while the
// writer goes on, again for what came meanwhile, until little is left; the writer then copies
// that rest itself between two commits (mostly a few pages and one sync), after which the log
// starts over from its beginning instead of growing. Should all of that fall behind, the
// writer copies the log itself past the upper bound, which keeps the log's size bounded.
constexpr int kCheckpointPages = 2000;
constexpr int kCheckpointRestPages = 256;      // left for the writer to copy
constexpr int kCheckpointPasses = 4;           // the thread's passes per round at most
constexpr int kCheckpointPagesWriter = 8 * kCheckpointPages;

}  // namespace

Checkpoints::Checkpoints(sqlite3* writer, sqlite3* checkpointer) : writer_(writer), checkpointer_(checkpointer) {
    exec(writer_, "PRAGMA wal_autocheckpoint=0");
    sqlite3_wal_hook(writer_, &Checkpoints::walHook, this);
    thread_ = std::thread([this] {
        nameThisThread("checkpoint");
        run();
    });
}

Checkpoints::~Checkpoints() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_wal_hook(writer_, nullptr, nullptr);
}

// After every commit of the writer, with the pages now in the log.
int Checkpoints::walHook(void* self, sqlite3* db, const char* schema, int pages) {
    auto* cp = static_cast<Checkpoints*>(self);
    cp->logPages_ = pages;
    if (pages >= kCheckpointPagesWriter) {
        // Busy (the thread is copying) is fine: the log restarts once it is done.
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages && !cp->restDue_.load()) {
        {
            std::lock_guard<std::mutex> lock(cp->mu_);
            if (cp->due_ || cp->busy_) return SQLITE_OK;
            cp->due_ = true;
        }
        cp->wake_.notify_one();
    }
    return SQLITE_OK;
}

// Before a commit: the rest of the log that the thread left, copied on the writer's own
// connection, so that the next transaction starts the log over.
void Checkpoints::finishRest() {
    if (!restDue_.exchange(false)) return;
    int rc = sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) logWarning("checkpoint failed: %s", sqlite3_errmsg(writer_));
}

// Copies what is in the log into the data file without blocking the writer (passive),
// pass after pass while the writer adds to it, until the rest is small.
void Checkpoints::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || due_; });
            if (stopping_) return;
            due_ = false;
            busy_ = true;
        }
        bool copied = false, small = false;
        for (int pass = 0; pass < kCheckpointPasses && !small; ++pass) {
            int logged = 0, done = 0;
            int rc = sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &done);
            if (rc != SQLITE_OK) {
                if (rc != SQLITE_BUSY) logWarning("checkpoint failed: %s", sqlite3_errmsg(checkpointer_));
                break;
            }
            copied = true;
            // What the writer added during this pass is in the log too.
            small = std::max(logged, logPages_.load()) - done <= kCheckpointRestPages;
        }
        // Even when the writer outpaces the passes, the rest is only what came during
        // the last one: far less than the whole log it would copy at the upper bound.
        if (copied) restDue_ = true;
        std::lock_guard<std::mutex> lock(mu_);
        busy_ = false;
    }
}

}  // namespace receiver::sqlite
