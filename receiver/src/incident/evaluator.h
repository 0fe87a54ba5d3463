// The incidents' evaluator: every evaluateSec, on the one receiver that leads among those
// sharing the store, the game hosts' series over the last windowMin minutes (whole slots, the
// one in progress last) against their usual level, per network and all networks together,
// judged by the status views' rule; red opens an incident of that network, most networks red
// (the networks' verdict "the servers") makes it the host's, and quietSec with nothing red
// resolves it. Each change and its alert are stored in one transaction; inside a maintenance
// window an incident is recorded as held and sends nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert/event.h"
#include "status/networks.h"
#include "store/incident_store.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver {

// One incident written by an evaluation, with the alert to send about it (none: held, or an
// update that tells nothing new). The alert's incidentId is 0 for a new incident.
struct IncidentDecision {
    Incident incident;
    std::optional<AlertEvent> alert;
};

// What one evaluation at nowMs decides from the networks report of its window, the incidents
// open and the maintenance windows covering nowMs. Per host and series:
//  - the host's: the networks' verdict is ServerSide; an open host incident goes on, else the
//    oldest open network incident becomes the host's (escalatedMs, an Escalate alert; any other
//    network incident of the series goes on until its own network is quiet), else a host
//    incident opens;
//  - otherwise each red network's open incident goes on, or the host's when one is open
//    (the network joins its nets), or a network incident opens;
//  - an open incident of the series with nothing red for quietSec is resolved (Resolve).
// Opened inside a maintenance window covering the host: held, and no alert about it ever;
// an Escalate is not sent while a window covers the host. Pure.
std::vector<IncidentDecision> decideIncidents(const std::vector<SeriesNetworks>& series,
                                              const std::vector<Incident>& open,
                                              const std::vector<Maintenance>& maintenance, std::int64_t nowMs,
                                              const IncidentSettings& settings);

// The slots an evaluation at nowMs judges: windowMin minutes of whole slots, the one in
// progress last.
NetworksRange incidentWindow(std::int64_t nowMs, const IncidentSettings& settings);

// "dns", "icmp" or "tcp/PORT".
std::string seriesName(const SeriesKey& series);

class IncidentEvaluator {
public:
    // Reads nothing until started or asked.
    IncidentEvaluator(const Config& config, StatusQueries& figures, IncidentStore& incidents, Metrics* metrics);
    ~IncidentEvaluator();   // stop()

    // Starts the thread ("incidents"): an evaluation at once, then every evaluateSec. A
    // failed one is logged (one line) and tried again at the next.
    void start();
    void stop();            // after the evaluation in progress; idempotent

    // One evaluation now, on the caller's thread: the series' figures for /metrics, and (when
    // this receiver leads) the changes stored. Returns the decisions stored (none when not
    // leading). Throws StoreUnavailable.
    std::vector<IncidentDecision> evaluate(std::int64_t nowMs);

private:
    const Config& config_;
    IncidentStore& incidents_;
    Networks networks_;
    Metrics* metrics_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;

    void run();
};

}  // namespace receiver
