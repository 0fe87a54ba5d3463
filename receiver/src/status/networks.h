// The networks report behind the desk's networks page and GET /api/networks: for a range of
// whole 5-minute slots, per game host and series, every senders' network beside its own usual
// level and beside all other networks together, each judged by the one rule (judge.h), worst
// first; and for each host and series one verdict: is it the game's servers, or a few
// providers' networks?
#pragma once

#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "status/game_hosts.h"
#include "status/judge.h"
#include "store/status_types.h"
#include "store/store.h"
#include "util/config.h"

namespace receiver {

// The range a networks report covers: slots [fromSlot, toSlot).
struct NetworksRange {
    std::int64_t fromSlot = 0, toSlot = 0;
    std::int64_t fromMs() const { return fromSlot * kSlotMs; }
    std::int64_t toMs() const { return toSlot * kSlotMs; }
};

// The whole slots holding [fromMs, toMs) (the slot of fromMs through the slot holding
// toMs - 1); a missing toMs is now (its slot, the one in progress, included), a missing
// fromMs networksDefaultMin minutes of slots before the end. Empty problem: the range may be
// asked; otherwise problem is a zh-TW sentence saying what is wrong (from not before to, or
// longer than networksMaxDays). Pure.
NetworksRange networksRange(std::optional<std::int64_t> fromMs, std::optional<std::int64_t> toMs, std::int64_t nowMs,
                            const StatusSettings& settings, std::string& problem);

// One network's figures of one host and series.
struct NetworkLine {
    std::int64_t net = kNetUnknown;
    std::string asName, country;   // as the latest indexed report from it gave them; may be empty
    Judged now;                    // the range
    std::optional<Judged> usual;   // the same slots of the usualDays preceding days; none: no reports then
    Judged others;                 // every other network together in the range
    Judgement judgement;           // now against usual
};

// What a host and series' networks say together.
enum class Cause { ServerSide, Networks, Unknown, Normal };

struct SeriesVerdict {
    Cause cause = Cause::Unknown;
    std::string text;            // zh-TW: 大多數網路都變差：可能是伺服器端, 只有 … 變差：可能是該網路業者, 資料不足, 正常
    std::string figures;         // zh-TW: the figures that decided it
    int judged = 0, red = 0;     // networks judged (not Quiet), and of those Red
    std::vector<std::int64_t> redNets;   // the red networks, worst first
};

struct SeriesNetworks {
    SeriesKey series;
    NetworkLine all;             // every network together (net kNetAll; others unused)
    SeriesVerdict verdict;
    std::vector<NetworkLine> lines;   // worst first, at most networksMaxRows
    std::size_t moreLines = 0;        // lines past the cap
};

struct NetworksReport {
    NetworksRange range;
    std::int64_t madeMs = 0;            // when its figures were read
    std::vector<std::string> hosts;     // the hosts reported on
    std::vector<SeriesNetworks> series; // by host (in hosts' order), then kind and port
};

// The verdict of one host and series from its networks' judgements and that of all networks
// together: ServerSide when at least mostNetworksShare of the judged networks are Red (and at
// least one is), or all together are Red while no network is; else Networks when one or more
// are Red (the first three named, worst first), whatever all together are (one large
// provider can make all together Red); else Unknown when neither all together nor any network
// could be judged; else Normal. lines must be worst first. Pure.
// "server", "networks", "unknown", "normal" (the page's classes and the API's names).
const char* causeName(Cause c);

SeriesVerdict verdictOf(const Judgement& all, const std::vector<NetworkLine>& lines, const StatusSettings& settings);

// The network's name as the pages and verdicts write it: 「中華電信 (AS3462)」, 「AS3462」 without
// a name, 內網, 未知. Plain text (callers escape it).
std::string networkLabel(std::int64_t net, const std::string& asName);

// Worst first: Red, Amber, Green, Quiet; then the larger bad share, the larger p95, more
// reports, then the smaller network number.
bool worseFirst(const NetworkLine& a, const NetworkLine& b);

// Other networks' figures: all minus one network's (counts, and each value's count).
SlotFigures without(const SlotFigures& all, const SlotFigures& one);

// Makes reports from the store. Safe from any thread (each call reads the store: one query per
// preceding day and kind of row, blocking the caller); throws StoreUnavailable from the store.
// Safe from any thread. A report made less than networksKeepSec ago for the same range and
// host is given again (madeMs says when its figures were read): one making reads the range and
// the same slots of every usual day for every network, hundreds of milliseconds on a store of
// a million reports, and the pages reload every minute.
class Networks {
public:
    Networks(const StatusSettings& settings, StatusQueries& store);
    // host empty: the game's hosts (GameHosts); else that host only. Blocks for the store's
    // reads when nothing kept fits; throws StoreUnavailable.
    NetworksReport report(const NetworksRange& range, const std::string& host, std::int64_t nowMs);
    // The same read from the store now, nothing kept given or kept (the incidents' evaluator).
    NetworksReport fresh(const NetworksRange& range, const std::string& host, std::int64_t nowMs);
    const StatusSettings& settings() const { return settings_; }
    bool hostsConfigured() const { return hosts_.configured(); }

private:
    const StatusSettings& settings_;
    StatusQueries& store_;
    GameHosts hosts_;
    struct Kept {
        std::int64_t fromSlot = 0, toSlot = 0;
        std::string host;
        NetworksReport report;
    };
    std::mutex keptMu_;
    std::vector<Kept> kept_;   // the newest last, networksKept at most
};

}  // namespace receiver
