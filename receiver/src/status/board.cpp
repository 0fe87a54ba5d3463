// The status board's figures and the thread that keeps them fresh (board.h).
#include "status/board.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "util/clock.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

constexpr std::int64_t kDayMs = 86400000;

// Merged rows with their percentiles made again from the merged values.
StatusRow merged(const SeriesKey& series, const SlotFigures& f) {
    StatusRow r;
    r.series = series;
    r.figures = f;
    r.p50 = nearestRank(f.avgs, 50);
    r.p95 = nearestRank(f.avgs, 95);
    r.p99 = nearestRank(f.avgs, 99);
    return r;
}

// Only the row for all networks together is taken, so a host's figure is not overwritten by that
// of a single network.
std::map<std::string, std::int64_t> sendersByHost(const std::vector<SenderCount>& counts) {
    std::map<std::string, std::int64_t> out;
    for (const SenderCount& c : counts)
        if (c.net == kNetAll) out[c.host] = c.senders;
    return out;
}

}  // namespace

std::int64_t affectedReports(const SeriesKey& series, const SlotFigures& f) {
    if (series.kind == "dns") return f.failed;
    // The larger count, not the sum, so that a report found in both is not counted twice: 3 with
    // loss and 5 failed give 5.
    return std::max(f.withLoss, f.failed);
}

BoardSnapshot makeBoard(const StatusSettings& settings, StatusQueries& store, GameHosts& gameHosts, std::int64_t now) {
    BoardSnapshot b;
    b.madeMs = now;
    b.hostsConfigured = gameHosts.configured();
    b.hosts = gameHosts.hosts(now);
    b.usualDays = std::max(0, settings.usualDays);
    // Whole slots, rounded down but at least one: with 5-minute slots, 60 minutes give 12, 7 give
    // 1, and 3 give 0, raised to 1.
    const std::int64_t slots = std::max<std::int64_t>(1, static_cast<std::int64_t>(settings.boardWindowMin) * 60000 / kSlotMs);
    const std::int64_t current = now / kSlotMs;
    StatusQuery q;
    // toSlot is exclusive, so the slot in progress is the last one inside: current 1000 and 12
    // slots give [989, 1001).
    q.fromSlot = current - (slots - 1);
    q.toSlot = current + 1;
    q.hosts = b.hosts;
    b.fromMs = q.fromSlot * kSlotMs;
    b.toMs = q.toSlot * kSlotMs;
    // Without hosts the snapshot still carries its times and window, but no figures are queried
    // and it has no rows.
    if (b.hosts.empty()) return b;

    // The window, per series and per series and network.
    std::map<SeriesKey, StatusRow> nowRows;
    q.nets = StatusQuery::Nets::All;
    for (StatusRow& r : store.statusFigures(q))
        if (r.net == kNetAll) nowRows[r.series] = std::move(r);
    std::map<SeriesKey, std::vector<StatusRow>> nowNets;
    StatusQuery each = q;
    each.nets = StatusQuery::Nets::Each;
    each.withValues = false;   // the networks' counts only
    for (StatusRow& r : store.statusFigures(each))
        if (r.net != kNetAll) nowNets[r.series].push_back(std::move(r));
    const auto nowSenders = sendersByHost(store.statusSenders(b.fromMs, b.toMs, b.hosts));

    // The usual days: the same slots a day, two days, ... before, merged.
    struct Usual {
        SlotFigures figures;
        int days = 0;
    };
    std::map<SeriesKey, Usual> usual;
    std::map<std::string, std::int64_t> usualSenders;
    const std::int64_t daySlots = kDayMs / kSlotMs;
    // Each round moves the window back by whole days, 288 slots at a time, so the same time of day
    // is compared.
    for (int d = 1; d <= b.usualDays; ++d) {
        StatusQuery u = q;
        u.nets = StatusQuery::Nets::All;
        u.fromSlot -= d * daySlots;
        u.toSlot -= d * daySlots;
        for (const StatusRow& r : store.statusFigures(u)) {
            // A row without reports must not create an entry: an entry in usual means that a usual
            // level exists, and days counts only days with reports.
            if (r.net != kNetAll || r.figures.reports == 0) continue;
            Usual& x = usual[r.series];
            x.figures.add(r.figures);
            ++x.days;
        }
        // Summed per day, so someone who sends on three of the days counts three times.
        for (const auto& [host, n] : sendersByHost(store.statusSenders(b.fromMs - d * kDayMs, b.toMs - d * kDayMs, b.hosts)))
            usualSenders[host] += n;
    }

    // Both periods feed the set, so a series that has gone silent in the window still gets a row
    // beside its usual level.
    std::set<SeriesKey> all;
    for (const auto& [k, _] : nowRows) all.insert(k);
    for (const auto& [k, _] : usual) all.insert(k);
    std::map<std::string, std::size_t> order;
    for (std::size_t i = 0; i < b.hosts.size(); ++i) order.emplace(b.hosts[i], i);
    std::vector<SeriesKey> keys;
    // Dropping hosts that are not on the list also ensures that order[] in the sort below finds an
    // entry for each key and never inserts one.
    for (const SeriesKey& k : all)
        if (order.count(k.host)) keys.push_back(k);
    // Stability keeps the SeriesKey order, in which the set delivered the keys, among the series
    // of one host.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const SeriesKey& a, const SeriesKey& c) { return order[a.host] < order[c.host]; });

    std::set<std::int64_t> named;
    for (const SeriesKey& k : keys) {
        BoardRow row;
        row.series = k;
        const auto s = nowSenders.find(k.host);
        const std::int64_t senders = s == nowSenders.end() ? 0 : s->second;
        const auto n = nowRows.find(k);
        // A series with no report in the window is judged on empty figures, yet with its host's
        // senders, which may be above zero thanks to other series.
        row.now = judgedOf(n == nowRows.end() ? merged(k, SlotFigures{}) : n->second, senders);
        const auto u = usual.find(k);
        if (u != usual.end()) {
            row.usual = judgedOf(merged(k, u->second.figures), usualSenders[k.host]);
            row.usualDays = u->second.days;
        }
        row.judgement = judge(row.now, row.usual, settings);
        for (const StatusRow& r : nowNets[k]) {
            BoardNetwork net;
            net.net = r.net;
            net.reports = r.figures.reports;
            net.affected = affectedReports(k, r.figures);
            // Networks without affected reports are not listed, and the check on reports keeps the
            // division below from having a zero divisor.
            if (net.affected <= 0 || net.reports <= 0) continue;
            net.share = static_cast<double>(net.affected) / static_cast<double>(net.reports);
            row.networks.push_back(net);
        }
        // Equal counts are ordered by share, so 5 of 10 comes before 5 of 50; the network number
        // settles the rest, so equal figures give the same order in each build.
        std::sort(row.networks.begin(), row.networks.end(), [](const BoardNetwork& a, const BoardNetwork& c) {
            if (a.affected != c.affected) return a.affected > c.affected;
            if (a.share != c.share) return a.share > c.share;
            return a.net < c.net;
        });
        if (row.networks.size() > settings.boardTopNetworks) row.networks.resize(settings.boardTopNetworks);
        // Gathered after the cut, so names are fetched in one query and only for networks that are
        // shown; numbers of zero or below are not looked up.
        for (const BoardNetwork& net : row.networks)
            if (net.net > 0) named.insert(net.net);
        b.rows.push_back(std::move(row));
    }
    if (!named.empty()) {
        std::map<std::int64_t, NetworkName> names;
        for (NetworkName& nn : store.networkNames(std::vector<std::int64_t>(named.begin(), named.end())))
            names[nn.net] = std::move(nn);
        for (BoardRow& row : b.rows)
            for (BoardNetwork& net : row.networks) {
                const auto it = names.find(net.net);
                if (it == names.end()) continue;
                net.asName = it->second.asName;
                net.country = it->second.country;
            }
    }
    return b;
}

// Settings and store are held by reference here, so both must outlive the board.
Board::Board(const StatusSettings& settings, StatusQueries& store)
    : settings_(settings), store_(store), hosts_(settings, store) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// terminate the program.
Board::~Board() { stop(); }

// Called with buildMu_ held.
std::shared_ptr<const BoardSnapshot> Board::build() {
    // The queries run before mu_ is taken, so readers of an existing snapshot wait only for a
    // pointer to be copied or swapped.
    auto made = std::make_shared<const BoardSnapshot>(makeBoard(settings_, store_, hosts_, nowMs()));
    std::lock_guard<std::mutex> lock(mu_);
    if (!latest_ || latest_->madeMs <= made->madeMs) latest_ = made;
    return latest_;
}

std::shared_ptr<const BoardSnapshot> Board::snapshot() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (latest_) return latest_;
    }
    // buildMu_ is taken before mu_, here as in run(); taking them in the opposite order elsewhere
    // could deadlock.
    std::lock_guard<std::mutex> building(buildMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (latest_) return latest_;   // made while this caller waited
    }
    return build();
}

void Board::start() {
    std::lock_guard<std::mutex> lock(mu_);
    // A second start() while the thread exists does nothing; after stop() has joined it, start()
    // can launch a new one.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Board::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_, so the change cannot slip in between the thread's check of the flag and
        // its going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without mu_, which run() needs in order to finish its build and see the flag.
    if (thread_.joinable()) thread_.join();
}

void Board::run() {
    nameThisThread("status");
    // At least a second, so that a setting of 0 does not make the loop spin.
    const auto every = std::chrono::seconds(std::max(1, settings_.boardRefreshSec));
    for (;;) {
        try {
            // Released at the end of the try block, before the wait, so a snapshot() caller that
            // needs a build is not held up for the whole interval.
            std::lock_guard<std::mutex> building(buildMu_);
            build();
        } catch (const std::exception& e) {
            logWarning("status board not made (the last one made stays in use): %s", e.what());
        }
        std::unique_lock<std::mutex> lock(mu_);
        // The flag is checked before sleeping, so a stop during a build ends the loop at once. The
        // interval starts after the build, whose own duration comes on top.
        if (wake_.wait_for(lock, every, [this] { return stopping_; })) return;
    }
}

}  // namespace receiver
