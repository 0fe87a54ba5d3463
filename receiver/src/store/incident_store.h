// The incidents the receiver opens and closes by itself, the administrators' notes on them, and
// the maintenance windows that hold their alerts: the rows as the store keeps them. The
// evaluator (src/incident/) decides; this holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/alert_outbox.h"
#include "store/status_types.h"
#include "util/config.h"

namespace receiver {

// The figures that judged a window (status/judge.h's Judged, as kept).
struct IncidentFigures {
    std::int64_t reports = 0, senders = 0;
    double lossShare = 0, failShare = 0, lookupShare = 0;
    std::optional<double> p95, usualShare, usualP95;
};

struct Incident {
    std::int64_t id = 0;
    SeriesKey series;                 // the game host and series
    std::int64_t net = kNetAll;       // the network it is scoped to; kNetAll: the whole host
    std::string netName;              // the network's name and country as shown ("" for the host)
    std::int64_t startedMs = 0;       // the first bad window's end
    std::int64_t lastBadMs = 0;       // the latest window judged bad
    std::optional<std::int64_t> escalatedMs;   // when a network's incident became the host's
    std::optional<std::int64_t> endedMs;       // resolved: after the quiet period
    IncidentFigures opened, worst;
    std::vector<std::int64_t> nets;   // every network affected so far
    bool held = false;                // opened inside a maintenance window: no alert was sent
};

struct IncidentNote {
    std::int64_t id = 0, incidentId = 0;
    std::string author, text;         // the desk user; the note as written
    std::int64_t atMs = 0;
};

struct Maintenance {
    std::int64_t id = 0;
    std::int64_t fromMs = 0, toMs = 0;
    std::vector<std::string> hosts;   // empty: every game host
    std::string author, note;
    std::int64_t createdMs = 0;
};

// What one evaluation changes: a new incident (id 0), or an existing one updated (its new
// net and netName, lastBadMs, worst, nets, escalatedMs, endedMs); the alerts to queue in the
// same transaction, made from the incident's id once it is known (a new one's is numbered
// inside that transaction). No alerts (an empty function) inside a maintenance window.
struct IncidentChange {
    Incident incident;
    std::function<std::vector<OutboxEvent>(std::int64_t incidentId)> alerts;
};

// Every call is one short transaction on the incidents' own connection. Throws
// StoreUnavailable.
class IncidentStore {
public:
    virtual ~IncidentStore() = default;

    // Writes the changes and queues their alerts in ONE transaction; returns the incidents'
    // ids in the changes' order (new ones numbered).
    virtual std::vector<std::int64_t> apply(const std::vector<IncidentChange>& changes) = 0;
    virtual std::vector<Incident> open() = 0;                                   // newest first
    virtual std::vector<Incident> recent(std::int64_t sinceMs, std::size_t limit) = 0;   // ended since, newest first
    virtual std::optional<Incident> incident(std::int64_t id) = 0;

    virtual std::int64_t addNote(const IncidentNote& note) = 0;                // the note's id; 0: no such incident
    virtual std::vector<IncidentNote> notes(std::int64_t incidentId) = 0;      // oldest first

    virtual std::int64_t addMaintenance(const Maintenance& m) = 0;
    virtual bool removeMaintenance(std::int64_t id) = 0;
    // Windows that end after fromMs and begin before toMs, by start.
    virtual std::vector<Maintenance> maintenance(std::int64_t fromMs, std::int64_t toMs) = 0;

    // PostgreSQL: this connection holds the one evaluator's lock among the receivers sharing
    // the database (tried on each call; it goes when the session ends); SQLite: always true.
    virtual bool leadEvaluation() = 0;
};

// True when m covers host at atMs (a window without hosts covers every game host); a window
// runs from fromMs up to, not including, toMs.
bool maintenanceCovers(const Maintenance& m, const std::string& host, std::int64_t atMs);

// The incidents of the store openStore(dataDir, database) opens, on a connection of its own
// (SQLite: reports.db in dataDir, which must exist and be migrated). Throws StoreUnavailable.
std::unique_ptr<IncidentStore> openIncidentStore(const std::string& dataDir, const std::string& database,
                                                 const StoreSettings& settings);

}  // namespace receiver
