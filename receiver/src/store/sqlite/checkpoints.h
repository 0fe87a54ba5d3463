// The embedded store's checkpoints: a thread of its own copies the log (WAL) into the data
// file while the writer goes on, and the writer copies the small rest between two commits,
// so that no commit waits for the whole copy and its sync and the log stays bounded.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace receiver::sqlite {

class Checkpoints {
public:
    // Hooks the writer's commits (automatic checkpoints off) and starts the thread, which
    // copies on checkpointer. Both connections outlive this object. Throws SqliteError.
    Checkpoints(sqlite3* writer, sqlite3* checkpointer);
    // Ends the thread (waiting for a pass in progress) and unhooks the writer.
    ~Checkpoints();
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    // Before a commit, on the writer's thread: the rest of the log that the thread left,
    // copied on the writer's own connection, so that the next transaction starts the log
    // over. A failure is logged, never thrown.
    void finishRest();

private:
    sqlite3* writer_;
    sqlite3* checkpointer_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool due_ = false, busy_ = false, stopping_ = false;
    std::atomic<bool> restDue_{false};   // the thread has copied nearly all of the log
    std::atomic<int> logPages_{0};       // in the log after the writer's last commit

    static int walHook(void* self, sqlite3* db, const char* schema, int pages);
    void run();
};

}  // namespace receiver::sqlite
