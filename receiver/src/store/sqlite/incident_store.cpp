// The incidents' rows on SQLite: a connection of their own to reports.db, each call one short
// transaction (BEGIN IMMEDIATE for a write), the changes and their alerts' messages in one.
#include <sqlite3.h>

#include "store/incident_rows.h"
#include "store/incident_store.h"
#include "store/sqlite/statement.h"

namespace receiver {
namespace {

using sqlite::inTransaction;
using sqlite::Stmt;
namespace rows = incident_rows;

// Reads eight columns in a row from at on, in the order in which bindFigures binds them: at 10
// takes columns 10 to 17, at 18 takes 18 to 25. A NULL in one of the last three leaves the field
// as IncidentFigures starts it.
IncidentFigures figuresOf(Stmt& s, int at) {
    IncidentFigures f;
    f.reports = s.i64(at);
    f.senders = s.i64(at + 1);
    f.lossShare = s.f64(at + 2);
    f.failShare = s.f64(at + 3);
    f.lookupShare = s.f64(at + 4);
    if (!s.isNull(at + 5)) f.p95 = s.f64(at + 5);
    if (!s.isNull(at + 6)) f.usualShare = s.f64(at + 6);
    if (!s.isNull(at + 7)) f.usualP95 = s.f64(at + 7);
    return f;
}

// The positions follow rows::kColumns, which read() selects and apply() inserts: 0 to 9 the
// incident itself, 10 to 17 the opened figures, 18 to 25 the worst ones, 26 the nets, 27 held. A
// column added in the middle of kColumns shifts every number after it here.
Incident incidentOf(Stmt& s) {
    Incident i;
    i.id = s.i64(0);
    i.series = {s.text(1), s.text(2), static_cast<int>(s.i64(3))};
    i.net = s.i64(4);
    i.netName = s.text(5);
    i.startedMs = s.i64(6);
    i.lastBadMs = s.i64(7);
    if (!s.isNull(8)) i.escalatedMs = s.i64(8);
    if (!s.isNull(9)) i.endedMs = s.i64(9);
    i.opened = figuresOf(s, 10);
    i.worst = figuresOf(s, 18);
    i.nets = rows::splitNets(s.text(26));
    i.held = s.i64(27) != 0;
    return i;
}

// Fills the next eight placeholders, so it has to be called at the point in the chain where the
// statement's eight figures stand; its order is the one figuresOf reads.
void bindFigures(Stmt& s, const IncidentFigures& f) {
    s.bind(f.reports).bind(f.senders).bind(f.lossShare).bind(f.failShare).bind(f.lookupShare);
    s.bind(f.p95).bind(f.usualShare).bind(f.usualP95);
}

class SqliteIncidents : public IncidentStore {
public:
    // The false means that a missing file is not created here.
    SqliteIncidents(const std::string& path, int lockWaitMs) : db_(sqlite::openConnection(path, lockWaitMs, false)) {}
    ~SqliteIncidents() override { sqlite3_close(db_); }

    // Returns one id per change, in the order of changes, so that a caller can match a new
    // incident to its id by index.
    std::vector<std::int64_t> apply(const std::vector<IncidentChange>& changes) override {
        // Nothing to write: returns before a transaction takes the write lock.
        if (changes.empty()) return {};
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            std::vector<std::int64_t> ids;
            for (const auto& c : changes) {
                const Incident& i = c.incident;
                std::int64_t id = i.id;
                // An id of 0 marks an incident that has no row yet; any other id must have one.
                if (id == 0) {
                    // The NULL stands for the id, which SQLite assigns and RETURNING hands back.
                    // The 27 placeholders are the other columns of kColumns: 5 for the series and
                    // net, 4 times, 8 and 8 figures, then the nets and held.
                    Stmt s(db_, (std::string("INSERT INTO incidents (") + rows::kColumns +
                                 ") VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                                 " ?, ?, ?, ?) RETURNING id").c_str());
                    s.bind(i.series.host).bind(i.series.kind).bind(i.series.port).bind(i.net).bind(i.netName);
                    s.bind(i.startedMs).bind(i.lastBadMs).bind(i.escalatedMs).bind(i.endedMs);
                    bindFigures(s, i.opened);
                    bindFigures(s, i.worst);
                    s.bind(rows::joinNets(i.nets)).bind(i.held ? 1 : 0);
                    s.step();
                    id = s.i64(0);
                } else {
                    // Host, kind, port, start, opened figures and held are not in this UPDATE:
                    // they keep what the INSERT wrote, whatever the change carries.
                    Stmt s(db_,
                           "UPDATE incidents SET net = ?, net_name = ?, last_bad_ms = ?, escalated_ms = ?, ended_ms = ?,"
                           " worst_reports = ?, worst_senders = ?, worst_loss = ?, worst_fail = ?, worst_lookup = ?,"
                           " worst_p95 = ?, worst_usual_share = ?, worst_usual_p95 = ?, nets = ? WHERE id = ?");
                    s.bind(i.net).bind(i.netName).bind(i.lastBadMs).bind(i.escalatedMs).bind(i.endedMs);
                    bindFigures(s, i.worst);
                    s.bind(rows::joinNets(i.nets)).bind(id);
                    s.step();
                    // No row changed means that the id is unknown; the throw leaves the
                    // transaction before any later change is applied.
                    if (sqlite3_changes(db_) != 1) throw StoreUnavailable("incident " + std::to_string(id) + ": none");
                }
                // Asked for only once the row is written, as a new incident's id is not known
                // earlier. The messages go through the same connection and thus belong to the same
                // transaction as the row.
                if (c.alerts)
                    for (const auto& event : c.alerts(id)) sqlite::queueAlertMessages(db_, event);
                ids.push_back(id);
            }
            return ids;
        });
    }

    std::vector<Incident> open() override {
        return read("WHERE ended_ms IS NULL ORDER BY started_ms DESC, id DESC", [](Stmt&) {});
    }

    // An incident still open has a NULL ended_ms, for which the comparison is not true, so only
    // ended ones come back.
    std::vector<Incident> recent(std::int64_t sinceMs, std::size_t limit) override {
        return read("WHERE ended_ms >= ? ORDER BY ended_ms DESC, id DESC LIMIT ?",
                    [&](Stmt& s) { s.bind(sinceMs).bind(static_cast<std::int64_t>(limit)); });
    }

    std::optional<Incident> incident(std::int64_t id) override {
        auto found = read("WHERE id = ?", [&](Stmt& s) { s.bind(id); });
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    // Returns the note's id, or 0 when the incident does not exist: the INSERT takes its row from
    // a SELECT on incidents, so an unknown id inserts nothing and step() finds no returned row.
    std::int64_t addNote(const IncidentNote& n) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&]() -> std::int64_t {
            Stmt s(db_, "INSERT INTO incident_notes (incident_id, author, text, at_ms)"
                        " SELECT id, ?, ?, ? FROM incidents WHERE id = ? RETURNING id");
            s.bind(n.author).bind(n.text).bind(n.atMs).bind(n.incidentId);
            return s.step() ? s.i64(0) : 0;
        });
    }

    std::vector<IncidentNote> notes(std::int64_t incidentId) override {
        Stmt s(db_, "SELECT id, incident_id, author, text, at_ms FROM incident_notes WHERE incident_id = ? ORDER BY id");
        s.bind(incidentId);
        std::vector<IncidentNote> out;
        while (s.step()) out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3), s.i64(4)});
        return out;
    }

    std::int64_t addMaintenance(const Maintenance& m) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            Stmt s(db_, "INSERT INTO maintenance (from_ms, to_ms, hosts, author, note, created_ms)"
                        " VALUES (?, ?, ?, ?, ?, ?) RETURNING id");
            s.bind(m.fromMs).bind(m.toMs).bind(rows::joinHosts(m.hosts)).bind(m.author).bind(m.note).bind(m.createdMs);
            s.step();
            return s.i64(0);
        });
    }

    // False when there was no row with this id, for example on a second removal.
    bool removeMaintenance(std::int64_t id) override {
        return inTransaction(db_, "BEGIN IMMEDIATE", [&] {
            Stmt s(db_, "DELETE FROM maintenance WHERE id = ?");
            s.bind(id).step();
            return sqlite3_changes(db_) == 1;
        });
    }

    // The windows that overlap fromMs to toMs, both ends exclusive: a window from 100 to 200 is
    // found for 199 to 300 but not for 200 to 300, which only touches it.
    std::vector<Maintenance> maintenance(std::int64_t fromMs, std::int64_t toMs) override {
        Stmt s(db_, "SELECT id, from_ms, to_ms, hosts, author, note, created_ms FROM maintenance"
                    " WHERE to_ms > ? AND from_ms < ? ORDER BY from_ms, id");
        s.bind(fromMs).bind(toMs);
        std::vector<Maintenance> out;
        while (s.step())
            out.push_back({s.i64(0), s.i64(1), s.i64(2), rows::splitHosts(s.text(3)), s.text(4), s.text(5), s.i64(6)});
        return out;
    }

    bool leadEvaluation() override { return true; }

private:
    sqlite3* db_;

    // Puts where into the SQL as it stands, so values belong in placeholders, which bind fills in
    // their order. The columns come from kColumns, as incidentOf expects.
    template <class Bind>
    std::vector<Incident> read(const char* where, Bind&& bind) {
        Stmt s(db_, (std::string("SELECT ") + rows::kColumns + " FROM incidents " + where).c_str());
        bind(s);
        std::vector<Incident> out;
        while (s.step()) out.push_back(incidentOf(s));
        return out;
    }
};

}  // namespace

std::unique_ptr<IncidentStore> openSqliteIncidents(const std::string& path, int lockWaitMs) {
    return std::make_unique<SqliteIncidents>(path, lockWaitMs);
}

}  // namespace receiver
