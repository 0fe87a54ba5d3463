// PostgreSQL as the store, shared by several receivers: the same tables as the SQLite file.
#include <pqxx/pqxx>

#include <cstdio>
#include <mutex>

#include "receipts.h"
#include "schema.h"
#include "store.h"
#include "web/desk_sql.h"

namespace receiver {
namespace {

// Carries out each store operation as a lambda that opens a transaction on a connection lent by
// Link::run, which also turns libpqxx failures into StoreUnavailable. Writes and the schema
// migration use one connection and reads another, so a long write here does not make a read queue
// behind it. Constructing the store migrates the schema, so the other operations can count on its
// tables. An upload batch goes through commit to insert, which either finds the earlier receipt of
// the same body and sender or stores the report with its targets and series.
constexpr int kReceiptTries = 8;
constexpr int kPruneChunk = 1000;
// Held while the schema is migrated, so that receivers starting together take turns.
constexpr long long kMigrationLock = 0x436f7276616e7469LL;

// Seventeen significant digits bring a double back from its text unchanged: 0.1 is sent as
// 0.10000000000000001, which reads back as the same double.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// An absent value becomes an empty string, which NULLIF in the series INSERT turns into NULL, so a
// missing time stays apart from a measured 0.
std::string orEmpty(const std::optional<double>& v) { return v ? number(*v) : std::string(); }

// summary() reads these columns by position, so a change of order or number must be made there
// too, and in get(), which appends the body as column 11.
const char* kSummaryColumns =
    "r.id, r.receipt, r.received_ms, r.sender, r.user_agent, r.name, r.note, r.os, r.local_time,"
    " r.tz_minutes, r.duration_sec";

Stored summary(const pqxx::row& row) {
    Stored r;
    r.id = row[0].as<std::int64_t>();
    r.receipt = row[1].as<std::string>();
    r.receivedMs = row[2].as<std::int64_t>();
    r.sender = row[3].as<std::string>();
    r.userAgent = row[4].as<std::string>();
    r.name = row[5].as<std::string>();
    r.note = row[6].as<std::string>();
    r.os = row[7].as<std::string>();
    r.localTime = row[8].as<std::string>();
    r.tzMinutes = row[9].as<int>();
    r.durationSec = row[10].as<double>();
    return r;
}

// One connection, opened on first use and again after it broke.
class Link {
public:
    explicit Link(std::string url) : url_(std::move(url)) {}

    // Runs fn with an open connection and returns its result. The mutex is held for the whole
    // call, because a connection carries one transaction at a time. It is not recursive: fn must
    // not call run on the same Link, so helpers such as hosts and rows take the running
    // transaction instead. A failed call is not repeated; the next one reconnects if needed. Other
    // exceptions, such as StoreUnavailable thrown by fn, pass through unchanged.
    template <class Fn>
    auto run(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mu_);
        try {
            if (!conn_ || !conn_->is_open()) {
                conn_.reset();
                conn_ = std::make_unique<pqxx::connection>(url_);
            }
            return fn(*conn_);
        } catch (const pqxx::broken_connection& e) {
            // broken_connection derives from failure, so it has to be caught first. Unwinding has
            // already destroyed fn's transaction, so the connection can be dropped.
            conn_.reset();
            throw StoreUnavailable(std::string("database connection: ") + e.what());
        } catch (const pqxx::failure& e) {
            // An SQL error leaves the connection usable, so it is kept unless it closed along the
            // way.
            if (conn_ && !conn_->is_open()) conn_.reset();
            throw StoreUnavailable(std::string("database: ") + e.what());
        } catch (const pqxx::usage_error& e) {
            throw StoreUnavailable(std::string("database: ") + e.what());
        }
    }

private:
    std::string url_;
    std::mutex mu_;
    std::unique_ptr<pqxx::connection> conn_;
};

class PostgresStore : public Store {
public:
    // The links only keep the url; migrate() opens the writer, and the reader connects at the
    // first read.
    explicit PostgresStore(const std::string& url) : writer_(url), reader_(url) { migrate(); }

    // The batch is one transaction: all its reports are stored or matched to earlier ones, or none
    // is. A repeat within the batch is matched too, since insert sees rows written earlier in its
    // own transaction.
    void commit(std::vector<Incoming*>& batch, std::int64_t dedupSinceMs) override {
        try {
            writer_.run([&](pqxx::connection& c) {
                pqxx::work w(c);
                for (Incoming* in : batch) insert(w, *in, dedupSinceMs);
                w.commit();
                return 0;
            });
        } catch (...) {
            // insert may already have handed out receipts for rows that are now rolled back, so
            // they are withdrawn before the caller sees the exception.
            for (Incoming* in : batch) {
                in->receipt.clear();
                in->duplicate = false;
            }
            throw;
        }
    }

    std::optional<Stored> get(const std::string& receipt) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<Stored> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params(std::string("SELECT ") + kSummaryColumns +
                                         ", r.body FROM reports r WHERE r.receipt = $1", receipt);
            if (res.empty()) return std::nullopt;
            Stored r = summary(res[0]);
            r.body = pqxx::binarystring(res[0][11]).str();
            r.hosts = hosts(t, r.id);
            return r;
        });
    }

    // Appends a condition for each filter that is set; the values travel as parameters, not in the
    // SQL text. fromMs is included and toMs is not, so adjoining ranges share no report.
    std::vector<Stored> list(const ListQuery& q) override {
        std::vector<std::string> params;
        // Stores the value, then returns its placeholder: with two values already stored, a bigint
        // gives $3::bigint. The cast names the type, as the values are all passed as strings.
        auto param = [&](std::string value, const char* type) {
            params.push_back(std::move(value));
            return "$" + std::to_string(params.size()) + "::" + type;
        };
        std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM reports r WHERE TRUE";
        if (q.fromMs) sql += " AND r.received_ms >= " + param(std::to_string(*q.fromMs), "bigint");
        if (q.toMs) sql += " AND r.received_ms < " + param(std::to_string(*q.toMs), "bigint");
        if (q.name) sql += " AND r.name = " + param(*q.name, "text");
        if (q.host)
            sql += " AND EXISTS (SELECT 1 FROM targets t WHERE t.report_id = r.id AND t.host = " +
                   param(*q.host, "text") + ")";
        // Continues after the last row of a page: the row comparison takes an earlier time, or the
        // same time with a smaller id. After (1000, 7) come (1000, 6) and (999, 50), but not
        // (1000, 7) again. It must agree with the ORDER BY below. A cursor with only one half set
        // is ignored.
        if (q.beforeMs && q.beforeId) {
            std::string a = param(std::to_string(*q.beforeMs), "bigint");
            sql += " AND (r.received_ms, r.id) < (" + a + ", " + param(std::to_string(*q.beforeId), "bigint") + ")";
        }
        sql += " ORDER BY r.received_ms DESC, r.id DESC LIMIT " + param(std::to_string(q.limit), "int");
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            auto rows = t.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
            std::vector<Stored> out;
            for (const auto& row : rows) out.push_back(summary(row));
            // One more query per report, so the cost of a call grows with the limit.
            for (Stored& r : out) r.hosts = hosts(t, r.id);
            return out;
        });
    }

    std::int64_t count() override {
        return reader_.run([](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            return t.exec("SELECT count(*) FROM reports")[0][0].as<std::int64_t>();
        });
    }

    // Reads the reports table and not just a constant, so a missing table counts as unhealthy,
    // while an empty one is healthy. The call waits behind any read in progress on the reader.
    bool healthy() override {
        try {
            return reader_.run([](pqxx::connection& c) {
                pqxx::nontransaction t(c);
                t.exec("SELECT 1 FROM reports LIMIT 1");
                return true;
            });
        } catch (const StoreUnavailable&) {
            return false;
        }
    }

    // Each chunk is a transaction of its own. With 2500 old reports the rounds remove 1000, 1000
    // and 500, and the short one ends the loop; with exactly 2000 a third round removes 0. If a
    // round fails, the earlier ones stay deleted. The writer is held until the last round, so
    // commits through this store wait.
    std::int64_t prune(std::int64_t beforeMs) override {
        return writer_.run([&](pqxx::connection& c) {
            std::int64_t total = 0;
            for (;;) {
                pqxx::work w(c);
                auto res = w.exec_params(
                    "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_ms < $1 LIMIT $2)",
                    beforeMs, kPruneChunk);
                w.commit();
                auto n = static_cast<std::int64_t>(res.affected_rows());
                total += n;
                if (n < kPruneChunk) return total;
            }
        });
    }

    // Adding an existing name replaces its hash, so the former token drops out of tokenHashes.
    void addToken(const std::string& name, const std::string& hash, std::int64_t nowMs) override {
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            w.exec_params("INSERT INTO tokens (name, token_sha256, created_ms) VALUES ($1, $2, $3)"
                          " ON CONFLICT (name) DO UPDATE SET token_sha256 = excluded.token_sha256,"
                          " created_ms = excluded.created_ms",
                          name, hash, nowMs);
            w.commit();
            return 0;
        });
    }
    bool revokeToken(const std::string& name) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("DELETE FROM tokens WHERE name = $1", name);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    std::vector<std::string> tokenHashes() override { return column("SELECT token_sha256 FROM tokens"); }
    std::vector<std::string> tokenNames() override { return column("SELECT name FROM tokens ORDER BY name"); }

    // An existing name keeps its password, and the zero rows inserted give false. Letting the
    // insert decide leaves no gap between a check and the write.
    bool addUser(const std::string& name, const std::string& passwordHash, std::int64_t nowMs) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("INSERT INTO desk_users (name, password_hash, created_ms) VALUES ($1, $2, $3)"
                                     " ON CONFLICT (name) DO NOTHING",
                                     name, passwordHash, nowMs);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    bool setUserPassword(const std::string& name, const std::string& passwordHash) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("UPDATE desk_users SET password_hash = $1 WHERE name = $2", passwordHash, name);
            // Deletes the user's sessions in the same transaction, so the new password and their
            // end become visible together. The result comes from the UPDATE alone: false means
            // there is no such user.
            w.exec_params("DELETE FROM desk_sessions WHERE user_name = $1", name);
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    bool removeUser(const std::string& name) override {
        return writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            auto res = w.exec_params("DELETE FROM desk_users WHERE name = $1", name);   // the sessions go with it
            w.commit();
            return res.affected_rows() > 0;
        });
    }
    std::optional<std::string> userPasswordHash(const std::string& name) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<std::string> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params("SELECT password_hash FROM desk_users WHERE name = $1", name);
            if (res.empty()) return std::nullopt;
            return res[0][0].as<std::string>();
        });
    }
    std::vector<std::string> userNames() override { return column("SELECT name FROM desk_users ORDER BY name"); }

    void addSession(const DeskSession& session) override {
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            // Each new session clears out the expired ones, with its createdMs serving as the
            // present time.
            w.exec_params("DELETE FROM desk_sessions WHERE expires_ms <= $1", session.createdMs);
            w.exec_params("INSERT INTO desk_sessions (id_sha256, user_name, csrf, created_ms, expires_ms)"
                          " VALUES ($1, $2, $3, $4, $5)",
                          session.idHash, session.user, session.csrf, session.createdMs, session.expiresMs);
            w.commit();
            return 0;
        });
    }
    // A session is over at expiresMs itself: with 5000 it is found at 4999 but not at 5000.
    // Expired and unknown sessions both give nullopt.
    std::optional<DeskSession> findSession(const std::string& idHash, std::int64_t nowMs) override {
        return reader_.run([&](pqxx::connection& c) -> std::optional<DeskSession> {
            pqxx::read_transaction t(c);
            auto res = t.exec_params("SELECT id_sha256, user_name, csrf, created_ms, expires_ms FROM desk_sessions"
                                     " WHERE id_sha256 = $1 AND expires_ms > $2",
                                     idHash, nowMs);
            if (res.empty()) return std::nullopt;
            const auto& row = res[0];
            return DeskSession{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                               row[3].as<std::int64_t>(), row[4].as<std::int64_t>()};
        });
    }
    void endSession(const std::string& idHash) override {
        writer_.run([&](pqxx::connection& c) {
            pqxx::work w(c);
            w.exec_params("DELETE FROM desk_sessions WHERE id_sha256 = $1", idHash);
            w.commit();
            return 0;
        });
    }

    std::vector<DeskRow> deskList(const DeskQuery& query) override {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<DeskRow> out;
            for (const SqlRow& row : rows(t, deskListSql(Dialect::Postgres, query))) out.push_back(deskRowFrom(row));
            return out;
        });
    }
    DeskOverview deskOverview(std::int64_t fromMs, std::int64_t toMs) override {
        return reader_.run([&](pqxx::connection& c) {
            // One snapshot, so that the figures agree with each other.
            pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c);
            return deskOverviewWith(Dialect::Postgres, fromMs, toMs, [&](const SqlText& q) { return rows(t, q); });
        });
    }

private:
    Link writer_, reader_;

    // Returns the cells as text, with NULL as nullopt so that it stays apart from an empty string.
    // Working on the caller's transaction lets several queries share one snapshot, as deskOverview
    // needs.
    template <class Tx>
    static std::vector<SqlRow> rows(Tx& t, const SqlText& q) {
        std::vector<std::string> params;
        for (const SqlParam& p : q.params) {
            if (auto i = std::get_if<std::int64_t>(&p))
                params.push_back(std::to_string(*i));
            else
                params.push_back(std::get<std::string>(p));
        }
        std::vector<SqlRow> out;
        for (const auto& row : t.exec_params(numberedParams(q.sql), pqxx::prepare::make_dynamic_params(params))) {
            SqlRow cells;
            for (const auto& field : row) {
                if (field.is_null())
                    cells.emplace_back(std::nullopt);
                else
                    cells.emplace_back(std::string(field.c_str(), field.size()));
            }
            out.push_back(std::move(cells));
        }
        return out;
    }

    // version counts the steps already applied: at 2 of 5, the loop runs steps[2] to steps[4] and
    // records 3, 4 and 5. New steps must therefore go at the end, and applied ones must keep their
    // places. PostgreSQL rolls back table changes too, so a failure leaves the old schema and
    // version; each step must be allowed inside a transaction.
    void migrate() {
        writer_.run([](pqxx::connection& c) {
            pqxx::work w(c);
            // Comes before the CREATE TABLE, because even with IF NOT EXISTS two sessions creating
            // the same table at once can collide. The end of the transaction releases it.
            w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
            w.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            auto res = w.exec("SELECT version FROM schema_version");
            std::size_t version = res.empty() ? 0 : res[0][0].as<std::size_t>();
            if (res.empty()) w.exec("INSERT INTO schema_version VALUES (0)");
            const auto& steps = migrations(Dialect::Postgres);
            if (version > steps.size()) throw StoreUnavailable("the database is from a newer receiver");
            for (std::size_t i = version; i < steps.size(); ++i) {
                w.exec(steps[i]);
                w.exec_params("UPDATE schema_version SET version = $1", static_cast<int>(i + 1));
            }
            w.commit();
            return 0;
        });
    }

    static void insert(pqxx::work& w, Incoming& in, std::int64_t dedupSinceMs) {
        in.duplicate = false;
        // Receivers sharing the database take turns per body, so a retry that reaches another
        // receiver at the same moment still finds the first one.
        w.exec_params("SELECT pg_advisory_xact_lock(('x' || substr($1, 1, 16))::bit(64)::bigint)", in.bodyHash);
        // Must follow the lock: under read committed, PostgreSQL's default, each statement sees
        // what was committed before it began, so this finds a row the previous lock holder just
        // committed. The sender must match too, so one body from two senders makes two reports.
        auto prior = w.exec_params(
            "SELECT receipt FROM reports WHERE body_sha256 = $1 AND sender = $2 AND received_ms >= $3"
            " ORDER BY id LIMIT 1",
            in.bodyHash, in.sender, dedupSinceMs);
        if (!prior.empty()) {
            in.receipt = prior[0][0].as<std::string>();
            in.duplicate = true;
            return;
        }
        const Report& r = in.report;
        std::int64_t id = 0;
        // A taken receipt makes the INSERT return no row, and the loop draws another. Without ON
        // CONFLICT it would raise an error, which in PostgreSQL aborts the whole transaction and
        // with it the batch. After eight taken receipts the exception fails the batch as well.
        for (int attempt = 0;; ++attempt) {
            if (attempt == kReceiptTries) throw StoreUnavailable("no free receipt");
            in.receipt = newReceipt();
            auto res = w.exec_params(
                "INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name, note,"
                " os, local_time, tz_minutes, duration_sec) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11,"
                " $12, $13) ON CONFLICT (receipt) DO NOTHING RETURNING id",
                in.receipt, in.receivedMs, in.sender, in.userAgent, in.bodyHash, pqxx::binarystring(in.body),
                r.tool, r.name, r.note, r.os, r.localTime, r.tzMinutes, number(r.durationSec));
            if (!res.empty()) {
                id = res[0][0].as<std::int64_t>();
                break;
            }
        }
        // The index is stored as position, which hosts() sorts by, and the series rows repeat it
        // as target_position to name their target.
        for (std::size_t t = 0; t < r.targets.size(); ++t) {
            const Target& target = r.targets[t];
            w.exec_params("INSERT INTO targets (report_id, position, host, dns_ok, dns_ms, dns_ip, dns_err)"
                          " VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          id, static_cast<int>(t), target.host, target.dnsOk, number(target.dnsMs), target.dnsIp,
                          target.dnsErr);
            for (std::size_t k = 0; k < target.series.size(); ++k) {
                const Series& s = target.series[k];
                w.exec_params(
                    "INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms,"
                    " max_ms, jitter_ms, err) VALUES ($1, $2, $3, $4, $5, $6, $7, NULLIF($8, '')::double precision,"
                    " NULLIF($9, '')::double precision, NULLIF($10, '')::double precision,"
                    " NULLIF($11, '')::double precision, $12)",
                    id, static_cast<int>(t), static_cast<int>(k), std::string(s.tcp ? "tcp" : "icmp"), s.port, s.sent,
                    s.ok, orEmpty(s.minMs), orEmpty(s.avgMs), orEmpty(s.maxMs), orEmpty(s.jitterMs), s.err);
            }
        }
    }

    template <class Tx>
    static std::vector<std::string> hosts(Tx& t, std::int64_t id) {
        std::vector<std::string> out;
        for (const auto& row : t.exec_params("SELECT host FROM targets WHERE report_id = $1 ORDER BY position", id))
            out.push_back(row[0].c_str());
        return out;
    }

    std::vector<std::string> column(const char* sql) {
        return reader_.run([&](pqxx::connection& c) {
            pqxx::read_transaction t(c);
            std::vector<std::string> out;
            for (const auto& row : t.exec(sql)) out.push_back(row[0].as<std::string>());
            return out;
        });
    }
};

}  // namespace

// Connects and migrates before returning, so an unreachable or too new database shows here as
// StoreUnavailable and not at the first upload.
std::unique_ptr<Store> openPostgresStore(const std::string& url) { return std::make_unique<PostgresStore>(url); }

}  // namespace receiver
