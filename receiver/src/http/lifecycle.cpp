// Start-up chores, retention, readiness and the drain on SIGTERM.
#include "http/lifecycle.h"

#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "store/sqlite/space.h"
#include "util/clock.h"
#include "util/log.h"

namespace receiver::httpd {

// Covers the server's life around its connections: preparing limits and the port file, pruning old
// reports on a timer, and stopping on a signal. Retention and Shutdown run on the io context's
// handlers and hold references to state that must outlive them. Pruning itself is handed to the
// commit queue, so the loop does not wait for it. Once draining is set, retention stops renewing
// itself and the idle check may end the loop.
void raiseOpenFileLimit(std::size_t connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // For 1000 connections this asks for 1256, or for the hard limit if that is lower. A soft
    // limit already above it is left alone.
    const rlim_t want = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
    if (limit.rlim_cur < want) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool writePortFile(const std::string& path, unsigned short port) {
    const std::string tmp = path + ".tmp";
    // Cleared so that a failure without an errno is not reported with a stale one.
    errno = 0;
    std::ofstream out(tmp);
    out << port << "\n";
    // Closing flushes, so a failed write shows in the stream's state before the rename puts the
    // file in place. A reader of path thus never finds it half written.
    out.close();
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        logError("cannot start: cannot write the port file %s: %s", path.c_str(),
                 errno ? std::strerror(errno) : "write failed");
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

void notifyServiceManager(const char* state) { sd_notify(0, state); }

Retention::Retention(net::io_context& io, const Config& config, CommitQueue& commits,
                     const std::atomic<bool>& draining)
    : config_(config), commits_(commits), draining_(draining), timer_(io) {}

void Retention::start() { prune(); }

void Retention::cancel() { timer_.cancel(); }

void Retention::prune() {
    // The cast comes before the multiplication: 30 days are 2,592,000,000 ms, too many for 32
    // bits.
    const std::int64_t before = nowMs() - static_cast<std::int64_t>(config_.keepDays) * 86400000LL;
    // Left empty when a database is configured, which makes the task skip the reclaim.
    const std::string file = config_.database.empty() ? sqlite::storeFile(config_.dataDir) : "";
    const StoreSettings settings = config_.store;
    // The task captures copies, not this, as it runs later through the queue.
    commits_.post([before, file, settings](Store& s) {
        const std::int64_t n = s.prune(before);
        if (n <= 0) return;
        if (file.empty()) {
            logInfo("retention removed %lld reports", static_cast<long long>(n));
            return;
        }
        // The reports are already removed here, so a failed reclaim is only logged.
        try {
            const sqlite::Reclaimed r = sqlite::reclaimSpace(file, settings);
            logInfo("retention removed %lld reports, %lld free pages given back, %lld left", static_cast<long long>(n),
                     static_cast<long long>(r.pages), static_cast<long long>(r.left));
        } catch (const std::exception& e) {
            logWarning("retention removed %lld reports; giving the free pages back failed: %s",
                     static_cast<long long>(n), e.what());
        }
    });
    // The next round is timed from the posting, not from the end of the prune.
    timer_.expires_after(std::chrono::seconds(config_.retentionIntervalSec));
    timer_.async_wait([this](beast::error_code ec) {
        if (!ec && !draining_) prune();
    });
}

Shutdown::Shutdown(net::io_context& io, ServerState& state, std::function<void()> stopAccepting)
    : io_(io),
      state_(state),
      stopAccepting_(std::move(stopAccepting)),
      signals_(io, SIGTERM, SIGINT),
      hangup_(io, SIGHUP),
      deadline_(io),
      idleCheck_(io) {
    // Waited for once and not renewed, so a second SIGTERM does not start the drain again.
    signals_.async_wait([this](beast::error_code ec, int) {
        if (!ec) begin();
    });
    hangup();
    watch();
    notifyServiceManager("READY=1\nSTATUS=serving");
}

void Shutdown::hangup() {
    hangup_.async_wait([this](beast::error_code ec, int) {
        if (ec) return;
        notifyServiceManager("RELOADING=1");
        if (state_.locator) state_.locator->reload();   // a failure keeps the database in use, logged
        // Posted, so handlers already queued go first; the test keeps READY=1 from following
        // STOPPING=1.
        net::post(io_, [this] {
            if (!state_.draining) notifyServiceManager("READY=1\nSTATUS=serving");
        });
        // A wait serves one signal, so it is set up again for the next SIGHUP.
        hangup();
    });
}

void Shutdown::begin() {
    notifyServiceManager("STOPPING=1\nSTATUS=stopping");
    logInfo("stopping: no new connections, finishing what is in flight");
    // A pending wait counts as work and would keep the loop running after the last connection
    // closed.
    hangup_.cancel();
    // Set before the drainers run, so whatever they trigger already sees the server as draining.
    state_.draining = true;
    stopAccepting_();
    for (auto& drain : state_.sessions.drainers()) drain();
    deadline_.expires_after(std::chrono::milliseconds(state_.config.drainTimeoutMs));
    deadline_.async_wait([this](beast::error_code e) {
        if (!e) {
            logWarning("stopping: drain time-out, closing the rest");
            io_.stop();
        }
    });
}

// Every 50 ms: once draining and no connection is open, the deadline is cancelled and the
// loop runs out of work.
void Shutdown::watch() {
    idleCheck_.expires_after(std::chrono::milliseconds(50));
    idleCheck_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        // The polling begins at construction, when zero connections is normal, so draining has to
        // be tested as well.
        if (state_.draining && state_.metrics.openConnections.load() == 0) {
            deadline_.cancel();
            return;
        }
        watch();
    });
}

}  // namespace receiver::httpd
