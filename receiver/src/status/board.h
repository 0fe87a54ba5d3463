// The status board: for every game host and each of its series, the figures of the board's
// window (the slot in progress and the ones before it, boardWindowMin in all) beside the
// usual level (the same slots on each of the usualDays preceding days, merged), the verdict
// of judge(), and the networks with the most affected reports. Made again every
// boardRefreshSec on a thread of its own and kept as a snapshot that readers take without
// waiting for a build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "status/game_hosts.h"
#include "status/judge.h"
#include "store/store.h"
#include "util/config.h"

namespace receiver {

// One of a row's networks in the window.
struct BoardNetwork {
    std::int64_t net = kNetUnknown;   // an AS number, kNetUnknown or kNetInside
    std::string asName, country;      // as networkNames gives them (empty: none known)
    std::int64_t reports = 0;         // the network's reports with this series
    std::int64_t affected = 0;        // of those, the affected ones (affectedReports)
    double share = 0;                 // affected / reports
};

struct BoardRow {
    SeriesKey series;
    Judged now;                       // the window; senders: the host's distinct senders
    std::optional<Judged> usual;      // the usual days merged (none: no report on any of them);
                                      // reports and senders: summed over the days
    int usualDays = 0;                // the preceding days with reports of this series in their window
    Judgement judgement;
    std::vector<BoardNetwork> networks;   // at most boardTopNetworks, most affected first (none affected: none)
};

struct BoardSnapshot {
    std::int64_t madeMs = 0;          // when the figures were read
    std::int64_t fromMs = 0, toMs = 0;   // the window: [fromMs, toMs), whole slots, toMs after madeMs
    int usualDays = 0;                // the preceding days the usual level looks at
    bool hostsConfigured = false;     // the hosts as configured (--game-hosts), or counted
    std::vector<std::string> hosts;   // in order
    std::vector<BoardRow> rows;       // by host in hosts' order, then dns, icmp, tcp by port
};

// The reports of a series that the verdict counts as bad, the count by which the networks are
// ranked: the lookup's failures (dns); for echo and connect series the reports with loss or the
// failed ones, whichever are more (the numerator of badShare).
std::int64_t affectedReports(const SeriesKey& series, const SlotFigures& f);

// The board for the time nowMs, read from the store (several queries; blocks for them).
// Throws StoreUnavailable.
BoardSnapshot makeBoard(const StatusSettings& settings, StatusQueries& store, GameHosts& hosts, std::int64_t nowMs);

class Board {
public:
    // Reads nothing until asked or started.
    Board(const StatusSettings& settings, StatusQueries& store);
    ~Board();   // stop()

    // Starts the thread ("status") that makes the board at once and then every boardRefreshSec;
    // a build that fails keeps the previous snapshot (one log line per failed build).
    void start();
    // Ends the thread after the build in progress, if any. Idempotent.
    void stop();

    // The latest snapshot, at once. Before the first build, makes one on the caller's thread
    // (blocking for the store; callers arriving meanwhile wait for that same build). Throws
    // StoreUnavailable only when no snapshot was ever made and this build fails.
    std::shared_ptr<const BoardSnapshot> snapshot();
    // Whether the game hosts are configured rather than counted.
    bool hostsConfigured() const { return hosts_.configured(); }

private:
    const StatusSettings& settings_;
    StatusQueries& store_;
    GameHosts hosts_;
    std::mutex buildMu_;              // one build at a time
    std::mutex mu_;                   // guards latest_ and stopping_
    std::condition_variable wake_;
    std::shared_ptr<const BoardSnapshot> latest_;
    bool stopping_ = false;
    std::thread thread_;

    std::shared_ptr<const BoardSnapshot> build();   // with buildMu_ held
    void run();
};

}  // namespace receiver
