// The incidents' rows on PostgreSQL: a connection of their own, each call one short
// transaction, the changes and their alerts' messages in one; this connection's session
// holds the evaluator's lock among the receivers sharing the database.
#include <pqxx/pqxx>

#include "store/incident_rows.h"
#include "store/incident_store.h"
#include "store/postgres/connection.h"

namespace receiver {
namespace {

namespace rows = incident_rows;

// The evaluator's session lock (the store's other locks are this number and its neighbours).
constexpr long long kEvaluatorLock = 0x436f7276616e7469LL + 2;

// Keeps a figure that was not known apart from a zero: NULL becomes an empty optional.
std::optional<double> optionalOf(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<double>();
}

// Reads eight neighbouring columns starting at the given one. With at = 10, reports is r[10] and
// usualP95 is r[17], so the next group can start at 18.
IncidentFigures figuresOf(const pqxx::row& r, int at) {
    IncidentFigures f;
    f.reports = r[at].as<std::int64_t>();
    f.senders = r[at + 1].as<std::int64_t>();
    f.lossShare = r[at + 2].as<double>();
    f.failShare = r[at + 3].as<double>();
    f.lookupShare = r[at + 4].as<double>();
    f.p95 = optionalOf(r[at + 5]);
    f.usualShare = optionalOf(r[at + 6]);
    f.usualP95 = optionalOf(r[at + 7]);
    return f;
}

// The positions follow rows::kColumns: 0 to 9 the incident itself, 10 to 17 the opening figures,
// 18 to 25 the worst ones, 26 the networks as one text and 27 the held flag. A column put in
// between shifts all those behind it, here and in apply()'s INSERT.
Incident incidentOf(const pqxx::row& r) {
    Incident i;
    i.id = r[0].as<std::int64_t>();
    i.series = {r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<int>()};
    i.net = r[4].as<std::int64_t>();
    i.netName = r[5].as<std::string>();
    i.startedMs = r[6].as<std::int64_t>();
    i.lastBadMs = r[7].as<std::int64_t>();
    if (!r[8].is_null()) i.escalatedMs = r[8].as<std::int64_t>();
    if (!r[9].is_null()) i.endedMs = r[9].as<std::int64_t>();
    i.opened = figuresOf(r, 10);
    i.worst = figuresOf(r, 18);
    i.nets = rows::splitNets(r[26].as<std::string>());
    i.held = r[27].as<int>() != 0;
    return i;
}

std::vector<Incident> incidentsOf(const pqxx::result& res) {
    std::vector<Incident> out;
    for (const auto& r : res) out.push_back(incidentOf(r));
    return out;
}

// All calls share one connection and so run one at a time. That connection must stay the same one
// for leadEvaluation(), because the evaluator's lock belongs to its session.
class PostgresIncidents : public IncidentStore {
public:
    PostgresIncidents(const std::string& url, int lockWaitMs) : conn_(url, lockWaitMs) {}

    // One failing change undoes the whole list, alerts included, since the commit comes after the
    // last of them. The ids come back in the order of the changes, and an empty list does not
    // touch the database.
    std::vector<std::int64_t> apply(const std::vector<IncidentChange>& changes) override {
        if (changes.empty()) return {};
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            std::vector<std::int64_t> ids;
            for (const auto& ch : changes) {
                const Incident& i = ch.incident;
                const auto& o = i.opened;
                const auto& b = i.worst;
                std::int64_t id = i.id;
                if (id == 0) {
                    std::string values;
                    // Numbers the placeholders from $1 to kColumnCount - 1, one per column except
                    // id, which the database gives. The 28 columns that incidentOf reads make $1
                    // to $27.
                    for (int n = 1; n < rows::kColumnCount; ++n) values += (n > 1 ? ", $" : "$") + std::to_string(n);
                    // Adding 4 to kColumns steps over the leading id and its separator. The values
                    // below must keep the order of the remaining columns: the incident, the
                    // opening figures (o), the worst ones (b), the networks and the held flag.
                    // Empty optionals are stored as NULL.
                    id = w.exec_params(std::string("INSERT INTO incidents (") + (rows::kColumns + 4) +
                                           ") VALUES (" + values + ") RETURNING id",
                                       i.series.host, i.series.kind, i.series.port, i.net, i.netName, i.startedMs,
                                       i.lastBadMs, i.escalatedMs, i.endedMs, o.reports, o.senders, o.lossShare,
                                       o.failShare, o.lookupShare, o.p95, o.usualShare, o.usualP95, b.reports,
                                       b.senders, b.lossShare, b.failShare, b.lookupShare, b.p95, b.usualShare,
                                       b.usualP95, rows::joinNets(i.nets), i.held ? 1 : 0)[0][0]
                             .as<std::int64_t>();
                } else {
                    // The series, the start, the opening figures and the held flag are not in this
                    // list: they stay as the INSERT wrote them, whatever the change carries.
                    auto r = w.exec_params(
                        "UPDATE incidents SET net = $1, net_name = $2, last_bad_ms = $3, escalated_ms = $4,"
                        " ended_ms = $5, worst_reports = $6, worst_senders = $7, worst_loss = $8, worst_fail = $9,"
                        " worst_lookup = $10, worst_p95 = $11, worst_usual_share = $12, worst_usual_p95 = $13,"
                        " nets = $14 WHERE id = $15",
                        i.net, i.netName, i.lastBadMs, i.escalatedMs, i.endedMs, b.reports, b.senders, b.lossShare,
                        b.failShare, b.lookupShare, b.p95, b.usualShare, b.usualP95, rows::joinNets(i.nets), id);
                    // Thrown before the commit, so the changes handled earlier in the list are
                    // rolled back as well.
                    if (r.affected_rows() != 1) throw StoreUnavailable("incident " + std::to_string(id) + ": none");
                }
                // Called only now because a new incident has its id from the INSERT just above.
                // The function runs while conn_'s mutex is held, so it must not call this store
                // again: the second lock would wait for the first.
                if (ch.alerts)
                    for (const auto& event : ch.alerts(id)) postgres::queueAlertMessages(w, event);
                ids.push_back(id);
            }
            w.commit();
            return ids;
        });
    }

    // An incident is open as long as ended_ms is NULL; the id settles the order of those that
    // started in the same millisecond.
    std::vector<Incident> open() override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            return incidentsOf(t.exec(std::string("SELECT ") + rows::kColumns +
                                      " FROM incidents WHERE ended_ms IS NULL ORDER BY started_ms DESC, id DESC"));
        });
    }

    // An open incident has a NULL ended_ms, which passes no comparison, so it is left out here
    // without a condition of its own.
    std::vector<Incident> recent(std::int64_t sinceMs, std::size_t limit) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            return incidentsOf(t.exec_params(std::string("SELECT ") + rows::kColumns +
                                                 " FROM incidents WHERE ended_ms >= $1"
                                                 " ORDER BY ended_ms DESC, id DESC LIMIT $2",
                                             sinceMs, static_cast<std::int64_t>(limit)));
        });
    }

    std::optional<Incident> incident(std::int64_t id) override {
        return conn_.run([&](pqxx::connection& c) -> std::optional<Incident> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params(std::string("SELECT ") + rows::kColumns + " FROM incidents WHERE id = $1", id);
            if (res.empty()) return std::nullopt;
            return incidentOf(res[0]);
        });
    }

    // Selecting from incidents makes the check and the insert one statement: an unknown incident
    // gives no row to insert, nothing is returned and the answer is 0. The returned id is the new
    // note's, not the incident's.
    std::int64_t addNote(const IncidentNote& n) override {
        return conn_.run([&](pqxx::connection& c) -> std::int64_t {
            pqxx::work w(c);
            auto res = w.exec_params("INSERT INTO incident_notes (incident_id, author, text, at_ms)"
                                     " SELECT id, $1, $2, $3 FROM incidents WHERE id = $4 RETURNING id",
                                     n.author, n.text, n.atMs, n.incidentId);
            w.commit();
            return res.empty() ? 0 : res[0][0].as<std::int64_t>();
        });
    }

    std::vector<IncidentNote> notes(std::int64_t incidentId) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<IncidentNote> out;
            for (const auto& r : t.exec_params("SELECT id, incident_id, author, text, at_ms FROM incident_notes"
                                               " WHERE incident_id = $1 ORDER BY id",
                                               incidentId))
                out.push_back({r[0].as<std::int64_t>(), r[1].as<std::int64_t>(), r[2].as<std::string>(),
                               r[3].as<std::string>(), r[4].as<std::int64_t>()});
            return out;
        });
    }

    std::int64_t addMaintenance(const Maintenance& m) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto id = w.exec_params("INSERT INTO maintenance (from_ms, to_ms, hosts, author, note, created_ms)"
                                    " VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                                    m.fromMs, m.toMs, rows::joinHosts(m.hosts), m.author, m.note, m.createdMs)[0][0]
                          .as<std::int64_t>();
            w.commit();
            return id;
        });
    }

    bool removeMaintenance(std::int64_t id) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto r = w.exec_params("DELETE FROM maintenance WHERE id = $1", id);
            w.commit();
            return r.affected_rows() == 1;
        });
    }

    // Both ends are exclusive, so windows that merely touch the range are left out. A window from
    // 100 to 200 is found for the range 150 to 160, but not for 200 to 300, because 200 > 200 is
    // false.
    std::vector<Maintenance> maintenance(std::int64_t fromMs, std::int64_t toMs) override {
        return conn_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<Maintenance> out;
            for (const auto& r : t.exec_params("SELECT id, from_ms, to_ms, hosts, author, note, created_ms FROM maintenance"
                                               " WHERE to_ms > $1 AND from_ms < $2 ORDER BY from_ms, id",
                                               fromMs, toMs))
                out.push_back({r[0].as<std::int64_t>(), r[1].as<std::int64_t>(), r[2].as<std::int64_t>(),
                               rows::splitHosts(r[3].as<std::string>()), r[4].as<std::string>(),
                               r[5].as<std::string>(), r[6].as<std::int64_t>()});
            return out;
        });
    }

    // Tells whether this session holds the lock, and tries for it when it does not. run() may have
    // made a new connection since the last call; the changed backend pid shows that, and leader_
    // is dropped before it can be trusted for a session that holds nothing.
    bool leadEvaluation() override {
        return conn_.run([&](pqxx::connection& c) {
            if (c.backendpid() != pid_) {   // a new session: the lock went with the old one
                pid_ = c.backendpid();
                leader_ = false;
            }
            // The try does not wait: another receiver holding the lock gives false, and the next
            // call tries again. A leader skips it, since PostgreSQL counts repeated session locks
            // and would want as many unlocks.
            if (!leader_) {
                pqxx::nontransaction t(c);
                leader_ = t.exec_params("SELECT pg_try_advisory_lock($1)", kEvaluatorLock)[0][0].as<bool>();
            }
            return leader_;
        });
    }

private:
    postgres::Connection conn_;
    // The backend that leader_ is about. Zero is no backend's pid, so the first call sees a new
    // session. Both fields are touched only inside conn_.run, whose mutex guards them.
    int pid_ = 0;
    bool leader_ = false;
};

}  // namespace

std::unique_ptr<IncidentStore> openPostgresIncidents(const std::string& url, int lockWaitMs) {
    return std::make_unique<PostgresIncidents>(url, lockWaitMs);
}

}  // namespace receiver
