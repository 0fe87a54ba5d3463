// The server's life around its connections: the open-file limit and the port file at start,
// retention while it runs, and SIGTERM's drain at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "commit/commit_queue.h"
#include "http/beast.h"
#include "http/server_state.h"
#include "util/config.h"

namespace receiver::httpd {

// Raises the soft limit of open files towards the hard one, to room for the connection cap
// and the store's own files. Never fails (a limit it cannot raise stays).
void raiseOpenFileLimit(std::size_t connections);

// Writes port and a newline to path (through path.tmp, renamed); false, logged, when it cannot.
bool writePortFile(const std::string& path, unsigned short port);

// Removes reports older than keepDays: at once, then every retentionIntervalSec, as a task
// on a commit thread (one log line when any went), until cancel() or draining.
class Retention {
public:
    Retention(net::io_context& io, const Config& config, CommitQueue& commits, const std::atomic<bool>& draining);
    void start();
    void cancel();

private:
    const Config& config_;
    CommitQueue& commits_;
    const std::atomic<bool>& draining_;
    net::steady_timer timer_;
    void prune();
};

// SIGTERM or SIGINT on io: sets draining, calls stopAccepting, closes the sessions that are
// idle (the others end after their reply); the loop then ends once every connection has
// closed, or io is stopped after drainTimeoutMs. Each step is one log line.
class Shutdown {
public:
    Shutdown(net::io_context& io, ServerState& state, std::function<void()> stopAccepting);

private:
    net::io_context& io_;
    ServerState& state_;
    std::function<void()> stopAccepting_;
    net::signal_set signals_;
    net::steady_timer deadline_;   // keeps the loop alive during the drain
    net::steady_timer idleCheck_;
    void begin();
    void watch();
};

}  // namespace receiver::httpd
