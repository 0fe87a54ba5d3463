// The server's life around its connections: the open-file limit and the port file at start,
// retention (and the SQLite file's reclaim after it) while it runs, the service manager told
// of readiness, reloads and the stop (sd_notify), and SIGTERM's drain at the end.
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

// Tells the service manager state ("READY=1", "STOPPING=1", ...) through NOTIFY_SOCKET;
// nothing without it (a start outside systemd). Never blocks, never fails.
void notifyServiceManager(const char* state);

// Removes reports older than keepDays: at once, then every retentionIntervalSec, as a task
// on a commit thread (one log line when any went), until cancel() or draining. On SQLite,
// when reports went, the freed pages then go back to the file system within
// store.reclaimBudgetMs (incremental vacuum; the rest at the next round).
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

// Made last in the start, once the store is open and the port listens: tells the service
// manager READY=1. SIGHUP on io: RELOADING=1, then READY=1 from a handler posted after it
// (the TLS reread, TlsReload's own handler of the signal, runs beside them: it reads two files). SIGTERM or SIGINT on io: STOPPING=1, sets draining,
// calls stopAccepting, closes the sessions that are idle (the others end after their reply);
// the loop then ends once every connection has closed, or io is stopped after
// drainTimeoutMs. Each step is one log line.
class Shutdown {
public:
    Shutdown(net::io_context& io, ServerState& state, std::function<void()> stopAccepting);

private:
    net::io_context& io_;
    ServerState& state_;
    std::function<void()> stopAccepting_;
    net::signal_set signals_;
    net::signal_set hangup_;
    net::steady_timer deadline_;   // keeps the loop alive during the drain
    net::steady_timer idleCheck_;
    void begin();
    void watch();
    void hangup();
};

}  // namespace receiver::httpd
