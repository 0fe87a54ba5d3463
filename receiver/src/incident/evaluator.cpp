// The incidents' evaluator: the decision from a window's networks report, and the thread that
// makes one every evaluateSec and stores it with its alerts.
#include "incident/evaluator.h"

#include <algorithm>
#include <map>

#include "alert/queue.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

// Compares each series' figures for the latest window with the incidents still open and decides
// which to open, continue, escalate or resolve. The decision works on its arguments alone; the
// evaluator feeds it a fresh report, the open incidents and the maintenance windows, then stores
// the result and fills in the ids the store returns. A server-side cause leads to one incident for
// the whole host, otherwise each red network is handled by itself. A background thread repeats
// this until it is stopped.
IncidentFigures figuresOf(const Judged& now, const std::optional<Judged>& usual) {
    IncidentFigures f;
    f.reports = now.reports;
    f.senders = now.senders;
    f.lossShare = now.lossShare;
    f.failShare = now.failShare;
    f.lookupShare = now.lookupShare;
    f.p95 = now.p95;
    if (usual) {
        f.usualShare = badShare(*usual);
        f.usualP95 = usual->p95;
    }
    return f;
}

// The larger share counts, not the sum: loss 0.10 with failures 0.25 gives 0.25.
double shareOf(const IncidentFigures& f) { return std::max(f.lossShare, f.failShare); }

// The worse of two windows' figures: the larger bad share, then the larger p95.
IncidentFigures worseOf(const IncidentFigures& a, const IncidentFigures& b) {
    // Shares are compared first, so 0.30 with a p95 of 200 is worse than 0.20 with 900. A missing
    // p95 counts as -1, below a measured one, and a full tie keeps a. One whole set is returned,
    // never a mix of the two.
    return std::make_pair(shareOf(b), b.p95.value_or(-1.0)) > std::make_pair(shareOf(a), a.p95.value_or(-1.0)) ? b : a;
}

std::string nameOf(const NetworkLine& l) {
    return networkLabel(l.net, l.asName) + (l.country.empty() ? "" : "，" + l.country);
}

// Keeps the list free of duplicates and of kNetAll, since its size becomes the alert's number of
// networks.
void addNet(Incident& i, std::int64_t net) {
    if (net != kNetAll && std::find(i.nets.begin(), i.nets.end(), net) == i.nets.end()) i.nets.push_back(net);
}

bool covered(const std::vector<Maintenance>& windows, const std::string& host, std::int64_t nowMs) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Maintenance& m) { return maintenanceCovers(m, host, nowMs); });
}

AlertEvent eventOf(AlertKind kind, const Incident& i, const NetworkLine* line, std::int64_t players) {
    AlertEvent e;
    e.kind = kind;
    e.host = i.series.host;
    e.series = seriesName(i.series);
    e.scope.wholeHost = i.net == kNetAll;
    // A network without an AS number goes out with asn 0; name and country are filled in only when
    // its line is given.
    if (!e.scope.wholeHost) {
        e.scope.asn = i.net > 0 ? i.net : 0;
        if (line) {
            e.scope.asName = line->asName;
            e.scope.country = line->country;
        }
    }
    e.sinceMs = i.startedMs;
    e.untilMs = i.endedMs;
    e.players = players;
    e.networks = static_cast<std::int64_t>(i.nets.size());
    // The alert shows the incident's worst window, which at opening is also the current one.
    const IncidentFigures& f = i.worst;
    e.figures.share = shareOf(f);
    e.figures.usualShare = f.usualShare;
    e.figures.p95Ms = f.p95;
    e.figures.usualP95Ms = f.usualP95;
    e.incidentId = i.id;
    return e;
}

}  // namespace

// Only tcp carries its port: tcp on 443 gives "tcp/443", while another kind gives just its own
// name.
std::string seriesName(const SeriesKey& s) { return s.kind == "tcp" ? "tcp/" + std::to_string(s.port) : s.kind; }

NetworksRange incidentWindow(std::int64_t nowMs, const IncidentSettings& settings) {
    // Rounds up to whole slots, with at least one. Were kSlotMs 300000, a window of 12 minutes
    // would give (720000 + 299999) / 300000 = 3 slots.
    const std::int64_t slots = std::max<std::int64_t>(1, (settings.windowMin * 60000LL + kSlotMs - 1) / kSlotMs);
    NetworksRange r;
    // The end lies one past the slot in progress, so that slot is included: with 3 slots and now
    // in slot 100, the range is 98 up to but not including 101.
    r.toSlot = nowMs / kSlotMs + 1;
    r.fromSlot = r.toSlot - slots;
    return r;
}

std::vector<IncidentDecision> decideIncidents(const std::vector<SeriesNetworks>& series,
                                              const std::vector<Incident>& open,
                                              const std::vector<Maintenance>& maintenance, std::int64_t nowMs,
                                              const IncidentSettings& settings) {
    // The open incidents by series, oldest first; each one written at most once.
    std::map<SeriesKey, std::vector<Incident>> bySeries;
    for (const auto& i : open) bySeries[i.series].push_back(i);
    // The id settles equal start times, so the incident picked for escalation does not depend on
    // the order in which they were passed in.
    for (auto& [key, list] : bySeries)
        std::sort(list.begin(), list.end(),
                  [](const Incident& a, const Incident& b) { return std::tie(a.startedMs, a.id) < std::tie(b.startedMs, b.id); });

    std::vector<IncidentDecision> out;
    std::map<std::int64_t, bool> touched;   // existing incidents written, by id
    auto emit = [&](const Incident& i, std::optional<AlertEvent> alert) {
        // Id 0 marks an incident not stored yet. The resolve pass goes through existing ones only,
        // so a new one needs no entry.
        if (i.id != 0) touched[i.id] = true;
        out.push_back({i, std::move(alert)});
    };

    for (const auto& s : series) {
        // A series without open incidents gets an empty list here, which leads to the branches
        // that open one.
        auto& list = bySeries[s.series];
        const bool inWindow = covered(maintenance, s.series.host, nowMs);
        const auto hostIt = std::find_if(list.begin(), list.end(), [](const Incident& i) { return i.net == kNetAll; });
        std::vector<const NetworkLine*> red;
        for (const auto& l : s.lines)
            if (l.judgement.verdict == Verdict::Red) red.push_back(&l);

        // Judged by all networks together: an open host incident goes on, else the oldest network
        // incident is raised to the host, else a new one is opened.
        if (s.verdict.cause == Cause::ServerSide) {
            const IncidentFigures now = figuresOf(s.all.now, s.all.usual);
            const std::int64_t players = s.all.now.senders;
            if (hostIt != list.end()) {
                Incident i = *hostIt;
                i.lastBadMs = nowMs;
                i.worst = worseOf(i.worst, now);
                for (const auto* l : red) addNet(i, l->net);
                emit(i, std::nullopt);
            } else if (!list.empty()) {
                // The promoted incident keeps its id and start time. Other network incidents of
                // the series are not written here, so their lastBadMs stands still and the resolve
                // pass ends them once they have been quiet long enough.
                Incident i = list.front();   // the oldest network incident becomes the host's
                i.net = kNetAll;
                i.netName.clear();
                i.escalatedMs = nowMs;
                i.lastBadMs = nowMs;
                i.worst = worseOf(i.worst, now);
                for (const auto* l : red) addNet(i, l->net);
                std::optional<AlertEvent> alert;
                // Maintenance holds back only the alert; the escalation itself is still written.
                if (!i.held && !inWindow) alert = eventOf(AlertKind::Escalate, i, nullptr, players);
                emit(i, std::move(alert));
            } else {
                Incident i;
                i.series = s.series;
                i.net = kNetAll;
                i.startedMs = i.lastBadMs = nowMs;
                i.opened = i.worst = now;
                for (const auto* l : red) addNet(i, l->net);
                // Nothing in this function clears the mark, so an incident opened during
                // maintenance also raises no alert when it escalates or resolves.
                i.held = inWindow;
                std::optional<AlertEvent> alert;
                if (!i.held) alert = eventOf(AlertKind::Open, i, nullptr, players);
                emit(i, std::move(alert));
            }
        } else {
            std::optional<Incident> host;
            // The cause is no longer server-side, but red networks still keep an open host
            // incident going. Without a red line it is left alone and can go quiet.
            if (hostIt != list.end() && !red.empty()) host = *hostIt;
            for (const auto* l : red) {
                const IncidentFigures now = figuresOf(l->now, l->usual);
                const auto it = std::find_if(list.begin(), list.end(), [&](const Incident& i) { return i.net == l->net; });
                // A network's own incident goes first, even while a host incident is open as well.
                if (it != list.end()) {
                    Incident i = *it;
                    i.lastBadMs = nowMs;
                    i.worst = worseOf(i.worst, now);
                    emit(i, std::nullopt);
                } else if (host) {
                    // The host's worst figures stay as they are, because the figures at hand are
                    // those of a single network.
                    host->lastBadMs = nowMs;
                    addNet(*host, l->net);
                } else {
                    Incident i;
                    i.series = s.series;
                    i.net = l->net;
                    i.netName = nameOf(*l);
                    i.startedMs = i.lastBadMs = nowMs;
                    i.opened = i.worst = now;
                    i.nets = {l->net};
                    i.held = inWindow;
                    std::optional<AlertEvent> alert;
                    if (!i.held) alert = eventOf(AlertKind::Open, i, l, l->now.senders);
                    emit(i, std::move(alert));
                }
            }
            // Written after the loop, so several red networks make one decision for the host
            // instead of one each.
            if (host) emit(*host, std::nullopt);
        }
    }

    // Resolved: open, not bad in this evaluation, and quiet long enough.
    for (const auto& i : open) {
        // With quietSec at 1800, an incident last bad 1799 seconds ago stays open and one at 1800
        // is resolved. A series missing from the report is not touched either, so silence counts
        // as quiet.
        if (touched.count(i.id) || nowMs - i.lastBadMs < settings.quietSec * 1000LL) continue;
        Incident done = i;
        done.endedMs = nowMs;
        std::optional<AlertEvent> alert;
        const NetworkLine* line = nullptr;   // the network's name and country, when it still reports
        for (const auto& s : series)
            if (s.series == done.series)
                for (const auto& l : s.lines)
                    if (l.net == done.net) line = &l;
        // The players are those of the worst window, as the network may have no line in this one.
        if (!done.held) alert = eventOf(AlertKind::Resolve, done, line, done.worst.senders);
        emit(done, std::move(alert));
    }
    return out;
}

IncidentEvaluator::IncidentEvaluator(const Config& config, StatusQueries& figures, IncidentStore& incidents,
                                     Metrics* metrics)
    : config_(config), incidents_(incidents), networks_(config.status, figures), metrics_(metrics) {}

IncidentEvaluator::~IncidentEvaluator() { stop(); }

void IncidentEvaluator::start() {
    std::lock_guard<std::mutex> lock(mu_);
    // A second start() while the thread exists does nothing; once stop() has joined it, a new one
    // can be started.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void IncidentEvaluator::stop() {
    {
        // Set under the mutex, so the change cannot fall between the thread's test of the flag and
        // its sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, because run() has to take the mutex again before it can leave its
    // loop.
    if (thread_.joinable()) thread_.join();
}

std::vector<IncidentDecision> IncidentEvaluator::evaluate(std::int64_t nowMs) {
    const NetworksReport report = networks_.fresh(incidentWindow(nowMs, config_.incidents), "", nowMs);
    // Published before the lead is tested, so an evaluator without the lead still shows current
    // figures.
    if (metrics_) {
        std::vector<Metrics::SeriesFigures> figures;
        for (const auto& s : report.series)
            figures.push_back({s.series.host, seriesName(s.series), s.all.now.reports, badShare(s.all.now), s.all.now.p95});
        metrics_->setSeriesFigures(std::move(figures));
    }
    // Without the lead nothing is decided or written; only the count of open incidents is
    // refreshed from the store.
    if (!incidents_.leadEvaluation()) {
        if (metrics_) metrics_->openIncidents = static_cast<std::int64_t>(incidents_.open().size());
        return {};
    }
    const auto open = incidents_.open();
    auto decisions =
        decideIncidents(report.series, open, incidents_.maintenance(nowMs, nowMs + 1), nowMs, config_.incidents);
    std::vector<IncidentChange> changes;
    for (const auto& d : decisions) {
        IncidentChange c{d.incident, {}};
        // A new incident has no id until it is stored, so its alert is built in a callback that
        // receives the id. The event is captured by value and the decision's own copy is completed
        // further down.
        if (d.alert)
            c.alerts = [event = *d.alert, nowMs](std::int64_t id) {
                AlertEvent e = event;
                e.incidentId = id;
                return std::vector<OutboxEvent>{outboxEvent(e, nowMs)};
            };
        changes.push_back(std::move(c));
    }
    // The ids must come back one per change and in the same order, since ids[k] is read for
    // decisions[k].
    const auto ids = incidents_.apply(changes);
    // Counted on from the list read above: 3 open, 1 opened and 2 resolved leave 2.
    std::int64_t stillOpen = static_cast<std::int64_t>(open.size());
    for (std::size_t k = 0; k < decisions.size(); ++k) {
        auto& d = decisions[k];
        // Has to be read before the id is overwritten, as 0 is the only sign of a new incident.
        const bool fresh = d.incident.id == 0;
        d.incident.id = ids[k];
        if (d.alert) d.alert->incidentId = ids[k];
        // Stays null for an incident that merely goes on, so it does not fill the log at each
        // evaluation.
        const char* what = fresh ? "opened" : d.incident.endedMs ? "resolved"
                           : (d.alert && d.alert->kind == AlertKind::Escalate) ? "escalated to the host" : nullptr;
        if (fresh) ++stillOpen;
        if (d.incident.endedMs) --stillOpen;
        if (what)
            logInfo("incident %lld %s: %s %s %s%s", static_cast<long long>(ids[k]), what, d.incident.series.host.c_str(),
                    seriesName(d.incident.series).c_str(),
                    d.incident.net == kNetAll ? "host" : ("AS" + std::to_string(d.incident.net)).c_str(),
                    d.incident.held ? " (held: maintenance)" : "");
    }
    if (metrics_) metrics_->openIncidents = stillOpen;
    return decisions;
}

void IncidentEvaluator::run() {
    nameThisThread("incidents");
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        // Released during the evaluation, so stop() can set its flag meanwhile; its join still
        // waits for the evaluation to end.
        lock.unlock();
        try {
            evaluate(nowMs());
        } catch (const std::exception& e) {
            // The thread carries on with the next interval; an exception leaving run() would end
            // the process.
            logWarning("incidents: evaluation failed: %s", e.what());
        }
        lock.lock();
        // The interval starts after the evaluation, so one taking 5 seconds with evaluateSec at 60
        // begins again after 65. The predicate ends the wait at once if stop() came in the
        // meantime, and ignores spurious wake-ups.
        wake_.wait_for(lock, std::chrono::seconds(config_.incidents.evaluateSec), [this] { return stopping_; });
    }
}

}  // namespace receiver
